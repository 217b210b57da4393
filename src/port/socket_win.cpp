// Local sockets on Windows: TCP bound to and connecting to 127.0.0.1 only.
// Unix endpoints are refused (the virtual camera uses TCP here).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "port/socket.h"

#include <mutex>

namespace kiro::port {

namespace {

void StartWinsock()
{
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA wd;
        WSAStartup(MAKEWORD(2, 2), &wd);
    });
}

std::string ErrText(const char *what)
{
    int e = WSAGetLastError();
    return std::string(what) + " failed: WSA error " + std::to_string(e);
}

SOCKET S(SockHandle h) { return static_cast<SOCKET>(h); }

void FillTcp(uint16_t port, sockaddr_in &sa)
{
    ZeroMemory(&sa, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

void NoDelay(SOCKET s)
{
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
}

// 1 ready, 0 time-out, -1 error. forWrite also reports a failed connect.
int WaitSock(SOCKET s, bool forWrite, uint32_t waitMs)
{
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    if (forWrite) {
        FD_SET(s, &wr);
        FD_SET(s, &ex);
    } else {
        FD_SET(s, &rd);
    }
    timeval tv{static_cast<long>(waitMs / 1000), static_cast<long>((waitMs % 1000) * 1000)};
    int r = select(0, &rd, &wr, &ex, waitMs == kSockForever ? nullptr : &tv);
    if (r == SOCKET_ERROR)
        return -1;
    if (r == 0)
        return 0;
    if (forWrite && FD_ISSET(s, &ex))
        return -1;
    return 1;
}

SockHandle RefuseUnix(std::string *err)
{
    if (err)
        *err = "unix: endpoints are not available on Windows; use tcp:127.0.0.1:port";
    return kNoSocket;
}

}  // namespace

SockHandle SockListen(const SockEndpoint &ep, SockEndpoint *bound, std::string *err)
{
    if (ep.kind == SockEndpoint::Unix)
        return RefuseUnix(err);
    StartWinsock();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        if (err)
            *err = ErrText("socket");
        return kNoSocket;
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // Nobody else may bind the same port while the server holds it.
    BOOL one = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&one), sizeof one);
    sockaddr_in sa;
    FillTcp(ep.port, sa);
    if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(s, 16) != 0) {
        if (err)
            *err = ErrText("bind/listen");
        closesocket(s);
        return kNoSocket;
    }
    int sl = sizeof sa;
    getsockname(s, reinterpret_cast<sockaddr *>(&sa), &sl);
    if (bound) {
        *bound = ep;
        bound->port = ntohs(sa.sin_port);
    }
    return static_cast<SockHandle>(s);
}

SockHandle SockAccept(SockHandle listener, uint32_t timeoutMs, SockResult *res)
{
    int w = WaitSock(S(listener), false, timeoutMs);
    if (w <= 0) {
        if (res)
            *res = w == 0 ? SockResult::Timeout : SockResult::Error;
        return kNoSocket;
    }
    SOCKET c = accept(S(listener), nullptr, nullptr);
    if (c == INVALID_SOCKET) {
        if (res)
            *res = WSAGetLastError() == WSAEWOULDBLOCK ? SockResult::Timeout : SockResult::Error;
        return kNoSocket;
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
    NoDelay(c);
    if (res)
        *res = SockResult::Ok;
    return static_cast<SockHandle>(c);
}

SockHandle SockConnect(const SockEndpoint &ep, uint32_t timeoutMs, std::string *err)
{
    if (ep.kind == SockEndpoint::Unix)
        return RefuseUnix(err);
    StartWinsock();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        if (err)
            *err = ErrText("socket");
        return kNoSocket;
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long nb = 1;
    ioctlsocket(s, FIONBIO, &nb);
    sockaddr_in sa;
    FillTcp(ep.port, sa);
    int r = connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    if (r != 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
        int w = WaitSock(s, true, timeoutMs);
        int soerr = 0;
        int el = sizeof soerr;
        if (w == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&soerr), &el) == 0 &&
            soerr == 0)
            r = 0;
        else
            WSASetLastError(w == 0 ? WSAETIMEDOUT : (soerr ? soerr : WSAECONNREFUSED));
    }
    if (r != 0) {
        if (err)
            *err = ErrText("connect");
        closesocket(s);
        return kNoSocket;
    }
    nb = 0;
    ioctlsocket(s, FIONBIO, &nb);
    NoDelay(s);
    return static_cast<SockHandle>(s);
}

SockResult SockSendAll(SockHandle h, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        int chunk = len > 0x10000 ? 0x10000 : static_cast<int>(len);
        int n = send(S(h), p, chunk, 0);
        if (n == SOCKET_ERROR || n == 0)
            return SockResult::Error;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return SockResult::Ok;
}

SockResult SockRecvAll(SockHandle h, void *data, size_t len, uint32_t timeoutMs)
{
    char *p = static_cast<char *>(data);
    ULONGLONG start = GetTickCount64();
    while (len > 0) {
        uint32_t wait = kSockForever;
        if (timeoutMs != kSockForever) {
            ULONGLONG spent = GetTickCount64() - start;
            wait = spent >= timeoutMs ? 0 : static_cast<uint32_t>(timeoutMs - spent);
        }
        int w = WaitSock(S(h), false, wait);
        if (w == 0)
            return SockResult::Timeout;
        if (w < 0)
            return SockResult::Error;
        int chunk = len > 0x10000 ? 0x10000 : static_cast<int>(len);
        int n = recv(S(h), p, chunk, 0);
        if (n == 0)
            return SockResult::Closed;
        if (n == SOCKET_ERROR) {
            int e = WSAGetLastError();
            return (e == WSAECONNRESET || e == WSAECONNABORTED || e == WSAESHUTDOWN) ? SockResult::Closed
                                                                                   : SockResult::Error;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return SockResult::Ok;
}

SockResult SockWaitReadable(SockHandle h, uint32_t timeoutMs)
{
    int w = WaitSock(S(h), false, timeoutMs);
    return w > 0 ? SockResult::Ok : w == 0 ? SockResult::Timeout : SockResult::Error;
}

void SockShutdown(SockHandle h)
{
    if (h != kNoSocket)
        shutdown(S(h), SD_BOTH);
}

void SockClose(SockHandle h)
{
    if (h != kNoSocket)
        closesocket(S(h));
}

void SockRemoveEndpoint(const SockEndpoint &)
{
}

}  // namespace kiro::port
