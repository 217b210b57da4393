// Files read by the image loader and created by the INI recovery.
#pragma once

#include "KiroSDK.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kiro::port {

// A file opened for reading. Windows: a handle from CreateFileW; Linux: a
// descriptor. Closed by the destructor when still open.
class File {
public:
    File() = default;
    ~File();
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    // Opens an existing file for reading. With `exclusive`, no other handle
    // may have the file open meanwhile (Windows share mode 0; on Linux, where
    // sharing is not enforced, the same as a plain open).
    bool Open(const wchar_t *path, bool exclusive);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    // Size in bytes; 0 when not open.
    uint64_t Length() const;
    bool Seek(uint64_t offset);
    // Reads up to `len` bytes at the current position; returns the count read
    // (0 on failure or at the end).
    DWORD Read(void *buf, DWORD len);

private:
    intptr_t m_fd = -1;  // Windows HANDLE or POSIX descriptor
};

// True when the path names a regular file this process may write: not a
// folder or a device, and (Linux) not without every write bit in its mode,
// which root would otherwise override, nor (Windows) marked read-only.
bool WritableRegularFile(const wchar_t *path);

// True when something (file or folder) exists at the path.
bool PathExists(const wchar_t *path);
// Creates a new empty file (write access, no sharing) and closes it; false
// when it cannot be created or already exists.
bool CreateEmptyFile(const wchar_t *path);

// An exclusive lock on a file, held against every other thread and process
// until Unlock or destruction; Lock blocks until it is granted. A missing
// file is created empty. The lock is on the file the path names once it is
// granted: when another holder replaced the file meanwhile (by renaming a new
// one over it, as ReplaceFileContents does), the new file is locked instead,
// so a read-change-replace under the lock is one step for every holder.
// Linux: flock on a descriptor of its own; Windows: LockFileEx of a byte far
// beyond the contents, on the file itself, which leaves reading and writing
// it to others.
class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    bool Lock(const wchar_t *path);
    void Unlock();
    bool IsLocked() const { return m_fd >= 0; }
    // Replaces the locked file's contents, as ReplaceFileContents does and
    // with its refusals; on Windows, which renames nothing over a file that
    // is open, in place (grown first, so a full disk changes nothing).
    bool Rewrite(const void *data, size_t len);

private:
    intptr_t m_fd = -1;  // Windows HANDLE or POSIX descriptor
    std::wstring m_path;
};

// Replaces the contents of the existing regular file at `path` with `len`
// bytes in one step: they are written to a new file in the same folder,
// flushed, and that file is renamed over the old one, so the path holds
// either the old contents or the new ones, never a part. A read-only file
// (no write permission; on Linux also none in its mode bits, which root would
// otherwise override) is left alone, as is the file on any failure. A path
// that is a symbolic link keeps its link: the file it leads to is replaced.
bool ReplaceFileContents(const wchar_t *path, const void *data, size_t len);

}  // namespace kiro::port
