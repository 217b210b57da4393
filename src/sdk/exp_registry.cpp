#include "sdk/ExportFrame.h"

#include "KiroSDKEx.h"

#include "port/port.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <string>

using namespace kiro;

KIRO_API BOOL TIVEX_EnumDevs(void)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL { return Ctrl().EnumDevs(); });
}

KIRO_API BOOL TIVEX_FreeDevs(void)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        CKiroCtrl &ctrl = Ctrl();
        if (ctrl.DevCount() == 0)
            return FALSE;
        BYTE idle = 0;
        while (!ctrl.m_bFreeBusy.compare_exchange_strong(idle, 2)) {
            idle = 0;
            port::SleepMs(100);
        }
        try {
            ctrl.FreeDevs();
        } catch (...) {
            ctrl.m_bFreeBusy = 0;
            throw;
        }
        ctrl.m_bFreeBusy = 0;
        return TRUE;
    });
}

KIRO_API BOOL TIVEX_DevsDelByPath(KIRO_WSTRING *pPath)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        if (Ctrl().DevCount() == 0)
            return FALSE;
        if (!pPath || !pPath->pszText || pPath->cchCapacity == 0)
            return FALSE;
        // The caller's text, never read beyond its capacity.
        DWORD len = 0;
        while (len < pPath->cchCapacity && pPath->pszText[len])
            ++len;
        if (len == pPath->cchCapacity)
            return FALSE;
        for (DWORD i = 0; i < len; ++i)
            pPath->pszText[i] = static_cast<WCHAR>(std::towupper(pPath->pszText[i]));
        std::wstring path(pPath->pszText, pPath->pszText + len);
        BOOL ok = Ctrl().DevsDelElement(path);
        // Deleting only ever cuts the text, so it fits where it came from.
        std::copy(path.begin(), path.end(), pPath->pszText);
        pPath->pszText[path.size()] = 0;
        return ok;
    });
}

KIRO_API BOOL TIVEX_DevsDelByPath2(const WCHAR *pszPath)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        if (Ctrl().DevCount() == 0 || !pszPath)
            return FALSE;
        std::wstring path(pszPath);
        for (auto &c : path)
            c = static_cast<wchar_t>(std::towupper(c));
        return Ctrl().DevsDelElement(path);
    });
}

KIRO_API BOOL TIVEX_DevsDelByIndex(BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_LISTED(bIndex);
        return Ctrl().DevsDelElement(bIndex);
    });
}

KIRO_API BYTE TIVEX_GetDevCount(BYTE *pbCount)
{
    return ExportGuard<BYTE>(0, [&]() -> BYTE {
        const BYTE count = static_cast<BYTE>(Ctrl().DevCount() & 0xFF);
        if (pbCount)
            *pbCount = count;
        return count;
    });
}

KIRO_API BOOL TIVEX_GetDevPath(WCHAR *pszPath, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pszPath);
        KIRO_CHECK_LISTED(bIndex);
        const std::wstring &path = DevAt(bIndex)->m_szDevPath;
        std::copy(path.begin(), path.end(), pszPath);
        pszPath[path.size()] = 0;
        return TRUE;
    });
}

KIRO_API BOOL TIVEX_GetFriendlyName(char *pszName, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pszName);
        KIRO_CHECK_LISTED(bIndex);
        const std::wstring &name = DevAt(bIndex)->m_szFriendlyName;
        // At most two bytes per character and no terminator: the caller
        // hands in a zeroed buffer of 2 x length + 1 bytes.
        const std::string narrow = port::Narrow(name);
        size_t n = std::min(narrow.size(), 2 * name.size());
#ifndef _WIN32
        // The UTF-8 name (Linux) may be longer than that: it is cut before
        // the character that does not fit whole, never inside it. (Windows
        // gives the ANSI code page's text, at most two bytes a character.)
        while (n > 0 && n < narrow.size() && (static_cast<unsigned char>(narrow[n]) & 0xC0) == 0x80)
            --n;
#endif
        std::memcpy(pszName, narrow.data(), n);
        return TRUE;
    });
}

KIRO_API BOOL TIVEX_DeviceChangeRegister(HANDLE hRecipient)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL { return Ctrl().DeviceChangeRegister(hRecipient); });
}

KIRO_API BOOL TIVEX_DeviceChangeUnregister(void)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL { return Ctrl().DeviceChangeUnregister(); });
}

KIRO_API BOOL TIVEX_ExDeviceChangeRegisterCallback(TIVEX_EX_DEVICE_CHANGE_CALLBACK pfn, void *pCtx)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        Ctrl().m_DevNotify.SetCallback(pfn, pCtx);
        return TRUE;
    });
}

KIRO_API BOOL TIVEX_QueryExtRom(void)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        if (Ctrl().DevCount() == 0)
            return FALSE;
        return Ctrl().QueryExtRom();
    });
}
