// CKiroBin::LoadMFiFeatures: the MFi record from section "MP_FEATURES" and
// the production serial counter.
#include "image/KiroBin.h"

#include "mfi/MFiBlockDecoder.h"
#include "mfi/MpFeatures.h"
#include "port/file.h"
#include "port/port.h"
#include "trace/XTrace.h"

#include <cstdio>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

namespace {

// The reads in ReadText and ReadInt and the write in SaveSerial share this section name, so the
// saved counter lands where the next load looks for it.
constexpr const WCHAR *kSection = L"MP_FEATURES";
constexpr DWORD kTextBuffer = 4095;  // characters, terminator included
constexpr DWORD kHexBuffer = 5;      // four hexadecimal digits and the terminator
constexpr size_t kMaxSerialChars = 16;  // prefix + counter + suffix
// Split at 8 digits, each half of a 16-character serial stays below 16^8 = 2^32, so the uint64_t
// arithmetic on it cannot overflow.
constexpr size_t kLowDigits = 8;        // the long form keeps its last 8 digits apart

// cch is the buffer size with the terminator. The string is built from the returned count, so
// nothing past the text read gets into it.
std::wstring ReadText(const WCHAR *key, const WCHAR *def, const WCHAR *ini, DWORD cch = kTextBuffer)
{
    std::vector<WCHAR> buf(cch);
    DWORD n = kiro::port::ProfileGetString(kSection, key, def, buf.data(), cch, ini);
    return std::wstring(buf.data(), n);
}

int ReadInt(const WCHAR *key, int def, const WCHAR *ini)
{
    return static_cast<int>(kiro::port::ProfileGetInt(kSection, key, def, ini));
}

std::string To8Bit(const std::wstring &s)
{
    return kiro::port::Narrow(s);
}

// A text key over a parameter: a non-empty text replaces the template.
template <class P>
void TextKey(P &param, const WCHAR *key, const WCHAR *def, const WCHAR *ini)
{
    std::wstring text = ReadText(key, def, ini);
    if (!text.empty()) {
        std::string s = To8Bit(text);
        CMpFeatures::SetText(param, s.data(), s.size());
    }
}

// Returns 0 to 15, or -1 for a character that is no hexadecimal digit. Decimal callers must refuse
// 10 to 15 themselves.
int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

// Leading hexadecimal digits; 0 when there are none.
WORD ParseHex(const std::wstring &s)
{
    unsigned v = 0;
    for (wchar_t c : s) {
        int d = HexDigit(c);
        // Parsing stops at the first other character and keeps what it has: "61G4" gives 0x61, and
        // "G461" gives 0.
        if (d < 0)
            break;
        v = v * 16 + static_cast<unsigned>(d);
    }
    return static_cast<WORD>(v);
}

// An empty text gives whenEmpty, but a text that starts with no hexadecimal digit gives 0. The
// short buffer leaves room for four digits, as many as a WORD holds.
WORD HexKey(const WCHAR *key, const WCHAR *def, WORD whenEmpty, const WCHAR *ini)
{
    std::wstring text = ReadText(key, def, ini, kHexBuffer);
    return text.empty() ? whenEmpty : ParseHex(text);
}

// Every character must already be a digit of the radix, because HexDigit's -1 is not tested here
// and would turn into a huge value. SerialNumber checks the whole serial before NextSerial gets
// here.
uint64_t ParseRadix(const std::wstring &s, unsigned radix)
{
    uint64_t v = 0;
    for (wchar_t c : s)
        v = v * radix + static_cast<unsigned>(HexDigit(c));
    return v;
}

// The width is a minimum filled with zeros: 7 at width 3 gives "007", while 1000 gives "1000".
// Hexadecimal letters come out in upper case, whatever case the INI used.
std::string Digits(uint64_t v, size_t width, bool hex)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, hex ? "%0*llX" : "%0*llu", static_cast<int>(width),
                  static_cast<unsigned long long>(v));
    return buf;
}

uint64_t Power(unsigned radix, size_t digits)
{
    uint64_t p = 1;
    for (size_t i = 0; i < digits; ++i)
        p *= radix;
    return p;
}

// Serves the length checks as well as a counter that has run out of digits, so both give the
// caller the same code and message.
BYTE SerialTooLong()
{
    XTRACEX("Please reduce the length of Serial Number\n(The maximum length is 16)");
    return CKiroBin::MFI_SERIAL_TOO_LONG;
}

// The counter text the INI receives for the next unit, or false when the long
// form's high part would need more digits than it has.
bool NextSerial(const std::wstring &serial, bool hex, bool count, std::string &next)
{
    const unsigned radix = hex ? 16 : 10;
    const size_t len = serial.size();
    const uint64_t lowLimit = Power(radix, kLowDigits);
    // The short form may grow by a digit: decimal "99" becomes "100". Leading zeros are kept as
    // long as the value fits, so "0099" becomes "0100".
    if (len <= kLowDigits) {
        uint64_t value = ParseRadix(serial, radix);
        bool carry = false;
        // With count false the increment is not evaluated and the same value is written out again.
        // At the limit, decimal "99999999" becomes "1" and eight zeros, nine characters that the
        // next load handles in the long form.
        if (count && ++value == lowLimit) {
            value = 0;
            carry = true;
        }
        next = carry ? "1" + Digits(value, kLowDigits, hex) : Digits(value, len, hex);
        return true;
    }
    // The long form keeps its length. The default "000000000001" splits into high "0000" and low
    // "00000001", and the next text is "000000000002".
    const size_t highDigits = len - kLowDigits;
    uint64_t high = ParseRadix(serial.substr(0, highDigits), radix);
    uint64_t low = ParseRadix(serial.substr(highDigits), radix);
    // A full low half carries into the high one: decimal "000099999999" becomes "000100000000".
    if (count && ++low == lowLimit) {
        low = 0;
        ++high;
    }
    // Decimal "999999999999" carries its high half to 10000, which no longer fits four digits.
    // Without this test the text would silently grow to 13 characters.
    if (high >= Power(radix, highDigits))
        return false;
    next = Digits(high, highDigits, hex) + Digits(low, kLowDigits, hex);
    return true;
}


// Compares without regard to case, as INI section and key names are matched. Both texts must end
// together, so a mere prefix does not match.
bool SameText(const std::wstring &a, const wchar_t *b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::towlower(a[i]) != std::towlower(b[i]))
            return false;
    return i == a.size() && !b[i];
}

// Works on the half-open range [b, e) and gives an empty string when only blanks are in it.
// Dropping the final carriage return lets lines of CRLF and LF files compare alike.
std::wstring Trimmed(const std::wstring &s, size_t b, size_t e)
{
    while (b < e && (s[b] == L' ' || s[b] == L'\t'))
        ++b;
    while (e > b && (s[e - 1] == L' ' || s[e - 1] == L'\t' || s[e - 1] == L'\r'))
        --e;
    return s.substr(b, e - b);
}

// The INI's text as code units (bytes of an 8-bit file, 16-bit units of a
// UTF-16 one), edited in place so that everything but the value written stays
// as it was: other keys, comments, blank lines, line ends and encoding.
struct IniUnits {
    enum Kind { Bytes, Utf16Le, Utf16Be } kind = Bytes;
    std::string head;  // byte-order mark
    std::wstring text;

    bool Read(const WCHAR *path)
    {
        kiro::port::File f;
        if (!f.Open(path, false))
            return false;
        const uint64_t size = f.Length();
        // The 16 MiB limit bounds the memory used and keeps the cast of the size to DWORD below
        // from losing bits.
        if (size > (16u << 20))
            return false;
        std::string raw(static_cast<size_t>(size), '\0');
        // A short read counts as failure, since saving a partly read text would cut the INI. An
        // empty file skips the read and goes on with empty text, to which Set adds the section.
        if (size && f.Read(&raw[0], static_cast<DWORD>(size)) != size)
            return false;
        // A UTF-8 mark moves only the start and leaves kind at Bytes: multi-byte characters pass
        // through as single bytes and come back unchanged.
        size_t at = 0;
        if (raw.compare(0, 2, "\xFF\xFE") == 0)
            kind = Utf16Le, at = 2;
        else if (raw.compare(0, 2, "\xFE\xFF") == 0)
            kind = Utf16Be, at = 2;
        else if (raw.compare(0, 3, "\xEF\xBB\xBF") == 0)
            at = 3;
        head = raw.substr(0, at);
        if (kind == Bytes) {
            // The step through unsigned char keeps bytes from 0x80 up at 128 to 255 where char is
            // signed.
            for (size_t i = at; i < raw.size(); ++i)
                text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(raw[i])));
        } else {
            for (size_t i = at; i + 1 < raw.size(); i += 2) {
                const unsigned a = static_cast<unsigned char>(raw[i]), b = static_cast<unsigned char>(raw[i + 1]);
                text.push_back(static_cast<wchar_t>(kind == Utf16Le ? a | (b << 8) : (a << 8) | b));
            }
        }
        return true;
    }

    // The reverse of Read: the mark first, then each unit in the byte order it was read with.
    std::string Encoded() const
    {
        std::string out = head;
        for (wchar_t c : text) {
            const unsigned u = static_cast<unsigned>(c);
            if (kind == Bytes)
                out.push_back(static_cast<char>(u));
            else if (kind == Utf16Le)
                out += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
            else
                out += {static_cast<char>(u >> 8), static_cast<char>(u & 0xFF)};
        }
        return out;
    }

    // Sets key=value in the section: the first such key's value is replaced;
    // a missing key goes after the section's last line, a missing section at
    // the end.
    void Set(const wchar_t *section, const wchar_t *key, const std::wstring &value)
    {
        // Used only for lines that are added. One CRLF anywhere decides for CRLF, and a text
        // without line ends gets CRLF too.
        const std::wstring eol = text.find(L"\r\n") != std::wstring::npos ? L"\r\n"
                                 : text.find(L'\n') != std::wstring::npos ? L"\n"
                                                                          : L"\r\n";
        bool in = false, seen = false;
        // The offset just past the section's last line that is not blank, so a new key goes ahead
        // of the blank lines that separate it from the next section.
        size_t sectionEnd = 0;
        for (size_t b = 0; b < text.size();) {
            size_t nl = text.find(L'\n', b);
            const size_t e = nl == std::wstring::npos ? text.size() : nl;
            const size_t next = nl == std::wstring::npos ? text.size() : nl + 1;
            const std::wstring line = Trimmed(text, b, e);
            if (!line.empty() && line[0] == L'[') {
                // The next header ends the wanted section, so a key of the same name further down
                // is never touched.
                if (in)
                    break;
                const size_t close = line.find(L']');
                in = !seen && SameText(Trimmed(line, 1, close == std::wstring::npos ? line.size() : close), section);
                seen = seen || in;
                if (in)
                    sectionEnd = next;
            } else if (in && !line.empty()) {
                // Comment lines are not searched for the key, but they still move sectionEnd, so a
                // new key goes below them.
                if (line[0] != L';' && line[0] != L'#') {
                    const size_t eq = text.find(L'=', b);
                    // The search for '=' is not bounded by the line. A result at or past e, npos
                    // included, means this line has none.
                    if (eq < e && SameText(Trimmed(text, b, eq), key)) {
                        size_t vEnd = e;
                        // The carriage return belongs to the line end and must survive the
                        // replacement. For an empty value in "key=\r\n" vEnd falls back to eq + 1
                        // and the new value is simply inserted.
                        if (vEnd > eq + 1 && text[vEnd - 1] == L'\r')
                            --vEnd;
                        text.replace(eq + 1, vEnd - eq - 1, value);
                        return;
                    }
                }
                sectionEnd = next;
            }
            b = next;
        }
        std::wstring add = std::wstring(key) + L"=" + value + eol;
        // Without the section, its header and the key go to the end of the text. With it, the key
        // goes to sectionEnd.
        if (!seen) {
            add = L"[" + std::wstring(section) + L"]" + eol + add;
            sectionEnd = text.size();
        }
        // A last line without a line end would otherwise run into the new one. The test for 0
        // comes first because an empty text has no character before the insertion point.
        if (sectionEnd > 0 && text[sectionEnd - 1] != L'\n')
            add = eol + add;
        text.insert(sectionEnd, add);
    }
};

// The counter for the next unit, written so that a crash or a full disk
// leaves the INI either as it was or with the new counter, never cut short.
// The lock created a missing INI, as a profile write would.
bool SaveSerial(kiro::port::FileLock &lock, const WCHAR *ini, const std::string &next)
{
    IniUnits f;
    if (!f.Read(ini))
        return false;
    f.Set(kSection, L"MFiSerialNumber", kiro::port::Widen(next));
    const std::string bytes = f.Encoded();
    return lock.Rewrite(bytes.data(), bytes.size());
}
}  // namespace

BYTE CKiroBin::LoadMFiFeatures(const WCHAR *pszIniPath)
{
    return LoadMFiFeatures(pszIniPath, kiro::MpFeatures());
}

BYTE CKiroBin::SerialNumber(const WCHAR *ini, CMpFeatures &rec, kiro::port::FileLock &lock)
{
    std::wstring prefix = ReadText(L"MFiSnPrefix", L"", ini);
    if (!prefix.empty()) {
        if (prefix.size() > kMaxSerialChars)
            return SerialTooLong();
        rec.m_bSnPrefixLen = static_cast<BYTE>(prefix.size());
    }
    std::wstring serial = ReadText(L"MFiSerialNumber", L"000000000001", ini);
    if (!serial.empty()) {
        if (prefix.size() + serial.size() > kMaxSerialChars)
            return SerialTooLong();
        const bool hex = m_nSnConverter != 0;
        for (wchar_t c : serial) {
            int d = HexDigit(c);
            if (d < 0 || (!hex && d > 9)) {
                XTRACEX("Please confirm Dec/Hex conversion");
                return MFI_SERIAL_BAD_DIGIT;
            }
        }
        std::string next;
        if (!NextSerial(serial, hex, m_nSnCountEnable != 0, next))
            return SerialTooLong();
        if (m_pfnSerialStep)
            m_pfnSerialStep();
        // A counter that cannot be saved would stamp the next unit with this
        // unit's serial: nothing is produced.
        if (!SaveSerial(lock, ini, next)) {
            XTRACEX("MFiSerialNumber cannot be saved to the INI file.XXXXXXXXXX");
            return CMpFeatures::MFI_SERIAL_NOT_SAVED;
        }
    }
    std::wstring suffix = ReadText(L"MFiSnSuffix", L"", ini);
    if (!suffix.empty()) {
        if (prefix.size() + serial.size() + suffix.size() > kMaxSerialChars)
            return SerialTooLong();
        rec.m_bSnSuffixLen = static_cast<BYTE>(suffix.size());
    }
    // The unit being stamped gets the counter as it was read.
    if (!serial.empty()) {
        std::string s = To8Bit(prefix + serial + suffix);
        CMpFeatures::SetText(rec.m_aParams[kiro::mfi::P_SERIAL], s.data(), s.size());
    }
    return 0;
}

BYTE CKiroBin::LoadMFiFeatures(const WCHAR *ini, CMpFeatures &rec)
{
    using namespace kiro::mfi;
    XTRACE_ENTER(kiro::XTL_GENERAL, "CKiroBin::LoadMFiFeatures");
    std::lock_guard<std::recursive_mutex> hold(m_mtxImage);
    // Reading the counter and writing the next one back is one step for all
    // stations on this INI: without the lock two of them read the same
    // serial and stamp it on two units.
    kiro::port::FileLock lock;
    if (!lock.Lock(ini)) {
        XTRACEX("MFi INI file cannot be locked.XXXXXXXXXX");
        return CMpFeatures::MFI_SERIAL_NOT_SAVED;
    }
    rec.Reset();
    MFI_PARAM *P = rec.m_aParams;
    const size_t field = sizeof P[0].abData;

    TextKey(P[P_DEVICE_NAME], L"MFiDeviceName", L"USB 2.0 Cam", ini);
    rec.m_DevName = P[P_DEVICE_NAME];
    rec.m_wDevNameDescLen = CMpFeatures::DescriptorLength(rec.m_DevName.abData, field);
    TextKey(P[P_MODEL], L"MFiModelIdentifier", L"ZP-WQ7-E38", ini);
    TextKey(P[P_MANUFACTURER], L"MFiManufacturer", L"Belvexium CO.LTD", ini);
    rec.m_wManufacturerDescLen = CMpFeatures::DescriptorLength(P[P_MANUFACTURER].abData, field);
    rec.m_wParamTotal += P[P_DEVICE_NAME].wLength + P[P_MODEL].wLength + P[P_MANUFACTURER].wLength;

    m_nSnConverter = ReadInt(L"MFiSnConverter", 0, ini);
    m_nSnCountEnable = ReadInt(L"MFiSnCountEnable", 1, ini);

    BYTE r = SerialNumber(ini, rec, lock);
    if (r != 0)
        return r;
    rec.m_wSerialDescLen = CMpFeatures::DescriptorLength(P[P_SERIAL].abData, field);
    rec.m_wParamTotal += P[P_SERIAL].wLength;

    TextKey(P[P_FW_VERSION], L"MFiFirmwareVersion", L"6.1", ini);
    TextKey(P[P_HW_VERSION], L"MFiHwVersion", L"3.0", ini);
    rec.m_wParamTotal += P[P_FW_VERSION].wLength + P[P_HW_VERSION].wLength;

    const bool launch = ReadInt(L"MFiAppLaunchEnable", 0, ini) != 0;
    const bool power = ReadInt(L"MFiPowerCharge", 0, ini) != 0;
    static constexpr BYTE kLaunchIds[] = {0xEA, 0x02};
    static constexpr BYTE kPowerIds[] = {0xAE, 0x00, 0xAE, 0x02, 0xAE, 0x03};
    size_t n = 0;
    if (launch) {
        std::memcpy(P[P_MSG_SENT].abData + n, kLaunchIds, sizeof kLaunchIds);
        n += sizeof kLaunchIds;
    }
    if (power) {
        std::memcpy(P[P_MSG_SENT].abData + n, kPowerIds, sizeof kPowerIds);
        n += sizeof kPowerIds;
    }
    P[P_MSG_SENT].wLength = static_cast<WORD>(4 + n);
    if (!power)
        P[P_MSG_RECEIVED].wLength = 4;
    if (power)
        P[P_POWER].abData[0] = kPowerChargeCapability;
    if (launch)
        rec.m_bFlags |= CMpFeatures::FLAG_APP_LAUNCH;
    if (power)
        rec.m_bFlags |= CMpFeatures::FLAG_POWER_CHARGE;
    rec.m_wParamTotal += P[P_MSG_SENT].wLength + P[P_MSG_RECEIVED].wLength + P[P_POWER].wLength + P[P_CURRENT].wLength;

    unsigned group = 0;
    for (MFI_SUBPARAM &s : rec.m_aSubParams) {
        if (s.wParentId != P_PROTOCOL)
            continue;
        switch (s.wSubId) {
        case 0:
            group = s.wLength;
            break;
        case 1:
            TextKey(s, L"MFiProtocolName", L"com.QRTVX1.Cam0.0.1", ini);
            rec.m_wProtocolDescLen = CMpFeatures::DescriptorLength(s.abData, sizeof s.abData);
            group += s.wLength;
            break;
        case 2: {
            int action = ReadInt(L"MFiProtocolMatchAction", 1, ini);
            s.abData[0] = static_cast<BYTE>(action < 0 || action > 3 ? 1 : action);
            group += s.wLength;
            break;
        }
        case 3:
            group += s.wLength;
            break;
        default:
            break;
        }
    }
    P[P_PROTOCOL].wLength = static_cast<WORD>(group + 4);
    rec.m_wParamTotal += P[P_PROTOCOL].wLength;

    if (ReadInt(L"MFiAppMatchEnable", 1, ini) != 0) {
        TextKey(P[P_TEAM_ID], L"MFiAppMatchTeamId", L"123456789A", ini);
        rec.m_bFlags |= CMpFeatures::FLAG_APP_MATCH;
    } else {
        P[P_TEAM_ID].wLength = 0;
        rec.m_bFlags &= static_cast<BYTE>(~CMpFeatures::FLAG_APP_MATCH);
    }
    rec.m_wParamTotal += P[P_TEAM_ID].wLength + P[12].wLength + P[13].wLength + P[P_TRANSPORT].wLength;

    std::wstring bundle = ReadText(L"MFiBundleId", L"", ini);
    if (!bundle.empty()) {
        std::string s = To8Bit(bundle);
        size_t cch = s.size() < CMpFeatures::kTextChars ? s.size() : CMpFeatures::kTextChars;
        std::memcpy(rec.m_BundleId.abData, s.data(), cch);
        rec.m_BundleId.abData[cch] = 0;
        rec.m_BundleId.wLength = static_cast<WORD>(cch + 1);
    }

    rec.m_wVid = HexKey(L"MFiVID", L"5A17", 0x5A17, ini);
    rec.m_wPid = HexKey(L"MFiPID", L"6104", 0x6104, ini);
    rec.m_wBcd = HexKey(L"MFiBCD", L"0", 0, ini);

    BYTE mode = static_cast<BYTE>(ReadInt(L"MFiModeSel", 0, ini));
    rec.m_bMode = mode > 3 ? 3 : mode;

    if (rec.m_wParamTotal > CMpFeatures::kMaxParamTotal) {
        XTRACEX("Please reduce the length of MFi Info");
        return MFI_PARAMS_TOO_LONG;
    }
    XTRACE_LEAVE(kiro::XTL_GENERAL, "CKiroBin::LoadMFiFeatures");
    return 0;
}
