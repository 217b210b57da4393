// Local sockets on Linux: AF_UNIX and AF_INET on the loopback address.
#include "port/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace kiro::port {

namespace {

std::string ErrText(const char *what)
{
    return std::string(what) + " failed: " + std::strerror(errno) + " (errno " + std::to_string(errno) + ")";
}

uint64_t NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Remaining wait in ms for poll, -1 for no limit.
int Remaining(uint64_t deadline, uint32_t timeoutMs)
{
    if (timeoutMs == kSockForever)
        return -1;
    uint64_t now = NowMs();
    return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

bool FillUnix(const SockEndpoint &ep, sockaddr_un &sa, std::string *err)
{
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (ep.path.size() >= sizeof sa.sun_path) {
        if (err)
            *err = "socket path too long: " + ep.path;
        return false;
    }
    std::memcpy(sa.sun_path, ep.path.data(), ep.path.size());
    return true;
}

void FillTcp(uint16_t port, sockaddr_in &sa)
{
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

void NoDelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Waits for fd to become ready; 1 ready, 0 time-out, -1 error.
int WaitFd(int fd, short events, int waitMs)
{
    pollfd p{fd, events, 0};
    for (;;) {
        int r = poll(&p, 1, waitMs);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        return r == 0 ? 0 : 1;
    }
}

}  // namespace

SockHandle SockListen(const SockEndpoint &ep, SockEndpoint *bound, std::string *err)
{
    if (ep.kind == SockEndpoint::Unix) {
        sockaddr_un sa;
        if (!FillUnix(ep, sa, err))
            return kNoSocket;
        struct stat st {};
        if (lstat(ep.path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) {
                if (err)
                    *err = "not a socket, left alone: " + ep.path;
                return kNoSocket;
            }
            // Replace the file only when nobody answers on it.
            int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
            if (probe >= 0)
                close(probe);
            if (live) {
                if (err)
                    *err = "a server already listens on " + ep.path;
                return kNoSocket;
            }
            unlink(ep.path.c_str());
        }
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            if (err)
                *err = ErrText("socket");
            return kNoSocket;
        }
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            if (err)
                *err = ErrText("bind");
            close(fd);
            return kNoSocket;
        }
        // No peer can connect before listen(), so the mode is set in time.
        if (chmod(ep.path.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
            if (err)
                *err = ErrText("listen");
            close(fd);
            unlink(ep.path.c_str());
            return kNoSocket;
        }
        if (bound)
            *bound = ep;
        return fd;
    }

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (err)
            *err = ErrText("socket");
        return kNoSocket;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa;
    FillTcp(ep.port, sa);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
        if (err)
            *err = ErrText("bind/listen");
        close(fd);
        return kNoSocket;
    }
    socklen_t sl = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &sl);
    if (bound) {
        *bound = ep;
        bound->port = ntohs(sa.sin_port);
    }
    return fd;
}

SockHandle SockAccept(SockHandle listener, uint32_t timeoutMs, SockResult *res)
{
    int w = WaitFd(static_cast<int>(listener), POLLIN,
                   timeoutMs == kSockForever ? -1 : static_cast<int>(timeoutMs));
    if (w <= 0) {
        if (res)
            *res = w == 0 ? SockResult::Timeout : SockResult::Error;
        return kNoSocket;
    }
    int fd = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (res)
            *res = (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) ? SockResult::Timeout
                                                                               : SockResult::Error;
        return kNoSocket;
    }
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &sl) == 0 && ss.ss_family == AF_INET)
        NoDelay(fd);
    if (res)
        *res = SockResult::Ok;
    return fd;
}

SockHandle SockConnect(const SockEndpoint &ep, uint32_t timeoutMs, std::string *err)
{
    sockaddr_un su;
    sockaddr_in si;
    sockaddr *sa;
    socklen_t sl;
    int family;
    if (ep.kind == SockEndpoint::Unix) {
        if (!FillUnix(ep, su, err))
            return kNoSocket;
        sa = reinterpret_cast<sockaddr *>(&su);
        sl = sizeof su;
        family = AF_UNIX;
    } else {
        FillTcp(ep.port, si);
        sa = reinterpret_cast<sockaddr *>(&si);
        sl = sizeof si;
        family = AF_INET;
    }
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (err)
            *err = ErrText("socket");
        return kNoSocket;
    }
    int r = connect(fd, sa, sl);
    // A Unix socket whose backlog is full says EAGAIN without connecting:
    // try again until the time is up.
    const uint64_t deadline = NowMs() + (timeoutMs == kSockForever ? 0 : timeoutMs);
    while (r != 0 && errno == EAGAIN && family == AF_UNIX && Remaining(deadline, timeoutMs) != 0) {
        timespec ts{0, 10 * 1000000L};
        nanosleep(&ts, nullptr);
        r = connect(fd, sa, sl);
    }
    if (r != 0 && errno == EINPROGRESS) {
        int w = WaitFd(fd, POLLOUT, timeoutMs == kSockForever ? -1 : static_cast<int>(timeoutMs));
        int soerr = 0;
        socklen_t el = sizeof soerr;
        if (w == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &el) == 0 && soerr == 0)
            r = 0;
        else
            errno = w == 0 ? ETIMEDOUT : (soerr ? soerr : errno);
    }
    if (r != 0) {
        if (err)
            *err = ErrText("connect");
        close(fd);
        return kNoSocket;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (family == AF_INET)
        NoDelay(fd);
    return fd;
}

SockResult SockSendAll(SockHandle h, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = send(static_cast<int>(h), p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return SockResult::Error;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return SockResult::Ok;
}

SockResult SockRecvAll(SockHandle h, void *data, size_t len, uint32_t timeoutMs)
{
    char *p = static_cast<char *>(data);
    uint64_t deadline = NowMs() + (timeoutMs == kSockForever ? 0 : timeoutMs);
    while (len > 0) {
        int w = WaitFd(static_cast<int>(h), POLLIN, Remaining(deadline, timeoutMs));
        if (w == 0)
            return SockResult::Timeout;
        if (w < 0)
            return SockResult::Error;
        ssize_t n = recv(static_cast<int>(h), p, len, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n == 0)
            return SockResult::Closed;
        if (n < 0)
            return errno == ECONNRESET ? SockResult::Closed : SockResult::Error;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return SockResult::Ok;
}

SockResult SockWaitReadable(SockHandle h, uint32_t timeoutMs)
{
    int w = WaitFd(static_cast<int>(h), POLLIN, timeoutMs == kSockForever ? -1 : static_cast<int>(timeoutMs));
    return w > 0 ? SockResult::Ok : w == 0 ? SockResult::Timeout : SockResult::Error;
}

void SockShutdown(SockHandle h)
{
    if (h != kNoSocket)
        shutdown(static_cast<int>(h), SHUT_RDWR);
}

void SockClose(SockHandle h)
{
    if (h != kNoSocket)
        close(static_cast<int>(h));
}

void SockRemoveEndpoint(const SockEndpoint &ep)
{
    struct stat st {};
    if (ep.kind == SockEndpoint::Unix && lstat(ep.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(ep.path.c_str());
}

}  // namespace kiro::port
