#include "sdk/ExportFrame.h"

using namespace kiro;

KIRO_API BOOL TIVEX_LoadBinFile(BYTE *pImage, DWORD dwOption)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_LoadBinFileFromPath(BYTE *pImage, const WCHAR *pszPath, DWORD dwOption)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return FALSE;
    });
}

KIRO_API BYTE TIVEX_LoadBinFileFromPath2(BYTE *pImage, const WCHAR *pszPath, DWORD dwOption)
{
    return ExportGuard<BYTE>(1, [&]() -> BYTE {
        return 1;
    });
}

KIRO_API BOOL TIVEX_GetBinFileSize(DWORD *pdwSize)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return FALSE;
    });
}

KIRO_API WORD TIVEX_CRC16Calculate(BYTE *pData, DWORD dwLen)
{
    return ExportGuard<WORD>(0, [&]() -> WORD {
        return 0;
    });
}

KIRO_API BOOL TIVEX_Upgrade(BYTE *pImage, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_UpgradeByPath(const WCHAR *pszPath, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BYTE TIVEX_GetFwVerFromBin(const char *pszPath, BYTE *pFwVer16)
{
    return ExportGuard<BYTE>(1, [&]() -> BYTE {
        return 1;
    });
}
