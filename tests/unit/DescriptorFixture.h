// Annotated descriptor dumps of tests/data/uvc: hex bytes, '#' starts a comment.
#pragma once

#include "port/port.h"

#include <cctype>
#include <cstdint>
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

}  // namespace kirotest
