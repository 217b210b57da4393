// External ROM reads and writes through the external-ROM controls: byte-level
// transfers cut at 32-byte pages, 512-byte transfers cut at 256-byte pages,
// with the waits the SPI flash and the EEPROM need between pages.
#include "dev/KiroDev.h"

#include "port/port.h"
#include "trace/XTrace.h"

using namespace kiro;

namespace {

constexpr DWORD kPage = 32;
constexpr DWORD kPage512 = 256;
constexpr DWORD kPiece = 8;           // without "EM": the firmware's piece size
constexpr BYTE kFlagProgram = 0xA0;   // write the page's last piece and program it
constexpr DWORD kWriteBusyMs = 3000;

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
