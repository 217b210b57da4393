// kirotool help [COMMAND...] [--man], kirotool completion bash: the help of
// one command, the manual page and the bash completion script, all written
// from the same command tree that parses the command line and prints --help,
// so that none of them can drift from the tool.
#include "Command.h"

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef KIROTOOL_VERSION
#define KIROTOOL_VERSION "unknown"
#endif

namespace kirotool {
namespace {

bool IsHelp(const CLI::Option *o)
{
    for (const std::string &n : o->get_lnames())
        if (n == "help")
            return true;
    return false;
}

bool TakesValue(const CLI::Option *o) { return o->get_items_expected_min() > 0; }

std::vector<CLI::App *> Commands(CLI::App *app)
{
    return app->get_subcommands([](CLI::App *s) { return !s->get_group().empty(); });
}

std::vector<std::string> OptionNames(const CLI::Option *o)
{
    std::vector<std::string> names;
    for (const std::string &s : o->get_snames())
        names.push_back("-" + s);
    for (const std::string &l : o->get_lnames())
        names.push_back("--" + l);
    return names;
}

// ---- manual page --------------------------------------------------------------------

// Roff text: backslashes and hyphens escaped, no line starting with a control
// character.
std::string Roff(const std::string &text)
{
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && (c == '.' || c == '\''))
            out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        lineStart = c == '\n';
    }
    return out;
}

std::string ValueName(const CLI::Option *o)
{
    if (o->get_positional() && !o->nonpositional())
        return o->get_name(true);
    std::string t = o->get_type_name();
    return t.empty() ? "VALUE" : t;
}

std::string OptionTerm(const CLI::Option *o)
{
    if (!o->nonpositional())
        return "\\fI" + Roff(o->get_name(true)) + "\\fR";
    std::string term;
    for (const std::string &n : OptionNames(o))
        term += (term.empty() ? "" : ", ") + std::string("\\fB") + Roff(n) + "\\fR";
    if (o->get_items_expected_max() > 0) {
        const std::string v = "\\fI" + Roff(ValueName(o)) + "\\fR";
        term += " " + (o->get_items_expected_min() == 0 ? "[" + v + "]" : v);
    }
    return term;
}

std::string Usage(const std::string &path, CLI::App *cmd)
{
    std::string u = "\\fBkirotool " + Roff(path) + "\\fR";
    for (const CLI::Option *o : cmd->get_options()) {
        if (!o->get_positional() || o->nonpositional())
            continue;
        std::string n = "\\fI" + Roff(o->get_name(true)) + "\\fR";
        if (o->get_items_expected_max() > 1)
            n += "...";
        u += " " + (o->get_required() ? n : "[" + n + "]");
    }
    bool options = false;
    for (const CLI::Option *o : cmd->get_options())
        options = options || (o->nonpositional() && !IsHelp(o));
    if (options)
        u += " [\\fIOPTIONS\\fR]";
    return u;
}

void ManCommand(std::ostream &out, const std::string &path, CLI::App *cmd)
{
    std::vector<CLI::App *> subs = Commands(cmd);
    if (subs.empty()) {
        out << ".TP\n" << Usage(path, cmd) << "\n" << Roff(cmd->get_description()) << "\n";
        for (const CLI::Option *o : cmd->get_options()) {
            if (IsHelp(o))
                continue;
            out << ".RS\n.TP\n" << OptionTerm(o) << "\n" << Roff(o->get_description()) << "\n.RE\n";
        }
        return;
    }
    for (CLI::App *s : subs)
        ManCommand(out, path + " " + s->get_name(), s);
}

int Man(CLI::App &app)
{
    std::ostream &out = std::cout;
    out << ".\\\" Written by kirotool help --man from the tool's own command tree.\n"
        << ".TH KIROTOOL 1 \"\" \"KiroSDK " << KIROTOOL_VERSION << "\" \"User Commands\"\n"
        << ".SH NAME\nkirotool \\- " << Roff(app.get_description().substr(app.get_description().find(" - ") + 3))
        << "\n.SH SYNOPSIS\n\\fBkirotool\\fR [\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fIARGUMENTS\\fR]\n"
        << ".SH DESCRIPTION\n"
        << "\\fBkirotool\\fR is the command-line face of the KiroSDK library and uses only its public C API, as "
           "any host program would. It lists the attached cameras, identifies them, reads and writes their "
           "address spaces, detects, dumps, erases and programs the external ROM, upgrades the firmware with a "
           "read-back of every byte, stamps MFi accessory blocks into images and decodes the library's trace "
           "logs.\n.PP\n"
           "Commands that address a camera take it from the device list: \\fB\\-d\\fR \\fIN\\fR by index, or "
           "\\fB\\-\\-path\\fR \\fITEXT\\fR by a part of its device path; without either, the first camera. "
           "Options may come before or after the command. A progress bar is shown only when standard error is "
           "a terminal.\n"
        << ".SH OPTIONS\n";
    for (const CLI::Option *o : app.get_options())
        out << ".TP\n" << OptionTerm(o) << "\n" << Roff(o->get_description()) << "\n";
    out << ".SH COMMANDS\nEvery command takes \\fB\\-h\\fR, \\fB\\-\\-help\\fR.\n";
    for (CLI::App *s : Commands(&app))
        ManCommand(out, s->get_name(), s);
    out << ".SH EXIT STATUS\n.TP\n0\nSuccess.\n.TP\n1\nThe device or operation failed: no camera, a camera that "
           "does not answer, a file that cannot be read, an image the library refuses.\n.TP\n2\nUsage error: "
           "unknown command, missing or malformed argument, a \\fB\\-\\-path\\fR that matches several cameras.\n"
        << ".SH ENVIRONMENT\n.TP\n\\fBKIRO_SIM\\fR\n\\fBbuiltin\\fR (or \\fBbuiltin:\\fR\\fIPERSONA\\fR[,...]) "
           "lists in-process virtual cameras; \\fBunix:\\fR\\fIPATH\\fR or \\fBtcp:127.0.0.1:\\fR\\fIPORT\\fR the "
           "cameras of a \\fBkirotool sim serve\\fR server. Unset, only attached cameras are listed.\n"
           ".TP\n\\fBXTRACE_LOGFILE\\fR, \\fBXTRACE_VIEW\\fR, \\fBXTRACE_LEVEL_0\\fR ... \\fBXTRACE_LEVEL_3\\fR, "
           "\\fBXTRACE_LEVEL_X\\fR\nSwitch the library's trace on (a log file beside the program, or standard "
           "error); decode a log file with \\fBkirotool trace decode\\fR.\n"
           ".TP\n\\fBKIROTOOL_HISTORY\\fR\nThe history database (SQLite) that every upgrade, erase, ROM write and "
           "MFi stamping is recorded in, in place of the per-user file below.\n"
           ".TP\n\\fBKIROTOOL_STATION\\fR\nThe station name the history records (default: the host name).\n"
        << ".SH FILES\n.TP\n$XDG_STATE_HOME/kirotool/history.db, ~/.local/state/kirotool/history.db\nThe history "
           "(Windows: %LOCALAPPDATA%\\ekirotool\\ehistory.db); read it with \\fBkirotool history\\fR.\n"
           ".TP\n/usr/lib/udev/rules.d/60\\-kirosdk.rules\nGives the user at the seat access to the "
           "USB device nodes of cameras that no kernel driver holds. Cameras under uvcvideo need no rule.\n"
           ".TP\n/usr/share/bash\\-completion/completions/kirotool\nBash completion, as written by "
           "\\fBkirotool completion bash\\fR.\n"
        << ".SH EXAMPLES\n.nf\nkirotool \\-\\-sim list\nkirotool \\-\\-sim sim image \\-o fw.bin\n"
           "kirotool \\-d 1 upgrade fw.bin\nkirotool \\-\\-path 1\\-2.3 \\-\\-json info\n.fi\n"
        << ".SH SEE ALSO\nThe kirotool guide (docs/kirotool.md) and the host guide (docs/host-guide.md) of the "
           "KiroSDK sources.\n";
    return kExitOk;
}

// ---- bash completion ----------------------------------------------------------------

std::string Words(const std::vector<std::string> &w)
{
    std::string s;
    for (const std::string &x : w)
        s += (s.empty() ? "" : " ") + x;
    return s;
}

struct CompletionTables {
    std::map<std::string, std::vector<std::string>> commands, options, valued;
    std::map<std::string, std::string> choices;  // "path|option" -> words
};

std::vector<std::string> ChoicesOf(const CLI::Option *o)
{
    // CLI11's IsMember validator describes itself as "{a,b,c}".
    std::string d;
    const std::string t = o->get_type_name();
    const size_t open = t.find('{'), close = t.find('}');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return {};
    std::vector<std::string> out;
    std::stringstream ss(t.substr(open + 1, close - open - 1));
    while (std::getline(ss, d, ','))
        out.push_back(d);
    return out;
}

void Collect(CompletionTables &t, const std::string &path, CLI::App *cmd)
{
    std::vector<std::string> &cmds = t.commands[path];
    std::vector<std::string> &opts = t.options[path];
    std::vector<std::string> &valued = t.valued[path];
    for (CLI::App *s : Commands(cmd))
        cmds.push_back(s->get_name());
    for (const CLI::Option *o : cmd->get_options()) {
        // -h is offered once, with the tool's own options.
        if (!o->nonpositional() || (IsHelp(o) && cmd->get_parent()))
            continue;
        for (const std::string &n : OptionNames(o)) {
            opts.push_back(n);
            if (TakesValue(o)) {
                valued.push_back(n);
                std::vector<std::string> c = ChoicesOf(o);
                if (!c.empty())
                    t.choices[path + "|" + n] = Words(c);
            }
        }
    }
    for (CLI::App *s : Commands(cmd))
        Collect(t, path + " " + s->get_name(), s);
}

std::string Quote(const std::string &s)
{
    return "'" + s + "'";
}

int Completion(CLI::App &app, const std::string &shell)
{
    if (shell != "bash")
        throw CommandError{"only bash completion is written (kirotool completion bash)", kExitUsage};
    CompletionTables t;
    // Keyed by the command words, from "kirotool" on: bash has no empty keys.
    Collect(t, "kirotool", &app);
    std::ostream &out = std::cout;
    out << "# bash completion for kirotool, written by: kirotool completion bash\n"
           "# Install as /usr/share/bash-completion/completions/kirotool or\n"
           "# ~/.local/share/bash-completion/completions/kirotool, or source it.\n\n"
           "declare -gA _kirotool_cmds=(\n";
    for (auto &e : t.commands)
        out << "    [" << Quote(e.first) << "]=" << Quote(Words(e.second)) << "\n";
    out << ")\ndeclare -gA _kirotool_opts=(\n";
    for (auto &e : t.options)
        out << "    [" << Quote(e.first) << "]=" << Quote(Words(e.second)) << "\n";
    out << ")\ndeclare -gA _kirotool_valued=(\n";
    for (auto &e : t.valued)
        if (!e.second.empty())
            out << "    [" << Quote(e.first) << "]=" << Quote(" " + Words(e.second) + " ") << "\n";
    out << ")\ndeclare -gA _kirotool_choices=(\n";
    for (auto &e : t.choices)
        out << "    [" << Quote(e.first) << "]=" << Quote(e.second) << "\n";
    // Options are accepted before or after the command words, and a parent's
    // options after a child's: an option's value is skipped wherever it is.
    out << ")\n\n"
           "_kirotool_takes_value()\n"
           "{\n"
           "    local p=$1\n"
           "    while :; do\n"
           "        [[ ${_kirotool_valued[$p]} == *\" $2 \"* ]] && return 0\n"
           "        [ \"$p\" = kirotool ] && return 1\n"
           "        p=${p% *}\n"
           "    done\n"
           "}\n\n"
           "_kirotool()\n"
           "{\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev= path=kirotool w i skip=0\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        w=${COMP_WORDS[i]}\n"
           "        if ((skip)); then skip=0; prev=; continue; fi\n"
           "        prev=\n"
           "        if [[ $w == -* ]]; then\n"
           "            if [[ $w != *=* ]] && _kirotool_takes_value \"$path\" \"$w\"; then skip=1; prev=$w; fi\n"
           "            continue\n"
           "        fi\n"
           "        if [[ \" ${_kirotool_cmds[$path]} \" == *\" $w \"* ]]; then\n"
           "            path+=\" $w\"\n"
           "        fi\n"
           "    done\n"
           "    COMPREPLY=()\n"
           "    if ((skip)); then\n"
           "        local p=$path c=\n"
           "        while :; do\n"
           "            c=${_kirotool_choices[$p|$prev]}\n"
           "            [ -n \"$c\" ] || [ \"$p\" = kirotool ] && break\n"
           "            p=${p% *}\n"
           "        done\n"
           "        [ -n \"$c\" ] && COMPREPLY=($(compgen -W \"$c\" -- \"$cur\"))\n"
           "        return 0\n"
           "    fi\n"
           "    if [[ $cur == -* ]]; then\n"
           "        local words=${_kirotool_opts[$path]} p=$path\n"
           "        while [ \"$p\" != kirotool ]; do\n"
           "            p=${p% *}\n"
           "            words+=\" ${_kirotool_opts[$p]}\"\n"
           "        done\n"
           "        COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
           "    elif [ -n \"${_kirotool_cmds[$path]}\" ]; then\n"
           "        COMPREPLY=($(compgen -W \"${_kirotool_cmds[$path]}\" -- \"$cur\"))\n"
           "    fi\n"
           "    return 0\n"
           "}\n"
           "complete -o default -F _kirotool kirotool\n";
    return kExitOk;
}

// ---- help ---------------------------------------------------------------------------

int Help(CLI::App &app, const std::vector<std::string> &path)
{
    CLI::App *cmd = &app;
    std::string prev;  // the words before the command, as --help shows them
    for (const std::string &name : path) {
        CLI::App *next = nullptr;
        for (CLI::App *s : Commands(cmd))
            if (s->get_name() == name)
                next = s;
        if (!next)
            throw CommandError{"no command \"" + name + "\"" +
                                   (cmd == &app ? std::string() : " under \"" + cmd->get_name() + "\"") +
                                   " (kirotool --help lists the commands)",
                               kExitUsage};
        prev = cmd == &app ? app.get_name() : prev + " " + cmd->get_name();
        cmd = next;
    }
    // Formatted directly: App::help would show the help of the command just
    // parsed, which is this one.
    std::cout << cmd->get_formatter()->make_help(cmd, prev.empty() ? app.get_name() : prev + " " + cmd->get_name(),
                                                 CLI::AppFormatMode::Normal);
    return kExitOk;
}

RegisterCommand reg(95, [](CLI::App &app, Options &, Action &selected) {
    auto path = std::make_shared<std::vector<std::string>>();
    auto man = std::make_shared<bool>(false);
    auto *help = app.add_subcommand("help", "Help of a command (kirotool help rom read); --man: the manual page");
    help->add_option("COMMAND", *path, "Command words");
    help->add_flag("--man", *man, "Write the manual page (roff) to standard output");
    help->callback([&app, &selected, path, man] {
        selected = [&app, path, man] { return *man ? Man(app) : Help(app, *path); };
    });

    auto shell = std::make_shared<std::string>();
    auto *comp = app.add_subcommand("completion", "Write a shell completion script (kirotool completion bash)");
    comp->add_option("SHELL", *shell, "The shell: bash")->required();
    comp->callback([&app, &selected, shell] { selected = [&app, shell] { return Completion(app, *shell); }; });
});

}  // namespace
}  // namespace kirotool
