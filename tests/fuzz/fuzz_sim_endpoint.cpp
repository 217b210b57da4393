// libFuzzer target: the parser of the endpoint KIRO_SIM (and kirotool sim
// serve --endpoint) names: "unix:/path", "tcp:127.0.0.1:port".
#include "port/socket.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    kiro::port::SockEndpoint ep;
    std::string err;
    if (kiro::port::ParseSockEndpoint(text, ep, &err)) {
        // A Unix endpoint names a path; a TCP one a port on the loopback.
        if (ep.kind == kiro::port::SockEndpoint::Unix && ep.path.empty())
            __builtin_trap();
    } else if (err.empty()) {
        __builtin_trap();   // a refusal says why
    }
    return 0;
}
