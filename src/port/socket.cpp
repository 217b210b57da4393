// Endpoint texts; the system calls are in socket_linux.cpp / socket_win.cpp.
#include "port/socket.h"

#include <cstdlib>

namespace kiro::port {

std::string SockEndpoint::Text() const
{
    if (kind == Unix)
        return "unix:" + path;
    return "tcp:127.0.0.1:" + std::to_string(port);
}

bool ParseSockEndpoint(const std::string &text, SockEndpoint &ep, std::string *err)
{
    auto fail = [&](const char *why) {
        if (err)
            *err = std::string(why) + ": " + text;
        return false;
    };
    if (text.rfind("unix:", 0) == 0) {
        ep = SockEndpoint{};
        ep.kind = SockEndpoint::Unix;
        ep.path = text.substr(5);
        if (ep.path.empty())
            return fail("empty socket path");
        return true;
    }
    if (text.rfind("tcp:", 0) == 0) {
        std::string rest = text.substr(4);
        const std::string host = "127.0.0.1:";
        if (rest.rfind(host, 0) != 0)
            return fail("only tcp:127.0.0.1:port is allowed");
        std::string digits = rest.substr(host.size());
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return fail("bad port");
        unsigned long port = std::strtoul(digits.c_str(), nullptr, 10);
        if (port > 65535)
            return fail("bad port");
        ep = SockEndpoint{};
        ep.kind = SockEndpoint::Tcp;
        ep.port = static_cast<uint16_t>(port);
        return true;
    }
    return fail("unknown endpoint kind (unix:/path or tcp:127.0.0.1:port)");
}

}  // namespace kiro::port
