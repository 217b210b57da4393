#include "sdk/ExportFrame.h"

using namespace kiro;

KIRO_API BOOL TIVEX_ZtLedControl(BOOL bOn, BYTE bLed, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_ZtExtRomRead(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_ZtExtRomWrite(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_ZtSpiCmdSectorEraseDwById(WORD wSector, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_ZtSpiCmdSectorEraseDwByAddr(DWORD dwAddr, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_ZtDacWrite(BYTE bDacAddr, BYTE bLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_ZtI2CWrite(BYTE bSlave, WORD wReg, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_ZtI2CRead(BYTE bSlave, WORD wReg, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_ZtConfigureWindow(WORD wWidth, WORD wHeight, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}
