// Each command group of kirotool lives in its own cmd_*.cpp and registers
// itself here at start-up, so adding a command never touches main.cpp.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kirotool {

struct Options {
    bool json = false;
    bool quiet = false;        // -q: no notes on standard error
    std::string sim;  // persona for --sim, empty when not given
    bool simGiven = false;
    int device = 0;
    bool deviceGiven = false;  // -d on the command line
    std::string path;          // --path: part of a camera's device path
};

// The work of the chosen subcommand; runs after the whole command line is
// parsed (and the environment for --sim is set). Returns the exit code.
using Action = std::function<int()>;

// Called once with the root application; adds the group's subcommands. A
// subcommand's parse callback stores its work in `selected`.
using SetupFn = std::function<void(CLI::App &app, Options &opts, Action &selected)>;

struct CommandRegistry {
    static std::vector<std::pair<int, SetupFn>> &All();
};

// Registers a command group; `order` sorts the groups in --help.
struct RegisterCommand {
    RegisterCommand(int order, SetupFn fn) { CommandRegistry::All().emplace_back(order, std::move(fn)); }
};

// The words the bash completion offers for an option's value or a
// positional argument, where they are not an IsMember list.
inline std::map<const CLI::Option *, std::vector<std::string>> &CompletionWords()
{
    static std::map<const CLI::Option *, std::vector<std::string>> words;
    return words;
}

inline CLI::Option *Completes(CLI::Option *o, std::vector<std::string> words)
{
    if (o)
        CompletionWords()[o] = std::move(words);
    return o;
}

// Exit codes: 0 success, 1 device or operation failure, 2 usage.
enum ExitCode { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

// Thrown by a command to end with a one-line message and an exit code.
struct CommandError {
    std::string message;
    int code = kExitFailure;
};

}  // namespace kirotool
