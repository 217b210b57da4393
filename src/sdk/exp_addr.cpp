#include "sdk/ExportFrame.h"

using namespace kiro;

KIRO_API BOOL TIVEX_RegRead(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_RegWrite(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_SensorRegRead(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_SensorRegWrite(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_McuDataRead(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_McuDataWrite(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_McuCodeRead(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_CodecRegRead(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_CodecRegWrite(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_DwRegRead(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_DwRegWrite(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_DwSensorRegRead(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_DwSensorRegWrite(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_DwMcuDataRead(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_DwMcuDataWrite(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_DwMcuCodeRead(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_DwAddrRead(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex, BYTE bSpace, BYTE bOption)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_DwAddrWrite(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex, BYTE bSpace)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}
