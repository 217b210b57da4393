#include "sim/SimWire.h"

namespace kiro::sim {

bool WireReader::Need(size_t k)
{
    if (!m_ok || m_n - m_off < k) {
        m_ok = false;
        return false;
    }
    return true;
}

bool WireReader::U8(uint8_t &v)
{
    if (!Need(1))
        return false;
    v = m_p[m_off++];
    return true;
}

bool WireReader::U16(uint16_t &v)
{
    if (!Need(2))
        return false;
    v = static_cast<uint16_t>(m_p[m_off] | (m_p[m_off + 1] << 8));
    m_off += 2;
    return true;
}

bool WireReader::U32(uint32_t &v)
{
    if (!Need(4))
        return false;
    v = static_cast<uint32_t>(m_p[m_off]) | (static_cast<uint32_t>(m_p[m_off + 1]) << 8) |
        (static_cast<uint32_t>(m_p[m_off + 2]) << 16) | (static_cast<uint32_t>(m_p[m_off + 3]) << 24);
    m_off += 4;
    return true;
}

bool WireReader::Text(std::string &s)
{
    uint8_t len;
    const uint8_t *p;
    if (!U8(len) || !Bytes(p, len))
        return false;
    s.assign(reinterpret_cast<const char *>(p), len);
    return true;
}

bool WireReader::Bytes(const uint8_t *&p, size_t n)
{
    if (!Need(n))
        return false;
    p = m_p + m_off;
    m_off += n;
    return true;
}

void WireWriter::U16(uint16_t v)
{
    m_b.push_back(static_cast<uint8_t>(v));
    m_b.push_back(static_cast<uint8_t>(v >> 8));
}

void WireWriter::U32(uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        m_b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void WireWriter::Text(const std::string &s)
{
    size_t n = s.size() > WIRE_MAX_TEXT ? WIRE_MAX_TEXT : s.size();
    U8(static_cast<uint8_t>(n));
    Bytes(reinterpret_cast<const uint8_t *>(s.data()), n);
}

bool ParseHeader(const uint8_t *p, size_t n, bool answer, WireHeader &h, const uint8_t *&body, size_t &bodyLen)
{
    WireReader r(p, n);
    uint8_t b2 = 0, b3 = 0;
    if (!r.U8(h.type) || !r.U8(h.version) || !r.U8(b2) || !r.U8(b3) || !r.U32(h.tag))
        return false;
    if (b3 != 0 || (!answer && b2 != 0))
        return false;
    h.status = answer ? b2 : 0;
    body = p + WIRE_HEADER_LEN;
    bodyLen = n - WIRE_HEADER_LEN;
    return true;
}

static std::vector<uint8_t> Frame(uint8_t type, uint8_t status, uint32_t tag, const std::vector<uint8_t> &body)
{
    WireWriter w;
    w.U32(static_cast<uint32_t>(WIRE_HEADER_LEN + body.size()));
    w.U8(type);
    w.U8(WIRE_VERSION);
    w.U8(status);
    w.U8(0);
    w.U32(tag);
    w.Bytes(body.data(), body.size());
    return std::move(w.Buf());
}

std::vector<uint8_t> BuildRequest(uint8_t type, uint32_t tag, const std::vector<uint8_t> &body)
{
    return Frame(type, 0, tag, body);
}

std::vector<uint8_t> BuildAnswer(uint8_t type, uint32_t tag, uint8_t status, const std::vector<uint8_t> &body)
{
    return Frame(static_cast<uint8_t>(type | WIRE_ANSWER_BIT), status, tag, body);
}

uint32_t FrameLength(const uint8_t prefix[WIRE_LEN_PREFIX])
{
    uint32_t v = 0;
    WireReader r(prefix, WIRE_LEN_PREFIX);
    r.U32(v);
    return v;
}

bool ParseXuRequest(const uint8_t *body, size_t n, WireXuRequest &x)
{
    WireReader r(body, n);
    uint8_t reserved = 0;
    if (!r.U32(x.camera) || !r.U8(x.unit) || !r.U8(x.request) || !r.U8(x.selector) || !r.U8(reserved) ||
        !r.U16(x.length))
        return false;
    if (reserved != 0 || x.length > XU_MAX_CONTROL_LEN)
        return false;
    x.data = nullptr;
    if (x.request == UVC_SET_CUR) {
        if (!r.Bytes(x.data, x.length))
            return false;
    }
    return r.AtEnd();
}

std::vector<uint8_t> BuildXuRequestBody(uint32_t camera, uint8_t unit, uint8_t request, uint8_t selector,
                                        const uint8_t *data, uint16_t length)
{
    WireWriter w;
    w.U32(camera);
    w.U8(unit);
    w.U8(request);
    w.U8(selector);
    w.U8(0);
    w.U16(length);
    if (request == UVC_SET_CUR && data)
        w.Bytes(data, length);
    return std::move(w.Buf());
}

void WriteCamera(WireWriter &w, const WireCamera &c)
{
    w.U32(c.id);
    w.U16(c.vid);
    w.U16(c.pid);
    w.U16(c.bcdDevice);
    w.U16(c.hub);
    w.U16(c.port);
    w.U8(c.driverKind);
    w.U8(c.units);
    w.Text(c.friendlyName);
    w.Text(c.devicePath);
    w.Text(c.clsid);
    w.Text(c.persona);
}

bool ReadCamera(WireReader &r, WireCamera &c)
{
    return r.U32(c.id) && r.U16(c.vid) && r.U16(c.pid) && r.U16(c.bcdDevice) && r.U16(c.hub) && r.U16(c.port) &&
           r.U8(c.driverKind) && r.U8(c.units) && r.Text(c.friendlyName) && r.Text(c.devicePath) &&
           r.Text(c.clsid) && r.Text(c.persona);
}

void WriteStats(WireWriter &w, const WireStats &s)
{
    w.U32(s.interleaved);
    w.U32(s.interleavedSameControl);
    w.U32(s.requests);
    w.U32(s.stalls);
    w.U32(s.malformed);
    w.U32(s.extraGets);
    w.U32(s.windowIntrusions);
    w.U32(s.windowsLeft);
}

bool ReadStats(WireReader &r, WireStats &s)
{
    if (!(r.U32(s.interleaved) && r.U32(s.interleavedSameControl) && r.U32(s.requests) && r.U32(s.stalls) &&
          r.U32(s.malformed)))
        return false;
    // The window and extra-GET counts came later: a server without them
    // answers the first five.
    if (r.AtEnd())
        return true;
    return r.U32(s.extraGets) && r.U32(s.windowIntrusions) && r.U32(s.windowsLeft);
}

}  // namespace kiro::sim
