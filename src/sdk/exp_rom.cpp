#include "sdk/ExportFrame.h"

using namespace kiro;

KIRO_API BOOL TIVEX_ExtRomRead(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_ExtRomWrite(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_ExtRomRead512(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_ExtRomWrite512(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_DwExtRomRead(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_DwExtRomWrite(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_DwExtRomRead512(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_DwExtRomRead512Fast(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_DwExtRomWrite512(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}
