#include "sdk/ExportFrame.h"

using namespace kiro;

KIRO_API BOOL TIVEX_ExtRomRead(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return InWindowZero(DevAt(bIndex), [&](CKiroDev *dev) { return dev->XuExtRomRead(wAddr, dwLen, pData); });
    });
}

KIRO_API BOOL TIVEX_ExtRomWrite(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return InWindowZero(DevAt(bIndex), [&](CKiroDev *dev) { return dev->XuExtRomWrite(wAddr, dwLen, pData); });
    });
}

KIRO_API BOOL TIVEX_ExtRomRead512(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return InWindowZero(DevAt(bIndex), [&](CKiroDev *dev) { return dev->XuExtRomRead512(wAddr, dwLen, pData); });
    });
}

KIRO_API BOOL TIVEX_ExtRomWrite512(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return InWindowZero(DevAt(bIndex), [&](CKiroDev *dev) { return dev->XuExtRomWrite512(wAddr, dwLen, pData); });
    });
}

KIRO_API BOOL TIVEX_DwExtRomRead(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return DevAt(bIndex)->DwAddrRead(dwAddr, dwLen, pData, SPACE_EXT_ROM, 0);
    });
}

KIRO_API BOOL TIVEX_DwExtRomWrite(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return DevAt(bIndex)->DwAddrWrite(dwAddr, dwLen, pData, SPACE_EXT_ROM);
    });
}

KIRO_API BOOL TIVEX_DwExtRomRead512(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return DevAt(bIndex)->DwAddrRead(dwAddr, dwLen, pData, SPACE_EXT_ROM_READ_512, 0);
    });
}

KIRO_API BOOL TIVEX_DwExtRomRead512Fast(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return DevAt(bIndex)->DwAddrRead(dwAddr, dwLen, pData, SPACE_EXT_ROM_READ_512, kReadOptionFast512);
    });
}

KIRO_API BOOL TIVEX_DwExtRomWrite512(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return DevAt(bIndex)->DwAddrWrite(dwAddr, dwLen, pData, SPACE_EXT_ROM_WRITE_512);
    });
}
