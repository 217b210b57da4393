// libFuzzer target: a camera under uvcvideo whose every answer comes from the
// fuzz input, met at the lowest seam (the UVCIOC_CTRL_QUERY ioctl of
// src/uvc/UvcSys.h), while the library identifies it, reads its parameters
// and version and detects its external ROM.
//
// Input: byte 0 flags (bit 0: the control lengths are fuzzed too, else the
// control map's own), then the bytes the camera answers, in request order.
// When they run out every further request fails, as a camera that went away.
#include "dev/KiroDev.h"
#include "sim/SimFirmware.h"
#include "sim/SimProtocol.h"
#include "uvc/UvcSys.h"

#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

constexpr int kFd = 4242;
constexpr BYTE kVendorNode = 6, kH264Node = 12;

struct Answers {
    const uint8_t *p = nullptr;
    size_t left = 0;
    bool fuzzLengths = false;
    bool Take(uint8_t *out, size_t n)
    {
        if (n > left)
            return false;
        std::memcpy(out, p, n);
        p += n;
        left -= n;
        return true;
    }
} g_in;

int Ioctl(int fd, unsigned long request, void *arg)
{
    auto *q = static_cast<uvc_xu_control_query *>(arg);
    if (fd != kFd || request != UVCIOC_CTRL_QUERY || (q->unit != kVendorNode && q->unit != kH264Node)) {
        errno = EINVAL;
        return -1;
    }
    const uint8_t unit = q->unit == kVendorNode ? kiro::sim::UNIT_VENDOR : kiro::sim::UNIT_H264;
    const kiro::sim::SimControlDef *c = kiro::sim::CSimFirmware::FindControl(unit, q->selector);
    switch (q->query) {
    case UVC_GET_LEN:
        if (q->size != 2) {
            errno = ENOBUFS;
            return -1;
        }
        if (g_in.fuzzLengths) {
            if (!g_in.Take(q->data, 2)) {
                errno = EIO;
                return -1;
            }
            return 0;
        }
        if (!c) {
            errno = ENOENT;
            return -1;
        }
        q->data[0] = static_cast<uint8_t>(c->length);
        q->data[1] = static_cast<uint8_t>(c->length >> 8);
        return 0;
    case UVC_GET_CUR:
        if (!g_in.Take(q->data, q->size)) {
            errno = EIO;
            return -1;
        }
        return 0;
    case UVC_SET_CUR:
        // The camera takes every command while it has anything left to say.
        if (!g_in.left) {
            errno = EIO;
            return -1;
        }
        return 0;
    default:
        errno = EINVAL;
        return -1;
    }
}

int Close(int)
{
    return 0;
}

void NoSleep(DWORD) {}

}  // namespace

// The library's waits (identification retries, lock and busy polls) are the
// camera's time, not the fuzzer's: every sleep of this process returns at once.
extern "C" int nanosleep(const struct timespec *, struct timespec *)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool seamed = [] {
        kiro::uvcsys::Calls &sys = kiro::uvcsys::Sys();
        sys.ioctl = Ioctl;
        sys.close = Close;
        sys.sleepMs = NoSleep;
        return true;
    }();
    (void)seamed;
    if (size == 0)
        return 0;
    g_in = Answers{data + 1, size - 1, (data[0] & 1) != 0};

    static const std::wstring path = L"\\\\?\\USB#VID_1209&PID_0001&MI_00#FUZZ" +
                                     std::to_wstring(static_cast<long>(getpid())) +
                                     L"#{65E8773D-8F56-11D0-A3B9-00A0C9223196}\\GLOBAL";
    CKiroDev dev;
    dev.m_szDevPath = path;
    dev.ApplyDevicePath();
    dev.m_eDriver = DRV_INBOXUVC;
    dev.m_hDev = reinterpret_cast<HANDLE>(static_cast<intptr_t>(kFd));
    dev.m_dwXuNodeId = kVendorNode;
    dev.m_dwH264XuNodeId = kH264Node;

    if (dev.DevQueryBackendInfo()) {
        dev.DevQueryKiroParams();
        dev.DevQueryExtFwVer();
        dev.QueryExtRomType();
    }
    return 0;
}
