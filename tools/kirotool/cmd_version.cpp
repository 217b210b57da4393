// kirotool --version: the library's product version, read the way a host
// reads it, from the library file's own version information.
#include "Command.h"
#include "LibraryPath.h"
#include "Output.h"

#include "KiroSDK.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>

namespace kirotool {
namespace {

int PrintVersion(const Options &opts)
{
    std::wstring lib = LibraryPath();
    if (lib.empty())
        throw CommandError{"cannot tell where the KiroSDK library was loaded from"};
    WCHAR text[64] = {};
    KIRO_WSTRING ver{text, 64};
    DWORD ms = 0, ls = 0;
    if (!TIVEX_GetProductVersion(lib.c_str(), &ver) || !TIVEX_GetProductVersionDw(lib.c_str(), &ms, &ls))
        throw CommandError{"the library " + ToConsole(lib) + " carries no readable version information"};
    char words[48];
    std::snprintf(words, sizeof words, "%u.%u.%u.%u", unsigned(ms >> 16), unsigned(ms & 0xFFFF), unsigned(ls >> 16),
                  unsigned(ls & 0xFFFF));
    if (opts.json) {
        PrintJson({{"product_version", ToConsole(text)}, {"fixed_version", words}, {"library", ToConsole(lib)}});
    } else {
        std::cout << "kirotool with KiroSDK " << ToConsole(text) << " (" << ToConsole(lib) << ")\n";
    }
    return kExitOk;
}

RegisterCommand reg(0, [](CLI::App &app, Options &opts, Action &selected) {
    app.add_flag_callback(
        "--version", [&opts, &selected]() { selected = [&opts]() { return PrintVersion(opts); }; },
        "Print the library's product version and exit");
});

}  // namespace
}  // namespace kirotool
