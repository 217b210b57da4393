// What the device commands share: the camera list for the length of one
// command, the camera -d names, and numbers from the command line.
#pragma once

#include "Command.h"
#include "LibraryPath.h"
#include "Output.h"

#include "KiroSDK.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kirotool {

// The most bytes a command holds in memory to print or compare; a longer
// range goes to a file with -o, in pieces.
constexpr unsigned long kMaxHeld = 0x1000000;

// Enumerates on construction and frees the list again when the command ends.
struct Devices {
    Devices()
    {
        complete = TIVEX_EnumDevs() != FALSE;
        TIVEX_GetDevCount(&count);
    }
    ~Devices() { TIVEX_FreeDevs(); }
    Devices(const Devices &) = delete;
    Devices &operator=(const Devices &) = delete;
    BYTE count = 0;
    bool complete = true;  // FALSE from TIVEX_EnumDevs: a camera did not answer in time
};

inline std::string DevicePathText(BYTE index)
{
    std::vector<WCHAR> path(1024, 0);
    return TIVEX_GetDevPath(path.data(), index) ? ToConsole(path.data()) : std::string();
}

inline std::string Upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

inline std::string CameraCount(unsigned n)
{
    return std::to_string(n) + " camera" + (n == 1 ? "" : "s") + " found";
}

// The camera the command line names: -d N, --path TEXT, or the first one.
inline BYTE PickDevice(const Options &opts, const Devices &devs)
{
    if (!devs.complete && devs.count)
        Note("enumeration timed out; using the cameras found so far");
    if (devs.count == 0)
        throw CommandError{devs.complete ? "no camera found" : "enumeration timed out and found no camera"};
    if (!opts.path.empty()) {
        std::vector<BYTE> hits;
        std::string listing;
        for (unsigned i = 0; i < devs.count; ++i) {
            const std::string path = DevicePathText(static_cast<BYTE>(i));
            if (Upper(path).find(Upper(opts.path)) != std::string::npos) {
                hits.push_back(static_cast<BYTE>(i));
                listing += "\n  -d " + std::to_string(i) + "  " + path;
            }
        }
        if (hits.empty())
            throw CommandError{"no camera's device path contains \"" + opts.path + "\" (" + CameraCount(devs.count) +
                               "; kirotool list shows their paths)"};
        if (hits.size() > 1)
            throw CommandError{std::to_string(hits.size()) + " cameras' device paths contain \"" + opts.path +
                                   "\"; give more of the path, or one of:" + listing,
                               kExitUsage};
        return hits[0];
    }
    if (opts.device < 0 || opts.device > 255)
        throw CommandError{"bad device index " + std::to_string(opts.device) + " (0 to 255; kirotool list shows them)",
                           kExitUsage};
    if (opts.device >= devs.count)
        throw CommandError{"device " + std::to_string(opts.device) + " does not exist (" + CameraCount(devs.count) +
                           ", numbered from 0; kirotool list shows them)"};
    if (!opts.deviceGiven && devs.count > 1)
        Note(CameraCount(devs.count) + "; using -d 0 (choose one with -d N or --path TEXT)");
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

// Bytes as hexadecimal pairs with `sep` between them ("AB CD", or "ABCD").
inline std::string HexText(const BYTE *p, size_t n, const char *sep = " ")
{
    std::string s;
    char t[3];
    for (size_t i = 0; i < n; ++i) {
        if (i)
            s += sep;
        std::snprintf(t, sizeof t, "%02X", p[i]);
        s += t;
    }
    return s;
}

// A dump: 16 bytes a row, each row led by its address.
inline void PrintRows(unsigned long base, const std::vector<BYTE> &data)
{
    for (size_t i = 0; i < data.size(); i += 16) {
        const size_t n = data.size() - i < 16 ? data.size() - i : 16;
        std::printf("%08lX  %s\n", static_cast<unsigned long>(base + i), HexText(data.data() + i, n).c_str());
    }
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
