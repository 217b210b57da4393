#include "Command.h"

#include "KiroSDK.h"

#ifdef KIROTOOL_HAVE_SIM
#include "sim/SimPersona.h"
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <iostream>

namespace kirotool {
std::vector<std::pair<int, SetupFn>> &CommandRegistry::All()
{
    static std::vector<std::pair<int, SetupFn>> all;
    return all;
}

// The library lists virtual cameras only when KIRO_SIM names an endpoint;
// --sim makes that the built-in camera for this process.
void SetSimEnvironment(const std::string &persona)
{
    std::string value = persona.empty() ? "builtin" : "builtin:" + persona;
#ifdef _WIN32
    _putenv_s("KIRO_SIM", value.c_str());
#else
    setenv("KIRO_SIM", value.c_str(), 1);
#endif
}
}  // namespace kirotool

int main(int argc, char **argv)
{
    using namespace kirotool;
    CLI::App app{"kirotool - find, inspect and program cameras built on the controller chips"};
    app.require_subcommand(0, 1);
    // The options below are accepted after the command words too.
    app.fallthrough();
    Options opts;
    app.add_flag("--json", opts.json, "Print results as JSON");
    auto *device = app.add_option("-d,--device", opts.device, "Index of the camera in the device list (kirotool list)")
                       ->default_val(0)
                       ->type_name("N");
    app.add_option("--path", opts.path,
                   "Pick the camera whose device path contains this text (case ignored), for example its USB port")
        ->excludes(device)
        ->type_name("TEXT");
    app.add_option_function<std::string>(
           "--sim",
           [&](const std::string &p) {
               opts.simGiven = true;
               opts.sim = p;
           },
           "Run against the built-in virtual camera (optionally naming its persona)")
        ->expected(0, 1)
        ->type_name("PERSONA");

    auto &groups = CommandRegistry::All();
    std::stable_sort(groups.begin(), groups.end(), [](auto &a, auto &b) { return a.first < b.first; });
    Action selected;
    for (auto &g : groups)
        g.second(app, opts, selected);
    // Every command's help says that the tool's options apply after it too.
    std::function<void(CLI::App *)> footer = [&footer](CLI::App *cmd) {
        for (CLI::App *sub : cmd->get_subcommands([](CLI::App *) { return true; })) {
            sub->footer("Also: --json, -d N, --path TEXT, --sim [PERSONA] (kirotool --help).");
            footer(sub);
        }
    };
    footer(&app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // "kirotool rom" alone: name the commands that may follow.
        CLI::App *cmd = &app;
        std::string path;
        while (!cmd->get_subcommands().empty()) {
            cmd = cmd->get_subcommands().front();
            path += (path.empty() ? "" : " ") + cmd->get_name();
        }
        if (cmd != &app && dynamic_cast<const CLI::RequiredError *>(&e) &&
            std::string(e.what()) == "A subcommand is required") {
            std::string names;
            for (CLI::App *sub : cmd->get_subcommands([](CLI::App *) { return true; }))
                names += (names.empty() ? "" : ", ") + sub->get_name();
            std::fprintf(stderr, "kirotool %s: give one of: %s (kirotool help %s)\n", path.c_str(), names.c_str(),
                         path.c_str());
            return kExitUsage;
        }
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }
    if (!selected) {
        std::cout << app.help();
        return argc == 1 ? kExitUsage : kExitOk;
    }
    opts.deviceGiven = device->count() > 0;
    if (opts.simGiven) {
#ifdef KIROTOOL_HAVE_SIM
        // The library leaves out a persona it cannot load; here that is a typing error.
        std::string err;
        for (size_t from = 0; from <= opts.sim.size() && !opts.sim.empty();) {
            const size_t comma = std::min(opts.sim.find(',', from), opts.sim.size());
            kiro::sim::SimPersona p;
            if (!kiro::sim::ResolvePersona(opts.sim.substr(from, comma - from), p, err)) {
                std::fprintf(stderr, "kirotool: --sim: %s\n", err.c_str());
                return kExitUsage;
            }
            from = comma + 1;
        }
#endif
        SetSimEnvironment(opts.sim);
    }
    try {
        return selected();
    } catch (const CommandError &e) {
        std::fprintf(stderr, "kirotool: %s\n", e.message.c_str());
        return e.code;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kirotool: %s\n", e.what());
        return kExitFailure;
    }
}
