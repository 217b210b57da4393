// Erasing the external ROM: sectors and blocks by number or by address in
// the first 64 KiB or the whole 24-bit range, the chip erase, and the
// whole-ROM erase the upgrade starts with.
#include "dev/KiroDev.h"

#include "port/port.h"
#include "trace/XTrace.h"

#include <cstring>

using namespace kiro;

namespace {

constexpr DWORD kSectorSize = 4096;
constexpr BYTE kSpiWriteEnable = 0x06;
constexpr DWORD kBlockSize = 32768;  // of the block numbering, whatever the opcode erases

// Erase commands on XU_CTRL_EXT_ROM (generation B): byte 0, then the lower
// address part high byte first.
constexpr BYTE kXuEraseChip = 0x40;
constexpr BYTE kXuEraseBlock = 0x41;
constexpr BYTE kXuEraseSector = 0x42;

// A 16-bit numbered erase reaches sectors 0-15 and blocks 0-1; a 32-bit one
// sectors 0-4095. Larger numbers would wrap onto another place of the ROM.
constexpr unsigned kSectors16 = 0x10000 / kSectorSize;
constexpr unsigned kBlocks16 = 0x10000 / kBlockSize;
constexpr unsigned kSectorsDw = 0x1000000 / kSectorSize;

bool IsGenB(const CKiroDev &dev)
{
    return GenerationOf(dev.m_XuCtrlVer) == GEN_B;
}

}  // namespace

BOOL CKiroDev::XuExtRomErase()
{
    XTRACE_ENTER(3, "CKiroDev::XuExtRomErase");
    BYTE packet[kXuSeqPacket] = {kXuEraseChip};
    BOOL ok = XuSetSeqWrapper(XU_CTRL_EXT_ROM, packet);
    if (!ok) {
        XTRACEX("XuSetSeqWrapper(0x%02X) FAILED.XXXXXXXXXX", XU_CTRL_EXT_ROM);
        XTRACEX("XuExtRomErase FAILED.XXXXXXXXXX");
    }
    XTRACE_LEAVE(3, "CKiroDev::XuExtRomErase");
    return ok;
}

BOOL CKiroDev::SpiCmdChipErase()
{
    XTRACE_ENTER(3, "CKiroDev::SpiCmdChipErase");
    // A busy part ignores the command; the wait after it would then see an
    // idle part and report an erase that never happened.
    BOOL ok = RomIdle() && XuSetWriteProtect(0) && XuExtRomErase() && XuSetWriteProtect(1);
    if (!ok)
        XTRACEX("SpiCmdChipErase FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(3, "CKiroDev::SpiCmdChipErase");
    return ok;
}

BOOL CKiroDev::SpiCmdErase(BYTE bUpper, WORD wLower, BYTE bOpcode)
{
    XTRACE_ENTER(3, "CKiroDev::SpiCmdErase");
    const DWORD addr = (static_cast<DWORD>(bUpper) << 16) | wLower;
    BOOL ok = addr < m_dwFlashSize && RomIdle() && XuSetWriteProtect(0);
    if (ok) {
        // A flash forgets its write enable after every erase or program, so
        // without one of its own only the first erase after the ROM was
        // opened would take effect (and the others would report success).
        BYTE wren[1] = {kSpiWriteEnable};
        BYTE cmd[4] = {bOpcode, bUpper, static_cast<BYTE>(wLower >> 8), static_cast<BYTE>(wLower)};
        ok = SpiCmdSet(wren, sizeof wren) && SpiCmdSet(cmd, sizeof cmd) && SpiWaitBusReady(3000) &&
             XuSetWriteProtect(1);
    }
    if (!ok)
        XTRACEX("SpiCmdErase FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(3, "CKiroDev::SpiCmdErase");
    return ok;
}

BOOL CKiroDev::XuExtRomEraseAt(BYTE bCommand, BYTE bUpper, WORD wLower, const char *name)
{
    XTRACE_ENTER(3, name);
    BYTE packet[kXuSeqPacket] = {bCommand, static_cast<BYTE>(wLower >> 8), static_cast<BYTE>(wLower)};
    WORD window0 = 0;
    // Idle first: lifting the protection sets the write enable, which a
    // busy part ignores as it ignores the erase.
    if (!RomIdle()) {
        XTRACEX("%s FAILED.XXXXXXXXXX", name);
        XTRACE_LEAVE(3, name);
        return FALSE;
    }
    if (!XuSetWriteProtect(0)) {
        (this->*pExtendAddrWrite)(&window0);
        XuSetWriteProtect(1);
        XTRACEX("%s FAILED.XXXXXXXXXX", name);
        XTRACE_LEAVE(3, name);
        return FALSE;
    }
    // Outside window 0 the erase goes out only once the camera shows the
    // window: on window 0 it would clear the firmware.
    BOOL ok = ExtendAddrChecked(bUpper);
    if (ok) {
        ok = XuSetSeqWrapper(XU_CTRL_EXT_ROM, packet);
        if (!ok)
            XTRACEX("XuSetSeqWrapper(0x%02X) FAILED.XXXXXXXXXX", XU_CTRL_EXT_ROM);
    }
    window0 = 0;
    (this->*pExtendAddrWrite)(&window0);
    XuSetWriteProtect(1);
    if (!ok)
        XTRACEX("%s FAILED.XXXXXXXXXX", name);
    XTRACE_LEAVE(3, name);
    return ok;
}

BOOL CKiroDev::XuExtRomSectorErase(BYTE bUpper, WORD wLower, BYTE)
{
    return XuExtRomEraseAt(kXuEraseSector, bUpper, wLower, "CKiroDev::XuExtRomSectorErase");
}

BOOL CKiroDev::XuExtRomBlockErase(BYTE bUpper, WORD wLower, BYTE)
{
    return XuExtRomEraseAt(kXuEraseBlock, bUpper, wLower, "CKiroDev::XuExtRomBlockErase");
}

BOOL CKiroDev::EraseUnderCombo(bool sector, DWORD addr, const char *name)
{
    XTRACE_ENTER(3, name);
    PfnErase erase = sector ? pSectorErase : pBlockErase;
    const BYTE opcode = sector ? m_FlashInfo.SpiSEcmd : m_FlashInfo.SpiBEcmd;
    if (!erase || !EraseAddressFits(addr, name)) {
        XTRACE_LEAVE(3, name);
        return FALSE;
    }
    const BOOL held = ComboEnter();
    BOOL ok = (this->*erase)(static_cast<BYTE>(addr >> 16), static_cast<WORD>(addr), opcode);
    if (held)
        ComboLeave();
    XTRACE_LEAVE(3, name);
    return ok;
}

BOOL CKiroDev::SpiCmdSectorErase(BYTE bSector)
{
    if (IsGenB(*this))
        XTRACEX("Warning: This api only support to erase address 0~64K, please use new api (SpiCmdSectorEraseDw)");
    if (bSector >= kSectors16) {
        XTRACEX("SpiCmdSectorErase(%u) outside the first 64 KiB.XXXXXXXXXX", bSector);
        return FALSE;
    }
    return EraseUnderCombo(true, bSector * kSectorSize, "CKiroDev::SpiCmdSectorErase");
}

BOOL CKiroDev::SpiCmdSectorErase(WORD wAddr)
{
    if (IsGenB(*this))
        XTRACEX("Warnging: This api only support to erase address 0~64K, please use new api (SpiCmdSectorEraseDw)");
    return EraseUnderCombo(true, wAddr, "CKiroDev::SpiCmdSectorErase");
}

BOOL CKiroDev::SpiCmdBlockErase(BYTE bBlock)
{
    if (IsGenB(*this))
        XTRACEX("Warning: This api only support to erase address 0~64K, please use new api (SpiCmdBlockEraseDw)");
    if (bBlock >= kBlocks16) {
        XTRACEX("SpiCmdBlockErase(%u) outside the first 64 KiB.XXXXXXXXXX", bBlock);
        return FALSE;
    }
    return EraseUnderCombo(false, bBlock * kBlockSize, "CKiroDev::SpiCmdBlockErase");
}

BOOL CKiroDev::SpiCmdBlockErase(WORD wAddr)
{
    if (IsGenB(*this))
        XTRACEX("warning: This api only support to erase address 0~64K, please use new api (SpiCmdBlockEraseDw)");
    return EraseUnderCombo(false, wAddr, "CKiroDev::SpiCmdBlockErase");
}

BOOL CKiroDev::SpiCmdSectorEraseDw(WORD wSector)
{
    if (wSector >= kSectorsDw) {
        XTRACEX("SpiCmdSectorEraseDw(%u) outside the 24-bit range.XXXXXXXXXX", wSector);
        return FALSE;
    }
    return EraseUnderCombo(true, wSector * kSectorSize, "CKiroDev::SpiCmdSectorEraseDw");
}

BOOL CKiroDev::SpiCmdSectorEraseDw(DWORD dwAddr)
{
    if (!EraseAddressFits(dwAddr, "SpiCmdSectorEraseDw"))
        return FALSE;
    return EraseUnderCombo(true, dwAddr, "CKiroDev::SpiCmdSectorEraseDw");
}

BOOL CKiroDev::SpiCmdBlockEraseDw(BYTE bBlock)
{
    // 255 blocks of 32 KiB stay inside the 24-bit range; the part's size
    // decides the rest.
    if (!EraseAddressFits(static_cast<DWORD>(bBlock) * kBlockSize, "SpiCmdBlockEraseDw"))
        return FALSE;
    return EraseUnderCombo(false, bBlock * kBlockSize, "CKiroDev::SpiCmdBlockEraseDw");
}

BOOL CKiroDev::SpiCmdBlockEraseDw(DWORD dwAddr)
{
    if (!EraseAddressFits(dwAddr, "SpiCmdBlockEraseDw"))
        return FALSE;
    return EraseUnderCombo(false, dwAddr, "CKiroDev::SpiCmdBlockEraseDw");
}

bool CKiroDev::EraseAddressFits(DWORD dwAddr, const char *name) const
{
    // A part wraps addresses at its size: past it an erase lands on the
    // firmware at the start. With the size unknown only the first 64 KiB are
    // sure not to wrap; with the ROM undecided not even the erase is known.
    if (!RomDecidedFor(name))
        return false;
    const DWORD limit = RomLimit(false);
    if (dwAddr < limit)
        return true;
    XTRACEX("%s(0x%X) beyond the part (0x%X bytes).XXXXXXXXXX", name, static_cast<unsigned>(dwAddr),
            static_cast<unsigned>(limit));
    return false;
}

BOOL CKiroDev::EraseOnIdlePart(EraseKind kind, DWORD dwAddr, DWORD dwTimeoutMs, BOOL bSwitchBack,
                               const std::function<void()> &afterSend)
{
    XTRACE_ENTER(3, "CKiroDev::EraseOnIdlePart");
    const BYTE upper = static_cast<BYTE>(dwAddr >> 16);
    const WORD lower = static_cast<WORD>(dwAddr);
    FlashCycle cycle = CYCLE_CHIP_ERASE_64K;
    uint64_t earliestUs = 0;
    if (kind == ERASE_CHIP) {
        // A chip erase works through the whole array: in proportion to it.
        earliestUs = static_cast<uint64_t>(FlashCycleEarliestUs(cycle)) * RomLimit(false) / 0x10000;
    } else if (kind == ERASE_SECTOR) {
        cycle = CYCLE_SECTOR_ERASE;
    } else {
        DWORD first = 0, span = 0;
        EraseSpan(false, dwAddr, first, span);
        cycle = span > kBlockSize ? CYCLE_BLOCK64_ERASE : CYCLE_BLOCK32_ERASE;
    }
    if (kind != ERASE_CHIP)
        earliestUs = FlashCycleEarliestUs(cycle);
    BOOL ok = (kind == ERASE_CHIP || EraseAddressFits(dwAddr, "EraseOnIdlePart")) && XuSetWriteProtect(0);
    uint64_t sent = 0;
    if (ok && kind == ERASE_CHIP) {
        ok = XuExtRomErase();
        sent = port::MonotonicMicros();
    } else if (ok && IsGenB(*this)) {
        BYTE packet[kXuSeqPacket] = {kind == ERASE_SECTOR ? kXuEraseSector : kXuEraseBlock,
                                     static_cast<BYTE>(lower >> 8), static_cast<BYTE>(lower)};
        WORD window = upper;
        ok = (this->*pExtendAddrWrite)(&window) && XuSetSeqWrapper(XU_CTRL_EXT_ROM, packet);
        sent = port::MonotonicMicros();
        WORD window0 = 0;
        ok = (this->*pExtendAddrWrite)(&window0) && ok;
    } else if (ok) {
        // The raw command, with a write enable of its own (see SpiCmdErase).
        BYTE wren[1] = {kSpiWriteEnable};
        BYTE cmd[4] = {kind == ERASE_SECTOR ? m_FlashInfo.SpiSEcmd : m_FlashInfo.SpiBEcmd, upper,
                       static_cast<BYTE>(lower >> 8), static_cast<BYTE>(lower)};
        ok = SpiCmdSet(wren, sizeof wren) && SpiCmdSet(cmd, sizeof cmd);
        sent = port::MonotonicMicros();
    }
    // The switch goes back on while the part erases, as after a chip erase,
    // unless writes follow (and always when the command failed).
    if (bSwitchBack || !ok)
        ok = XuSetWriteProtect(1) && ok;
    if (ok && afterSend)
        afterSend();
    ok = ok && SpiPollBusReady(dwTimeoutMs, nullptr, sent + earliestUs);
    if (!ok)
        XTRACEX("EraseOnIdlePart FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(3, "CKiroDev::EraseOnIdlePart");
    return ok;
}

BOOL CKiroDev::EraseAll(const std::function<bool(DWORD, DWORD)> &progress)
{
    XTRACE_ENTER(2, "CKiroDev::EraseAll");
    BOOL ok = FALSE;
    const DWORD area = FirmwareArea();
    const bool decided = RomDecidedFor("EraseAll");
    if (decided && m_bExtMemMode == 1) {
        // The chip erase only where the firmware's area is the whole part:
        // past 64 KiB lies the board's user area, which it would wipe.
        // Elsewhere the blocks that make up the firmware's area (block 0 of
        // a part without chip erase).
        if (m_FlashInfo.SpiCEcmd != 0xFF && RomLimit(false) <= area) {
            ok = SpiCmdChipErase();
        } else {
            DWORD first = 0, span = 0;
            EraseSpan(false, 0, first, span);
            if (span == 0 || span > area) {
                XTRACEX("EraseAll: the block erase (0x%02X) reaches past the firmware's 0x%X bytes.XXXXXXXXXX",
                        m_FlashInfo.SpiBEcmd, static_cast<unsigned>(area));
            } else {
                // Each erase waits for the part to be idle before it.
                ok = TRUE;
                for (DWORD addr = 0; ok && addr < area; addr += span)
                    ok = EraseUnderCombo(false, addr, "CKiroDev::SpiCmdBlockErase");
            }
        }
        if (ok && progress && !progress(1, 1))
            ok = FALSE;
    } else if (decided && m_bExtMemMode == 0) {
        BYTE ff[32];
        std::memset(ff, 0xFF, sizeof ff);
        ok = TRUE;
        // A part of open size is filled over all that two address bytes
        // reach: on a smaller part the upper writes wrap onto bytes already
        // 0xFF.
        const DWORD span = EepromEraseSpan();
        for (DWORD addr = 0; ok && addr < span && addr < 0x10000; addr += sizeof ff) {
            ok = XuExtRomWrite(static_cast<WORD>(addr), sizeof ff, ff);
            if (ok && progress && !progress(addr + sizeof ff, span))
                ok = FALSE;
        }
    }
    XTRACE_LEAVE(2, "CKiroDev::EraseAll");
    return ok;
}

void CKiroDev::EraseSpan(bool sector, DWORD dwAddr, DWORD &first, DWORD &len) const
{
    // The block opcodes of the table: 0x52 erases 32 KiB, 0xD8 64 KiB. An
    // opcode of unknown reach is taken to clear the whole part.
    // The sector opcodes: 0x20 and 0xD7 erase 4 KiB; on parts whose only
    // small erase is 0x52 (AT25F512A) the "sector" is 32 KiB.
    DWORD span = RomLimit(false);
    switch (sector ? m_FlashInfo.SpiSEcmd : m_FlashInfo.SpiBEcmd) {
    case 0x20:
    case 0xD7:
        if (sector)
            span = kSectorSize;
        break;
    case 0x52:
        span = kBlockSize;
        break;
    case 0xD8:
        span = 2 * kBlockSize;
        break;
    default:
        break;
    }
    const DWORD size = RomLimit(false);
    if (span > size)
        span = size;
    first = span ? dwAddr / span * span : 0;
    len = first < size ? (size - first < span ? size - first : span) : 0;
}
