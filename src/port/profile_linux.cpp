// Private-profile files with the Windows semantics the library relies on.
#include "port/port.h"

#include <cwctype>
#include <string>
#include <vector>

namespace kiro::port {

namespace {

std::wstring Trim(const std::wstring &s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == L' ' || s[b] == L'\t'))
        ++b;
    while (e > b && (s[e - 1] == L' ' || s[e - 1] == L'\t' || s[e - 1] == L'\r'))
        --e;
    return s.substr(b, e - b);
}

bool SameName(const std::wstring &a, const wchar_t *b)
{
    std::wstring bb = b;
    if (a.size() != bb.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(bb[i]))
            return false;
    return true;
}

std::vector<std::wstring> ReadLines(const wchar_t *file)
{
    std::vector<uint8_t> raw;
    std::vector<std::wstring> lines;
    if (!ReadWholeFile(file, raw))
        return lines;
    std::string text(raw.begin(), raw.end());
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (nl == std::string::npos) {
            if (!line.empty())
                lines.push_back(Widen(line));
            break;
        }
        lines.push_back(Widen(line));
        pos = nl + 1;
    }
    return lines;
}

bool FindValue(const wchar_t *section, const wchar_t *key, const wchar_t *file, std::wstring &value)
{
    bool inSection = false;
    for (const std::wstring &raw : ReadLines(file)) {
        std::wstring line = Trim(raw);
        if (!line.empty() && line[0] == L'[') {
            size_t close = line.find(L']');
            inSection = SameName(Trim(line.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1)),
                                 section);
            continue;
        }
        if (!inSection)
            continue;
        size_t eq = line.find(L'=');
        if (eq == std::wstring::npos)
            continue;
        if (SameName(Trim(line.substr(0, eq)), key)) {
            value = Trim(line.substr(eq + 1));
            if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            return true;
        }
    }
    return false;
}

}  // namespace

DWORD ProfileGetInt(const wchar_t *section, const wchar_t *key, int defaultValue, const wchar_t *file)
{
    std::wstring v;
    if (!section || !key || !file || !FindValue(section, key, file, v) || v.empty())
        return static_cast<DWORD>(defaultValue);
    // Windows reads a leading decimal (or 0x hexadecimal) number and ignores the rest.
    bool neg = false;
    size_t i = 0;
    if (v[i] == L'-' || v[i] == L'+')
        neg = v[i++] == L'-';
    unsigned long long n = 0;
    if (i + 1 < v.size() && v[i] == L'0' && (v[i + 1] == L'x' || v[i + 1] == L'X')) {
        for (i += 2; i < v.size() && std::iswxdigit(v[i]); ++i)
            n = n * 16 + (std::iswdigit(v[i]) ? v[i] - L'0' : (std::towlower(v[i]) - L'a' + 10));
    } else {
        for (; i < v.size() && std::iswdigit(v[i]); ++i)
            n = n * 10 + static_cast<unsigned>(v[i] - L'0');
    }
    DWORD r = static_cast<DWORD>(n);
    return neg ? static_cast<DWORD>(0u - r) : r;
}

DWORD ProfileGetString(const wchar_t *section, const wchar_t *key, const wchar_t *defaultValue, wchar_t *buf,
                       DWORD size, const wchar_t *file)
{
    if (!buf || size == 0)
        return 0;
    std::wstring v;
    if (!section || !key || !file || !FindValue(section, key, file, v))
        v = defaultValue ? Trim(defaultValue) : std::wstring();
    size_t n = v.size() < size - 1 ? v.size() : size - 1;
    v.copy(buf, n);
    buf[n] = 0;
    return static_cast<DWORD>(n);
}

BOOL ProfileWriteString(const wchar_t *section, const wchar_t *key, const wchar_t *value, const wchar_t *file)
{
    if (!section || !file)
        return FALSE;
    std::vector<std::wstring> lines = ReadLines(file);
    std::vector<std::wstring> out;
    bool inSection = false, sectionSeen = false, done = false;
    size_t sectionEnd = 0;
    for (const std::wstring &raw : lines) {
        std::wstring line = Trim(raw);
        if (!line.empty() && line[0] == L'[') {
            size_t close = line.find(L']');
            bool match = SameName(Trim(line.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1)),
                                  section);
            if (inSection && !done && key && value) {
                out.insert(out.begin() + static_cast<long>(sectionEnd), std::wstring(key) + L"=" + value);
                done = true;
            }
            inSection = match;
            if (match) {
                sectionSeen = true;
                if (!key)
                    continue;
            }
            out.push_back(raw);
            sectionEnd = out.size();
            continue;
        }
        if (inSection) {
            if (!key)
                continue;
            size_t eq = line.find(L'=');
            if (eq != std::wstring::npos && !done && SameName(Trim(line.substr(0, eq)), key)) {
                if (value)
                    out.push_back(Trim(line.substr(0, eq)) + L"=" + value);
                done = true;
                sectionEnd = out.size();
                continue;
            }
            out.push_back(raw);
            if (!line.empty())
                sectionEnd = out.size();
            continue;
        }
        out.push_back(raw);
    }
    if (key && value && !done) {
        if (inSection) {
            out.insert(out.begin() + static_cast<long>(sectionEnd), std::wstring(key) + L"=" + value);
        } else if (!sectionSeen) {
            out.push_back(L"[" + std::wstring(section) + L"]");
            out.push_back(std::wstring(key) + L"=" + value);
        }
    }
    std::string text;
    for (const std::wstring &l : out)
        text += Narrow(l) + "\r\n";
    return WriteWholeFile(file, text.data(), text.size()) ? TRUE : FALSE;
}

}  // namespace kiro::port
