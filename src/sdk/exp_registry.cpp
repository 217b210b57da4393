#include "sdk/ExportFrame.h"

using namespace kiro;

KIRO_API BOOL TIVEX_EnumDevs(void)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_FreeDevs(void)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_DevsDelByPath(KIRO_WSTRING *pPath)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_DevsDelByPath2(const WCHAR *pszPath)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_DevsDelByIndex(BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BYTE TIVEX_GetDevCount(BYTE *pbCount)
{
    return ExportGuard<BYTE>(0, [&]() -> BYTE {
        return 0;
    });
}

KIRO_API BOOL TIVEX_GetDevPath(WCHAR *pszPath, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_GetFriendlyName(char *pszName, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_DeviceChangeRegister(HANDLE hRecipient)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_DeviceChangeUnregister(void)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_QueryExtRom(void)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return FALSE;
    });
}
