// How kirotool speaks: one compact JSON document per command under --json,
// identifiers and byte data in one form everywhere, notes on standard error
// that --quiet silences. docs/kirotool.md ("JSON") and
// docs/kirotool-schema.json describe the result; every command's report goes
// through here so that no command can drift from them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdio>
#include <iostream>
#include <string>

namespace kirotool {

struct OutputMode {
    bool json = false;
    bool quiet = false;
    // Where the documents and results go: standard output, unless a command
    // has moved what the library itself prints out of their way
    // (StdoutForDocuments).
    std::FILE *out = stdout;
};

// Set once by main from the command line.
inline OutputMode &Output()
{
    static OutputMode mode;
    return mode;
}

// One line; text that is not UTF-8 (a device name, a path) is replaced
// rather than ending the command.
inline void PrintJson(const nlohmann::json &j)
{
    std::cout.flush();
    const std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), Output().out);
    std::fflush(Output().out);
}

// The report of a command: its JSON document, or its line of text.
inline void Report(const nlohmann::json &j, const std::string &text)
{
    if (Output().json)
        PrintJson(j);
    else
        std::printf("%s\n", text.c_str());
}

// An identifier (VID, chip family, CRC, register value): "0x" and a fixed
// number of uppercase hexadecimal digits.
inline std::string HexId(unsigned long long v, int digits)
{
    char b[24];
    std::snprintf(b, sizeof b, "0x%0*llX", digits, v);
    return b;
}

// Byte data: lowercase hexadecimal pairs run together ("00ff12").
inline std::string DataHex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

// "1 byte", "2 bytes".
inline std::string Bytes(unsigned long long n)
{
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// Something the user should know that is neither the result nor an error
// (which camera was taken, a doubtful image); one line on standard error.
inline void Note(const std::string &text)
{
    if (!Output().quiet)
        std::fprintf(stderr, "kirotool: %s\n", text.c_str());
}

// The error report: under --json the error object on standard output,
// otherwise one line on standard error.
inline void PrintError(const std::string &message, int code)
{
    if (Output().json)
        PrintJson({{"error", {{"code", code}, {"message", message}}}});
    else
        std::fprintf(stderr, "kirotool: %s\n", message.c_str());
}

// The error document of a forced exit, made before it is needed: the
// signal handler that writes it can build nothing.
inline std::string ForcedExitDocument(const char *message)
{
    std::string m = message;
    if (m.rfind("kirotool: ", 0) == 0)
        m.erase(0, 10);
    while (!m.empty() && m.back() == '\n')
        m.pop_back();
    return nlohmann::json{{"error", {{"code", 1}, {"message", m}}}}.dump(
               -1, ' ', false, nlohmann::json::error_handler_t::replace) +
           "\n";
}

}  // namespace kirotool
