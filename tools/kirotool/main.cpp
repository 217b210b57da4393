#include "Command.h"
#include "LibraryPath.h"
#include "Output.h"

#include "KiroSDK.h"

#ifdef KIROTOOL_HAVE_SIM
#include "sim/SimPersona.h"
#endif

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <new>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <iostream>

#ifdef _WIN32
#include <windows.h>
#else
#include <climits>
#include <unistd.h>
#endif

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
// The library drops the trace log's lines silently when it cannot write the
// log (a tool installed where users cannot write); with the log asked for by
// the user switch (or the INI key beside the program, the same rules as the
// library's), say so once.
void WarnWhenTraceLogCannotBeWritten()
{
#ifdef _WIN32
    DWORD value = 0, size = sizeof value;
    bool asked;
    wchar_t exe[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring dir(exe, n);
    dir.resize(dir.find_last_of(L"\\/") + 1);
    if (RegGetValueW(HKEY_CURRENT_USER, L"XTrace", L"LOGFILE", RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS)
        asked = value != 0;
    else
        asked = GetPrivateProfileIntW(L"OUTPUT", L"FILE", 0, (dir + L"TvDbgCfg.ini").c_str()) != 0;
    if (!asked)
        return;
    wchar_t own[MAX_PATH] = {};
    DWORD bytes = sizeof own;
    if (RegGetValueW(HKEY_CURRENT_USER, L"XTrace", L"LOGDIR", RRF_RT_REG_SZ, nullptr, own, &bytes) ==
            ERROR_SUCCESS &&
        own[0]) {
        dir = own;
        if (dir.back() != L'\\' && dir.back() != L'/')
            dir.push_back(L'\\');
    }
    const std::wstring probe = dir + L"kirotool-" + std::to_wstring(GetCurrentProcessId()) + L".tmp";
    HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return;
    }
    std::fprintf(stderr, "kirotool: no trace log: %s cannot be written (the LOGDIR value of HKEY_CURRENT_USER\\XTrace "
                 "names another folder)\n", ToConsole(dir).c_str());
#else
    char exe[PATH_MAX + 1] = {};
    const ssize_t n = readlink("/proc/self/exe", exe, PATH_MAX);
    std::string dir(exe, n > 0 ? static_cast<size_t>(n) : 0);
    dir.resize(dir.find_last_of('/') + 1);
    bool asked = false;
    const char *sw = std::getenv("XTRACE_LOGFILE");
    char *end = nullptr;
    const long long v = sw && *sw ? std::strtoll(sw, &end, 0) : 0;
    if (sw && *sw && end != sw && *end == 0) {
        asked = v != 0;
    } else {
        // [OUTPUT] FILE=n, names without regard to case
        std::ifstream ini(dir + "TvDbgCfg.ini");
        bool output = false;
        for (std::string line; std::getline(ini, line);) {
            line.erase(0, line.find_first_not_of(" \t"));
            line.erase(line.find_last_not_of(" \t\r") + 1);
            auto lower = line;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            if (!lower.empty() && lower[0] == '[')
                output = lower == "[output]";
            else if (output && lower.rfind("file", 0) == 0 && lower.find('=') != std::string::npos &&
                     lower.substr(0, lower.find('=')).find_last_not_of(" \t") == 3)
                asked = std::atoi(lower.c_str() + lower.find('=') + 1) != 0;
        }
    }
    if (!asked)
        return;
    if (const char *own = std::getenv("XTRACE_LOGDIR"); own && *own) {
        dir = own;
        if (dir.back() != '/')
            dir.push_back('/');
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        std::fprintf(stderr, "kirotool: no trace log: %s cannot be written (XTRACE_LOGDIR names another folder)\n",
                     dir.c_str());
#endif
}

void SetEnv(const char *name, const std::string &value)
{
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

// --verbose: the library's own user trace switches, so that its trace lines
// reach standard error. LEVELS picks the trace levels (0 general, 1 OSD, 2
// image loader, 3 device traffic, x failures); none given, all of them. The
// library reads the switches as it loads, which is before main: when they
// are not yet as asked, kirotool runs itself again with them set.
void SetVerbose(const std::string &levels, char **argv)
{
    static const char *const names[5] = {"0", "1", "2", "3", "x"};
    bool on[5] = {levels.empty(), levels.empty(), levels.empty(), levels.empty(), levels.empty()};
    for (size_t from = 0; from < levels.size();) {
        const size_t comma = std::min(levels.find(',', from), levels.size());
        std::string word = levels.substr(from, comma - from);
        if (word == "X")
            word = "x";
        bool known = false;
        for (int i = 0; i < 5; ++i)
            if (word == names[i])
                known = on[i] = true;
        if (!known)
            throw CommandError{"--verbose: bad level \"" + word + "\" (0, 1, 2, 3 or x, separated by commas)",
                               kExitUsage};
        from = comma + 1;
    }
#ifdef _WIN32
    // There the library's switches live in the user's registry and its trace
    // goes to the debugger's channel, not to standard error.
    Note("--verbose: on Windows the trace goes to the debug channel; set VIEW=1 under HKEY_CURRENT_USER\\XTrace "
         "and watch it with a debug viewer (docs/trace.md)");
    (void)on;
    (void)argv;
#else
    static const char *const vars[6] = {"XTRACE_VIEW",    "XTRACE_LEVEL_0", "XTRACE_LEVEL_1",
                                        "XTRACE_LEVEL_2", "XTRACE_LEVEL_3", "XTRACE_LEVEL_X"};
    bool same = true;
    for (int i = 0; i < 6; ++i) {
        const char *want = i == 0 || on[i - 1] ? "1" : "0";
        const char *have = std::getenv(vars[i]);
        same = same && have && std::strcmp(have, want) == 0;
        SetEnv(vars[i], want);
    }
    if (same)
        return;
    std::fflush(nullptr);
    execv("/proc/self/exe", argv);
    Note(std::string("--verbose: cannot run again with the trace switched on: ") + std::strerror(errno));
#endif
}

// --json before the command line is parsed, so that a usage error is
// reported in the form asked for.
bool JsonAsked(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            break;
        if (std::strcmp(argv[i], "--json") == 0)
            return true;
    }
    return false;
}
}  // namespace kirotool

int main(int argc, char **argv)
{
    using namespace kirotool;
    // Named here, so that usage lines say "kirotool", not the path it was run by.
    CLI::App app{"kirotool - find, inspect and program cameras built on the controller chips", "kirotool"};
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
    auto *simOpt = app.add_option_function<std::string>(
           "--sim",
           [&](const std::string &p) {
               opts.simGiven = true;
               opts.sim = p;
           },
           "Run against the built-in virtual camera (optionally naming its persona)")
        ->expected(0, 1)
        ->type_name("PERSONA");
#ifdef KIROTOOL_HAVE_SIM
    Completes(simOpt, kiro::sim::BuiltinPersonaNames());
#else
    (void)simOpt;
#endif
    std::string verboseLevels;
    bool verbose = false;
    auto *verboseOpt = app.add_option_function<std::string>(
                              "-v,--verbose",
                              [&](const std::string &l) {
                                  verbose = true;
                                  verboseLevels = l;
                              },
                              "Show the library's trace on standard error (LEVELS: 0,1,2,3,x; default all)")
                           ->expected(0, 1)
                           ->type_name("LEVELS");
    app.add_flag("-q,--quiet", opts.quiet, "Leave out notes and progress on standard error (which camera was taken, warnings, bars)")
        ->excludes(verboseOpt);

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

    Output().json = JsonAsked(argc, argv);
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
            const std::string msg = ": give one of: " + names + " (kirotool help " + path + ")";
            if (Output().json)
                PrintError(path + msg, kExitUsage);
            else
                std::fprintf(stderr, "kirotool %s%s\n", path.c_str(), msg.c_str());
            return kExitUsage;
        }
        // A usage error is one line, as every other error is, naming the
        // help that shows the command's words.
        if (e.get_exit_code() != 0) {
            PrintError(std::string(e.what()) + (path.empty() ? " (kirotool --help)" : " (kirotool help " + path + ")"),
                       kExitUsage);
            return kExitUsage;
        }
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }
    Output().json = opts.json;
    Output().quiet = opts.quiet;
    if (!selected && opts.json) {
        PrintError("give a command (kirotool --help lists them)", kExitUsage);
        return kExitUsage;
    }
    if (!selected) {
        std::cout << app.help();
        return argc == 1 ? kExitUsage : kExitOk;
    }
    opts.deviceGiven = device->count() > 0;
    WarnWhenTraceLogCannotBeWritten();
    if (opts.simGiven) {
#ifdef KIROTOOL_HAVE_SIM
        // The library leaves out a persona it cannot load; here that is a typing error.
        std::string err;
        for (size_t from = 0; from <= opts.sim.size() && !opts.sim.empty();) {
            const size_t comma = std::min(opts.sim.find(',', from), opts.sim.size());
            kiro::sim::SimPersona p;
            if (!kiro::sim::ResolvePersona(opts.sim.substr(from, comma - from), p, err)) {
                PrintError("--sim: " + err, kExitUsage);
                return kExitUsage;
            }
            from = comma + 1;
        }
#endif
        SetSimEnvironment(opts.sim);
    }
    try {
        if (verbose)
            SetVerbose(verboseLevels, argv);
        return selected();
    } catch (const CommandError &e) {
        PrintError(e.message, e.code);
        return e.code;
    } catch (const std::bad_alloc &) {
        PrintError("out of memory: the command needed more than the system would give", kExitFailure);
        return kExitFailure;
    } catch (const std::exception &e) {
        PrintError(e.what(), kExitFailure);
        return kExitFailure;
    }
}
