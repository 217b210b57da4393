#include "port/devnotify.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace kiro::port {

namespace {

int FdOf(HANDLE h)
{
    const intptr_t v = reinterpret_cast<intptr_t>(h);
    return v < 0 || v > INT32_MAX ? -1 : static_cast<int>(v);
}

// A registration: the descriptor it delivers to.
struct Registration {
    int fd;
};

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
    return new Registration{fd};
}

bool DevNotifyUnregister(HANDLE hDevNotify, DWORD *error)
{
    if (!hDevNotify) {
        *error = EINVAL;
        return false;
    }
    delete static_cast<Registration *>(hDevNotify);
    return true;
}

bool DevNotifyDeliver(HANDLE hRecipient, DWORD, const std::wstring &, const void *record, size_t len, DWORD *error)
{
    const int fd = FdOf(hRecipient);
    if (fd < 0) {
        *error = EBADF;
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
