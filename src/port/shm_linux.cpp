#include "port/shm.h"

#include "port/port.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace kiro::port {

namespace {

struct LinuxShm {
    int fd;
    size_t size;
    std::string objectName;
};

// Keeps one library's objects apart from everything else in /dev/shm.
constexpr const char kShmPrefix[] = "/KiroSDK.";

uint64_t Fnv1a64(const std::string &s)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

thread_local int t_lastError = 0;

// Returns nullptr with errno noted.
std::nullptr_t Failed(int err)
{
    t_lastError = err;
    return nullptr;
}

}  // namespace

int ShmLastError() { return t_lastError; }

std::string ShmObjectName(const std::wstring &name)
{
    // '/' may not appear after the leading one; escaping it (and the escape
    // character) keeps distinct names distinct.
    std::string escaped;
    for (char c : Narrow(name)) {
        if (c == '/')
            escaped += "%2F";
        else if (c == '%')
            escaped += "%25";
        else
            escaped += c;
    }
    std::string full = std::string(kShmPrefix) + escaped;
    const size_t limit = NAME_MAX + 1;  // the leading '/' is not part of the name's component
    if (full.size() <= limit)
        return full;
    char tail[24];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(Fnv1a64(full)));
    return full.substr(0, limit - 17) + tail;
}

namespace {

// The group KIRO_LOCK_GROUP names, by name or number; false when it is unset
// or names no group.
bool SharingGroup(gid_t &gid)
{
    const char *v = std::getenv("KIRO_LOCK_GROUP");
    if (!v || !*v)
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(v, &end, 10);
    if (end != v && *end == 0 && errno == 0 && n < static_cast<unsigned long>(INT_MAX)) {
        gid = static_cast<gid_t>(n);
        return true;
    }
    struct group gr {}, *found = nullptr;
    std::vector<char> buf(4096);
    while (getgrnam_r(v, &gr, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (!found)
        return false;
    gid = found->gr_gid;
    return true;
}

// Whether an object under one of our names can hold our slots: a plain
// object, written by nobody outside its user (and, when sharing, the group).
bool Trusted(const struct stat &st, bool sharing, gid_t gid)
{
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0007) != 0)
        return false;
    if (st.st_uid == geteuid()) {
        // Private; or, when sharing, writable by nobody but the group.
        if (!sharing)
            return (st.st_mode & 0070) == 0;
        return (st.st_mode & 0020) == 0 || st.st_gid == gid;
    }
    return sharing && st.st_gid == gid;
}

// errno values of an open that found something under the name it may not use.
bool NameIsTaken(int err)
{
    return err == EACCES || err == EPERM || err == ELOOP || err == EISDIR || err == ENXIO || err == ENOTDIR ||
           err == EINVAL || err == ETXTBSY;
}

// Removes the objects of ours that nobody holds: a process that ended without
// closing its blocks left them, and no later process may open them again
// (virtual cameras in process carry the process in their names). An object
// found unheld under an exclusive flock cannot gain a holder before the name
// goes: a new opener waits for its shared flock and then finds the name gone.
void ReclaimAbandoned()
{
    DIR *dir = opendir("/dev/shm");
    if (!dir)
        return;
    const size_t prefixLen = sizeof kShmPrefix - 2;  // without the leading '/' and the NUL
    while (struct dirent *e = readdir(dir)) {
        if (std::strncmp(e->d_name, kShmPrefix + 1, prefixLen) != 0)
            continue;
        const std::string obj = std::string("/") + e->d_name;
        int fd = shm_open(obj.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK, 0);
        if (fd < 0)
            continue;
        struct stat st {}, named {};
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            flock(fd, LOCK_EX | LOCK_NB) == 0) {
            int check = shm_open(obj.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
            if (check >= 0) {
                if (fstat(check, &named) == 0 && named.st_ino == st.st_ino && named.st_dev == st.st_dev)
                    shm_unlink(obj.c_str());
                close(check);
            }
        }
        close(fd);
    }
    closedir(dir);
}

}  // namespace

ShmHandle ShmCreateOrOpen(const std::wstring &name, size_t size, ShmOpenStatus *status)
{
    ShmOpenStatus ignored;
    ShmOpenStatus &why = status ? *status : ignored;
    why = ShmOpenStatus::Unavailable;
    static std::once_flag reclaimed;
    std::call_once(reclaimed, ReclaimAbandoned);
    const std::string obj = ShmObjectName(name);
    gid_t gid = 0;
    const bool sharing = SharingGroup(gid);
    const mode_t mode = sharing ? 0660 : 0600;
    // Windows removes a mapping with its last handle, so a crashed holder never
    // leaves a stale lock slot behind. Here every holder keeps a shared flock
    // on the object and the last one to close removes the name. An opener that
    // finds no other holder (the object outlived a holder that died) starts
    // from zeros, as a new mapping would. An opener that raced with a removal
    // finds the name gone or pointing elsewhere and starts again.
    t_lastError = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        int fd = shm_open(obj.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, mode);
        if (fd < 0) {
            const int err = errno;
            if (NameIsTaken(err))
                why = ShmOpenStatus::Untrusted;
            return Failed(err);
        }
        // The names are known to everyone: an object another user made
        // under one, one that others may write, or one that is not a plain
        // object is not a lock slot of ours, and its contents are not to be
        // trusted.
        struct stat owner {};
        if (fstat(fd, &owner) != 0) {
            const int err = errno;
            close(fd);
            return Failed(err);
        }
        if (!Trusted(owner, sharing, gid)) {
            close(fd);
            why = ShmOpenStatus::Untrusted;
            return Failed(EACCES);
        }
        if (sharing && owner.st_uid == geteuid() && (owner.st_gid != gid || (owner.st_mode & 0777) != 0660)) {
            // Ours (new, or made before sharing was asked for): the group's
            // members get in. When that is not allowed, it stays private and
            // they are refused.
            if (fchown(fd, static_cast<uid_t>(-1), gid) == 0)
                (void)fchmod(fd, 0660);
        }
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && ftruncate(fd, 0) != 0) {
            const int err = errno;
            close(fd);
            return Failed(err);
        }
        int r;
        do
            r = flock(fd, LOCK_SH);
        while (r != 0 && errno == EINTR);
        struct stat mine {}, named {};
        if (r != 0 || fstat(fd, &mine) != 0) {
            const int err = errno;
            close(fd);
            return Failed(err);
        }
        int check = shm_open(obj.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK, 0);
        bool same = check >= 0 && fstat(check, &named) == 0 && named.st_ino == mine.st_ino &&
                    named.st_dev == mine.st_dev;
        if (check >= 0)
            close(check);
        if (!same) {
            close(fd);
            continue;
        }
        if (static_cast<size_t>(mine.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0) {
            const int err = errno;
            close(fd);
            return Failed(err);
        }
        // A sparse object gets its pages at the first touch of a view, and a
        // full /dev/shm answers that touch with SIGBUS: the pages are taken
        // now, where running out is an error the caller can report.
        const int alloc = posix_fallocate(fd, 0, static_cast<off_t>(size));
        if (alloc != 0) {
            close(fd);
            return Failed(alloc);
        }
        why = ShmOpenStatus::Ok;
        return new LinuxShm{fd, size, obj};
    }
    return Failed(EAGAIN);
}

void *ShmMapView(ShmHandle h)
{
    auto *shm = static_cast<LinuxShm *>(h);
    if (!shm)
        return nullptr;
    void *p = mmap(nullptr, shm->size, PROT_READ | PROT_WRITE, MAP_SHARED, shm->fd, 0);
    if (p == MAP_FAILED)
        return Failed(errno);
    return p;
}

bool ShmFlushView(void *view, size_t size)
{
    return view && msync(view, size, MS_SYNC) == 0;
}

void ShmUnmapView(void *view, size_t size)
{
    if (view)
        munmap(view, size);
}

void ShmClose(ShmHandle h)
{
    auto *shm = static_cast<LinuxShm *>(h);
    if (!shm)
        return;
    // Exclusive succeeds only when no other process holds the object.
    if (flock(shm->fd, LOCK_EX | LOCK_NB) == 0)
        shm_unlink(shm->objectName.c_str());
    close(shm->fd);
    delete shm;
}

unsigned ShmTraceValue(ShmHandle h)
{
    auto *shm = static_cast<LinuxShm *>(h);
    return shm ? static_cast<unsigned>(shm->fd) : 0u;
}

}  // namespace kiro::port
