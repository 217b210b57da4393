// The OSD firmware behind XU_CTRL_OSD: byte 0 of a SET is the sub-command;
// with bit 7 it only picks what the following GETs answer, from byte 0 on.
#include "sim/SimFirmware.h"

#include <algorithm>
#include <cstring>

namespace kiro::sim {

namespace {

enum : uint8_t {
    OSD_ENABLE = 0x01,
    OSD_RESET = 0x02,
    OSD_TIME = 0x04,
    OSD_STRING = 0x08,
    OSD_WINDOW = 0x10,
    OSD_COLOR = 0x20,
    OSD_HDR = 0x40,
    OSD_READ = 0x80,
};

constexpr size_t kOsdStringLen = 16;

// Copies n parameter bytes from block offset `at`, as far as the block reaches.
void Take(uint8_t *dst, size_t n, const uint8_t *in, uint16_t len, size_t at)
{
    std::memset(dst, 0, n);
    if (len > at)
        std::memcpy(dst, in + at, std::min<size_t>(n, len - at));
}

void Put(uint8_t *out, uint16_t len, const uint8_t *src, size_t n)
{
    std::memcpy(out, src, std::min<size_t>(n, len));
}

}  // namespace

void CSimFirmware::SetOsd(const SimControlDef &, const uint8_t *in, uint16_t len)
{
    if (len == 0)
        return;
    const uint8_t code = in[0];
    const uint8_t param = len > 1 ? in[1] : 0;
    m_Osd.readCode = 0;
    if (code & OSD_READ) {
        m_Osd.readCode = code;
        m_Osd.readParam = param;
        return;
    }
    switch (code) {
    case OSD_ENABLE:
        m_Osd.enable = param;
        break;
    case OSD_RESET: {
        const uint32_t hdr = m_Osd.hdrWrites, resets = m_Osd.resets + 1;
        m_Osd = OsdState{};
        m_Osd.hdrWrites = hdr;
        m_Osd.resets = resets;
        break;
    }
    case OSD_TIME:
        Take(m_Osd.time, sizeof m_Osd.time, in, len, 1);
        break;
    case OSD_STRING: {
        std::vector<uint8_t> &s = m_Osd.strings[param];
        s.assign(kOsdStringLen, 0);
        Take(s.data(), kOsdStringLen, in, len, 2);
        break;
    }
    case OSD_WINDOW:
        Take(m_Osd.window, sizeof m_Osd.window, in, len, 1);
        break;
    case OSD_COLOR:
        Take(m_Osd.color, sizeof m_Osd.color, in, len, 1);
        break;
    case OSD_HDR:
        ++m_Osd.hdrWrites;
        break;
    default:
        // Unknown or combined codes: the firmware ignores them.
        break;
    }
}

void CSimFirmware::GetOsd(const SimControlDef &, uint8_t *out, uint16_t len)
{
    switch (m_Osd.readCode) {
    case OSD_READ | OSD_ENABLE:
        Put(out, len, &m_Osd.enable, 1);
        break;
    case OSD_READ | OSD_TIME:
        Put(out, len, m_Osd.time, sizeof m_Osd.time);
        break;
    case OSD_READ | OSD_STRING: {
        auto it = m_Osd.strings.find(m_Osd.readParam);
        if (it != m_Osd.strings.end())
            Put(out, len, it->second.data(), it->second.size());
        break;
    }
    case OSD_READ | OSD_WINDOW:
        Put(out, len, m_Osd.window, sizeof m_Osd.window);
        break;
    case OSD_READ | OSD_COLOR:
        Put(out, len, m_Osd.color, sizeof m_Osd.color);
        break;
    default:
        // No value selected: zeros.
        break;
    }
}

// QP steps: wLayer, bFrameType, bMinQp, bMaxQp, one more byte. A SET names a
// frame type; with limits (min or max nonzero) it also stores them for that
// type. A GET answers the record stored for the type last named.
void CSimFirmware::SetQpSteps(const SimControlDef &, const uint8_t *in, uint16_t len)
{
    if (len < 5)
        return;
    m_bQpFrameType = in[2];
    if (in[3] || in[4])
        m_QpSteps[in[2]].assign(in, in + len);
}

void CSimFirmware::GetQpSteps(const SimControlDef &, uint8_t *out, uint16_t len)
{
    auto it = m_QpSteps.find(m_bQpFrameType);
    if (it != m_QpSteps.end()) {
        Put(out, len, it->second.data(), it->second.size());
    } else if (len >= 3) {
        out[2] = m_bQpFrameType;
    }
}

}  // namespace kiro::sim
