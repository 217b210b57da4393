// The byte layout of a log-file record and its inverse. Header-only and free
// of the rest of the library so that tools reading log files use exactly the
// writer's rules.
//
// A record is the line's characters (low byte of each), scrambled up to the
// first line feed, with the line's final character replaced by a carriage
// return, then a line feed and one space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kiro {

// Offset added to each character of a log-file line. 0x80 moves every ASCII
// character, tab included, above 0x9F, so a scrambled byte is never a space,
// carriage return or line feed and the record layout stays unambiguous for
// the decoder.
constexpr wchar_t kTraceScrambleOffset = 0x0080;
static_assert(kTraceScrambleOffset == 0x80, "the narrow writer scrambles by flipping each byte's top bit");

// Writes the record of `line`, `len` characters without a terminating zero
// (normally ending in a line feed), to `out`, which holds at least len + 2
// bytes, and returns its length, len + 2. A narrow line must be ASCII (the
// writer widens any other text first).
template <class Ch>
inline size_t EncodeTraceRecordTo(const Ch *line, size_t len, uint8_t *out)
{
    size_t i = 0;
    if constexpr (sizeof(Ch) == 1) {
        // Adding 0x80 to a byte only flips its top bit, so eight characters
        // are scrambled at once: every byte's top bit flips except a
        // space's. The text up to the first line feed is scrambled.
        const char *text = reinterpret_cast<const char *>(line);
        const void *nl = std::memchr(text, '\n', len);
        const size_t stop = nl ? static_cast<size_t>(static_cast<const char *>(nl) - text) : len;
        constexpr uint64_t kHigh = 0x8080808080808080ull, kLow = 0x7F7F7F7F7F7F7F7Full,
                           kSpaces = 0x2020202020202020ull;
        for (; i + 8 <= stop; i += 8) {
            uint64_t w;
            std::memcpy(&w, line + i, 8);
            const uint64_t t = w ^ kSpaces;
            const uint64_t space = ~(((t & kLow) + kLow) | t | kLow);  // 0x80 in each space byte
            w ^= kHigh ^ space;
            std::memcpy(out + i, &w, 8);
        }
        for (; i < stop; ++i)
            out[i] = line[i] == ' ' ? static_cast<uint8_t>(' ') : static_cast<uint8_t>(line[i] ^ 0x80);
    } else if (len > 0 && line[0] != static_cast<Ch>('\n')) {
        for (; i < len && line[i] != static_cast<Ch>('\n'); ++i)
            out[i] = line[i] == static_cast<Ch>(' ')
                         ? static_cast<uint8_t>(' ')
                         : static_cast<uint8_t>((static_cast<uint32_t>(line[i]) + kTraceScrambleOffset) & 0xFF);
    }
    for (; i < len; ++i)
        out[i] = static_cast<uint8_t>(static_cast<uint32_t>(line[i]) & 0xFF);
    // The line's last character gives way to the carriage return.
    if (len > 0)
        out[len - 1] = '\r';
    out[len] = '\n';
    out[len + 1] = ' ';
    return len + 2;
}

// `line` is the formatted line without its terminating zero (normally ending
// in a line feed).
inline std::vector<uint8_t> EncodeTraceRecord(const std::wstring &line)
{
    std::vector<uint8_t> bytes(line.size() + 2);
    EncodeTraceRecordTo(line.data(), line.size(), bytes.data());
    return bytes;
}

// Splits a log file into its records and undoes the scrambling. Each line is
// returned without its terminator. The line's last character, which the
// record overwrote with the carriage return, is gone for good; it is the
// line feed for every line that was not cut at the buffer's end.
inline std::vector<std::string> DecodeTraceLog(const uint8_t *data, size_t size)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < size) {
        // Every record after the first starts with the previous one's space.
        if (!lines.empty() && data[pos] == ' ')
            ++pos;
        if (pos >= size)
            break;
        size_t end = pos;
        while (end + 1 < size && !(data[end] == '\r' && data[end + 1] == '\n'))
            ++end;
        const bool terminated = end + 1 < size;
        const size_t stop = terminated ? end : size;
        std::string line;
        line.reserve(stop - pos);
        bool scrambled = data[pos] != '\n';
        for (size_t i = pos; i < stop; ++i) {
            uint8_t b = data[i];
            if (b == '\n')
                scrambled = false;
            if (scrambled && b != ' ')
                b = static_cast<uint8_t>(b - static_cast<uint8_t>(kTraceScrambleOffset));
            line.push_back(static_cast<char>(b));
        }
        lines.push_back(std::move(line));
        pos = terminated ? end + 2 : size;
    }
    return lines;
}

}  // namespace kiro
