// A bounds-checked reader of the 4096-byte MFi block. The block comes from an
// image anyone can hand us, so no length, address or text in it is trusted:
// every read stays inside the block. Header-only and free of system calls so
// that the INI recovery, kirotool and the fuzz target share one parser.
#pragma once

#include "mfi/MFiParamTable.h"
#include "mfi/MFiSubParamTable.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kiro::mfi {

constexpr size_t kBlockSize = 4096;
constexpr size_t kHeaderSize = 64;
constexpr uint32_t kBlockImageOffset = 0x6000;
constexpr uint16_t kSignature1 = 0x9901;
constexpr uint16_t kSignature2 = 0x9902;

// Header field offsets.
enum : size_t {
    H_SIGNATURE1 = 0, H_PARAM_TOTAL = 2, H_PARAM_ADDR = 4,
    H_PROTOCOL_LEN = 6, H_PROTOCOL_ADDR = 8,
    H_MANUFACTURER_LEN = 10, H_MANUFACTURER_ADDR = 12,
    H_SERIAL_LEN = 14, H_SERIAL_ADDR = 16,
    H_BUNDLE_LEN = 18, H_BUNDLE_ADDR = 20,
    H_VID = 22, H_PID = 24,
    H_DEVNAME_LEN = 26, H_DEVNAME_ADDR = 28,
    H_MODE = 30, H_CHECKSUM1 = 31,
    H_SIGNATURE2 = 32, H_BCD = 34, H_PREFIX_LEN = 36, H_SUFFIX_LEN = 37, H_FLAGS = 38,
    H_CHECKSUM2 = 63,
};

// Parameter ids with a meaning of their own in the recovery.
enum : uint16_t {
    P_DEVICE_NAME = 0, P_MODEL = 1, P_MANUFACTURER = 2, P_SERIAL = 3, P_FW_VERSION = 4, P_HW_VERSION = 5,
    P_MSG_SENT = 6, P_MSG_RECEIVED = 7, P_POWER = 8, P_CURRENT = 9, P_PROTOCOL = 10, P_TEAM_ID = 11,
    P_TRANSPORT = 16,
};

constexpr uint8_t kPowerChargeCapability = 2;  // parameter 8 data when the accessory charges

inline uint16_t Be16(const uint8_t *b, size_t off)
{
    return static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
}
inline uint16_t Le16(const uint8_t *b, size_t off)
{
    return static_cast<uint16_t>(b[off] | b[off + 1] << 8);
}
// Sum of bytes first..last, modulo 256.
inline uint8_t Checksum(const uint8_t *b, size_t first, size_t last)
{
    unsigned sum = 0;
    for (size_t i = first; i <= last; ++i)
        sum += b[i];
    return static_cast<uint8_t>(sum);
}

// The zero-terminated 8-bit text at `off`, cut at the block's end.
inline std::string TextAt(const uint8_t *block, size_t off)
{
    std::string s;
    for (size_t i = off; i < kBlockSize && block[i] != 0; ++i)
        s.push_back(static_cast<char>(block[i]));
    return s;
}

// Block offset of an image address stored in the header (0x6000 + offset).
inline size_t AddressOffset(uint16_t addr)
{
    return addr & 0x0FFF;
}

struct HeaderView {
    uint16_t wSignature1, wParamTotal, wParamAddr;
    uint16_t wProtocolLen, wProtocolAddr, wManufacturerLen, wManufacturerAddr;
    uint16_t wSerialLen, wSerialAddr, wBundleLen, wBundleAddr;
    uint16_t wVid, wPid, wDevNameLen, wDevNameAddr;
    uint8_t bMode, bChecksum1;
    uint16_t wSignature2, wBcd;
    uint8_t bPrefixLen, bSuffixLen, bFlags, bChecksum2;
    bool bChecksum1Ok, bChecksum2Ok;
};

inline HeaderView DecodeHeader(const uint8_t *b)
{
    HeaderView h{};
    h.wSignature1 = Be16(b, H_SIGNATURE1);
    h.wParamTotal = Be16(b, H_PARAM_TOTAL);
    h.wParamAddr = Be16(b, H_PARAM_ADDR);
    h.wProtocolLen = Be16(b, H_PROTOCOL_LEN);
    h.wProtocolAddr = Be16(b, H_PROTOCOL_ADDR);
    h.wManufacturerLen = Be16(b, H_MANUFACTURER_LEN);
    h.wManufacturerAddr = Be16(b, H_MANUFACTURER_ADDR);
    h.wSerialLen = Be16(b, H_SERIAL_LEN);
    h.wSerialAddr = Be16(b, H_SERIAL_ADDR);
    h.wBundleLen = Be16(b, H_BUNDLE_LEN);
    h.wBundleAddr = Be16(b, H_BUNDLE_ADDR);
    h.wVid = Le16(b, H_VID);
    h.wPid = Le16(b, H_PID);
    h.wDevNameLen = Be16(b, H_DEVNAME_LEN);
    h.wDevNameAddr = Be16(b, H_DEVNAME_ADDR);
    h.bMode = b[H_MODE];
    h.bChecksum1 = b[H_CHECKSUM1];
    h.wSignature2 = Be16(b, H_SIGNATURE2);
    h.wBcd = Le16(b, H_BCD);
    h.bPrefixLen = b[H_PREFIX_LEN];
    h.bSuffixLen = b[H_SUFFIX_LEN];
    h.bFlags = b[H_FLAGS];
    h.bChecksum2 = b[H_CHECKSUM2];
    h.bChecksum1Ok = Checksum(b, 0, 30) == h.bChecksum1;
    h.bChecksum2Ok = Checksum(b, 32, 62) == h.bChecksum2;
    return h;
}

struct ParamView {
    size_t offset;      // block offset of the parameter's header
    uint16_t wLength;   // as stored: 4 + data
    uint16_t wId;
    size_t dataOffset;  // offset + 4
    size_t dataLength;  // wLength - 4
};

// The parameter list from offset 64 while the position in the list is below
// the parameter total. A zero length, a length shorter than its own header,
// or one that would run past the block ends the walk.
inline std::vector<ParamView> WalkParams(const uint8_t *block, uint16_t wTotal)
{
    std::vector<ParamView> out;
    size_t pos = 0;
    while (pos < wTotal) {
        size_t off = kHeaderSize + pos;
        if (off + 4 > kBlockSize)
            break;
        uint16_t len = Be16(block, off);
        if (len < 4 || off + len > kBlockSize)
            break;
        out.push_back(ParamView{off, len, Be16(block, off + 2), off + 4, static_cast<size_t>(len - 4)});
        pos += len;
    }
    return out;
}

// Sub-parameters inside a group parameter's data, for display; the walk
// stays inside the parameter.
inline std::vector<ParamView> WalkSubParams(const uint8_t *block, const ParamView &p)
{
    std::vector<ParamView> out;
    size_t off = p.dataOffset, end = p.dataOffset + p.dataLength;
    while (off + 4 <= end) {
        uint16_t len = Be16(block, off);
        if (len < 4 || off + len > end)
            break;
        out.push_back(ParamView{off, len, Be16(block, off + 2), off + 4, static_cast<size_t>(len - 4)});
        off += len;
    }
    return out;
}

// Text of a USB string descriptor at an image address; false when the
// descriptor is not a string descriptor or does not lie inside the block.
// Only the low byte of each 16-bit unit is kept, as the builder wrote it.
inline bool DescriptorText(const uint8_t *block, uint16_t wAddr, uint16_t wLen, std::string &text)
{
    text.clear();
    size_t off = AddressOffset(wAddr);
    if (wLen < 2 || off + wLen > kBlockSize || block[off + 1] != 3)
        return false;
    for (size_t i = 2; i + 1 < wLen; i += 2)
        text.push_back(static_cast<char>(block[off + i]));
    return true;
}

// The protocol group as the recovery reads it: the first sub-parameter's
// length locates the second (the protocol name, text 4 bytes on), whose
// length locates the third (the match action, its first data byte).
struct ProtocolFields {
    bool hasName = false;
    std::string name;
    bool hasAction = false;
    uint8_t bAction = 0;
};

inline ProtocolFields ProtocolOf(const uint8_t *block, const ParamView &p)
{
    ProtocolFields f;
    size_t first = p.dataOffset;
    if (first + 2 > kBlockSize)
        return f;
    size_t second = first + Be16(block, first);
    if (second + 4 < kBlockSize) {
        f.hasName = true;
        f.name = TextAt(block, second + 4);
    }
    if (second + 2 > kBlockSize)
        return f;
    size_t third = second + Be16(block, second);
    if (third + 4 < kBlockSize) {
        f.hasAction = true;
        f.bAction = block[third + 4];
    }
    return f;
}

// The name of a parameter id, "" when the id is unknown.
inline const char *ParamName(uint16_t wId)
{
    for (const auto &d : kMFiParamDefaults)
        if (d.wId == wId)
            return d.pszName;
    return "";
}
inline const char *SubParamName(uint16_t wParent, uint16_t wSub)
{
    for (const auto &d : kMFiSubParamDefaults)
        if (d.wParentId == wParent && d.wSubId == wSub)
            return d.pszName;
    return "";
}

// One INI key the block determines, as 8-bit text.
struct IniKey {
    const char *pszSection;
    const char *pszKey;
    std::string value;
    bool bOnlyWhenEmpty;  // written only when the key is absent or empty
};

// The keys of section "MP_FEATURES" a block determines, in writing order;
// false when the block does not start with the first signature.
inline bool CollectIniKeys(const uint8_t *block, std::vector<IniKey> &keys)
{
    keys.clear();
    HeaderView h = DecodeHeader(block);
    if (h.wSignature1 != kSignature1)
        return false;
    const bool v2 = h.wSignature2 == kSignature2;
    auto put = [&](const char *key, std::string value) {
        keys.push_back(IniKey{"MP_FEATURES", key, std::move(value), false});
    };
    for (const ParamView &p : WalkParams(block, h.wParamTotal)) {
        switch (p.wId) {
        case P_DEVICE_NAME: put("MFiDeviceName", TextAt(block, p.dataOffset)); break;
        case P_MODEL: put("MFiModelIdentifier", TextAt(block, p.dataOffset)); break;
        case P_MANUFACTURER: put("MFiManufacturer", TextAt(block, p.dataOffset)); break;
        case P_SERIAL: {
            std::string text = TextAt(block, p.dataOffset);
            if (!v2) {
                put("MFiSerialNumber", text);
                break;
            }
            // The stored length gives the text length; the header's prefix
            // and suffix lengths are clamped to it.
            size_t t = p.wLength >= 5 ? p.wLength - 5u : 0u;
            if (t > text.size())
                t = text.size();
            size_t pre = h.bPrefixLen < t ? h.bPrefixLen : t;
            size_t suf = h.bSuffixLen < t - pre ? h.bSuffixLen : t - pre;
            put("MFiSnPrefix", text.substr(0, pre));
            put("MFiSerialNumber", text.substr(pre, t - pre - suf));
            put("MFiSnSuffix", text.substr(t - suf, suf));
            break;
        }
        case P_FW_VERSION: put("MFiFirmwareVersion", TextAt(block, p.dataOffset)); break;
        case P_HW_VERSION: put("MFiHwVersion", TextAt(block, p.dataOffset)); break;
        case P_POWER:
            put("MFiPowerCharge", p.dataLength == 1 && block[p.dataOffset] == kPowerChargeCapability ? "1" : "0");
            break;
        case P_PROTOCOL: {
            ProtocolFields f = ProtocolOf(block, p);
            if (f.hasName)
                put("MFiProtocolName", f.name);
            if (f.hasAction) {
                char hex[4];
                static const char digits[] = "0123456789abcdef";
                size_t n = 0;
                if (f.bAction >= 16)
                    hex[n++] = digits[f.bAction >> 4];
                hex[n++] = digits[f.bAction & 15];
                put("MFiProtocolMatchAction", std::string(hex, n));
            }
            break;
        }
        case P_TEAM_ID: put("MFiAppMatchTeamId", TextAt(block, p.dataOffset)); break;
        default: break;
        }
    }
    auto hex = [](unsigned v, int width) {
        static const char digits[] = "0123456789ABCDEF";
        std::string s;
        do {
            s.insert(s.begin(), digits[v & 15]);
            v >>= 4;
        } while (v);
        while (static_cast<int>(s.size()) < width)
            s.insert(s.begin(), '0');
        return s;
    };
    put("MFiBundleId", h.wBundleLen == 0 ? std::string() : TextAt(block, AddressOffset(h.wBundleAddr)));
    put("MFiAppLaunchEnable", (h.bFlags & 0x01) ? "1" : "0");
    put("MFiVID", hex(h.wVid, 4));
    put("MFiPID", hex(h.wPid, 4));
    put("MFiModeSel", hex(h.bMode, 1));
    if (v2)
        put("MFiBCD", hex(h.wBcd, 4));
    keys.push_back(IniKey{"MP_FEATURES", "MFiSnCountEnable", "1", true});
    keys.push_back(IniKey{"MP_FEATURES", "MFiSnConverter", "0", true});
    return true;
}

}  // namespace kiro::mfi
