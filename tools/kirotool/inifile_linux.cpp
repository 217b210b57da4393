#include "IniFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kirotool {
namespace {

bool WriteAll(int fd, const std::string &bytes)
{
    const char *p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// The new contents in a file of the same folder, flushed and renamed over
// the old: the INI is either as it was or as it is now, never cut short.
bool Replace(const std::string &path, const std::string &bytes)
{
    char resolved[PATH_MAX];
    const std::string target = ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0 ||
        ::access(target.c_str(), W_OK) != 0)
        return false;
    const size_t cut = target.find_last_of('/');
    const std::string dir = cut == std::string::npos ? std::string(".") : target.substr(0, cut + 1);
    std::string tmp = (cut == std::string::npos ? std::string() : dir) + "." +
                      (cut == std::string::npos ? target : target.substr(cut + 1)) + ".XXXXXX";
    const int fd = ::mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, st.st_mode & 07777) == 0 && WriteAll(fd, bytes) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        ::fsync(d);
        ::close(d);
    }
    return true;
}

}  // namespace

bool RewriteLockedIni(const std::string &path, const std::function<bool(const std::string &, std::string &)> &change)
{
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
        // A stamping that held the lock before may have renamed a new INI
        // into the path: that one is locked instead.
        if (::stat(path.c_str(), &now) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino) {
            ::close(fd);
            continue;
        }
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                text.append(buf, static_cast<size_t>(n));
        std::string next;
        const bool ok = n == 0 && (!change(text, next) || Replace(path, next));
        ::close(fd);  // gives the lock back
        return ok;
    }
}

}  // namespace kirotool
