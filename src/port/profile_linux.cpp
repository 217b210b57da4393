// Private-profile files with the Windows semantics: the file is read into
// sections of keys, looked up and changed there, and written back whole in
// the layout the Win32 implementation writes (blank lines dropped, section
// names trimmed, CR LF line ends, the file's own encoding).
#include "port/port.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cwctype>
#include <string>
#include <vector>

namespace kiro::port {

namespace {

// Load picks this from the byte order mark and Save writes the same mark back. Ansi and Utf8 share
// Widen and Narrow and differ just in the mark.
enum class Encoding { Ansi, Utf8, Utf16Le, Utf16Be };

// One line of the file. Lines without '=', such as plain comments, live here as a bare name, which
// is how they survive a rewrite.
struct Key {
    std::wstring name;
    bool hasValue = false;  // false for a line without '='
    std::wstring value;
};

struct Section {
    std::wstring name;  // empty for the keys before the first header
    std::vector<Key> keys;
};

// The order of sections and keys is file order, and Save relies on it. Load puts a nameless
// section first, so keys ahead of any header are written back ahead of any header.
struct Profile {
    std::vector<Section> sections;
    Encoding encoding = Encoding::Ansi;
};

// Carriage return and ^Z (a DOS end of file) count as white space too.
bool IsSpace(wchar_t c)
{
    return std::iswspace(static_cast<wint_t>(c)) || c == L'\r' || c == 0x1A;
}

wchar_t Lower(wchar_t c)
{
    return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

bool SameName(const std::wstring &a, const std::wstring &b)
{
    // Equal lengths keep b[i] in range below.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

std::wstring TrimBoth(const wchar_t *s)
{
    std::wstring v = s;
    size_t b = 0, e = v.size();
    while (b < e && IsSpace(v[b]))
        ++b;
    while (e > b && IsSpace(v[e - 1]))
        --e;
    return v.substr(b, e - b);
}

// Trailing blanks stay, unlike in TrimBoth. ProfileWriteString stores new names and values through
// this.
std::wstring TrimLeading(const wchar_t *s)
{
    while (*s && IsSpace(*s))
        ++s;
    return s;
}

std::wstring DecodeUtf16(const std::vector<uint8_t> &raw, size_t start, bool bigEndian)
{
    std::wstring out;
    // An odd byte at the end is ignored, as it forms no complete unit.
    for (size_t i = start; i + 1 < raw.size(); i += 2) {
        uint32_t u = bigEndian ? (raw[i] << 8 | raw[i + 1]) : (raw[i] | raw[i + 1] << 8);
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < raw.size()) {
            uint32_t lo = bigEndian ? (raw[i + 2] << 8 | raw[i + 3]) : (raw[i + 2] | raw[i + 3] << 8);
            if (lo >= 0xDC00 && lo < 0xE000) {
                // wchar_t holds 32 bits here, so a surrogate pair becomes one character: D83D DE00
                // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. An unpaired surrogate passes
                // through unchanged.
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            }
        }
        out.push_back(static_cast<wchar_t>(u));
    }
    return out;
}

// Reverses DecodeUtf16 and appends to out, which already holds the byte order mark.
void EncodeUtf16(const std::wstring &s, bool bigEndian, std::string &out)
{
    auto unit = [&](uint32_t u) {
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u);
        out.push_back(bigEndian ? hi : lo);
        out.push_back(bigEndian ? lo : hi);
    };
    for (wchar_t wc : s) {
        uint32_t c = static_cast<uint32_t>(wc);
        if (c >= 0x10000) {
            // Splits a character above the 16-bit range: 0x1F600 leaves 0xF600, whose upper bits
            // give D83D and lower ten bits DE00.
            c -= 0x10000;
            unit(0xD800 + (c >> 10));
            unit(0xDC00 + (c & 0x3FF));
        } else {
            unit(c);
        }
    }
}

// False when the file exists but cannot be read, or its folder is missing.
bool Load(const wchar_t *file, Profile &p)
{
    p = Profile{};
    // This nameless section takes the keys before the first header and gives sec a valid target
    // from the start.
    p.sections.push_back(Section{});
    std::vector<uint8_t> raw;
    if (!ReadWholeFile(file, raw)) {
        struct stat st {};
        std::string path = Narrow(file);
        // The file exists but could not be read. Failing here keeps ProfileWriteString from
        // replacing it with a nearly empty one.
        if (::stat(path.c_str(), &st) == 0)
            return false;
        size_t cut = path.find_last_of('/');
        // A missing file in an existing folder loads as an empty profile, so a first write can
        // create it. The folder is "." for a.ini, "/" for /a.ini and "/etc" for /etc/a.ini.
        std::string dir = cut == std::string::npos ? "." : (cut == 0 ? "/" : path.substr(0, cut));
        return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    std::wstring text;
    if (raw.size() >= 3 && raw[0] == 0xEF && raw[1] == 0xBB && raw[2] == 0xBF) {
        p.encoding = Encoding::Utf8;
        text = Widen(std::string(raw.begin() + 3, raw.end()));
    } else if (raw.size() >= 2 && raw[0] == 0xFF && raw[1] == 0xFE) {
        p.encoding = Encoding::Utf16Le;
        text = DecodeUtf16(raw, 2, false);
    } else if (raw.size() >= 2 && raw[0] == 0xFE && raw[1] == 0xFF) {
        p.encoding = Encoding::Utf16Be;
        text = DecodeUtf16(raw, 2, true);
    } else {
        text = Widen(std::string(raw.begin(), raw.end()));
    }

    Section *sec = &p.sections.back();
    // The last key kept in the current section, or null right after a header, so nameless lines
    // collapse within one section and not across two.
    const Key *prev = nullptr;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find(L'\n', pos);
        size_t end = nl == std::wstring::npos ? text.size() : nl;
        size_t b = pos;
        // pos moves on before the line is trimmed, so the skips below cannot stall the loop. A
        // last line without a line feed ends at the end of the text.
        pos = nl == std::wstring::npos ? text.size() : nl + 1;
        while (b < end && IsSpace(text[b]))
            ++b;
        while (end > b && IsSpace(text[end - 1]))
            --end;
        if (b >= end)
            continue;
        std::wstring line = text.substr(b, end - b);
        if (line[0] == L'[') {
            // The last bracket closes the name, so "[a]b] x" names the section "a]b" and the rest
            // is dropped. Without a closing bracket the line is treated as a key.
            size_t close = line.rfind(L']');
            if (close != std::wstring::npos) {
                p.sections.push_back(Section{TrimBoth(line.substr(1, close - 1).c_str()), {}});
                // push_back may move the sections, so the pointer is taken anew.
                sec = &p.sections.back();
                prev = nullptr;
                continue;
            }
        }
        Key k;
        // The first '=' splits the line, so "a = b=c" gives the name "a" and the value "b=c".
        size_t eq = line.find(L'=');
        if (eq != std::wstring::npos) {
            size_t ne = eq;
            while (ne > 0 && IsSpace(line[ne - 1]))
                --ne;
            k.name = line.substr(0, ne);
            size_t vb = eq + 1;
            while (vb < line.size() && IsSpace(line[vb]))
                ++vb;
            k.hasValue = true;
            k.value = line.substr(vb);
        } else {
            k.name = line;
        }
        // Runs of nameless lines collapse into one.
        if (!k.name.empty() || !prev || !prev->name.empty()) {
            sec->keys.push_back(std::move(k));
            // Taken anew after each insertion, because a growing vector moves its keys.
            prev = &sec->keys.back();
        }
    }
    return true;
}

bool Save(const wchar_t *file, const Profile &p)
{
    std::wstring text;
    for (const Section &s : p.sections) {
        if (!s.name.empty())
            text += L"[" + s.name + L"]\r\n";
        for (const Key &k : s.keys) {
            text += k.name;
            // hasValue keeps "a" and "a=" distinct in the file.
            if (k.hasValue)
                text += L"=" + k.value;
            text += L"\r\n";
        }
    }
    std::string out;
    switch (p.encoding) {
    case Encoding::Ansi:
        out = Narrow(text);
        break;
    case Encoding::Utf8:
        out = "\xEF\xBB\xBF" + Narrow(text);
        break;
    case Encoding::Utf16Le:
        out = "\xFF\xFE";
        EncodeUtf16(text, false, out);
        break;
    case Encoding::Utf16Be:
        out = "\xFE\xFF";
        EncodeUtf16(text, true, out);
        break;
    }
    return WriteWholeFile(file, out.data(), out.size());
}

// Returns the first match, skipping nameless sections, so an empty name finds nothing. The pointer
// is good until p.sections changes.
Section *FindSection(Profile &p, const std::wstring &name)
{
    for (Section &s : p.sections)
        if (!s.name.empty() && SameName(s.name, name))
            return &s;
    return nullptr;
}

// Only the first section of a name is searched, as Windows does.
Key *FindKey(Profile &p, const wchar_t *section, const wchar_t *key)
{
    Section *s = FindSection(p, TrimBoth(section));
    if (!s)
        return nullptr;
    // Load stored names without surrounding blanks, so the wanted key is trimmed the same way. A
    // match may be a line without '='; callers have to look at hasValue.
    std::wstring k = TrimBoth(key);
    for (Key &e : s->keys)
        if (SameName(e.name, k))
            return &e;
    return nullptr;
}

// Copies a value as Windows does: a value enclosed in matching single or
// double quotes loses them; at most size-1 characters are copied.
DWORD CopyEntry(wchar_t *buf, DWORD size, const std::wstring &value)
{
    std::wstring v = value;
    bool quoted = v.size() >= 2 && (v[0] == L'"' || v[0] == L'\'') && v.back() == v[0];
    if (quoted)
        v.erase(0, 1);
    // size must be at least 1, or size - 1 would wrap; ProfileGetString rejects 0 beforehand.
    size_t n = v.size() < size - 1 ? v.size() : size - 1;
    v.copy(buf, n);
    buf[n] = 0;
    // The closing quote is dropped only when the whole rest fitted; with a
    // buffer exactly that size the last copied character goes instead.
    if (quoted && size >= v.size() && n > 0)
        buf[--n] = 0;
    return static_cast<DWORD>(n);
}

}  // namespace

DWORD ProfileGetString(const wchar_t *section, const wchar_t *key, const wchar_t *defaultValue, wchar_t *buf,
                       DWORD size, const wchar_t *file)
{
    if (!buf || size == 0)
        return 0;
    std::wstring def = defaultValue ? defaultValue : L"";
    // Trailing spaces are stripped from the default, but not tabs or other blanks.
    while (!def.empty() && def.back() == L' ')
        def.pop_back();
    // A null section or key gives the default here; names are not listed.
    if (!section || !key || !file)
        return CopyEntry(buf, size, def);
    Profile p;
    if (!Load(file, p))
        return CopyEntry(buf, size, def);
    const Key *k = FindKey(p, section, key);
    // "a=" yields an empty string, while a bare "a" or a missing key yields the default. The
    // default goes through CopyEntry too and so loses enclosing quotes.
    return CopyEntry(buf, size, k && k->hasValue ? k->value : def);
}

DWORD ProfileGetInt(const wchar_t *section, const wchar_t *key, int defaultValue, const wchar_t *file)
{
    wchar_t buf[30];
    // A missing key and an empty value both give the default, but text without digits, such as
    // "abc", gives 0. At most 29 characters of the value are examined.
    if (ProfileGetString(section, key, L"", buf, 30, file) == 0 || !buf[0])
        return static_cast<DWORD>(defaultValue);
    // Leading blanks, a sign, then a 0x / 0o / 0b prefix or decimal digits;
    // the value wraps at 32 bits and stops at the first non-digit.
    const wchar_t *s = buf;
    while (*s && *s <= L' ')
        ++s;
    bool neg = false;
    if (*s == L'-' || *s == L'+')
        neg = *s++ == L'-';
    unsigned base = 10;
    if (s[0] == L'0' && (s[1] == L'x' || s[1] == L'X'))
        base = 16;
    else if (s[0] == L'0' && (s[1] == L'o' || s[1] == L'O'))
        base = 8;
    else if (s[0] == L'0' && (s[1] == L'b' || s[1] == L'B'))
        base = 2;
    // All three prefixes are two characters long. "0x1F" then gives 1 * 16 + 15 = 31.
    if (base != 10)
        s += 2;
    DWORD n = 0;
    for (; *s; ++s) {
        unsigned d;
        if (*s >= L'0' && *s <= L'9')
            d = static_cast<unsigned>(*s - L'0');
        else if (*s >= L'a' && *s <= L'z')
            d = static_cast<unsigned>(*s - L'a' + 10);
        else if (*s >= L'A' && *s <= L'Z')
            d = static_cast<unsigned>(*s - L'A' + 10);
        else
            break;
        // Letters count as digits from 10 upward, so this test ends "12abc" at 12 and "0b102" at
        // 2.
        if (d >= base)
            break;
        n = n * base + d;
    }
    // Negation is modulo 2^32: "-5" returns 4294967291, which reads as -5 in a signed 32-bit int.
    return neg ? 0u - n : n;
}

// A null key removes a section, a null value removes a key, and otherwise the value is set.
// Removing what is not there returns TRUE without touching the file.
BOOL ProfileWriteString(const wchar_t *section, const wchar_t *key, const wchar_t *value, const wchar_t *file)
{
    if (!section || !file)
        return FALSE;
    Profile p;
    if (!Load(file, p))
        return FALSE;
    if (!key) {
        for (size_t i = 0; i < p.sections.size(); ++i)
            if (!p.sections[i].name.empty() && SameName(p.sections[i].name, section)) {
                // One section is removed per call; a later one of the same name stays. Returning
                // at once means the shifted indices are not used again.
                p.sections.erase(p.sections.begin() + static_cast<long>(i));
                return Save(file, p) ? TRUE : FALSE;
            }
        return TRUE;
    }
    if (!value) {
        // The search goes on into later sections of the same name if an earlier one lacks the key,
        // unlike FindKey, and ends at the first key removed.
        for (Section &s : p.sections)
            if (!s.name.empty() && SameName(s.name, section))
                for (size_t i = 0; i < s.keys.size(); ++i)
                    if (SameName(s.keys[i].name, key)) {
                        s.keys.erase(s.keys.begin() + static_cast<long>(i));
                        return Save(file, p) ? TRUE : FALSE;
                    }
        return TRUE;
    }
    std::wstring v = TrimLeading(value);
    Key *k = FindKey(p, section, key);
    if (!k) {
        Section *s = FindSection(p, TrimBoth(section));
        if (!s) {
            p.sections.push_back(Section{TrimLeading(section), {}});
            // Points at the new element inside the vector, so the key added below lands in the
            // profile that Save writes.
            s = &p.sections.back();
        }
        s->keys.push_back(Key{TrimLeading(key), false, {}});
        k = &s->keys.back();
    } else if (k->hasValue && k->value == v) {
        // An unchanged value leaves the file untouched. A bare "a" does not count as unchanged
        // even for an empty value, and becomes "a=".
        return TRUE;
    }
    k->hasValue = true;
    k->value = v;
    return Save(file, p) ? TRUE : FALSE;
}

}  // namespace kiro::port
