#include "image/Upgrade.h"

#include "ctrl/KiroCtrl.h"
#include "dev/IcList.h"
#include "dev/KiroDev.h"
#include "sdk/KiroSDKApp.h"
#include "trace/XTrace.h"

#include <cstring>
#include <vector>

namespace kiro {

namespace {

constexpr DWORD kRun = 32;
constexpr DWORD kMinWritten = 0x4000;
constexpr WORD kHeaderCheckAddr = 0x0040;
// The read-back goes in pieces so that progress can be reported.
constexpr DWORD kVerifyPiece = 4096;
// The fast path's pieces: each is one streamed request, so fewer cost less;
// two of them still let a progress display show a rate for the read-back.
constexpr DWORD kFastVerifyPiece = 0x8000;
constexpr DWORD kChunk512 = 512;
// The plain upgrade waits 3000 ms after the erase and 5000 ms before the
// writes; the fast path gives its one wait both.
constexpr DWORD kEraseWaitMs = 8000;
constexpr DWORD kProgramWaitMs = 3000;

CKiroDev *Listed(BYTE bIndex)
{
    return Ctrl().IndexValid(bIndex) ? Ctrl().Dev(bIndex) : nullptr;
}

bool Report(const UpgradeProgress *progress, DWORD phase, DWORD done, DWORD total)
{
    return !progress || !*progress || (*progress)(phase, done, total);
}

// After an erase the header's first bytes read 0xFF; anything else means
// the erase did not take.
bool HeaderErased(CKiroDev &dev)
{
    BYTE check[8] = {};
    if (!dev.XuExtRomRead(kHeaderCheckAddr, sizeof check, check))
        return false;
    for (BYTE b : check) {
        if (b != 0xFF) {
            XTRACE2("Erase Flash Fail XXXXXXXXXX");
            return false;
        }
    }
    return true;
}

// What the whole-ROM erase clears of the ROM as the library addresses it
// (the first 64 KiB of a flash, all of an EEPROM up to 64 KiB): the chip, or
// block 0 of a part without chip erase, or the EEPROM's 0xFF fill.
DWORD ErasedRange(const CKiroDev &dev)
{
    DWORD range = 0;
    if (dev.m_bExtMemMode == 1) {
        DWORD first = 0;
        if (dev.m_FlashInfo.SpiCEcmd == 0xFF)
            dev.EraseSpan(false, 0, first, range);
        else
            range = dev.RomLimit(false);
    } else if (dev.m_bExtMemMode == 0) {
        range = dev.m_dwRomSize;
    }
    return range < kUpgradeImageSize ? range : kUpgradeImageSize;
}

// Window 0 for the 16-bit steps of an upgrade, selected once the combo lock
// is held: nobody else selects another until it is released.
bool SelectWindowZero(CKiroDev &dev)
{
    WORD window = 0;
    return !dev.pExtendAddrWrite || (dev.*dev.pExtendAddrWrite)(&window);
}

// Reads [0, len) back in pieces and compares it with the image, which holds
// 0xFF past its written length: the whole erased range is checked, so old
// bytes an erase left where the image is blank cannot pass.
BOOL VerifyWritten(BYTE bIndex, const BYTE *pImage, DWORD len, DWORD piece, const UpgradeProgress *progress,
                   bool &stopped)
{
    std::vector<BYTE> back(piece);
    for (DWORD addr = 0; addr < len; addr += piece) {
        const DWORD n = len - addr < piece ? len - addr : piece;
        CKiroDev *dev = Listed(bIndex);
        if (!dev || !dev->RomReadBack(addr, n, back.data()))
            return FALSE;
        if (std::memcmp(back.data(), pImage + addr, n) != 0) {
            DWORD at = addr;
            while (back[at - addr] == pImage[at])
                ++at;
            XTRACEX("Upgrade verify FAILED at 0x%04X.XXXXXXXXXX", static_cast<unsigned>(at));
            dev->ExtRomWriteEnable(FALSE);
            return FALSE;
        }
        if (!Report(progress, UPGRADE_VERIFY, addr + n, len)) {
            stopped = true;
            return FALSE;
        }
    }
    return TRUE;
}

bool AllErased(const BYTE *p, DWORD n)
{
    for (DWORD i = 0; i < n; ++i)
        if (p[i] != 0xFF)
            return false;
    return true;
}

// A tail of 0xFF past the ROM is dropped; anything else there does not fit.
// (The 16 KiB minimum would run past a smaller EEPROM, whose addresses wrap:
// the 0xFF tail would land on the firmware just written.)
bool FitToRom(const BYTE *pImage, DWORD rom, DWORD &len)
{
    if (!rom || rom >= len)
        return true;
    for (DWORD off = rom; off < len; ++off) {
        if (pImage[off] != 0xFF) {
            XTRACEX("Upgrade image (0x%X bytes) larger than the ROM (0x%X bytes).XXXXXXXXXX",
                    static_cast<unsigned>(len), static_cast<unsigned>(rom));
            return false;
        }
    }
    len = rom;
    return true;
}

}  // namespace

DWORD UpgradeWrittenLength(const BYTE *pImage)
{
    for (DWORD off = kUpgradeImageSize; off-- > kMinWritten;)
        if (pImage[off] != 0xFF)
            return (off + 1 + kRun - 1) / kRun * kRun;
    return kMinWritten;
}

BOOL EraseWholeRom(BYTE bIndex, const UpgradeProgress *progress, bool blankCheck, bool *pStopped)
{
    if (pStopped)
        *pStopped = false;
    CKiroDev *dev = Listed(bIndex);
    if (!dev)
        return FALSE;
    const bool flash = dev->m_bExtMemMode == 1;
    std::function<bool(DWORD, DWORD)> step;
    if (progress && *progress)
        step = [progress, pStopped](DWORD done, DWORD total) {
            const bool go = (*progress)(UPGRADE_ERASE, done, total);
            if (!go && pStopped)
                *pStopped = true;
            return go;
        };
    if (!dev->EraseAll(step))
        return FALSE;
    if (flash) {
        if (!(dev = Listed(bIndex)) || !dev->SpiWaitBusReady(3000))
            return FALSE;
    }
    if (!(dev = Listed(bIndex)) || !HeaderErased(*dev))
        return FALSE;
    if (!blankCheck || !CKiroDev::s_bRomVerify)
        return TRUE;
    const DWORD range = ErasedRange(*dev);
    return !range || dev->RomVerify(0, range, nullptr, "Erase");
}

BOOL RunUpgrade(const BYTE *pImage, BYTE bIndex, const UpgradeProgress *progress)
{
    if (!pImage)
        return FALSE;
    DWORD len = UpgradeWrittenLength(pImage);
    CKiroDev *dev = Listed(bIndex);
    if (!dev)
        return FALSE;
    if (!FitToRom(pImage, dev->m_dwRomSize, len))
        return FALSE;
    // The whole sequence under the combo lock: another caller's windowed
    // transfer would otherwise move the window under the 16-bit writes and
    // the read-back, which would then agree with each other elsewhere.
    ComboHold hold(*dev);
    if (!hold.Ok() || !SelectWindowZero(*dev))
        return FALSE;
    const DWORD verifyLen = len > ErasedRange(*dev) ? len : ErasedRange(*dev);
    if (!dev->ExtRomWriteEnable(TRUE))
        return FALSE;
    // A stop asked for by the caller closes the ROM again; a failed step
    // leaves it as the step left it, for the next upgrade to start over.
    // A flash may still be erasing or programming, and a busy part drops
    // the status write that protects it: the close waits for it first.
    auto stop = [&]() -> BOOL {
        CKiroDev *d = Listed(bIndex);
        if (d && d->m_wExtRomType == CKiroDev::kExtRomSpiFlash)
            d->SpiWaitBusReady(kEraseWaitMs);
        if ((d = Listed(bIndex)))
            d->ExtRomWriteEnable(FALSE);
        return FALSE;
    };
    bool erasing = false;
    if (!EraseWholeRom(bIndex, progress, false, &erasing))
        return erasing ? stop() : FALSE;
    // An EEPROM has no SPI cycle to wait for; its status reads as busy for
    // good, which would fail every EEPROM upgrade after 5 s.
    if (!(dev = Listed(bIndex)))
        return FALSE;
    const bool flash = dev->m_wExtRomType == CKiroDev::kExtRomSpiFlash;
    if (flash && !dev->SpiWaitBusReady(5000))
        return FALSE;
    if (!Report(progress, UPGRADE_ERASE, 1, 1))
        return stop();
    for (DWORD addr = 0; addr < len; addr += kRun) {
        if (!(dev = Listed(bIndex)))
            return FALSE;
        if (!dev->XuExtRomWrite(static_cast<WORD>(addr), kRun, const_cast<BYTE *>(pImage + addr)))
            return FALSE;
        if (!Report(progress, UPGRADE_WRITE, addr + kRun, len))
            return stop();
    }
    if (CKiroDev::s_bRomVerify) {
        // The last run may still be programming.
        if (!(dev = Listed(bIndex)) || (flash && !dev->SpiWaitBusReady(kProgramWaitMs)))
            return FALSE;
        bool stopped = false;
        if (!VerifyWritten(bIndex, pImage, verifyLen, kVerifyPiece, progress, stopped))
            return stopped ? stop() : FALSE;
    }
    if (!(dev = Listed(bIndex)))
        return FALSE;
    return dev->ExtRomWriteEnable(FALSE);
}

QuickErasePlan PlanQuickErase(const FlashInfo &row, DWORD partSize, DWORD statusReadUs, DWORD transferUs,
                              bool rawSpi)
{
    // Requests per command: the switch off and on around the chip erase;
    // around a block or sector erase also the window there and back
    // (generation B), or the write enable and the command through the SPI
    // command channel (six register accesses each).
    const uint64_t chipSends = 3, rangeSends = rawSpi ? 2 + 2 * 6 : 5;
    auto cost = [&](uint64_t count, uint64_t busyUs, uint64_t sends) {
        return count * (busyUs + sends * transferUs + statusReadUs);
    };
    const DWORD block = row.SpiBEcmd == 0x52 ? 0x8000 : row.SpiBEcmd == 0xD8 ? 0x10000 : 0;
    const FlashCycle blockCycle = block == 0x8000 ? CYCLE_BLOCK32_ERASE : CYCLE_BLOCK64_ERASE;
    const bool chip = row.SpiCEcmd != 0xFF;
    // The plain upgrade's command first: the chip erase (its time in
    // proportion to the part), or block 0 of a part without one.
    const uint64_t chipUs = static_cast<uint64_t>(FlashCycleTypicalUs(CYCLE_CHIP_ERASE_64K)) *
                            (partSize ? partSize : 0x10000) / 0x10000;
    QuickErasePlan best = {chip ? QUICK_ERASE_CHIP : QUICK_ERASE_BLOCKS, chip ? partSize : block, 1,
                           chip ? cost(1, chipUs, chipSends) : cost(1, FlashCycleTypicalUs(blockCycle), rangeSends)};
    // The range: the whole part, or block 0 of a part without chip erase.
    // An opcode of unknown reach keeps the plain command.
    if (block && partSize && block > partSize && !chip)
        best.span = partSize;
    const DWORD range = chip ? partSize : (block < partSize ? block : partSize);
    if (!partSize || !range || (!chip && !block))
        return best;
    if (chip && block) {
        const DWORD span = block < partSize ? block : partSize;
        const uint64_t us = cost(range / span, FlashCycleTypicalUs(blockCycle), rangeSends);
        if (us < best.us)
            best = {QUICK_ERASE_BLOCKS, span, range / span, us};
    }
    // Sectors only with the common 4 KiB opcode: other parts' "sector"
    // opcodes clear other sizes.
    constexpr DWORD kSector = 0x1000;
    if (row.SpiSEcmd == 0x20 && range >= kSector) {
        const uint64_t us = cost(range / kSector, FlashCycleTypicalUs(CYCLE_SECTOR_ERASE), rangeSends);
        if (us < best.us)
            best = {QUICK_ERASE_SECTORS, kSector, range / kSector, us};
    }
    return best;
}

namespace {

// The fast upgrade's erase of a flash, on a part its opening has just seen
// idle: the plan's commands one after the other, each polled to its end,
// whose last status read shows the next one an idle part. `stopped` tells a
// stop asked for by the caller from a failure.
BOOL QuickErase(CKiroDev &dev, DWORD readUs, const UpgradeProgress *progress, bool &stopped, bool &switchOff)
{
    const bool rawSpi = GenerationOf(dev.m_XuCtrlVer) != GEN_B;
    const DWORD perTransfer = readUs / dev.SpiStatusReadTransfers();
    // Past 64 KiB a generation B command needs a window: without them it
    // would land on block 0 again, so such a part keeps the plain command.
    const bool windows = dev.HasAddressWindows();
    const DWORD part = rawSpi || windows || dev.m_dwFlashSize <= 0x10000 ? dev.m_dwFlashSize : 0;
    const QuickErasePlan plan = PlanQuickErase(dev.m_FlashInfo, part, readUs, perTransfer, rawSpi);
    XTRACE3("Quick erase: kind %u, %u x 0x%X, about %u us", static_cast<unsigned>(plan.kind),
            static_cast<unsigned>(plan.count), static_cast<unsigned>(plan.span), static_cast<unsigned>(plan.us));
    const CKiroDev::EraseKind kind = plan.kind == QUICK_ERASE_CHIP     ? CKiroDev::ERASE_CHIP
                                     : plan.kind == QUICK_ERASE_BLOCKS ? CKiroDev::ERASE_BLOCK
                                                                       : CKiroDev::ERASE_SECTOR;
    for (DWORD i = 0; i < plan.count && !stopped; ++i) {
        // One report as the erase starts, as the plain erase gives it (1 of
        // 1, and another once the erase is proved); a stop waits for the
        // command under way, which cannot be stopped, and sends no more.
        auto sent = [&, i]() {
            if (i == 0)
                stopped = !Report(progress, UPGRADE_ERASE, 1, 1);
        };
        // The last one leaves the switch off for the writes.
        const bool last = i + 1 == plan.count;
        if (!dev.EraseOnIdlePart(kind, i * plan.span, kEraseWaitMs, !last, sent))
            return FALSE;
        switchOff = last;
    }
    return !stopped;
}

}  // namespace

BOOL RunUpgradeFast(const BYTE *pImage, BYTE bIndex, const UpgradeProgress *progress)
{
    if (!pImage)
        return FALSE;
    DWORD len = UpgradeWrittenLength(pImage);
    CKiroDev *dev = Listed(bIndex);
    if (!dev)
        return FALSE;
    const DWORD rom = dev->m_dwRomSize;
    if (!FitToRom(pImage, rom, len))
        return FALSE;
    ComboHold hold(*dev);
    if (!hold.Ok() || !SelectWindowZero(*dev))
        return FALSE;
    const bool flashErase = dev->m_bExtMemMode == 1;
    const bool flash = dev->m_wExtRomType == CKiroDev::kExtRomSpiFlash;
    // An EEPROM has no erase: the plain upgrade writes 0xFF over all of it
    // and then the image. Writing the image followed by its 0xFF tail up to
    // the ROM's end leaves the same bytes in one pass. The image reaches
    // 64 KiB; a larger EEPROM keeps the separate fill for the rest.
    const bool fold = !flashErase && rom && rom <= kUpgradeImageSize;
    const DWORD writeLen = fold ? rom : len;
    const DWORD erased = ErasedRange(*dev);
    const DWORD verifyLen = writeLen > erased ? writeLen : erased;
    DWORD readUs = 0;
    if (!dev->ExtRomWriteEnablePolled(TRUE, &readUs))
        return FALSE;
    // The polled close waits for a busy part itself.
    auto stop = [&]() -> BOOL {
        if (CKiroDev *d = Listed(bIndex))
            d->ExtRomWriteEnablePolled(FALSE);
        return FALSE;
    };
    bool switchOff = false;
    if (!fold) {
        bool stopped = false;
        if (flashErase && flash) {
            // The opening's last status read saw the part idle.
            if (!QuickErase(*dev, readUs, progress, stopped, switchOff))
                return stopped ? stop() : FALSE;
        } else {
            std::function<bool(DWORD, DWORD)> step;
            if (progress && *progress)
                step = [progress, &stopped](DWORD done, DWORD total) {
                    stopped = !(*progress)(UPGRADE_ERASE, done, total);
                    return !stopped;
                };
            if (!dev->EraseAll(step))
                return stopped ? stop() : FALSE;
            if (flashErase && (!(dev = Listed(bIndex)) || !dev->SpiPollBusReady(kEraseWaitMs)))
                return FALSE;
        }
        if (!(dev = Listed(bIndex)) || !HeaderErased(*dev))
            return FALSE;
        if (flash && !flashErase && !dev->SpiPollBusReady(kEraseWaitMs))
            return FALSE;
    }
    if (!Report(progress, UPGRADE_ERASE, 1, 1))
        return stop();
    if (!(dev = Listed(bIndex)))
        return FALSE;
    BYTE *image = const_cast<BYTE *>(pImage);
    // Programming 0xFF onto erased flash changes no bit: such pieces inside
    // the erased range are left out (the minimum written length is mostly
    // 0xFF). The read-back below still covers the whole erased range, so an
    // erase that left old bytes there fails the upgrade all the same.
    auto blank = [&](DWORD addr, DWORD n) { return !fold && addr + n <= erased && AllErased(image + addr, n); };
    if (dev->XuCtrl[kXuCtrlWrite512].wXuCmdLength == kXuSeq512MaxPayload) {
        // The 512-byte write leaves protection to the caller; an erase
        // other than the quick one has switched it on again.
        if (!switchOff && !dev->XuSetWriteProtect(0))
            return FALSE;
        for (DWORD addr = 0; addr < writeLen; addr += kChunk512) {
            const DWORD n = writeLen - addr < kChunk512 ? writeLen - addr : kChunk512;
            if (!blank(addr, n) &&
                (!(dev = Listed(bIndex)) || !dev->XuExtRomWrite512(static_cast<WORD>(addr), n, image + addr)))
                return FALSE;
            if (!Report(progress, UPGRADE_WRITE, addr + n, writeLen))
                return stop();
        }
        // The firmware waited for every page but the last.
        if (!(dev = Listed(bIndex)))
            return FALSE;
        if (flash) {
            if (!dev->SpiPollBusReady(kProgramWaitMs))
                return FALSE;
        } else {
            dev->DelayMicroSeconds(dev->m_wWriteCycleTime);
        }
    } else {
        for (DWORD addr = 0; addr < writeLen; addr += kRun) {
            if (blank(addr, kRun)) {
                if (!Report(progress, UPGRADE_WRITE, addr + kRun, writeLen))
                    return stop();
                continue;
            }
            if (!(dev = Listed(bIndex)))
                return FALSE;
            // Polled here, the write's own busy wait finds the part idle at
            // its first status read and never sleeps.
            if (flash && !dev->SpiPollBusReady(kProgramWaitMs))
                return FALSE;
            if (!dev->XuExtRomWrite(static_cast<WORD>(addr), kRun, image + addr))
                return FALSE;
            if (!Report(progress, UPGRADE_WRITE, addr + kRun, writeLen))
                return stop();
        }
        if (flash && (!(dev = Listed(bIndex)) || !dev->SpiPollBusReady(kProgramWaitMs)))
            return FALSE;
    }
    if (CKiroDev::s_bRomVerify) {
        bool stopped = false;
        if (!VerifyWritten(bIndex, pImage, verifyLen, kFastVerifyPiece, progress, stopped))
            return stopped ? stop() : FALSE;
    }
    if (!(dev = Listed(bIndex)))
        return FALSE;
    return dev->ExtRomWriteEnablePolled(FALSE);
}

BYTE FwVerFromImage(const BYTE *pImage, BYTE *pFwVer16)
{
    auto be16 = [&](DWORD off) { return static_cast<WORD>((pImage[off] << 8) | pImage[off + 1]); };
    const char sig[2] = {static_cast<char>(pImage[0x40]), static_cast<char>(pImage[0x41])};
    const WORD a = static_cast<WORD>(be16(0x42) + 0x48);
    const WORD b = static_cast<WORD>(be16(0x44) + 0x48);
    const IC_LIST_ENTRY *entry = nullptr;
    for (const IC_LIST_ENTRY &e : kIcList) {
        const size_t n = strnlen(e.szSignature, sizeof e.szSignature);
        for (size_t i = 0; i + 2 <= n && !entry; ++i)
            if (e.szSignature[i] == sig[0] && e.szSignature[i + 1] == sig[1])
                entry = &e;
        if (entry)
            break;
    }
    if (!entry)
        return kFwVerNoLayout;
    const BYTE p = entry->abBinLayout[0], q = entry->abBinLayout[1];
    const DWORD at = static_cast<DWORD>(a) + q - 1;
    if (at >= kUpgradeImageSize)
        return kFwVerNoLayout;
    const WORD c = static_cast<WORD>(b - pImage[at] + p);
    if (static_cast<DWORD>(c) + 2 > kUpgradeImageSize)
        return kFwVerNoLayout;
    const WORD d = static_cast<WORD>(be16(c) + 0x48);
    if (static_cast<DWORD>(d) + 12 > kUpgradeImageSize)
        return kFwVerNoLayout;
    std::memcpy(pFwVer16, pImage + 0x4A, 4);
    std::memcpy(pFwVer16 + 4, pImage + d, 12);
    return 0;
}

}  // namespace kiro
