#include "port/file.h"

#include "port/port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace kiro::port {

File::~File()
{
    Close();
}

bool File::Open(const wchar_t *path, bool exclusive)
{
    Close();
    if (!path || !*path)
        return false;
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer forever;
    // it changes nothing for the regular files accepted below.
    int fd = ::open(Narrow(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void File::Close()
{
    if (m_fd >= 0)
        ::close(static_cast<int>(m_fd));
    m_fd = -1;
}

uint64_t File::Length() const
{
    struct stat st {};
    if (m_fd < 0 || ::fstat(static_cast<int>(m_fd), &st) != 0)
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

bool File::Seek(uint64_t offset)
{
    return m_fd >= 0 && ::lseek(static_cast<int>(m_fd), static_cast<off_t>(offset), SEEK_SET) >= 0;
}

DWORD File::Read(void *buf, DWORD len)
{
    if (m_fd < 0)
        return 0;
    DWORD total = 0;
    auto *p = static_cast<char *>(buf);
    // read may deliver fewer bytes than asked, so the loop goes on until the buffer is full, the
    // file ends or an error occurs; bytes read before an error still count.
    while (total < len) {
        ssize_t n = ::read(static_cast<int>(m_fd), p + total, len - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<DWORD>(n);
    }
    return total;
}

bool PathExists(const wchar_t *path)
{
    struct stat st {};
    return path && *path && ::stat(Narrow(path).c_str(), &st) == 0;
}

bool CreateEmptyFile(const wchar_t *path)
{
    if (!path || !*path)
        return false;
    // O_EXCL makes the existence test and the creation one step, so of two callers racing for the
    // name only one succeeds.
    int fd = ::open(Narrow(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

FileLock::~FileLock()
{
    Unlock();
}

bool FileLock::Lock(const wchar_t *path)
{
    Unlock();
    if (!path || !*path)
        return false;
    const std::string name = Narrow(path);
    for (;;) {
        const int fd = ::open(name.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
        if (fd < 0)
            return false;
        int r;
        while ((r = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        struct stat held {}, now {};
        if (r != 0 || ::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            ::close(fd);
            return false;
        }
        // Granted on the file we opened; the path may name a newer one by now.
        if (::stat(name.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
            m_fd = fd;
            m_path = path;
            return true;
        }
        ::close(fd);
    }
}

// The new file takes the old one's place by a rename: waiters on the old
// one see that it was replaced and lock the new one.
bool FileLock::Rewrite(const void *data, size_t len)
{
    return m_fd >= 0 && ReplaceFileContents(m_path.c_str(), data, len);
}

void FileLock::Unlock()
{
    if (m_fd >= 0)
        ::close(static_cast<int>(m_fd));  // gives the lock back with the descriptor
    m_fd = -1;
}

bool WritableRegularFile(const wchar_t *path)
{
    if (!path || !*path)
        return false;
    const std::string target = Narrow(path);
    struct stat st {};
    return ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) != 0 &&
           ::access(target.c_str(), W_OK) == 0;
}

bool ReplaceFileContents(const wchar_t *path, const void *data, size_t len)
{
    if (!path || !*path || (!data && len))
        return false;
    // The rename below would put a regular file in a link's place and leave
    // the file it leads to as it was.
    std::string target = Narrow(path);
    char resolved[PATH_MAX];
    if (::realpath(target.c_str(), resolved))
        target = resolved;
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if ((st.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0)
        return false;
    const size_t cut = target.find_last_of('/');
    const std::string dir = cut == std::string::npos ? std::string() : target.substr(0, cut + 1);
    const std::string name = cut == std::string::npos ? target : target.substr(cut + 1);
    std::string tmp = dir + "." + name + ".XXXXXX";
    const int fd = ::mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, st.st_mode & 07777) == 0;
    const char *p = static_cast<const char *>(data);
    size_t left = len;
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename itself lasts once the folder is flushed.
    const int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        ::fsync(d);
        ::close(d);
    }
    return true;
}

}  // namespace kiro::port
