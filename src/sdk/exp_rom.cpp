#include "sdk/ExportFrame.h"

using namespace kiro;

namespace {

constexpr DWORD kWindowSpan = 0x10000;

enum class Path { Bytes, Pages512 };

// A write, and with verification on the proof of it: the part idle again
// (the 512-byte path does not wait for its last page, nor an EEPROM's write
// cycle) and the written range read back. The combo lock covers both, so
// nobody changes the window or the bytes in between.
template <class Write>
BOOL WriteProved(CKiroDev &dev, Path path, DWORD addr, DWORD len, const BYTE *data, const char *what, Write &&write)
{
    ComboHold hold(dev);
    if (!data || !hold.Ok())
        return FALSE;
    if (path == Path::Pages512 && !dev.RomOpenForWrite512())
        return FALSE;
    if (!write())
        return FALSE;
    if (!CKiroDev::s_bRomVerify)
        return TRUE;
    if (dev.m_wExtRomType == CKiroDev::kExtRomSpiFlash) {
        if (!dev.RomIdle())
            return FALSE;
    } else if (path == Path::Pages512) {
        dev.DelayMicroSeconds(dev.m_wWriteCycleTime);
    }
    return dev.RomVerify(addr, len, data, what);
}

bool Fits16(CKiroDev &dev, WORD addr, DWORD len, const char *what)
{
    // The 16-bit paths wrap at 64 KiB, onto the firmware at the start.
    return static_cast<DWORD>(addr) + len <= kWindowSpan && dev.RomRangeFits(addr, len, true, what);
}

}  // namespace

KIRO_API BOOL TIVEX_ExtRomRead(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return InWindowZero(DevAt(bIndex), [&](CKiroDev *dev) { return dev->XuExtRomRead(wAddr, dwLen, pData); });
    });
}

KIRO_API BOOL TIVEX_ExtRomWrite(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        CKiroDev &dev = *DevAt(bIndex);
        if (!Fits16(dev, wAddr, dwLen, "ExtRomWrite"))
            return FALSE;
        return WriteProved(dev, Path::Bytes, wAddr, dwLen, pData, "ExtRomWrite",
                           [&] { return dev.XuExtRomWrite(wAddr, dwLen, pData); });
    });
}

KIRO_API BOOL TIVEX_ExtRomRead512(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return InWindowZero(DevAt(bIndex), [&](CKiroDev *dev) { return dev->XuExtRomRead512(wAddr, dwLen, pData); });
    });
}

KIRO_API BOOL TIVEX_ExtRomWrite512(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        CKiroDev &dev = *DevAt(bIndex);
        if (!Fits16(dev, wAddr, dwLen, "ExtRomWrite512"))
            return FALSE;
        return WriteProved(dev, Path::Pages512, wAddr, dwLen, pData, "ExtRomWrite512",
                           [&] { return dev.XuExtRomWrite512(wAddr, dwLen, pData); });
    });
}

KIRO_API BOOL TIVEX_DwExtRomRead(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return DevAt(bIndex)->DwAddrRead(dwAddr, dwLen, pData, SPACE_EXT_ROM, 0);
    });
}

KIRO_API BOOL TIVEX_DwExtRomWrite(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        CKiroDev &dev = *DevAt(bIndex);
        if (!dev.RomRangeFits(dwAddr, dwLen, true, "DwExtRomWrite"))
            return FALSE;
        return WriteProved(dev, Path::Bytes, dwAddr, dwLen, pData, "DwExtRomWrite",
                           [&] { return dev.DwAddrWrite(dwAddr, dwLen, pData, SPACE_EXT_ROM); });
    });
}

KIRO_API BOOL TIVEX_DwExtRomRead512(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return DevAt(bIndex)->DwAddrRead(dwAddr, dwLen, pData, SPACE_EXT_ROM_READ_512, 0);
    });
}

KIRO_API BOOL TIVEX_DwExtRomRead512Fast(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return DevAt(bIndex)->DwAddrRead(dwAddr, dwLen, pData, SPACE_EXT_ROM_READ_512, kReadOptionFast512);
    });
}

KIRO_API BOOL TIVEX_DwExtRomWrite512(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        CKiroDev &dev = *DevAt(bIndex);
        if (!dev.RomRangeFits(dwAddr, dwLen, true, "DwExtRomWrite512"))
            return FALSE;
        return WriteProved(dev, Path::Pages512, dwAddr, dwLen, pData, "DwExtRomWrite512",
                           [&] { return dev.DwAddrWrite(dwAddr, dwLen, pData, SPACE_EXT_ROM_WRITE_512); });
    });
}
