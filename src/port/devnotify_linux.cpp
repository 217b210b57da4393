#include "port/devnotify.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace kiro::port {

namespace {

int FdOf(HANDLE h)
{
    const intptr_t v = reinterpret_cast<intptr_t>(h);
    return v < 0 || v > INT32_MAX ? -1 : static_cast<int>(v);
}

// A registration: its own duplicate of the host's descriptor.
struct Registration {
    int fd;
};

// How long a reader that does not read may hold up one record.
constexpr int kDeliverTimeoutMs = 2000;

}  // namespace

bool DevNotifySystemDelivers() { return false; }

HANDLE DevNotifyRegister(HANDLE hRecipient, DWORD *error)
{
    const int fd = FdOf(hRecipient);
    const int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
    if (flags < 0) {
        *error = static_cast<DWORD>(fd < 0 ? EBADF : errno);
        return nullptr;
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
        *error = EBADF;
        return nullptr;
    }
    // dup() rather than F_DUPFD_CLOEXEC: thread checkers follow dup() from
    // the writer to the host's reader, not the fcntl form.
    const int dup = ::dup(fd);
    if (dup < 0) {
        *error = static_cast<DWORD>(errno);
        return nullptr;
    }
    fcntl(dup, F_SETFD, FD_CLOEXEC);
    return new Registration{dup};
}

bool DevNotifyUnregister(HANDLE hDevNotify, DWORD *error)
{
    if (!hDevNotify) {
        *error = EINVAL;
        return false;
    }
    auto *r = static_cast<Registration *>(hDevNotify);
    close(r->fd);
    delete r;
    return true;
}

bool DevNotifyDeliver(HANDLE hDevNotify, HANDLE, DWORD, const std::wstring &, const void *record, size_t len,
                      DWORD *error)
{
    if (!hDevNotify) {
        *error = EBADF;
        return false;
    }
    const int fd = static_cast<Registration *>(hDevNotify)->fd;
    // A full pipe whose reader does not read must not hold the delivery
    // thread (and with it every unregistration) for ever. Records are below
    // PIPE_BUF, so room for one means the write takes it whole.
    pollfd room = {fd, POLLOUT, 0};
    int ready;
    do
        ready = poll(&room, 1, kDeliverTimeoutMs);
    while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        *error = ETIMEDOUT;
        return false;
    }
    // A reader that went away must not kill the host with SIGPIPE: the
    // signal is held back on this thread and taken again if it was raised.
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    ssize_t n;
    do
        n = write(fd, record, len);
    while (n < 0 && errno == EINTR);
    const int saved = errno;
    if (n < 0 && saved == EPIPE) {
        const timespec zero = {0, 0};
        sigtimedwait(&pipe, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (n < 0) {
        *error = static_cast<DWORD>(saved);
        return false;
    }
    // Records are far below PIPE_BUF, so a pipe takes them whole; anything
    // else cut one short.
    if (static_cast<size_t>(n) != len) {
        *error = EIO;
        return false;
    }
    return true;
}

}  // namespace kiro::port
