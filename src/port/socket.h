// Local stream sockets for the virtual-camera server and its link: a Unix
// socket (Linux) or TCP on the loopback interface (both systems). Nothing here
// ever binds or connects beyond 127.0.0.1.
//
// All calls are safe from any thread on distinct handles; SockShutdown may be
// called on a handle another thread is blocked on, to wake it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kiro::port {

using SockHandle = std::intptr_t;
constexpr SockHandle kNoSocket = -1;
constexpr uint32_t kSockForever = 0xFFFFFFFFu;

enum class SockResult { Ok, Closed, Timeout, Error };

struct SockEndpoint {
    enum Kind { Unix, Tcp } kind = Tcp;
    std::string path;    // Unix: the socket file
    uint16_t port = 0;   // Tcp: port on 127.0.0.1 (0 when listening: any free port)
    std::string Text() const;   // "unix:/path" or "tcp:127.0.0.1:port"
};

// Parses "unix:/path" or "tcp:127.0.0.1:port". Any other host is refused.
// Pure text work: no system call.
bool ParseSockEndpoint(const std::string &text, SockEndpoint &ep, std::string *err);

// Listens on the endpoint. A Unix socket file is created with mode 0600; a
// stale socket file (nobody listening) is replaced, any other file is left
// alone and the call fails. `bound` receives the endpoint actually bound (the
// port chosen for port 0). Returns kNoSocket on failure with a reason in err.
SockHandle SockListen(const SockEndpoint &ep, SockEndpoint *bound, std::string *err);

// Waits up to timeoutMs for a connection. kNoSocket with *res Timeout when
// none came, Error when the listener failed.
SockHandle SockAccept(SockHandle listener, uint32_t timeoutMs, SockResult *res);

// Connects within timeoutMs; kNoSocket on failure with a reason in err.
SockHandle SockConnect(const SockEndpoint &ep, uint32_t timeoutMs, std::string *err);

// Sends all bytes (never raises SIGPIPE). Error when the peer is gone.
SockResult SockSendAll(SockHandle h, const void *data, size_t len);

// Receives exactly len bytes within timeoutMs (kSockForever: no limit).
// Closed when the peer ended the stream before the first byte or in between;
// Timeout leaves the stream mid-message, so the caller should close it.
SockResult SockRecvAll(SockHandle h, void *data, size_t len, uint32_t timeoutMs);

// Waits up to timeoutMs until h has data (or end of stream) to read:
// Ok, Timeout or Error. Nothing is consumed.
SockResult SockWaitReadable(SockHandle h, uint32_t timeoutMs);

// Ends both directions; a thread blocked in SockRecvAll on h returns.
void SockShutdown(SockHandle h);
void SockClose(SockHandle h);

// Removes the socket file of a Unix endpoint that this process listened on.
void SockRemoveEndpoint(const SockEndpoint &ep);

}  // namespace kiro::port
