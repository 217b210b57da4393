// Building and parsing the messages of the virtual-camera wire protocol.
// Parsers take (pointer, length) and check every field against what is left;
// nothing read from a peer is trusted.
#pragma once

#include "sim/SimProtocol.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kiro::sim {

// Reads little-endian fields from a byte range; after the first short read
// every further read fails and ok() stays false.
class WireReader {
public:
    WireReader(const uint8_t *p, size_t n) : m_p(p), m_n(n) {}
    bool U8(uint8_t &v);
    bool U16(uint16_t &v);
    bool U32(uint32_t &v);
    bool Text(std::string &s);                 // u8 length + bytes
    bool Bytes(const uint8_t *&p, size_t n);   // a view of the next n bytes
    size_t Left() const { return m_ok ? m_n - m_off : 0; }
    bool ok() const { return m_ok; }
    bool AtEnd() const { return m_ok && m_off == m_n; }

private:
    bool Need(size_t k);
    const uint8_t *m_p;
    size_t m_n;
    size_t m_off = 0;
    bool m_ok = true;
};

class WireWriter {
public:
    void U8(uint8_t v) { m_b.push_back(v); }
    void U16(uint16_t v);
    void U32(uint32_t v);
    void Text(const std::string &s);   // cut at WIRE_MAX_TEXT bytes
    void Bytes(const uint8_t *p, size_t n) { m_b.insert(m_b.end(), p, p + n); }
    std::vector<uint8_t> &Buf() { return m_b; }

private:
    std::vector<uint8_t> m_b;
};

struct WireHeader {
    uint8_t type = 0;
    uint8_t version = 0;
    uint8_t status = 0;   // answers only
    uint32_t tag = 0;
};

// Splits a payload into its header and body. False when shorter than a header
// or when the reserved bytes of a request are not zero.
bool ParseHeader(const uint8_t *p, size_t n, bool answer, WireHeader &h, const uint8_t *&body, size_t &bodyLen);

// A whole frame (length prefix + header + body) for a request or an answer.
std::vector<uint8_t> BuildRequest(uint8_t type, uint32_t tag, const std::vector<uint8_t> &body);
std::vector<uint8_t> BuildAnswer(uint8_t type, uint32_t tag, uint8_t status, const std::vector<uint8_t> &body);

// The frame's 4-byte length prefix as a number.
uint32_t FrameLength(const uint8_t prefix[WIRE_LEN_PREFIX]);

struct WireXuRequest {
    uint32_t camera = 0;
    uint8_t unit = 0, request = 0, selector = 0;
    uint16_t length = 0;
    const uint8_t *data = nullptr;   // SET_CUR only: `length` bytes inside the body
};

// Parses an XU request body; false when its layout is wrong (reserved byte
// not zero, a SET whose data is not exactly `length` bytes, a GET with data,
// a length above XU_MAX_CONTROL_LEN).
bool ParseXuRequest(const uint8_t *body, size_t n, WireXuRequest &r);
std::vector<uint8_t> BuildXuRequestBody(uint32_t camera, uint8_t unit, uint8_t request, uint8_t selector,
                                        const uint8_t *data, uint16_t length);

// One camera as LIST and OPEN describe it.
struct WireCamera {
    uint32_t id = 0;
    uint16_t vid = 0, pid = 0, bcdDevice = 0, hub = 0, port = 0;
    uint8_t driverKind = SIM_DRV_VIRTUAL;
    uint8_t units = CAM_UNIT_VENDOR | CAM_UNIT_H264;
    std::string friendlyName, devicePath, clsid, persona;   // UTF-8
};
void WriteCamera(WireWriter &w, const WireCamera &c);
bool ReadCamera(WireReader &r, WireCamera &c);

struct WireStats {
    uint32_t interleaved = 0;
    uint32_t interleavedSameControl = 0;
    uint32_t requests = 0;
    uint32_t stalls = 0;
    uint32_t malformed = 0;
    uint32_t extraGets = 0;
    uint32_t windowIntrusions = 0;
    uint32_t windowsLeft = 0;
};
void WriteStats(WireWriter &w, const WireStats &s);
bool ReadStats(WireReader &r, WireStats &s);

}  // namespace kiro::sim
