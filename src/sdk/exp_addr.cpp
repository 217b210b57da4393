#include "sdk/ExportFrame.h"

using namespace kiro;

namespace {

// A 16-bit address reaches one 64 KiB window and no further.
constexpr DWORD kMax16BitLen = 0x10000;

}  // namespace

KIRO_API BOOL TIVEX_RegRead(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        if (dwLen > kMax16BitLen)
            return FALSE;
        return InWindowZero(DevAt(bIndex), [&](CKiroDev *dev) { return dev->XuRegRead(wAddr, dwLen, pData); });
    });
}

KIRO_API BOOL TIVEX_RegWrite(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        if (dwLen > kMax16BitLen)
            return FALSE;
        return InWindowZero(DevAt(bIndex), [&](CKiroDev *dev) { return dev->XuRegWrite(wAddr, dwLen, pData); });
    });
}

KIRO_API BOOL TIVEX_SensorRegRead(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        if (dwLen > kMax16BitLen)
            return FALSE;
        return InWindowZero(DevAt(bIndex), [&](CKiroDev *dev) { return dev->XuSensorRegRead(wAddr, dwLen, pData); });
    });
}

KIRO_API BOOL TIVEX_SensorRegWrite(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        if (dwLen > kMax16BitLen)
            return FALSE;
        return InWindowZero(DevAt(bIndex), [&](CKiroDev *dev) { return dev->XuSensorRegWrite(wAddr, dwLen, pData); });
    });
}

KIRO_API BOOL TIVEX_McuDataRead(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        if (dwLen > kMax16BitLen)
            return FALSE;
        return InWindowZero(DevAt(bIndex), [&](CKiroDev *dev) { return dev->XuMcuDataRead(wAddr, dwLen, pData); });
    });
}

KIRO_API BOOL TIVEX_McuDataWrite(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        if (dwLen > kMax16BitLen)
            return FALSE;
        return InWindowZero(DevAt(bIndex), [&](CKiroDev *dev) { return dev->XuMcuDataWrite(wAddr, dwLen, pData); });
    });
}

KIRO_API BOOL TIVEX_McuCodeRead(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        if (dwLen > kMax16BitLen)
            return FALSE;
        return InWindowZero(DevAt(bIndex), [&](CKiroDev *dev) { return dev->XuMcuCodeRead(wAddr, dwLen, pData); });
    });
}

KIRO_API BOOL TIVEX_CodecRegRead(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        if (dwLen > kMax16BitLen)
            return FALSE;
        return InWindowZero(DevAt(bIndex), [&](CKiroDev *dev) { return dev->XuCodecRegRead(wAddr, dwLen, pData); });
    });
}

KIRO_API BOOL TIVEX_CodecRegWrite(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        if (dwLen > kMax16BitLen)
            return FALSE;
        return InWindowZero(DevAt(bIndex), [&](CKiroDev *dev) { return dev->XuCodecRegWrite(wAddr, dwLen, pData); });
    });
}

KIRO_API BOOL TIVEX_DwRegRead(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return DevAt(bIndex)->DwAddrRead(dwAddr, dwLen, pData, SPACE_REG, 0);
    });
}

KIRO_API BOOL TIVEX_DwRegWrite(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return DevAt(bIndex)->DwAddrWrite(dwAddr, dwLen, pData, SPACE_REG);
    });
}

KIRO_API BOOL TIVEX_DwSensorRegRead(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return DevAt(bIndex)->DwAddrRead(dwAddr, dwLen, pData, SPACE_SENSOR_REG, 0);
    });
}

KIRO_API BOOL TIVEX_DwSensorRegWrite(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return DevAt(bIndex)->DwAddrWrite(dwAddr, dwLen, pData, SPACE_SENSOR_REG);
    });
}

KIRO_API BOOL TIVEX_DwMcuDataRead(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return DevAt(bIndex)->DwAddrRead(dwAddr, dwLen, pData, SPACE_MCU, 0);
    });
}

KIRO_API BOOL TIVEX_DwMcuDataWrite(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return DevAt(bIndex)->DwAddrWrite(dwAddr, dwLen, pData, SPACE_MCU);
    });
}

KIRO_API BOOL TIVEX_DwMcuCodeRead(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return DevAt(bIndex)->DwAddrRead(dwAddr, dwLen, pData, SPACE_MCU, kReadOptionMcuCode);
    });
}

KIRO_API BOOL TIVEX_DwAddrRead(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex, BYTE bSpace, BYTE bOption)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV(bIndex);
        return DevAt(bIndex)->DwAddrRead(dwAddr, dwLen, pData, bSpace, bOption);
    });
}

KIRO_API BOOL TIVEX_DwAddrWrite(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex, BYTE bSpace)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV(bIndex);
        return DevAt(bIndex)->DwAddrWrite(dwAddr, dwLen, pData, bSpace);
    });
}
