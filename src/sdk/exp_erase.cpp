#include "sdk/ExportFrame.h"

#include "image/Upgrade.h"

#include <vector>

using namespace kiro;

namespace {

constexpr DWORD kSector = 4096, kBlock = 32768;

constexpr DWORD kKeepPage = 256;

// Writes back what an erase wider than asked cleared around the asked unit
// (the bytes of `keep`, whose asked part holds 0xFF): the pages that held
// anything, by the quickest write the camera has, and the firmware's write
// protection on again, as the erase left it.
BOOL WriteBackBystanders(CKiroDev &dev, DWORD first, std::vector<BYTE> &keep)
{
    const bool pages512 = dev.XuCtrl[kXuCtrlWrite512].wXuCmdLength == kXuSeq512MaxPayload;
    if (pages512 && !dev.RomOpenForWrite512())
        return FALSE;
    BOOL ok = TRUE;
    for (DWORD off = 0; ok && off < keep.size(); off += kKeepPage) {
        const DWORD n = static_cast<DWORD>(keep.size()) - off < kKeepPage ? static_cast<DWORD>(keep.size()) - off
                                                                          : kKeepPage;
        bool blank = true;
        for (DWORD i = 0; blank && i < n; ++i)
            blank = keep[off + i] == 0xFF;
        if (!blank)
            ok = dev.DwAddrWrite(first + off, n, keep.data() + off,
                                 pages512 ? SPACE_EXT_ROM_WRITE_512 : SPACE_EXT_ROM);
    }
    ok = ok && dev.RomIdle();
    return dev.XuSetWriteProtect(1) && ok;
}

// The erase, then, once it succeeded and the camera is still listed, the
// wait until the flash is idle again and, with verification on, the blank
// check of what the erase clears: a part that was busy, protected or worn
// keeps its bytes and must not be reported as erased. A part whose command
// clears more than the asked sector or block (a 64 KiB block opcode, a
// 32 KiB "sector") takes the bytes around the asked unit with it: they are
// read first and written back, so that only the asked unit changes.
template <class Erase>
BOOL EraseThenWait(BYTE bIndex, bool sector, DWORD addr, Erase &&erase)
{
    KIRO_CHECK_DEV(bIndex);
    CKiroDev &dev = *DevAt(bIndex);
    DWORD first = 0, len = 0;
    dev.EraseSpan(sector, addr, first, len);
    const DWORD unit = sector ? kSector : kBlock;
    const DWORD askFirst = addr / unit * unit;
    const DWORD askEnd = askFirst + unit;
    const bool wider = dev.m_bRomDecided && len && addr < first + len && (first < askFirst || first + len > askEnd);
    // Nobody may change the bystanders between their read and their
    // write-back.
    ComboHold hold(dev);
    if (!hold.Ok())
        return FALSE;
    std::vector<BYTE> keep;
    if (wider) {
        if (!dev.RomReadFits(first, len, "Erase") || !dev.RomRangeFits(first, len, true, "Erase")) {
            XTRACEX("Erase: the part clears 0x%X bytes at 0x%X, which cannot be written back.XXXXXXXXXX",
                    static_cast<unsigned>(len), static_cast<unsigned>(first));
            return FALSE;
        }
        keep.resize(len);
        if (!dev.RomReadBack(first, len, keep.data()))
            return FALSE;
        for (DWORD a = askFirst; a < askEnd && a < first + len; ++a)
            if (a >= first)
                keep[a - first] = 0xFF;
    }
    if (!erase(dev))
        return FALSE;
    KIRO_CHECK_DEV(bIndex);
    if (!dev.SpiWaitBusReady(3000))
        return FALSE;
    if (wider && !WriteBackBystanders(dev, first, keep))
        return FALSE;
    if (!CKiroDev::s_bRomVerify)
        return TRUE;
    return len && dev.RomVerify(first, len, wider ? keep.data() : nullptr, "Erase");
}

}  // namespace

KIRO_API BOOL TIVEX_EraseAll(BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL { return EraseWholeRom(bIndex, nullptr); });
}

KIRO_API BOOL TIVEX_SpiCmdSectorEraseById(BYTE bSector, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return EraseThenWait(bIndex, true, bSector * kSector,
                             [&](CKiroDev &d) { return d.SpiCmdSectorErase(static_cast<BYTE>(bSector)); });
    });
}

KIRO_API BOOL TIVEX_SpiCmdBlockEraseById(BYTE bBlock, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return EraseThenWait(bIndex, false, bBlock * kBlock,
                             [&](CKiroDev &d) { return d.SpiCmdBlockErase(static_cast<BYTE>(bBlock)); });
    });
}

KIRO_API BOOL TIVEX_SpiCmdSectorEraseByAddr(WORD wAddr, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return EraseThenWait(bIndex, true, wAddr,
                             [&](CKiroDev &d) { return d.SpiCmdSectorErase(static_cast<WORD>(wAddr)); });
    });
}

KIRO_API BOOL TIVEX_SpiCmdBlockEraseByAddr(WORD wAddr, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return EraseThenWait(bIndex, false, wAddr,
                             [&](CKiroDev &d) { return d.SpiCmdBlockErase(static_cast<WORD>(wAddr)); });
    });
}

KIRO_API BOOL TIVEX_SpiCmdSectorEraseDwById(WORD wSector, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return EraseThenWait(bIndex, true, static_cast<DWORD>(wSector) * kSector,
                             [&](CKiroDev &d) { return d.SpiCmdSectorEraseDw(static_cast<WORD>(wSector)); });
    });
}

KIRO_API BOOL TIVEX_SpiCmdBlockEraseDwById(BYTE bBlock, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return EraseThenWait(bIndex, false, bBlock * kBlock,
                             [&](CKiroDev &d) { return d.SpiCmdBlockEraseDw(static_cast<BYTE>(bBlock)); });
    });
}

KIRO_API BOOL TIVEX_SpiCmdSectorEraseDwByAddr(DWORD dwAddr, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return EraseThenWait(bIndex, true, dwAddr,
                             [&](CKiroDev &d) { return d.SpiCmdSectorEraseDw(static_cast<DWORD>(dwAddr)); });
    });
}

KIRO_API BOOL TIVEX_SpiCmdBlockEraseDwByAddr(DWORD dwAddr, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return EraseThenWait(bIndex, false, dwAddr,
                             [&](CKiroDev &d) { return d.SpiCmdBlockEraseDw(static_cast<DWORD>(dwAddr)); });
    });
}
