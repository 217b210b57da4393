#include "port/version.h"

#include "port/VersionNote.h"
#include "port/port.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cwctype>

namespace kiro::port {

namespace {

// Shared objects are small; a larger file is not one of ours and is treated
// as carrying no version information rather than read whole.
constexpr off_t kMaxImage = 256 * 1024 * 1024;

bool ReadImage(const std::wstring &path, std::vector<uint8_t> &out)
{
    std::string p = Narrow(path);
    if (p.empty())
        return false;
    // Without O_NONBLOCK a FIFO's open waits for a writer, for ever; what is
    // not a regular file is refused below before anything is read.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxImage;
    if (ok) {
        out.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < out.size()) {
            ssize_t n = ::read(fd, out.data() + got, out.size() - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        out.resize(got);
    }
    ::close(fd);
    return ok;
}

std::wstring FromUtf8(const std::string &s)
{
    std::wstring out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (extra < 0 || i + extra >= s.size() + (extra == 0 ? 1 : 0)) {
            out.push_back(L'\xFFFD');
            ++i;
            continue;
        }
        uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        bool bad = false;
        for (int k = 1; k <= extra; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                bad = true;
            cp = (cp << 6) | (cc & 0x3F);
        }
        out.push_back(bad ? L'\xFFFD' : static_cast<wchar_t>(cp));
        i += bad ? 1 : extra + 1;
    }
    return out;
}

bool EqualNoCase(const std::wstring &a, const std::wstring &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i]))
            return false;
    return true;
}

}  // namespace

bool VersionBlock::Load(const std::wstring &path)
{
    m_data.clear();
    std::vector<uint8_t> image, desc;
    if (!ReadImage(path, image))
        return false;
    if (!FindElfNote(image.data(), image.size(), kVersionNoteName, kVersionNoteType, desc))
        return false;
    VersionNoteContent c;
    if (!ParseVersionNote(desc.data(), desc.size(), c))
        return false;
    m_data = std::move(desc);
    return true;
}

bool VersionBlock::QueryFixed(DWORD &productMS, DWORD &productLS) const
{
    VersionNoteContent c;
    if (!ParseVersionNote(m_data.data(), m_data.size(), c))
        return false;
    productMS = c.productMS;
    productLS = c.productLS;
    return true;
}

bool VersionBlock::QueryString(const std::wstring &subBlock, std::wstring &value) const
{
    VersionNoteContent c;
    if (!ParseVersionNote(m_data.data(), m_data.size(), c))
        return false;
    // "\StringFileInfo\<key>\<name>", names compared as Windows does,
    // without regard to case.
    std::vector<std::wstring> parts;
    std::wstring cur;
    for (wchar_t ch : subBlock) {
        if (ch == L'\\') {
            if (!cur.empty())
                parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(ch);
        }
    }
    if (!cur.empty())
        parts.push_back(cur);
    if (parts.size() != 3 || !EqualNoCase(parts[0], L"StringFileInfo"))
        return false;
    for (const auto &t : c.tables) {
        if (!EqualNoCase(FromUtf8(t.key), parts[1]))
            continue;
        for (const auto &kv : t.values) {
            if (EqualNoCase(FromUtf8(kv.first), parts[2])) {
                value = FromUtf8(kv.second);
                return true;
            }
        }
    }
    return false;
}

}  // namespace kiro::port
