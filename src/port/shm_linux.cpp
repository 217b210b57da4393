#include "port/shm.h"

#include "port/port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>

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

}  // namespace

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

ShmHandle ShmCreateOrOpen(const std::wstring &name, size_t size)
{
    const std::string obj = ShmObjectName(name);
    // Windows removes a mapping with its last handle, so a crashed holder never
    // leaves a stale lock slot behind. Here every holder keeps a shared flock
    // on the object and the last one to close removes the name. An opener that
    // finds no other holder (the object outlived a holder that died) starts
    // from zeros, as a new mapping would. An opener that raced with a removal
    // finds the name gone or pointing elsewhere and starts again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        int fd = shm_open(obj.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return nullptr;
        // The names are known to everyone: an object another user made
        // under one (with a mode that lets us in) is not a lock slot of ours,
        // and its contents are not to be trusted.
        struct stat owner {};
        if (fstat(fd, &owner) != 0 || owner.st_uid != geteuid() || (owner.st_mode & 0077) != 0) {
            close(fd);
            return nullptr;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && ftruncate(fd, 0) != 0) {
            close(fd);
            return nullptr;
        }
        int r;
        do
            r = flock(fd, LOCK_SH);
        while (r != 0 && errno == EINTR);
        struct stat mine {}, named {};
        if (r != 0 || fstat(fd, &mine) != 0) {
            close(fd);
            return nullptr;
        }
        int check = shm_open(obj.c_str(), O_RDWR | O_CLOEXEC, 0);
        bool same = check >= 0 && fstat(check, &named) == 0 && named.st_ino == mine.st_ino &&
                    named.st_dev == mine.st_dev;
        if (check >= 0)
            close(check);
        if (!same) {
            close(fd);
            continue;
        }
        if (static_cast<size_t>(mine.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0) {
            close(fd);
            return nullptr;
        }
        return new LinuxShm{fd, size, obj};
    }
    return nullptr;
}

void *ShmMapView(ShmHandle h)
{
    auto *shm = static_cast<LinuxShm *>(h);
    if (!shm)
        return nullptr;
    void *p = mmap(nullptr, shm->size, PROT_READ | PROT_WRITE, MAP_SHARED, shm->fd, 0);
    return p == MAP_FAILED ? nullptr : p;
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
