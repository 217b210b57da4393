#include "port/file.h"

#include <windows.h>

#include <string>

namespace kiro::port {

namespace {
HANDLE H(intptr_t fd)
{
    return reinterpret_cast<HANDLE>(fd);
}
}  // namespace

File::~File()
{
    Close();
}

bool File::Open(const wchar_t *path, bool exclusive)
{
    Close();
    if (!path || !*path)
        return false;
    // Even the shared mode omits FILE_SHARE_DELETE, so while the file is open others cannot delete
    // or rename it.
    HANDLE h = CreateFileW(path, GENERIC_READ, exclusive ? 0 : (FILE_SHARE_READ | FILE_SHARE_WRITE), nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    m_fd = reinterpret_cast<intptr_t>(h);
    return true;
}

void File::Close()
{
    if (m_fd >= 0)
        CloseHandle(H(m_fd));
    m_fd = -1;
}

uint64_t File::Length() const
{
    LARGE_INTEGER size{};
    if (m_fd < 0 || !GetFileSizeEx(H(m_fd), &size))
        return 0;
    return static_cast<uint64_t>(size.QuadPart);
}

bool File::Seek(uint64_t offset)
{
    LARGE_INTEGER pos{};
    pos.QuadPart = static_cast<LONGLONG>(offset);
    return m_fd >= 0 && SetFilePointerEx(H(m_fd), pos, nullptr, FILE_BEGIN);
}

DWORD File::Read(void *buf, DWORD len)
{
    if (m_fd < 0)
        return 0;
    DWORD total = 0;
    auto *p = static_cast<char *>(buf);
    while (total < len) {
        DWORD got = 0;
        // A successful ReadFile with zero bytes means the end of the file; after an error the
        // bytes already read are still counted.
        if (!ReadFile(H(m_fd), p + total, len - total, &got, nullptr) || got == 0)
            break;
        total += got;
    }
    return total;
}

bool PathExists(const wchar_t *path)
{
    return path && *path && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

bool CreateEmptyFile(const wchar_t *path)
{
    if (!path || !*path)
        return false;
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
}

namespace {

// Which file a handle has open: the volume and the file's index on it.
bool FileIdentity(HANDLE h, BY_HANDLE_FILE_INFORMATION &info)
{
    return GetFileInformationByHandle(h, &info) != 0;
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

// A byte no file reaches: locking it keeps the contents readable and
// writable through other handles, the profile functions' among them.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
constexpr DWORD kLockOffsetLow = 0xFFFFFFF0;

}  // namespace

FileLock::~FileLock()
{
    Unlock();
}

bool FileLock::Lock(const wchar_t *path)
{
    Unlock();
    if (!path || !*path)
        return false;
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    for (;;) {
        HANDLE h = CreateFileW(path, GENERIC_READ, kShare, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        OVERLAPPED ov{};
        ov.Offset = kLockOffsetLow;
        ov.OffsetHigh = kLockOffsetHigh;
        BY_HANDLE_FILE_INFORMATION held{}, now{};
        if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov) || !FileIdentity(h, held)) {
            CloseHandle(h);
            return false;
        }
        HANDLE probe = CreateFileW(path, 0, kShare, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const bool same = probe != INVALID_HANDLE_VALUE && FileIdentity(probe, now) && SameFile(held, now);
        if (probe != INVALID_HANDLE_VALUE)
            CloseHandle(probe);
        if (same) {
            m_fd = reinterpret_cast<intptr_t>(h);
            m_path = path;
            return true;
        }
        UnlockFileEx(h, 0, 1, 0, &ov);
        CloseHandle(h);
    }
}

// Every open handle, the lock's and those waiting for it, keeps Windows from
// renaming a new file over this one; the contents change in place instead.
// The file grows to the new size before a byte of it changes, so a full disk
// fails with the old contents whole.
bool FileLock::Rewrite(const void *data, size_t len)
{
    if (m_fd < 0 || (!data && len) || len > 0xFFFFFFFFu)
        return false;
    const DWORD attrs = GetFileAttributesW(m_path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
        return false;
    HANDLE h = CreateFileW(m_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size{}, at{};
    bool ok = GetFileSizeEx(h, &size) != 0;
    if (ok && static_cast<uint64_t>(size.QuadPart) < len) {
        at.QuadPart = static_cast<LONGLONG>(len);
        ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h) && FlushFileBuffers(h);
    }
    at.QuadPart = 0;
    DWORD written = 0;
    ok = ok && SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
         (len == 0 || (WriteFile(h, data, static_cast<DWORD>(len), &written, nullptr) && written == len));
    ok = ok && SetEndOfFile(h) && FlushFileBuffers(h);
    CloseHandle(h);
    return ok;
}

void FileLock::Unlock()
{
    if (m_fd < 0)
        return;
    OVERLAPPED ov{};
    ov.Offset = kLockOffsetLow;
    ov.OffsetHigh = kLockOffsetHigh;
    UnlockFileEx(H(m_fd), 0, 1, 0, &ov);
    CloseHandle(H(m_fd));
    m_fd = -1;
}

bool WritableRegularFile(const wchar_t *path)
{
    if (!path || !*path)
        return false;
    const DWORD attrs = GetFileAttributesW(path);
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
        return false;
    HANDLE h = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool disk = GetFileType(h) == FILE_TYPE_DISK;
    CloseHandle(h);
    return disk;
}

bool ReplaceFileContents(const wchar_t *path, const void *data, size_t len)
{
    if (!path || !*path || (!data && len) || len > 0xFFFFFFFFu)
        return false;
    // Renaming over a symbolic link would replace the link, not the file it
    // leads to.
    std::wstring target = path;
    HANDLE link = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (link != INVALID_HANDLE_VALUE) {
        std::wstring resolved(32768, L'\0');
        const DWORD n = GetFinalPathNameByHandleW(link, &resolved[0], static_cast<DWORD>(resolved.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n > 0 && n < resolved.size())
            target.assign(resolved, 0, n);
        CloseHandle(link);
    }
    path = target.c_str();
    const DWORD attrs = GetFileAttributesW(path);
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
        return false;
    const std::wstring tmp = std::wstring(path) + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
                             std::to_wstring(GetCurrentThreadId()) + L".new";
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    bool ok = len == 0 || (WriteFile(h, data, static_cast<DWORD>(len), &written, nullptr) && written == len);
    ok = ok && FlushFileBuffers(h);
    ok = CloseHandle(h) && ok;
    ok = ok && MoveFileExW(tmp.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok)
        DeleteFileW(tmp.c_str());
    return ok;
}

}  // namespace kiro::port
