// kirotool list: the cameras the library finds, one line (or JSON object)
// each, from the public getters alone.
#include "Command.h"
#include "LibraryPath.h"
#include "Output.h"

#include "KiroSDK.h"
#include "KiroSDKEx.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace kirotool {
namespace {

struct Row {
    unsigned index = 0;
    std::string chip, path, name;
    unsigned family = 0;
    std::string driver = "?";
    WORD vid = 0, pid = 0, bcd = 0, hub = 0, port = 0;
    bool haveVidPid = false, haveBcd = false, haveHubPort = false, haveChip = false;
    bool busy = false;  // another program held it: not identified yet
};

// Keeps the low 16 bits, so the result is four digits: 0x12345 gives "2345".
std::string Hex4(unsigned v)
{
    char t[8];
    std::snprintf(t, sizeof t, "%04X", v & 0xFFFF);
    return t;
}

Row ReadRow(BYTE i)
{
    Row r;
    r.index = i;
    BYTE family = 0;
    DWORD signature = 0;
    BYTE partNo[9] = {};
    BOOL busy = FALSE;
    r.busy = TIVEX_ExGetDeviceBusy(&busy, i) && busy;
    // A busy camera's chip would be read by waiting for the other program.
    if (!r.busy && TIVEX_GetBackendInfo(&family, &signature, partNo, i)) {
        r.haveChip = true;
        r.family = family;
        r.chip.assign(reinterpret_cast<const char *>(partNo), strnlen(reinterpret_cast<const char *>(partNo), 8));
    }
    DWORD kind = 0;
    if (TIVEX_ExGetDriverKind(&kind, i)) {
        static const char *const names[] = {"n/a", "uvc", "no-topology", "avstream", "winusb", "bio", "virtual"};
        r.driver = kind < 7 ? names[kind] : std::to_string(kind);
    }
    r.haveVidPid = TIVEX_GetVidPid(&r.vid, &r.pid, i) != FALSE;
    r.haveBcd = TIVEX_GetBcdDevice(&r.bcd, i) != FALSE;
    r.haveHubPort = TIVEX_GetHubPort(&r.hub, &r.port, i) != FALSE;
    std::vector<WCHAR> path(1024, 0);
    if (TIVEX_GetDevPath(path.data(), i))
        r.path = ToConsole(path.data());
    // The library writes at most two bytes per character and no terminator.
    std::vector<char> name(1024, 0);
    if (TIVEX_GetFriendlyName(name.data(), i))
        r.name.assign(name.data());
    return r;
}

int List(const Options &opts)
{
    const BOOL complete = TIVEX_EnumDevs();
    BYTE count = 0;
    TIVEX_GetDevCount(&count);
    std::vector<Row> rows;
    for (unsigned i = 0; i < count; ++i)
        rows.push_back(ReadRow(static_cast<BYTE>(i)));
    TIVEX_FreeDevs();

    if (opts.json) {
        if (!complete)
            throw CommandError{"enumeration timed out waiting for a camera; " + std::to_string(rows.size()) +
                               " found so far (kirotool list without --json shows them)"};
        auto id = [](bool have, unsigned v, int digits) { return have ? nlohmann::json(HexId(v, digits)) : nlohmann::json(); };
        nlohmann::json list = nlohmann::json::array();
        for (const Row &r : rows) {
            nlohmann::json j = {{"index", r.index}, {"path", r.path}, {"friendly_name", r.name}};
            j["chip"] = r.haveChip ? nlohmann::json(r.chip) : nlohmann::json(nullptr);
            j["family"] = id(r.haveChip, r.family, 2);
            j["driver"] = r.driver;
            j["vid"] = id(r.haveVidPid, r.vid, 4);
            j["pid"] = id(r.haveVidPid, r.pid, 4);
            j["bcd_device"] = id(r.haveBcd, r.bcd, 4);
            j["hub"] = r.haveHubPort ? nlohmann::json(r.hub) : nlohmann::json(nullptr);
            j["port"] = r.haveHubPort ? nlohmann::json(r.port) : nlohmann::json(nullptr);
            j["busy"] = r.busy;
            list.push_back(j);
        }
        PrintJson({{"complete", true}, {"devices", list}});
        return kExitOk;
    } else {
        if (rows.empty())
            std::cout << "no camera found\n";
        for (const Row &r : rows) {
            std::cout << "#" << r.index << "  " << (r.haveChip ? r.chip : std::string("?")) << "  family "
                      << (r.haveChip ? std::to_string(r.family) : std::string("?")) << "  " << r.driver << "  "
                      << (r.haveVidPid ? Hex4(r.vid) + ":" + Hex4(r.pid) : std::string("????:????")) << "  bcd "
                      << (r.haveBcd ? Hex4(r.bcd) : std::string("?")) << "  hub "
                      << (r.haveHubPort ? Hex4(r.hub) : std::string("?")) << " port "
                      << (r.haveHubPort ? Hex4(r.port) : std::string("?")) << "  \"" << r.name << "\""
                      << (r.busy ? "  busy: another program is using it" : "") << "\n"
                      << "    " << r.path << "\n";
        }
    }
    if (!complete)
        throw CommandError{"enumeration timed out waiting for a camera; the list may be incomplete"};
    return kExitOk;
}

RegisterCommand reg(10, [](CLI::App &app, Options &opts, Action &selected) {
    auto *cmd = app.add_subcommand("list", "Find the attached cameras and list them");
    cmd->callback([&opts, &selected]() { selected = [&opts]() { return List(opts); }; });
});

}  // namespace
}  // namespace kirotool
