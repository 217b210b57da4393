#include "port/version.h"

#include <windows.h>

namespace kiro::port {

namespace {

// A file on a disk, not a folder, a named pipe or a device: the version API
// would open anything, and a pipe whose server never answers holds it.
// Opened without access rights, which neither reads nor waits.
bool DiskFile(const std::wstring &path)
{
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info = {};
    const bool ok = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                    !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    CloseHandle(h);
    return ok;
}

}  // namespace

bool VersionBlock::Load(const std::wstring &path)
{
    m_data.clear();
    if (!DiskFile(path))
        return false;
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0)
        return false;
    // Zeroed, as the version API expects of a block it fills.
    std::vector<uint8_t> block(size, 0);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data()))
        return false;
    m_data = std::move(block);
    return true;
}

bool VersionBlock::QueryFixed(DWORD &productMS, DWORD &productLS) const
{
    if (m_data.empty())
        return false;
    void *p = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(m_data.data(), L"\\", &p, &len) || !p || len < sizeof(VS_FIXEDFILEINFO))
        return false;
    const auto *ffi = static_cast<const VS_FIXEDFILEINFO *>(p);
    productMS = ffi->dwProductVersionMS;
    productLS = ffi->dwProductVersionLS;
    return true;
}

bool VersionBlock::QueryString(const std::wstring &subBlock, std::wstring &value) const
{
    if (m_data.empty())
        return false;
    void *p = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(m_data.data(), subBlock.c_str(), &p, &len) || !p)
        return false;
    const wchar_t *text = static_cast<const wchar_t *>(p);
    // len counts characters and may include the terminator.
    size_t n = 0;
    while (n < len && text[n])
        ++n;
    value.assign(text, n);
    return true;
}

}  // namespace kiro::port
