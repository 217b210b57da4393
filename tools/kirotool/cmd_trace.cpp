// kirotool trace decode FILE: turns a log file written by the library back
// into readable lines.
#include "Command.h"

#include "trace/TraceCodec.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

namespace kirotool {
namespace {

struct TraceArgs {
    std::string file;
};

int Decode(const Options &opts, const TraceArgs &args)
{
    std::ifstream in(args.file, std::ios::binary);
    if (!in)
        throw CommandError{"cannot open " + args.file};
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines = kiro::DecodeTraceLog(bytes.data(), bytes.size());
    if (opts.json) {
        nlohmann::json j = nlohmann::json::array();
        for (const auto &l : lines)
            j.push_back(l);
        std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
        for (const auto &l : lines)
            std::cout << l << "\n";
    }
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
