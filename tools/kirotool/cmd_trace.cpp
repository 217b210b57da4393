// kirotool trace decode FILE: turns a log file written by the library back
// into readable lines.
#include "Command.h"
#include "Output.h"

#include "trace/TraceCodec.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace kirotool {
namespace {

struct TraceArgs {
    std::string file;
};

// A log's lines come from a file anyone may have written: control characters
// (an escape sequence) and bytes beyond ASCII are shown as \xNN so that
// they never reach the terminal as such.
std::string Printable(const std::string &line)
{
    std::string out;
    for (unsigned char c : line) {
        if ((c >= 0x20 && c < 0x7F) || c == '\t') {
            out.push_back(static_cast<char>(c));
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        }
    }
    return out;
}

// Every line the library writes starts "<file>(<line>) : [<thread>] ", the
// file name right-aligned; the first record of a log is always such a line.
bool IsTraceLine(const std::string &l)
{
    size_t i = 0;
    while (i < l.size() && l[i] == ' ')
        ++i;
    const size_t name = i;
    while (i < l.size() && l[i] != '(' && std::isgraph(static_cast<unsigned char>(l[i])))
        ++i;
    if (i == name || i >= l.size() || l[i] != '(')
        return false;
    const size_t digits = ++i;
    while (i < l.size() && std::isdigit(static_cast<unsigned char>(l[i])))
        ++i;
    if (i == digits || l.compare(i, 5, ") : [") != 0)
        return false;
    i += 5;
    const size_t hex = i;
    while (i < l.size() && std::isxdigit(static_cast<unsigned char>(l[i])))
        ++i;
    return i > hex && i < l.size() && l[i] == ']';
}

int Decode(const Options &opts, const TraceArgs &args)
{
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::path(args.file), ec))
        throw CommandError{args.file + " is a folder, not a trace log", kExitUsage};
    std::ifstream in(std::filesystem::path(args.file), std::ios::binary);
    if (!in)
        throw CommandError{"cannot open " + args.file};
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines = kiro::DecodeTraceLog(bytes.data(), bytes.size());
    if (!lines.empty() && !IsTraceLine(lines.front()))
        throw CommandError{args.file + " is not a trace log (its first record is no trace line)", kExitUsage};
    if (opts.json) {
        nlohmann::json j = nlohmann::json::array();
        for (const auto &l : lines)
            j.push_back(Printable(l));
        PrintJson({{"file", args.file}, {"lines", j}});
        return kExitOk;
    }
    if (lines.empty())
        Note(args.file + " is empty: it holds no trace lines");
    for (const auto &l : lines)
        std::cout << Printable(l) << "\n";
    return kExitOk;
}

RegisterCommand reg(90, [](CLI::App &app, Options &opts, Action &selected) {
    auto *trace = app.add_subcommand("trace", "Work with the library's trace log files");
    trace->require_subcommand(1);
    auto args = std::make_shared<TraceArgs>();
    auto *decode = trace->add_subcommand("decode", "Print a log file's lines in readable form");
    decode->add_option("FILE", args->file, "Log file written with file output on")->required();
    decode->callback([&opts, &selected, args]() { selected = [&opts, args]() { return Decode(opts, *args); }; });
});

}  // namespace
}  // namespace kirotool
