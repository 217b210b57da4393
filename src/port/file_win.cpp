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
