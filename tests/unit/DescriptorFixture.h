// Descriptor fixtures of tests/data/uvc: annotated dumps (hex bytes, '#'
// starts a comment) and, under real/, real cameras' descriptors byte for byte.
#pragma once

#include "port/port.h"
#include "uvc/UvcDescriptors.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kirotest {

inline std::vector<uint8_t> LoadHexFixture(const std::string &name)
{
    std::vector<uint8_t> text;
    kiro::port::ReadWholeFile(kiro::port::Widen(std::string(KIRO_TEST_DATA) + "/uvc/" + name), text);
    std::vector<uint8_t> bytes;
    bool comment = false;
    int nibbles = 0, value = 0;
    for (uint8_t c : text) {
        if (c == '\n')
            comment = false;
        if (comment || c == '#') {
            comment = true;
            continue;
        }
        if (!std::isxdigit(c))
            continue;
        value = value * 16 + (std::isdigit(c) ? c - '0' : std::toupper(c) - 'A' + 10);
        if (++nibbles == 2) {
            bytes.push_back(static_cast<uint8_t>(value));
            nibbles = value = 0;
        }
    }
    return bytes;
}

inline std::vector<uint8_t> LoadBinFixture(const std::string &name)
{
    std::vector<uint8_t> bytes;
    kiro::port::ReadWholeFile(kiro::port::Widen(std::string(KIRO_TEST_DATA) + "/uvc/real/" + name), bytes);
    return bytes;
}

// customer_dual (two camera functions, each with the same H.264 unit 6) with
// our vendor unit in place of the second function's extension unit, as unit 9.
inline std::vector<uint8_t> DualWithVendorUnitInSecondFunction()
{
    std::vector<uint8_t> bytes = LoadBinFixture("customer_dual.bin");
    size_t seen = 0;
    for (size_t pos = 0; pos + 20 <= bytes.size() && bytes[pos] >= 2; pos += bytes[pos])
        if (bytes[pos] >= 20 && bytes[pos + 1] == 0x24 && bytes[pos + 2] == 0x06 && ++seen == 2) {
            bytes[pos + 3] = 9;
            std::memcpy(&bytes[pos + 4], kiro::kVendorXuGuidBytes, 16);
            break;
        }
    return bytes;
}

}  // namespace kirotest
