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

bool ReadFits16(CKiroDev &dev, WORD addr, DWORD len, const char *what)
{
    return static_cast<DWORD>(addr) + len <= kWindowSpan && dev.RomReadFits(addr, len, what);
}

}  // namespace

KIRO_API BOOL TIVEX_ExtRomRead(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        if (!ReadFits16(*DevAt(bIndex), wAddr, dwLen, "ExtRomRead"))
            return FALSE;
        CKiroDev *dev = DevAt(bIndex);
        return dev->RomReadAcked(
            [&] { return InWindowZero(dev, [&](CKiroDev *d) { return d->XuExtRomRead(wAddr, dwLen, pData); }); });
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
        if (!ReadFits16(*DevAt(bIndex), wAddr, dwLen, "ExtRomRead512"))
            return FALSE;
        CKiroDev *dev = DevAt(bIndex);
        return dev->RomReadAcked(
            [&] { return InWindowZero(dev, [&](CKiroDev *d) { return d->XuExtRomRead512(wAddr, dwLen, pData); }); });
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
        return RomSpaceRead(*DevAt(bIndex), dwAddr, dwLen, pData, SPACE_EXT_ROM, 0, "DwExtRomRead");
    });
}

KIRO_API BOOL TIVEX_DwExtRomWrite(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return RomSpaceWrite(*DevAt(bIndex), dwAddr, dwLen, pData, SPACE_EXT_ROM, "DwExtRomWrite");
    });
}

KIRO_API BOOL TIVEX_DwExtRomRead512(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return RomSpaceRead(*DevAt(bIndex), dwAddr, dwLen, pData, SPACE_EXT_ROM_READ_512, 0, "DwExtRomRead512");
    });
}

KIRO_API BOOL TIVEX_DwExtRomRead512Fast(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return RomSpaceRead(*DevAt(bIndex), dwAddr, dwLen, pData, SPACE_EXT_ROM_READ_512, kReadOptionFast512,
                            "DwExtRomRead512Fast");
    });
}

KIRO_API BOOL TIVEX_DwExtRomWrite512(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return RomSpaceWrite(*DevAt(bIndex), dwAddr, dwLen, pData, SPACE_EXT_ROM_WRITE_512, "DwExtRomWrite512");
    });
}

namespace kiro {

BOOL RomSpaceRead(CKiroDev &dev, DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bSpace, BYTE bOption, const char *what)
{
    if (!dev.RomReadFits(dwAddr, dwLen, what))
        return FALSE;
    return dev.RomReadAcked([&] { return dev.DwAddrRead(dwAddr, dwLen, pData, bSpace, bOption); });
}

BOOL RomSpaceWrite(CKiroDev &dev, DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bSpace, const char *what)
{
    if (!dev.RomRangeFits(dwAddr, dwLen, true, what))
        return FALSE;
    return WriteProved(dev, bSpace == SPACE_EXT_ROM ? Path::Bytes : Path::Pages512, dwAddr, dwLen, pData, what,
                       [&] { return dev.DwAddrWrite(dwAddr, dwLen, pData, bSpace); });
}

}  // namespace kiro
