// What the device commands share: the camera list for the length of one
// command, the camera -d names, and numbers from the command line.
#pragma once

#include "Command.h"

#include "KiroSDK.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace kirotool {

// Enumerates on construction and frees the list again when the command ends.
struct Devices {
    Devices()
    {
        TIVEX_EnumDevs();
        TIVEX_GetDevCount(&count);
    }
    ~Devices() { TIVEX_FreeDevs(); }
    Devices(const Devices &) = delete;
    Devices &operator=(const Devices &) = delete;
    BYTE count = 0;
};

inline BYTE PickDevice(const Options &opts, const Devices &devs)
{
    if (devs.count == 0)
        throw CommandError{"no camera found"};
    if (opts.device < 0 || opts.device >= devs.count)
        throw CommandError{"device " + std::to_string(opts.device) + " does not exist (" +
                           std::to_string(devs.count) + " camera" + (devs.count == 1 ? "" : "s") + " found)"};
    return static_cast<BYTE>(opts.device);
}

// Decimal, or hexadecimal with 0x; a usage error otherwise or above max.
inline unsigned long ParseNumber(const std::string &text, const char *what, unsigned long max = ULONG_MAX)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end || errno || text[0] == '-' || v > max)
        throw CommandError{std::string("bad ") + what + " \"" + text + "\"", kExitUsage};
    return v;
}

// Hex bytes as separate words or run together ("AB CD", "ABCD", "0xAB").
inline std::vector<BYTE> HexBytes(const std::vector<std::string> &args)
{
    std::vector<BYTE> data;
    for (const std::string &a : args) {
        std::string digits;
        for (size_t i = 0; i < a.size(); ++i) {
            if ((a[i] == 'x' || a[i] == 'X') && i == 1 && a[0] == '0')
                digits.clear();
            else if (std::isxdigit(static_cast<unsigned char>(a[i])))
                digits += a[i];
            else if (a[i] != ',')
                throw CommandError{"bad hex data \"" + a + "\"", kExitUsage};
        }
        if (digits.size() % 2)
            digits.insert(digits.begin(), '0');
        for (size_t i = 0; i < digits.size(); i += 2)
            data.push_back(static_cast<BYTE>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return data;
}

}  // namespace kirotool
