// Pieces shared by the virtual-camera tests.
#pragma once

#include "sim/SimCamera.h"
#include "sim/SimProtocol.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

inline void SetEnv(const char *name, const std::string &value)
{
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

inline void UnsetEnv(const char *name)
{
#ifdef _WIN32
    _putenv_s(name, "");
#else
    unsetenv(name);
#endif
}

// A fresh, short path in the temporary folder.
inline std::filesystem::path TempPath(const std::string &stem)
{
    std::random_device rd;
    return std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(rd() % 1000000u));
}

// Where a test server listens on this system.
inline std::string TestEndpoint()
{
#ifdef _WIN32
    return "tcp:127.0.0.1:0";
#else
    return "unix:" + TempPath("kst").string() + ".sock";
#endif
}

// A 35-byte sequence packet: byte 0, big-endian address, data.
inline Bytes Seq(uint8_t head, uint16_t addr, const Bytes &data = {}, size_t len = 35)
{
    Bytes p(len, 0);
    p[0] = head;
    p[1] = static_cast<uint8_t>(addr >> 8);
    p[2] = static_cast<uint8_t>(addr);
    for (size_t i = 0; i < data.size() && 3 + i < len; ++i)
        p[3 + i] = data[i];
    return p;
}

// A 516-byte packet: big-endian count and address, data.
inline Bytes Seq512(uint16_t count, uint16_t addr, const Bytes &data = {})
{
    Bytes p(516, 0);
    p[0] = static_cast<uint8_t>(count >> 8);
    p[1] = static_cast<uint8_t>(count);
    p[2] = static_cast<uint8_t>(addr >> 8);
    p[3] = static_cast<uint8_t>(addr);
    for (size_t i = 0; i < data.size() && 4 + i < p.size(); ++i)
        p[4 + i] = data[i];
    return p;
}

// Drives one camera as one client.
struct Client {
    kiro::sim::CSimCamera &cam;
    uint32_t id;

    uint8_t Set(uint8_t sel, const Bytes &b, uint8_t unit = kiro::sim::UNIT_VENDOR)
    {
        Bytes ans;
        return cam.Exchange(id, unit, kiro::sim::UVC_SET_CUR, sel, b.data(), static_cast<uint32_t>(b.size()), ans);
    }
    Bytes Get(uint8_t sel, uint32_t len, uint8_t request = kiro::sim::UVC_GET_CUR, uint8_t *status = nullptr,
              uint8_t unit = kiro::sim::UNIT_VENDOR)
    {
        Bytes ans;
        uint8_t st = cam.Exchange(id, unit, request, sel, nullptr, len, ans);
        if (status)
            *status = st;
        return ans;
    }
};

// The bytes 0, 1, 2, ... (mod 256) starting from `first`.
inline Bytes Ramp(size_t n, uint8_t first = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

inline Bytes Slice(const Bytes &b, size_t off, size_t n) { return Bytes(b.begin() + off, b.begin() + off + n); }

}  // namespace simtest
