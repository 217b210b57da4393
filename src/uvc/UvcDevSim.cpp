// The virtual-camera path of CUvcDev: a camera served by the virtual camera is
// reached through its SimLink as a real one is through its driver.
#include "uvc/UvcDev.h"

#include "port/port.h"
#include "trace/XTrace.h"
#include "uvc/SimLink.h"
#include "uvc/UvcSys.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// XuSimRequest sends these codes in a fixed order: GET_LEN once to learn a control's length, then
// GET_CUR or SET_CUR with a buffer of exactly that length.
constexpr BYTE UVC_SET_CUR = 0x01;
constexpr BYTE UVC_GET_CUR = 0x81;
constexpr BYTE UVC_GET_LEN = 0x85;

}  // namespace

// Copies the identity out of info and has no failing path. The device path stored here is the one
// AcquireSimLink later opens.
BOOL CUvcDev::QuerySimParams(const kiro::SimCameraInfo &info)
{
    static const char *const fn = "CUvcDev::QuerySimParams";
    XTRACE0("%s", "-----------------------------------------------------------");
    XTRACE_ENTER(0, fn);
    m_szFriendlyName = info.friendlyName;
    XTRACE0("FriendlyName = %ws", m_szFriendlyName.c_str());
    m_szClsid = info.clsid;
    XTRACE0("CLSID = %ws", m_szClsid.c_str());
    m_szDevPath = info.devicePath;
    m_SimInfo = info;
    m_bConnKind = CONN_VIRTUAL;
    ApplyDevicePath();
    XTRACE_LEAVE(0, fn);
    XTRACE0("%s", "-----------------------------------------------------------");
    return TRUE;
}

// AcquireIoHandle comes here for DRV_VIRTUAL, after the previous link has been released. Only a
// failed Open makes it return FALSE; a unit whose controls cannot be read is skipped.
BOOL CUvcDev::AcquireSimLink()
{
    m_pSimLink = kiro::SimLink::Open(m_szDevPath);
    if (!m_pSimLink) {
        XTRACEX("SimLink::Open(m_szDevPath) FAILED.XXXXXXXXXX");
        return FALSE;
    }
    XTRACE0("ACQUIRING m_pSimLink = 0x%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_pSimLink.get())));
    // What the camera's descriptors would advertise, as the class drivers
    // would hold it; a server that does not say leaves every selector open.
    for (BYTE unit : {XU_UNIT_VENDOR, XU_UNIT_H264}) {
        std::vector<uint8_t> bits;
        if (m_pSimLink->AdvertisedControls(unit == XU_UNIT_H264 ? kiro::SIM_UNIT_H264 : kiro::SIM_UNIT_VENDOR, bits,
                                           kiro::uvcsys::kRequestTimeoutMs))
            SetXuControls(unit, bits);
    }
    return TRUE;
}

// Moves data through a bounce buffer of the control's own length, so callers may pass a shorter or
// longer buffer than the control has.
BOOL CUvcDev::XuSimRequest(XuUnit unit, XuDir dir, BYTE bSelector, BYTE *pData, DWORD dwLength,
                           DWORD *pdwReturned)
{
    if (!m_pSimLink) {
        XTRACEX("DRV_VIRTUAL m_pSimLink REQUIRED.XXXXXXXXXX");
        return FALSE;
    }
    const kiro::SimUnit simUnit = unit == XU_UNIT_H264 ? kiro::SIM_UNIT_H264 : kiro::SIM_UNIT_VENDOR;
    // Runs one request on the link. A failure counts as a timeout only when the elapsed time
    // reached the limit, since Exchange itself returns no reason.
    auto exchange = [&](BYTE request, BYTE *buf, DWORD len, uint32_t *moved) {
        DWORD start = kiro::port::TickCount();
        if (m_pSimLink->Exchange(simUnit, request, bSelector, buf, len, moved,
                                 kiro::uvcsys::kRequestTimeoutMs))
            return true;
        if (kiro::port::TickCount() - start >= kiro::uvcsys::kRequestTimeoutMs)
            XTRACEX("Timeout!!! XXXXXXXXXX");
        kiro::uvcsys::Sys().sleepMs(kiro::uvcsys::kFailurePauseMs);
        return false;
    };

    // The control accepts only its own length; learn it once per link.
    std::atomic<uint16_t> &cached = m_awCtrlLen[unit][bSelector];
    WORD ctrlLen = cached.load(std::memory_order_relaxed);
    if (!ctrlLen) {
        BYTE lenBuf[2] = {0, 0};
        uint32_t moved = 0;
        // A short answer would leave part of lenBuf at zero and yield a wrong length, so anything
        // but two bytes is refused.
        if (!exchange(UVC_GET_LEN, lenBuf, 2, &moved) || moved != 2) {
            XTRACEX("DRV_VIRTUAL GET_LEN FAILED.XXXXXXXXXX");
            return FALSE;
        }
        // The length arrives low byte first: {0x10, 0x01} gives 0x0110, or 272 bytes.
        ctrlLen = static_cast<WORD>(lenBuf[0] | (lenBuf[1] << 8));
        if (!ctrlLen) {
            XTRACEX("DRV_VIRTUAL GET_LEN FAILED.XXXXXXXXXX");
            return FALSE;
        }
        cached.store(ctrlLen, std::memory_order_relaxed);
    }

    // Zero filling defines the bytes a caller leaves out. With an 8-byte control and dwLength 3, a
    // SET sends the 3 bytes and 5 zeros, and a GET copies back at most 3.
    std::vector<BYTE> bounce(ctrlLen, 0);
    const DWORD callerPart = std::min<DWORD>(dwLength, ctrlLen);
    if (dir == XU_SET && callerPart && pData)
        std::memcpy(bounce.data(), pData, callerPart);
    uint32_t moved = 0;
    if (!exchange(dir == XU_GET ? UVC_GET_CUR : UVC_SET_CUR, bounce.data(), ctrlLen, &moved)) {
        XTRACEX(dir == XU_GET ? "DRV_VIRTUAL GET_CUR FAILED.XXXXXXXXXX" : "DRV_VIRTUAL SET_CUR FAILED.XXXXXXXXXX");
        return FALSE;
    }
    if (dir == XU_GET && pData)
        std::memcpy(pData, bounce.data(), std::min<DWORD>(callerPart, moved));
    if (pdwReturned)
        *pdwReturned = moved;
    return TRUE;
}

// plValues must hold two values for a SET or GET and five for a RANGE. It is written only after
// the link has succeeded.
BOOL CUvcDev::StdCtrlSim(BYTE bOp, UVC_CTRL_TABLE table, LONG lProperty, LONG *plValues)
{
    if (!m_pSimLink) {
        XTRACEX("DRV_VIRTUAL m_pSimLink REQUIRED.XXXXXXXXXX");
        return FALSE;
    }
    // The property travels as one byte; without this check 300 (0x12C) would be cut to 44 (0x2C)
    // and address another control.
    if (lProperty < 0 || lProperty > 0xFF)
        return FALSE;
    const auto op = static_cast<kiro::SimStdOp>(bOp);
    int32_t v[5] = {};
    if (op == kiro::SIM_STD_SET) {
        v[0] = plValues[0];
        v[1] = plValues[1];
    }
    if (!m_pSimLink->StdControl(op, table, static_cast<uint8_t>(lProperty), v, kiro::uvcsys::kRequestTimeoutMs))
        return FALSE;
    // A SET copies nothing back, so the caller's values stay as they were.
    const int n = op == kiro::SIM_STD_RANGE ? 5 : op == kiro::SIM_STD_GET ? 2 : 0;
    for (int i = 0; i < n; ++i)
        plValues[i] = v[i];
    return TRUE;
}
