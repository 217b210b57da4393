#include "KiroSDKEx.h"
#include "port/port.h"
#include "port/version.h"
#include "sdk/ExportFrame.h"

#include <cwchar>

using namespace kiro;

namespace {

// The one string table the library's own version resource carries.
constexpr const wchar_t *kProductVersionKey = L"\\StringFileInfo\\040403b6\\ProductVersion";

}  // namespace

KIRO_API BOOL TIVEX_GetProductVersion(const WCHAR *pszFile, KIRO_WSTRING *pVersion)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        if (!pszFile || !pVersion || !pVersion->pszText || pVersion->cchCapacity == 0)
            return FALSE;
        port::VersionBlock block;
        std::wstring value;
        if (!block.Load(pszFile) || !block.QueryString(kProductVersionKey, value)) {
            XTRACEX("Can't obtain VerInfoValue from resources.XXXXXXXXXX");
            return FALSE;
        }
        if (value.size() + 1 > pVersion->cchCapacity) {
            XTRACEX("ProductVersion needs %u characters, the buffer holds %u.XXXXXXXXXX",
                    static_cast<unsigned>(value.size() + 1), static_cast<unsigned>(pVersion->cchCapacity));
            return FALSE;
        }
        std::wmemcpy(pVersion->pszText, value.c_str(), value.size() + 1);
        return TRUE;
    });
}

KIRO_API BOOL TIVEX_GetProductVersionDw(const WCHAR *pszFile, DWORD *pdwMS, DWORD *pdwLS)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        if (!pszFile || !pdwMS || !pdwLS)
            return FALSE;
        port::VersionBlock block;
        DWORD ms = 0, ls = 0;
        if (!block.Load(pszFile) || !block.QueryFixed(ms, ls)) {
            XTRACEX("Can't obtain VerInfoValue from resources.XXXXXXXXXX");
            return FALSE;
        }
        *pdwMS = ms;
        *pdwLS = ls;
        return TRUE;
    });
}

KIRO_API BOOL TIVEX_ExGetLibraryPath(WCHAR *pszPath, DWORD dwChars)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        if (!pszPath || dwChars == 0)
            return FALSE;
        const std::wstring path = port::ModulePath();
        if (path.empty()) {
            XTRACEX("The library's own path is unknown.XXXXXXXXXX");
            return FALSE;
        }
        if (path.size() + 1 > dwChars) {
            XTRACEX("The library's path needs %u characters, the buffer holds %u.XXXXXXXXXX",
                    static_cast<unsigned>(path.size() + 1), static_cast<unsigned>(dwChars));
            return FALSE;
        }
        std::wmemcpy(pszPath, path.c_str(), path.size() + 1);
        return TRUE;
    });
}
