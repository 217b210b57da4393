#include "sdk/ExportFrame.h"

using namespace kiro;

KIRO_API BOOL TIVEX_GetProductVersion(const WCHAR *pszFile, KIRO_WSTRING *pVersion)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_GetProductVersionDw(const WCHAR *pszFile, DWORD *pdwMS, DWORD *pdwLS)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return FALSE;
    });
}
