// External ROM reads and writes through the external-ROM controls: byte-level
// transfers cut at 32-byte pages, 512-byte transfers cut at 256-byte pages,
// with the waits the SPI flash and the EEPROM need between pages.
#include "dev/KiroDev.h"

#include "port/port.h"
#include "trace/XTrace.h"

#include <cstring>
#include <mutex>
#include <vector>

using namespace kiro;

namespace {

constexpr DWORD kPage = 32;
constexpr DWORD kPage512 = 256;
constexpr DWORD kPiece = 8;           // without "EM": the firmware's piece size
constexpr BYTE kFlagProgram = 0xA0;   // write the page's last piece and program it
constexpr DWORD kWriteBusyMs = 3000;
// Without windows the 16-bit paths stop at 64 KiB; the 24-bit SPI read
// reaches the rest, in pieces the channel's 255-byte data window holds.
constexpr DWORD kWindowSpan = 0x10000;
constexpr DWORD kSpiReadPiece = 240;
constexpr BYTE kOpRead = 0x03;
// The upper address part travels as one byte.
constexpr DWORD kAddr24 = 0x1000000;
// Read-back pieces: one streamed request each, and the buffer they need.
constexpr DWORD kVerifyPiece = 0x4000;
// The I2C bus status: 0x01 after a read no EEPROM acknowledged; written 0x0F
// to clear. A part in its write cycle acknowledges nothing: a slow one (up
// to about 20 ms) is given that long before its read counts as unanswered.
constexpr WORD kRegI2cStatus = 0x0048;
constexpr BYTE kI2cStatusClear = 0x0F;
constexpr BYTE kI2cNoAnswer = 0x01;
constexpr int kAckAttempts = 6;
constexpr DWORD kAckPauseMs = 5;

// The chunk that fits from `addr` to the next page boundary; at an aligned
// address at most `whole` bytes.
DWORD Chunk(WORD addr, DWORD remaining, DWORD page, DWORD whole)
{
    const DWORD o = addr % page;
    if (o == 0)
        return remaining < whole ? remaining : whole;
    return remaining > page - o ? page - o : remaining;
}

}  // namespace

BOOL CKiroDev::XuExtRomRead(WORD wAddr, DWORD dwLen, BYTE *pBuf)
{
    XTRACE_ENTER(3, "CKiroDev::XuExtRomRead");
    const BYTE payload = static_cast<BYTE>(XuCtrl[0].wXuCmdLength);
    m_bXuSeqLen = payload;
    BOOL ok = XuSeqContext(payload, XU_CTRL_EXT_ROM, 0x00, wAddr, dwLen, pBuf);
    if (!ok)
        XTRACEX("XuExtRomRead FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(3, "CKiroDev::XuExtRomRead");
    return ok;
}

BOOL CKiroDev::XuExtRomWrite(WORD wAddr, DWORD dwLen, BYTE *pBuf)
{
    XTRACE_ENTER(3, "CKiroDev::XuExtRomWrite");
    if (dwLen == 0) {
        XTRACE_LEAVE(3, "CKiroDev::XuExtRomWrite");
        return TRUE;
    }
    const BYTE payload = static_cast<BYTE>(XuCtrl[0].wXuCmdLength);
    m_bXuSeqLen = payload;
    const bool flash = m_wExtRomType == kExtRomSpiFlash;
    const bool em = HasExMemEm();
    BOOL ok = pBuf != nullptr;
    WORD addr = wAddr;
    BYTE *p = pBuf;
    for (DWORD remaining = dwLen; ok && remaining;) {
        const DWORD chunk = Chunk(addr, remaining, kPage, kPage);
        if (em) {
            if (flash)
                ok = SpiWaitBusReady(kWriteBusyMs);
            ok = ok && XuSeqContext(payload, XU_CTRL_EXT_ROM, kXuSeqWrite, addr, chunk, p);
            if (!ok)
                break;
            p += chunk;
            if (!flash)
                DelayMicroSeconds(m_wWriteCycleTime);
        } else {
            if (flash)
                ok = XuSetWriteProtect(0) && SpiWaitBusReady(kWriteBusyMs);
            // Every piece goes to the chunk's start: the firmware gathers
            // them and programs the page on the last one.
            for (DWORD left = chunk; ok && left;) {
                const bool last = left <= kPiece;
                const DWORD n = last ? left : kPiece;
                ok = XuSeqContext(payload, XU_CTRL_EXT_ROM, last ? kFlagProgram : kXuSeqWrite, addr, n, p);
                p += n;
                left -= n;
            }
            if (!ok)
                break;
            if (!flash)
                DelayMicroSeconds(m_wWriteCycleTime);
        }
        addr = static_cast<WORD>(addr + chunk);
        remaining -= chunk;
    }
    if (!ok)
        XTRACEX("XuExtRomWrite FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(3, "CKiroDev::XuExtRomWrite");
    return ok;
}

BOOL CKiroDev::XuExtRomRead512(WORD wAddr, DWORD dwLen, BYTE *pBuf)
{
    XTRACE_ENTER(3, "CKiroDev::XuExtRomRead512");
    BOOL ok = FALSE;
    if (XuCtrl[kXuCtrlRead512].wXuCmdLength != kXuSeq512MaxPayload) {
        XTRACEX("XuExtRomRead512 m_XuCtrl[XU_CTRL_EXT_ROM_READ_512_NUM].xXuSupport XXXXXXXXXX");
    } else {
        m_wXuSeqLen512 = kXuSeq512MaxPayload;
        ok = XuSeqContext512(XU_CTRL_EXT_ROM_READ_512, 0x00, wAddr, dwLen, pBuf);
        if (!ok)
            XTRACEX("XuExtRomRead512 FAILED.XXXXXXXXXX");
    }
    XTRACE_LEAVE(3, "CKiroDev::XuExtRomRead512");
    return ok;
}

BOOL CKiroDev::XuExtRomRead512Fast(WORD wAddr, DWORD dwLen, BYTE *pBuf)
{
    XTRACE_ENTER(3, "CKiroDev::XuExtRomRead512Fast");
    BOOL ok = FALSE;
    if (XuCtrl[kXuCtrlRead512].wXuCmdLength != kXuSeq512MaxPayload) {
        XTRACEX("XuExtRomRead512Fast m_XuCtrl[XU_CTRL_EXT_ROM_READ_512_NUM].xXuSupport XXXXXXXXXX");
    } else {
        m_wXuSeqLen512 = kXuSeq512MaxPayload;
        ok = XuSeqContextRead512Fast(XU_CTRL_EXT_ROM_READ_512, 0x00, wAddr, dwLen, pBuf);
        if (!ok)
            XTRACEX("XuExtRomRead512Fast FAILED.XXXXXXXXXX");
    }
    XTRACE_LEAVE(3, "CKiroDev::XuExtRomRead512Fast");
    return ok;
}

BOOL CKiroDev::XuExtRomWrite512(WORD wAddr, DWORD dwLen, BYTE *pBuf)
{
    XTRACE_ENTER(3, "CKiroDev::XuExtRomWrite512");
    BOOL ok = FALSE;
    if (XuCtrl[kXuCtrlWrite512].wXuCmdLength != kXuSeq512MaxPayload) {
        XTRACEX("XuExtRomWrite512 m_XuCtrl[XU_CTRL_EXT_ROM_WRITE_512_NUM].xXuSupport XXXXXXXXXX");
    } else {
        m_wXuSeqLen512 = kXuSeq512MaxPayload;
        ok = TRUE;
        WORD addr = wAddr;
        BYTE *p = pBuf;
        for (DWORD remaining = dwLen; ok && remaining;) {
            const DWORD chunk = Chunk(addr, remaining, kPage512, kXuSeq512MaxPayload);
            ok = XuSeqContext512(XU_CTRL_EXT_ROM_WRITE_512, kXuSeqWrite, addr, chunk, p);
            addr = static_cast<WORD>(addr + chunk);
            p += chunk;
            remaining -= chunk;
        }
        if (!ok)
            XTRACEX("XuExtRomWrite512 FAILED.XXXXXXXXXX");
    }
    XTRACE_LEAVE(3, "CKiroDev::XuExtRomWrite512");
    return ok;
}

// A busy wait on the high-resolution clock: a sleep could not honour a few
// thousand microseconds.
void CKiroDev::DelayMicroSeconds(WORD wMicroseconds)
{
    XTRACE_ENTER(3, "CKiroDev::DelayMicroSeconds");
    const uint64_t start = port::MonotonicMicros();
    while (port::MonotonicMicros() - start < wMicroseconds) {
    }
    XTRACE_LEAVE(3, "CKiroDev::DelayMicroSeconds");
}

std::atomic<bool> CKiroDev::s_bRomVerify{true};

DWORD CKiroDev::RomLimit(bool write) const
{
    DWORD limit = m_dwFlashSize ? m_dwFlashSize : kWindowSpan;
    if (limit > kAddr24)
        limit = kAddr24;
    if (write && !HasAddressWindows() && limit > kWindowSpan)
        limit = kWindowSpan;
    return limit;
}

bool CKiroDev::RomRangeFits(DWORD dwAddr, DWORD dwLen, bool write, const char *name) const
{
    // Without the query the write path itself is a guess (an EEPROM's
    // writes on a flash, or the other way round), and so is the size.
    if (write && !RomDecidedFor(name))
        return false;
    const DWORD limit = RomLimit(write);
    if (static_cast<uint64_t>(dwAddr) + dwLen <= limit && dwAddr < limit)
        return true;
    XTRACEX("%s(0x%X, 0x%X) beyond the part (0x%X bytes).XXXXXXXXXX", name, static_cast<unsigned>(dwAddr),
            static_cast<unsigned>(dwLen), static_cast<unsigned>(limit));
    return false;
}

bool CKiroDev::RomReadFits(DWORD dwAddr, DWORD dwLen, const char *name) const
{
    // Undecided, nothing is known of the part; past 64 KiB a camera without
    // windows answers window 0 whatever the address.
    DWORD limit = m_bRomDecided ? RomLimit(true) : (HasAddressWindows() ? kAddr24 : kWindowSpan);
    if (static_cast<uint64_t>(dwAddr) + dwLen <= limit && dwAddr < limit)
        return true;
    XTRACEX("%s(0x%X, 0x%X) beyond the part (0x%X bytes).XXXXXXXXXX", name, static_cast<unsigned>(dwAddr),
            static_cast<unsigned>(dwLen), static_cast<unsigned>(limit));
    return false;
}

bool CKiroDev::RomDecidedFor(const char *name) const
{
    if (m_bRomDecided)
        return true;
    XTRACEX("%s: the external ROM has not been identified (run the ROM query first).XXXXXXXXXX", name);
    return false;
}

DWORD CKiroDev::FirmwareArea() const
{
    if (!m_bRomDecided)
        return 0;
    const DWORD limit = RomLimit(false);
    return limit < kWindowSpan ? limit : kWindowSpan;
}

BOOL CKiroDev::RomIdle()
{
    const bool flash = m_wExtRomType == kExtRomSpiFlash || (m_wExtRomType == 0 && m_bExtMemMode == 1);
    return flash ? SpiWaitBusReady(kWriteBusyMs) : TRUE;
}

BOOL CKiroDev::RomReadAcked(const std::function<BOOL()> &read)
{
    const bool eeprom = m_wExtRomType != kExtRomSpiFlash && !(m_wExtRomType == 0 && m_bExtMemMode == 1);
    if (!eeprom)
        return read();
    // The I2C bus status and the read under one combo hold: another
    // caller's transfer between them would clear or set the flag.
    ComboHold hold(*this);
    if (!hold.Ok())
        return FALSE;
    // The clearing write as one request under the per-request lock, as a
    // read exchange: it must not land between another process's request
    // and its reply.
    auto clearStatus = [this]() -> BOOL {
        std::lock_guard<std::recursive_mutex> g(m_Mutex);
        BYTE clear = kI2cStatusClear;
        const BOOL locked = LockDeviceControl(TRUE);
        const BOOL ok = locked && XuRegWrite(kRegI2cStatus, 1, &clear);
        LockDeviceControl(FALSE);
        return ok;
    };
    for (int attempt = 0; attempt < kAckAttempts; ++attempt) {
        BYTE status = 0;
        if (!clearStatus() || !read() || !XuRegRead(kRegI2cStatus, 1, &status))
            return FALSE;
        if (!(status & kI2cNoAnswer))
            return TRUE;
        port::SleepMs(kAckPauseMs);
    }
    XTRACEX("EEPROM read not acknowledged (0x%04X).XXXXXXXXXX", kRegI2cStatus);
    return FALSE;
}

BOOL CKiroDev::RomReadBack(DWORD dwAddr, DWORD dwLen, BYTE *pBuf)
{
    return RomReadAcked([&]() -> BOOL { return RomReadBackRaw(dwAddr, dwLen, pBuf); });
}

BOOL CKiroDev::RomReadBackRaw(DWORD dwAddr, DWORD dwLen, BYTE *pBuf)
{
    const bool streamed = XuCtrl[kXuCtrlRead512].wXuCmdLength == kXuSeq512MaxPayload;
    const BYTE space = streamed ? SPACE_EXT_ROM_READ_512 : SPACE_EXT_ROM;
    const BYTE option = streamed ? kReadOptionFast512 : 0;
    const uint64_t end = static_cast<uint64_t>(dwAddr) + dwLen;
    if (end <= kWindowSpan || HasAddressWindows())
        return DwAddrRead(dwAddr, dwLen, pBuf, space, option);
    DWORD low = dwAddr < kWindowSpan ? kWindowSpan - dwAddr : 0;
    if (low && !DwAddrRead(dwAddr, low, pBuf, space, option))
        return FALSE;
    if (!ComboEnter())
        return FALSE;
    BOOL ok = TRUE;
    BYTE piece[kSpiReadPiece + 8];
    for (DWORD done = low; ok && done < dwLen;) {
        const DWORD a = dwAddr + done;
        const DWORD n = dwLen - done < kSpiReadPiece ? dwLen - done : kSpiReadPiece;
        piece[0] = kOpRead;
        piece[1] = static_cast<BYTE>(a >> 16);
        piece[2] = static_cast<BYTE>(a >> 8);
        piece[3] = static_cast<BYTE>(a);
        ok = SpiCmdGet(piece, n, 4);
        if (ok)
            std::memcpy(pBuf + done, piece, n);
        done += n;
    }
    ComboLeave();
    return ok;
}

BOOL CKiroDev::RomVerify(DWORD dwAddr, DWORD dwLen, const BYTE *pExpect, const char *what)
{
    std::vector<BYTE> back(dwLen < kVerifyPiece ? dwLen : kVerifyPiece);
    for (DWORD done = 0; done < dwLen;) {
        const DWORD n = dwLen - done < kVerifyPiece ? dwLen - done : kVerifyPiece;
        if (!RomReadBack(dwAddr + done, n, back.data())) {
            XTRACEX("%s read-back FAILED.XXXXXXXXXX", what);
            return FALSE;
        }
        for (DWORD i = 0; i < n; ++i) {
            const BYTE want = pExpect ? pExpect[done + i] : 0xFF;
            if (back[i] != want) {
                XTRACEX("%s verify FAILED at 0x%06X.XXXXXXXXXX", what, static_cast<unsigned>(dwAddr + done + i));
                return FALSE;
            }
        }
        done += n;
    }
    return TRUE;
}

BOOL CKiroDev::RomOpenForWrite512()
{
    // The firmware refuses 512-byte pages while its write protection is on,
    // and every erase switches it on again: after an erase this path would
    // have all its pages dropped (the byte-level path lifts it per chunk).
    const bool flash = m_wExtRomType == kExtRomSpiFlash;
    if (flash && !XuSetWriteProtect(0))
        return FALSE;
    return RomIdle();
}
