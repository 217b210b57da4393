// The XU control table and the sequence protocol: byte ranges of any length
// moved through one vendor control as fixed-size packets.
#include "dev/KiroDev.h"

#include "trace/XTrace.h"

#include <cstring>
#include <mutex>
#include <optional>

using namespace kiro;

void (*CKiroDev::s_pfnSeqStep)(CKiroDev &dev, const char *step) = nullptr;

BOOL kiro::XuReplyComplete(DWORD count, DWORD need, const char *name, BYTE bSelector)
{
    if (count >= need)
        return TRUE;
    XTRACEX("%s(0x%02X) short reply 0x%X of 0x%X bytes.XXXXXXXXXX", name, bSelector, static_cast<unsigned>(count),
            static_cast<unsigned>(need));
    return FALSE;
}

namespace {

// Every sequence exchange goes out under the multi-step lock: its packets
// address whatever window is selected, which another caller's transfer may
// have moved, and a read's request and replies (a streamed read's GETs above
// all) must not meet another caller's. Inside a command that holds the lock
// already, taking it only counts up.
template <class F>
BOOL UnderCombo(CKiroDev &dev, const char *name, BYTE bSelector, F &&f)
{
    if (dev.ComboHeldHere())
        return f();
    if (!dev.ComboEnter()) {
        XTRACEX("%s(0x%02X): LockDevComboCmd not had, nothing sent.XXXXXXXXXX", name, bSelector);
        return FALSE;
    }
    BOOL result = FALSE;
    try {
        result = f();
    } catch (...) {
        dev.ComboLeave();
        throw;
    }
    dev.ComboLeave();
    return result;
}

// One sequence call never spans more than one 64 KiB window: beyond that the
// 16-bit packet address would wrap onto data already moved.
constexpr DWORD kXuSeqMaxCall = 0x10000;

WORD BigEndian16(const BYTE *p)
{
    return static_cast<WORD>((p[0] << 8) | p[1]);
}

}  // namespace

BOOL CKiroDev::XuGetCtrlLen()
{
    XTRACE_ENTER(0, "CKiroDev::XuGetCtrlLen");
    // Only the driver itself adds it: over the virtual-camera link the count
    // is the control's own whatever kind the camera appears under.
    const bool avStream = m_eDriver == DRV_AVSTREAM && !IsSimCamera();
    // The AVStream driver counts its 24-byte property header in the reply.
    const WORD header35 = avStream ? 27 : 3;
    const WORD header512 = avStream ? 28 : 4;
    // A GET on a sequence control answers whoever asks: in the middle of
    // another process's streamed read it would take that reader's next chunk,
    // and another caller's pending reply likewise. The probes go out under
    // the locks every exchange takes, the multi-step lock outermost.
    if (!ComboEnter()) {
        XTRACEX("XuGetCtrlLen: LockDevComboCmd not had, control lengths not read.XXXXXXXXXX");
        XTRACE_LEAVE(0, "CKiroDev::XuGetCtrlLen");
        return FALSE;
    }
    std::unique_lock<std::recursive_mutex> hold(m_Mutex);
    if (!LockDeviceControl(TRUE)) {
        LockDeviceControl(FALSE);
        hold.unlock();
        ComboLeave();
        XTRACEX("XuGetCtrlLen: LockDeviceControl not had, control lengths not read.XXXXXXXXXX");
        XTRACE_LEAVE(0, "CKiroDev::XuGetCtrlLen");
        return FALSE;
    }
    for (int i = 0; i < kXuCtrlCount; ++i) {
        XuCtrl[i] = kXuCtrlTemplate[i];
        XU_CTRL &row = XuCtrl[i];
        row.Support = 0;
        BYTE buf[kXuSeq512Packet] = {};
        const bool is512 = IsXuCtrl512(i);
        DWORD count = 0;
        BOOL ok = GetExtensionProperty(row.bSelector, buf, is512 ? kXuSeq512Packet : kXuSeqPacket, &count);
        if (ok) {
            row.Support = static_cast<DWORD>(ok);
            WORD len = is512 ? static_cast<WORD>(count - header512)
                             : static_cast<WORD>(avStream ? count - header35 : (count % 256) - header35);
            // A packet carries at most 32 (or 512) data bytes; a control that
            // reports anything else cannot be driven and counts as absent.
            const WORD maxLen = is512 ? kXuSeq512MaxPayload : kXuSeqMaxPayload;
            if (len > maxLen) {
                len = 0;
                row.Support = 0;
            }
            row.wXuCmdLength = len;
        }
        XTRACEX("XuCtrl[%x].wXuCmdLength:%x, Support:%x", i, row.wXuCmdLength, static_cast<unsigned>(row.Support));
    }
    LockDeviceControl(FALSE);
    hold.unlock();
    ComboLeave();
    XTRACE_LEAVE(0, "CKiroDev::XuGetCtrlLen");
    return TRUE;
}

BOOL CKiroDev::XuGetCtrlVer(XU_CTRL_VER *pVer)
{
    XTRACE_ENTER(0, "CKiroDev::XuGetCtrlVer");
    if (!pVer) {
        XTRACE_LEAVE(0, "CKiroDev::XuGetCtrlVer");
        return FALSE;
    }
    BYTE raw[sizeof(XU_CTRL_VER)] = {};
    DWORD count = 0;
    if (!GetExtensionProperty(XU_CTRL_CTRL_VER, raw, sizeof raw, &count)) {
        XTRACEX("XuGetCtrlVer FAILED.XXXXXXXXXX");
        XTRACE_LEAVE(0, "CKiroDev::XuGetCtrlVer");
        return FALSE;
    }
    XU_CTRL_VER ver;
    std::memcpy(&ver, raw, sizeof ver);
    ver.wXuVer = BigEndian16(raw + 2);
    ver.wExMemVer = BigEndian16(raw + 6);
    *pVer = ver;
    // The prefixes are two characters without a terminator of their own.
    XTRACE0("sXuPrefix = %s", BoundedText(pVer->sXuPrefix, sizeof pVer->sXuPrefix).c_str());
    XTRACE0("wXuVer = %x", pVer->wXuVer);
    XTRACE0("sExMemPrefix = %s", BoundedText(pVer->sExMemPrefix, sizeof pVer->sExMemPrefix).c_str());
    XTRACE0("wExMemVer = %x", pVer->wExMemVer);
    XTRACE_LEAVE(0, "CKiroDev::XuGetCtrlVer");
    return TRUE;
}

BOOL CKiroDev::XuSetSeqWrapper(BYTE bSelector, BYTE *pPacket)
{
    XTRACE_ENTER(3, "CKiroDev::XuSetSeqWrapper");
    DWORD count = 0;
    BOOL ok = UnderCombo(*this, "XuSetSeqWrapper", bSelector,
                         [&] { return SetExtensionProperty(bSelector, pPacket, kXuSeqPacket, &count); });
    if (!ok)
        XTRACEX("XuSetSeqWrapper(0x%02X) FAILED.XXXXXXXXXX", bSelector);
    XTRACE_LEAVE(3, "CKiroDev::XuSetSeqWrapper");
    return ok;
}

namespace {

// One request and its reply under both locks, in their order: the device's
// mutex for this process's threads, then the cross-process slot.
template <class Exchange>
BOOL LockedExchange(CKiroDev &dev, Exchange &&exchange)
{
    std::lock_guard<std::recursive_mutex> hold(dev.m_Mutex);
    BOOL result = FALSE;
    bool locked = false;
    try {
        locked = dev.LockDeviceControl(TRUE) != FALSE;
        if (locked)
            result = exchange();
    } catch (...) {
        XTRACEX("exception !!! XXXXXXXXXX");
        result = FALSE;
    }
    if (!dev.LockDeviceControl(FALSE))
        result = FALSE;
    return locked ? result : FALSE;
}

// The bytes of a reply packet that carry the requested data: the header and
// the count the request asked for (a request without a count, such as the
// SPI status, is answered in the first data byte).
DWORD ReplyNeed(const BYTE *pPacket, DWORD size)
{
    const DWORD asked = size == kXuSeq512Packet ? ((pPacket[0] << 8) | pPacket[1]) : (pPacket[0] & 0x3Fu);
    const DWORD need = (size == kXuSeq512Packet ? kXuSeq512Header : 3) + (asked ? asked : 1);
    return need < size ? need : size;
}

// A request SET and the GET of its reply into the same packet, under both
// locks; `name` is the wrapper whose failure lines these are.
BOOL RequestReply(CKiroDev &dev, BYTE bSelector, BYTE *pPacket, DWORD size, const char *name)
{
    return LockedExchange(dev, [&]() -> BOOL {
        DWORD count = 0;
        const DWORD need = ReplyNeed(pPacket, size);
        if (!dev.SetExtensionProperty(bSelector, pPacket, size, &count)) {
            XTRACEX("%s(0x%02X) Set FAILED.XXXXXXXXXX", name, bSelector);
            return FALSE;
        }
        count = 0;
        BOOL got = dev.GetExtensionProperty(bSelector, pPacket, size, &count);
        if (!got)
            XTRACEX("%s(0x%02X) Get FAILED.XXXXXXXXXX", name, bSelector);
        return got && XuReplyComplete(count, need, name, bSelector);
    });
}

}  // namespace

BOOL CKiroDev::XuGetSeqWrapper(BYTE bSelector, BYTE *pPacket)
{
    XTRACE_ENTER(3, "CKiroDev::XuGetSeqWrapper");
    BOOL result = UnderCombo(*this, "XuGetSeqWrapper", bSelector,
                             [&] { return RequestReply(*this, bSelector, pPacket, kXuSeqPacket, "XuGetSeqWrapper"); });
    XTRACE_LEAVE(3, "CKiroDev::XuGetSeqWrapper");
    return result;
}

BOOL CKiroDev::XuSeqContext(BYTE bSelector, BYTE bFlags, WORD wAddr, DWORD dwLen, BYTE *pBuf)
{
    return XuSeqContext(m_bXuSeqLen.load(), bSelector, bFlags, wAddr, dwLen, pBuf);
}

BOOL CKiroDev::XuSeqContext(DWORD dwPayload, BYTE bSelector, BYTE bFlags, WORD wAddr, DWORD dwLen, BYTE *pBuf)
{
    XTRACE_ENTER(3, "CKiroDev::XuSeqContext");
    BOOL result = TRUE;
    try {
        const DWORD payload = dwPayload;
        if (dwLen > kXuSeqMaxCall || (dwLen && (!pBuf || payload == 0 || payload > kXuSeqMaxPayload))) {
            // Nothing could advance, or the range would wrap over itself.
            XTRACEX("XuSeqContext(0x%02X) length 0x%X with payload 0x%X refused.XXXXXXXXXX", bSelector,
                    static_cast<unsigned>(dwLen), static_cast<unsigned>(payload));
            XTRACE_LEAVE(3, "CKiroDev::XuSeqContext");
            return FALSE;
        }
        // One hold for the whole range: its packets address one window.
        std::optional<ComboHold> whole;
        if (dwLen && !ComboHeldHere())
            whole.emplace(*this);
        if (whole && !whole->Ok()) {
            XTRACEX("XuSeqContext(0x%02X): LockDevComboCmd not had, nothing sent.XXXXXXXXXX", bSelector);
            XTRACE_LEAVE(3, "CKiroDev::XuSeqContext");
            return FALSE;
        }
        BYTE packet[kXuSeqPacket] = {};
        for (DWORD offset = 0; offset < dwLen;) {
            DWORD n = payload;
            if (dwLen - offset <= n)
                n = dwLen - offset;
            const WORD addr = static_cast<WORD>(wAddr + offset);
            if (s_pfnSeqStep)
                s_pfnSeqStep(*this, "packet");
            packet[0] = static_cast<BYTE>(bFlags | n);
            packet[1] = static_cast<BYTE>(addr >> 8);
            packet[2] = static_cast<BYTE>(addr);
            if (bFlags & kXuSeqWrite) {
                std::memcpy(packet + kXuSeqHeader, pBuf + offset, n);
                result = XuSetSeqWrapper(bSelector, packet);
                if (!result) {
                    XTRACEX("XuSeqContext(0x%02X) Set FAILED.XXXXXXXXXX", bSelector);
                    XTRACE_LEAVE(3, "CKiroDev::XuSeqContext");
                    return FALSE;
                }
            } else {
                result = XuGetSeqWrapper(bSelector, packet);
                if (!result) {
                    XTRACEX("XuSeqContext(0x%02X) Get FAILED.XXXXXXXXXX", bSelector);
                    XTRACE_LEAVE(3, "CKiroDev::XuSeqContext");
                    return FALSE;
                }
                std::memcpy(pBuf + offset, packet + kXuSeqHeader, n);
            }
            offset += n;
        }
    } catch (...) {
        XTRACEX("exception !!! XXXXXXXXXX");
        result = FALSE;
    }
    XTRACE_LEAVE(3, "CKiroDev::XuSeqContext");
    return result;
}

BOOL CKiroDev::XuSetSeqWrapper512(BYTE bSelector, BYTE *pPacket)
{
    XTRACE_ENTER(3, "CKiroDev::XuSetSeqWrapper512");
    DWORD count = 0;
    BOOL ok = UnderCombo(*this, "XuSetSeqWrapper512", bSelector,
                         [&] { return SetExtensionProperty(bSelector, pPacket, kXuSeq512Packet, &count); });
    if (!ok)
        XTRACEX("XuSetSeqWrapper(0x%02X) FAILED.XXXXXXXXXX", bSelector);
    XTRACE_LEAVE(3, "CKiroDev::XuSetSeqWrapper512");
    return ok;
}

BOOL CKiroDev::XuGetSeqWrapper512(BYTE bSelector, BYTE *pPacket)
{
    XTRACE_ENTER(3, "CKiroDev::XuGetSeqWrapper512");
    BOOL result = UnderCombo(*this, "XuGetSeqWrapper512", bSelector, [&] {
        return RequestReply(*this, bSelector, pPacket, kXuSeq512Packet, "XuGetSeqWrapper512");
    });
    XTRACE_LEAVE(3, "CKiroDev::XuGetSeqWrapper512");
    return result;
}

namespace {

void Header512(BYTE *packet, DWORD n, WORD addr)
{
    packet[0] = static_cast<BYTE>(n >> 8);
    packet[1] = static_cast<BYTE>(n);
    packet[2] = static_cast<BYTE>(addr >> 8);
    packet[3] = static_cast<BYTE>(addr);
}

}  // namespace

BOOL CKiroDev::XuSeqContext512(BYTE bSelector, BYTE bFlags, WORD wAddr, DWORD dwLen, BYTE *pBuf)
{
    XTRACE_ENTER(3, "CKiroDev::XuSeqContext512");
    if (dwLen == 0) {
        XTRACE_LEAVE(3, "CKiroDev::XuSeqContext512");
        return TRUE;
    }
    BOOL result = FALSE;
    try {
        const DWORD payload = m_wXuSeqLen512;
        if (dwLen > kXuSeqMaxCall || !pBuf || payload == 0 || payload > kXuSeq512MaxPayload) {
            XTRACEX("XuSeqContext512(0x%02X) length 0x%X with payload 0x%X refused.XXXXXXXXXX", bSelector,
                    static_cast<unsigned>(dwLen), static_cast<unsigned>(payload));
            XTRACE_LEAVE(3, "CKiroDev::XuSeqContext512");
            return FALSE;
        }
        std::optional<ComboHold> whole;
        if (!ComboHeldHere())
            whole.emplace(*this);
        if (whole && !whole->Ok()) {
            XTRACEX("XuSeqContext512(0x%02X): LockDevComboCmd not had, nothing sent.XXXXXXXXXX", bSelector);
            XTRACE_LEAVE(3, "CKiroDev::XuSeqContext512");
            return FALSE;
        }
        BYTE packet[kXuSeq512Packet] = {};
        for (DWORD offset = 0; offset < dwLen;) {
            DWORD n = payload;
            if (dwLen - offset <= n)
                n = dwLen - offset;
            XTRACEX("wSeqLen:0x%02x", static_cast<unsigned>(n));
            Header512(packet, n, static_cast<WORD>(wAddr + offset));
            if (bFlags & kXuSeqWrite) {
                std::memcpy(packet + kXuSeq512Header, pBuf + offset, n);
                result = XuSetSeqWrapper512(bSelector, packet);
                if (!result) {
                    XTRACEX("XuSeqContext512(0x%02X) Set FAILED.XXXXXXXXXX", bSelector);
                    break;
                }
            } else {
                result = XuGetSeqWrapper512(bSelector, packet);
                if (!result) {
                    XTRACEX("XuSeqContext512(0x%02X) Get FAILED.XXXXXXXXXX", bSelector);
                    break;
                }
                std::memcpy(pBuf + offset, packet + kXuSeq512Header, n);
            }
            offset += n;
        }
    } catch (...) {
        XTRACEX("exception !!! XXXXXXXXXX");
        result = FALSE;
    }
    XTRACE_LEAVE(3, "CKiroDev::XuSeqContext512");
    return result;
}

BOOL CKiroDev::XuSeqContextRead512Fast(BYTE, BYTE, WORD wAddr, DWORD dwLen, BYTE *pBuf)
{
    XTRACE_ENTER(3, "CKiroDev::XuSeqContextRead512Fast");
    const DWORD payload = m_wXuSeqLen512;
    if (dwLen > kXuSeqMaxCall || (dwLen && (!pBuf || payload == 0 || payload > kXuSeq512MaxPayload))) {
        XTRACEX("XuSeqContextRead512Fast length 0x%X with payload 0x%X refused.XXXXXXXXXX",
                static_cast<unsigned>(dwLen), static_cast<unsigned>(payload));
        XTRACE_LEAVE(3, "CKiroDev::XuSeqContextRead512Fast");
        return FALSE;
    }
    // The device continues from the one request on every further GET, so the
    // whole stream runs under one hold of every lock.
    BOOL result = UnderCombo(*this, "XuSeqContextRead512Fast", XU_CTRL_EXT_ROM_READ_512, [&] {
      return LockedExchange(*this, [&]() -> BOOL {
        BYTE packet[kXuSeq512Packet] = {};
        DWORD count = 0;
        for (DWORD offset = 0; offset < dwLen;) {
            DWORD n = payload;
            if (dwLen - offset <= n)
                n = dwLen - offset;
            XTRACEX("wSeqLen:0x%02x", static_cast<unsigned>(n));
            Header512(packet, n, static_cast<WORD>(wAddr + offset));
            if (offset == 0 && !SetExtensionProperty(XU_CTRL_EXT_ROM_READ_512, packet, kXuSeq512Packet, &count)) {
                XTRACEX("XuSeqContextRead512Fast SetExtensionProperty(0x%02X) Set FAILED.XXXXXXXXXX",
                        XU_CTRL_EXT_ROM_READ_512);
                return FALSE;
            }
            count = 0;
            if (s_pfnSeqStep)
                s_pfnSeqStep(*this, "stream chunk");
            if (!GetExtensionProperty(XU_CTRL_EXT_ROM_READ_512, packet, kXuSeq512Packet, &count)) {
                XTRACEX("XuSeqContextRead512Fast GetExtensionProperty(0x%02X) Get FAILED.XXXXXXXXXX",
                        XU_CTRL_EXT_ROM_READ_512);
                return FALSE;
            }
            if (!XuReplyComplete(count, kXuSeq512Header + n, "XuSeqContextRead512Fast", XU_CTRL_EXT_ROM_READ_512))
                return FALSE;
            std::memcpy(pBuf + offset, packet + kXuSeq512Header, n);
            offset += n;
        }
        return TRUE;
      });
    });
    XTRACE_LEAVE(3, "CKiroDev::XuSeqContextRead512Fast");
    return result;
}
