#include "mfi/MpFeatures.h"

#include "mfi/MFiBlockDecoder.h"
#include "port/port.h"
#include "trace/XTrace.h"

#include <cstring>
#include <string>
#include <vector>

static_assert(sizeof CMpFeatures::kBuiltInBundleId == 19, "the built-in bundle identifier has 18 characters");

namespace {

constexpr bool TemplatesAgree()
{
    for (const auto &p : kiro::mfi::kMFiParamDefaults) {
        if (p.bSubCount == 0) {
            if (p.wLength != 0 && p.wLength != 4 + p.data.cb)
                return false;
            continue;
        }
        unsigned sum = 4, count = 0;
        for (const auto &s : kiro::mfi::kMFiSubParamDefaults)
            if (s.wParentId == p.wId) {
                sum += s.wLength;
                ++count;
            }
        if (sum != p.wLength || count != p.bSubCount)
            return false;
    }
    for (const auto &s : kiro::mfi::kMFiSubParamDefaults)
        if (s.wLength != 4 + s.data.cb)
            return false;
    return true;
}
static_assert(TemplatesAgree(), "MFi default lengths follow their data");

void Put16Be(BYTE *b, size_t off, WORD v)
{
    b[off] = static_cast<BYTE>(v >> 8);
    b[off + 1] = static_cast<BYTE>(v);
}

void Put16Le(BYTE *b, size_t off, WORD v)
{
    b[off] = static_cast<BYTE>(v);
    b[off + 1] = static_cast<BYTE>(v >> 8);
}

// Appends to the block, refusing anything that would not fit.
struct BlockWriter {
    BYTE *b;
    size_t pos;
    bool ok = true;

    bool Room(size_t n)
    {
        if (!ok || pos + n > CMpFeatures::kBlockSize)
            ok = false;
        return ok;
    }
    void Header(WORD len, WORD id)
    {
        if (Room(4)) {
            Put16Be(b, pos, len);
            Put16Be(b, pos + 2, id);
            pos += 4;
        }
    }
    void Raw(const BYTE *p, size_t n)
    {
        if (Room(n)) {
            std::memcpy(b + pos, p, n);
            pos += n;
        }
    }
    // A USB string descriptor of `len` bytes from 8-bit text.
    void Descriptor(WORD len, const BYTE *text, size_t cbText)
    {
        if (len < 2 || !Room(len))
            return;
        b[pos] = static_cast<BYTE>(len);
        b[pos + 1] = CMpFeatures::kDescriptorTypeString;
        for (size_t i = 0; 2 + 2 * i + 1 < len; ++i) {
            b[pos + 2 + 2 * i] = i < cbText ? text[i] : 0;
            b[pos + 2 + 2 * i + 1] = 0;
        }
        pos += len;
    }
};

size_t TextLength(const BYTE *p, size_t cbField)
{
    return strnlen(reinterpret_cast<const char *>(p), cbField);
}

}  // namespace

CMpFeatures::CMpFeatures()
{
    Reset();
}

CMpFeatures::~CMpFeatures() = default;

void CMpFeatures::Reset()
{
    std::memset(m_aParams, 0, sizeof m_aParams);
    std::memset(m_aSubParams, 0, sizeof m_aSubParams);
    for (size_t i = 0; i < kParamCount; ++i) {
        const auto &d = kiro::mfi::kMFiParamDefaults[i];
        m_aParams[i].wLength = d.wLength;
        m_aParams[i].wId = d.wId;
        m_aParams[i].bSubCount = d.bSubCount;
        std::memcpy(m_aParams[i].abData, d.data.ab, d.data.cb);
    }
    for (size_t i = 0; i < kSubParamCount; ++i) {
        const auto &d = kiro::mfi::kMFiSubParamDefaults[i];
        m_aSubParams[i].wLength = d.wLength;
        m_aSubParams[i].wParentId = d.wParentId;
        m_aSubParams[i].wSubId = d.wSubId;
        std::memcpy(m_aSubParams[i].abData, d.data.ab, d.data.cb);
    }
    m_DevName = m_aParams[kiro::mfi::P_DEVICE_NAME];
    std::memset(&m_BundleId, 0, sizeof m_BundleId);
    std::memcpy(m_BundleId.abData, kBuiltInBundleId, sizeof kBuiltInBundleId);
    m_BundleId.wLength = sizeof kBuiltInBundleId;
    m_wVid = 0x5A17;
    m_wPid = 0x6104;
    m_bMode = 0;
    m_wBcd = 0;
    m_bFlags = 0;
    m_bSnPrefixLen = 0;
    m_bSnSuffixLen = 0;
    m_wParamTotal = 0;
    m_wSignature1 = kSignature1;
    m_wSignature2 = kSignature2;
    m_wParamAddr = kParamAddress;
    m_wDevNameDescLen = DescriptorLength(m_DevName.abData, sizeof m_DevName.abData);
    m_wManufacturerDescLen = DescriptorLength(m_aParams[kiro::mfi::P_MANUFACTURER].abData, sizeof m_aParams[0].abData);
    m_wSerialDescLen = DescriptorLength(m_aParams[kiro::mfi::P_SERIAL].abData, sizeof m_aParams[0].abData);
    m_wProtocolDescLen = DescriptorLength(m_aSubParams[1].abData, sizeof m_aSubParams[1].abData);
}

void CMpFeatures::SetText(MFI_PARAM &p, const char *psz, size_t cch)
{
    if (cch > kTextChars)
        cch = kTextChars;
    std::memcpy(p.abData, psz, cch);
    p.abData[cch] = 0;
    p.wLength = static_cast<WORD>(cch + 1 + 4);
}

void CMpFeatures::SetText(MFI_SUBPARAM &p, const char *psz, size_t cch)
{
    if (cch > kTextChars)
        cch = kTextChars;
    std::memcpy(p.abData, psz, cch);
    p.abData[cch] = 0;
    p.wLength = static_cast<WORD>(cch + 1 + 4);
}

WORD CMpFeatures::DescriptorLength(const BYTE *pText, size_t cbField)
{
    return static_cast<WORD>((TextLength(pText, cbField) + 1) * 2);
}

BYTE CMpFeatures::BuildMFiBlock(BYTE *pImage) const
{
    XTRACE_ENTER(kiro::XTL_GENERAL, "CMpFeatures::BuildMFiBlock");
    BYTE block[kBlockSize] = {};
    size_t content = size_t{m_wParamTotal} + m_wDevNameDescLen + m_wManufacturerDescLen + m_wSerialDescLen +
                     m_wProtocolDescLen + m_BundleId.wLength;
    if (content > kMaxContent) {
        XTRACEX("MFi bin file size is greater than 0x1000 !");
        return MFI_BLOCK_TOO_LARGE;
    }
    using namespace kiro::mfi;
    Put16Be(block, H_SIGNATURE1, m_wSignature1);
    Put16Be(block, H_PARAM_TOTAL, m_wParamTotal);
    Put16Be(block, H_PARAM_ADDR, m_wParamAddr);
    Put16Be(block, H_PROTOCOL_LEN, m_wProtocolDescLen);
    Put16Be(block, H_MANUFACTURER_LEN, m_wManufacturerDescLen);
    Put16Be(block, H_SERIAL_LEN, m_wSerialDescLen);
    Put16Be(block, H_BUNDLE_LEN, m_BundleId.wLength);
    Put16Be(block, H_DEVNAME_LEN, m_wDevNameDescLen);

    BlockWriter w{block, kHeaderSize};
    for (const MFI_PARAM &p : m_aParams) {
        if (p.wLength == 0)
            continue;
        w.Header(p.wLength, p.wId);
        if (p.bSubCount) {
            for (const MFI_SUBPARAM &s : m_aSubParams)
                if (s.wParentId == p.wId) {
                    w.Header(s.wLength, s.wSubId);
                    w.Raw(s.abData, s.wLength - 4u);
                }
        } else if (p.wLength > 4) {
            w.Raw(p.abData, p.wLength - 4u);
        }
    }

    auto address = [&](size_t field) { Put16Be(block, field, static_cast<WORD>(kBlockOffset + w.pos)); };
    const MFI_SUBPARAM &protocol = m_aSubParams[1];
    address(H_PROTOCOL_ADDR);
    w.Descriptor(m_wProtocolDescLen, protocol.abData, TextLength(protocol.abData, sizeof protocol.abData));
    const MFI_PARAM &manufacturer = m_aParams[P_MANUFACTURER];
    address(H_MANUFACTURER_ADDR);
    w.Descriptor(m_wManufacturerDescLen, manufacturer.abData, TextLength(manufacturer.abData, sizeof manufacturer.abData));
    const MFI_PARAM &serial = m_aParams[P_SERIAL];
    address(H_SERIAL_ADDR);
    w.Descriptor(m_wSerialDescLen, serial.abData, TextLength(serial.abData, sizeof serial.abData));
    address(H_BUNDLE_ADDR);
    w.Raw(m_BundleId.abData, m_BundleId.wLength);
    address(H_DEVNAME_ADDR);
    w.Descriptor(m_wDevNameDescLen, m_DevName.abData, TextLength(m_DevName.abData, sizeof m_DevName.abData));
    if (!w.ok) {
        XTRACEX("MFi bin file size is greater than 0x1000 !");
        return MFI_BLOCK_TOO_LARGE;
    }

    Put16Le(block, H_VID, m_wVid);
    Put16Le(block, H_PID, m_wPid);
    block[H_MODE] = m_bMode;
    block[H_CHECKSUM1] = Checksum(block, 0, 30);
    Put16Be(block, H_SIGNATURE2, m_wSignature2);
    Put16Le(block, H_BCD, m_wBcd);
    block[H_PREFIX_LEN] = m_bSnPrefixLen;
    block[H_SUFFIX_LEN] = m_bSnSuffixLen;
    block[H_FLAGS] = m_bFlags;
    block[H_CHECKSUM2] = Checksum(block, 32, 62);

    std::memcpy(pImage + kBlockOffset, block, kBlockSize);
    XTRACE_LEAVE(kiro::XTL_GENERAL, "CMpFeatures::BuildMFiBlock");
    return MFI_OK;
}

BYTE CMpFeatures::WriteMFiIni(const BYTE *pBlock, const WCHAR *pszIniPath)
{
    XTRACE_ENTER(kiro::XTL_GENERAL, "CMpFeatures::WriteMFiIni");
    std::vector<kiro::mfi::IniKey> keys;
    if (!kiro::mfi::CollectIniKeys(pBlock, keys)) {
        XTRACEX("Identify prefix version is wrong");
        return MFI_BAD_SIGNATURE;
    }
    for (const auto &k : keys) {
        std::wstring section = kiro::port::Widen(k.pszSection), key = kiro::port::Widen(k.pszKey);
        if (k.bOnlyWhenEmpty) {
            std::vector<WCHAR> buf(4095);
            if (kiro::port::ProfileGetString(section.c_str(), key.c_str(), L"", buf.data(),
                                             static_cast<DWORD>(buf.size()), pszIniPath) != 0)
                continue;
        }
        // A line break inside a value would start new keys or sections in
        // the INI; the value ends there.
        std::string value = k.value.substr(0, k.value.find_first_of("\r\n"));
        if (!kiro::port::ProfileWriteString(section.c_str(), key.c_str(), kiro::port::Widen(value).c_str(),
                                            pszIniPath)) {
            XTRACEX("The INI file cannot be written.XXXXXXXXXX");
            XTRACE_LEAVE(kiro::XTL_GENERAL, "CMpFeatures::WriteMFiIni");
            return MFI_INI_NOT_WRITTEN;
        }
    }
    XTRACE_LEAVE(kiro::XTL_GENERAL, "CMpFeatures::WriteMFiIni");
    return MFI_OK;
}

namespace kiro {
CMpFeatures &MpFeatures()
{
    static CMpFeatures record;
    return record;
}
}  // namespace kiro
