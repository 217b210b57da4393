#include "IniFile.h"

#include <windows.h>

namespace kirotool {
namespace {

// The byte the library locks: far past any INI's end, so that the lock
// leaves reading and writing the file to everyone.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
constexpr DWORD kLockOffsetLow = 0xFFFFFFF0;
constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool SameFile(HANDLE a, HANDLE b)
{
    BY_HANDLE_FILE_INFORMATION x{}, y{};
    return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
}

// In place, as the library rewrites an INI that others hold open: grown to
// the new size first, so that a full disk fails with the old text whole.
bool Rewrite(const std::string &path, const std::string &bytes)
{
    const DWORD attrs = GetFileAttributesA(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
        return false;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, kShare, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size{}, at{};
    bool ok = GetFileSizeEx(h, &size) != 0;
    if (ok && static_cast<unsigned long long>(size.QuadPart) < bytes.size()) {
        at.QuadPart = static_cast<LONGLONG>(bytes.size());
        ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h) && FlushFileBuffers(h);
    }
    at.QuadPart = 0;
    DWORD written = 0;
    ok = ok && SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
         (bytes.empty() ||
          (WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size()));
    ok = ok && SetEndOfFile(h) && FlushFileBuffers(h);
    CloseHandle(h);
    return ok;
}

}  // namespace

bool RewriteLockedIni(const std::string &path, const std::function<bool(const std::string &, std::string &)> &change)
{
    for (;;) {
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        OVERLAPPED ov{};
        ov.Offset = kLockOffsetLow;
        ov.OffsetHigh = kLockOffsetHigh;
        if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov)) {
            CloseHandle(h);
            return false;
        }
        HANDLE probe = CreateFileA(path.c_str(), 0, kShare, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const bool same = probe != INVALID_HANDLE_VALUE && SameFile(h, probe);
        if (probe != INVALID_HANDLE_VALUE)
            CloseHandle(probe);
        if (!same) {
            UnlockFileEx(h, 0, 1, 0, &ov);
            CloseHandle(h);
            continue;
        }
        std::string text;
        char buf[4096];
        DWORD n = 0;
        bool ok;
        while ((ok = ReadFile(h, buf, sizeof buf, &n, nullptr) != 0) && n > 0)
            text.append(buf, n);
        std::string next;
        ok = ok && (!change(text, next) || Rewrite(path, next));
        UnlockFileEx(h, 0, 1, 0, &ov);
        CloseHandle(h);
        return ok;
    }
}

}  // namespace kirotool
