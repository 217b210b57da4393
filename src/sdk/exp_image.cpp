#include "sdk/ExportFrame.h"

using namespace kiro;

KIRO_API BOOL TIVEX_LoadBinFile(BYTE *pImage, DWORD dwOption)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL { return Bin().LoadBinFile(pImage, dwOption); });
}

KIRO_API BOOL TIVEX_LoadBinFileFromPath(BYTE *pImage, const WCHAR *pszPath, DWORD dwOption)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL { return Bin().LoadBinFileFromPath(pImage, pszPath, dwOption); });
}

KIRO_API BYTE TIVEX_LoadBinFileFromPath2(BYTE *pImage, const WCHAR *pszPath, DWORD dwOption)
{
    return ExportGuard<BYTE>(CKiroBin::BIN_PATH_INVALID,
                             [&]() -> BYTE { return Bin().LoadBinFileFromPath2(pImage, pszPath, dwOption); });
}

KIRO_API BOOL TIVEX_GetBinFileSize(DWORD *pdwSize)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        *pdwSize = Bin().m_dwBinSize;
        return TRUE;
    });
}

KIRO_API WORD TIVEX_CRC16Calculate(BYTE *pData, DWORD dwLen)
{
    return ExportGuard<WORD>(0, [&]() -> WORD { return CKiroBin::CRC16Calculate(pData, dwLen); });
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
