// kirotool history: the record of what was done to which camera, filtered,
// as a table, one JSON document, or CSV for a spreadsheet.
#include "Command.h"
#include "History.h"
#include "Output.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

namespace kirotool {
namespace {

struct HistoryArgs {
    HistoryFilter filter;
    bool csv = false;
};

nlohmann::json ToJson(const HistoryEntry &e)
{
    auto text = [](const std::string &s) { return s.empty() ? nlohmann::json() : nlohmann::json(s); };
    return {{"id", e.id},
            {"station", e.station},
            {"started", e.started},
            {"finished", text(e.finished)},
            {"operation", e.operation},
            {"camera", text(e.camera)},
            {"port", text(e.port)},
            {"vid_pid", text(e.vidPid)},
            {"chip", text(e.chip)},
            {"rom_part", text(e.romPart)},
            {"fw_before", text(e.fwBefore)},
            {"fw_after", text(e.fwAfter)},
            {"image_sha256", text(e.imageSha256)},
            {"serial", text(e.serial)},
            {"result", e.result},
            {"duration_ms", e.durationMs < 0 ? nlohmann::json() : nlohmann::json(e.durationMs)},
            {"error", text(e.error)}};
}

// RFC 4180: a field with a comma, quote or line break is quoted, its quotes
// doubled. A field a spreadsheet would take for a formula (=, +, -, @ first)
// gets a leading apostrophe, so that opening the export runs nothing.
std::string CsvField(const std::string &s)
{
    std::string v = s;
    if (!v.empty() && (v[0] == '=' || v[0] == '+' || v[0] == '-' || v[0] == '@' || v[0] == '\t' || v[0] == '\r'))
        v = "'" + v;
    if (v.find_first_of(",\"\r\n") == std::string::npos)
        return v;
    std::string q = "\"";
    for (char c : v)
        q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

int ShowHistory(const Options &opts, HistoryArgs a)
{
    if (!a.filter.result.empty() && a.filter.result != "running" && a.filter.result != "passed" &&
        a.filter.result != "failed" && a.filter.result != "interrupted")
        throw CommandError{"--result: one of running, passed, failed, interrupted", kExitUsage};
    if (a.csv && opts.json)
        throw CommandError{"--csv and --json: give one of them", kExitUsage};
    History db(DefaultHistoryPath());
    const std::vector<HistoryEntry> rows = db.Query(a.filter);
    if (opts.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const HistoryEntry &e : rows)
            list.push_back(ToJson(e));
        PrintJson({{"operations", list}});
        return kExitOk;
    }
    if (a.csv) {
        std::cout << "id,station,started,finished,operation,camera,port,vid_pid,chip,rom_part,fw_before,fw_after,"
                     "image_sha256,serial,result,duration_ms,error\r\n";
        for (const HistoryEntry &e : rows) {
            const std::string f[] = {std::to_string(e.id), e.station, e.started, e.finished, e.operation, e.camera,
                                     e.port, e.vidPid, e.chip, e.romPart, e.fwBefore, e.fwAfter, e.imageSha256,
                                     e.serial, e.result, e.durationMs < 0 ? "" : std::to_string(e.durationMs), e.error};
            std::string line = CsvField(f[0]);
            for (size_t i = 1; i < sizeof f / sizeof f[0]; ++i)
                line += "," + CsvField(f[i]);
            std::cout << line << "\r\n";
        }
        return kExitOk;
    }
    for (const HistoryEntry &e : rows) {
        std::printf("%-5lld %s  %-10s %-11s port %-6s %-12s %s%s\n", e.id, e.started.c_str(), e.operation.c_str(),
                    e.result.c_str(), e.port.empty() ? "-" : e.port.c_str(),
                    e.serial.empty() ? "" : ("serial " + e.serial).c_str(), e.camera.c_str(),
                    e.error.empty() ? "" : ("  (" + e.error + ")").c_str());
    }
    std::printf("%zu %s\n", rows.size(), rows.size() == 1 ? "operation" : "operations");
    return kExitOk;
}

RegisterCommand reg(47, [](CLI::App &app, Options &opts, Action &selected) {
    auto a = std::make_shared<HistoryArgs>();
    auto *cmd = app.add_subcommand("history", "The record of every upgrade, erase, ROM write and MFi stamping");
    AddHistoryOption(cmd);
    cmd->add_option("--camera", a->filter.camera, "Only cameras whose device path contains TEXT, or on port HUB-PORT")
        ->type_name("TEXT");
    cmd->add_option("--serial", a->filter.serial, "Only the operations that stamped this MFi serial");
    cmd->add_option("--result", a->filter.result, "Only running, passed, failed or interrupted operations");
    cmd->add_option("--since", a->filter.since, "Only operations started at or after this UTC date or time")
        ->type_name("DATE[THH:MM[:SS]]");
    cmd->add_flag("--csv", a->csv, "Comma-separated values with a header line, for a spreadsheet");
    cmd->callback([&opts, &selected, a]() { selected = [&opts, a]() { return ShowHistory(opts, *a); }; });
});

}  // namespace

void AddHistoryOption(CLI::App *cmd)
{
    cmd->add_option_function<std::string>("--db", [](const std::string &v) { SetHistoryLocation(v); },
                                          "The history database: a file, sqlite:FILE, or a postgresql:// URL"
                                          " (default: KIROTOOL_HISTORY, else the per-user file)")
        ->type_name("LOCATION");
}

}  // namespace kirotool
