#include "port/dialog.h"

#include "port/port.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kiro::port {

namespace {

// Exit status a child uses when the chooser program could not be started.
constexpr int kExecFailed = 127;

struct RunResult {
    bool started = false;
    int status = -1;
    std::string out;
};

// Runs argv[0] from PATH with argv, no shell, and collects its standard output.
RunResult RunChooser(const std::vector<std::string> &args)
{
    RunResult r;
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe(fds) != 0)
        return r;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return r;
    }
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execvp(argv[0], argv.data());
        ::_exit(kExecFailed);
    }
    ::close(fds[1]);
    char buf[512];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.started = r.status != kExecFailed;
    return r;
}

bool HaveDesktop()
{
    const char *x = std::getenv("DISPLAY");
    const char *w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

}  // namespace

DialogResult OpenFileDialog(const wchar_t *filterName, const wchar_t *pattern, wchar_t *path, DWORD cch)
{
    if (!HaveDesktop() || !path || cch == 0)
        return DialogResult::Unavailable;
    std::string name = Narrow(filterName), pat = Narrow(pattern), start = Narrow(path);

    std::vector<std::string> zenity = {"zenity", "--file-selection", "--title=Open",
                                       "--file-filter=" + name + " | " + pat};
    if (!start.empty())
        zenity.push_back("--filename=" + start);
    std::vector<std::string> kdialog = {"kdialog", "--getopenfilename", start.empty() ? "." : start,
                                        pat + "|" + name};

    for (const auto *args : {&zenity, &kdialog}) {
        RunResult r = RunChooser(*args);
        if (!r.started)
            continue;
        if (r.status != 0)
            return DialogResult::Cancelled;
        while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r'))
            r.out.pop_back();
        std::wstring chosen = Widen(r.out);
        if (chosen.empty() || chosen.size() >= cch)
            return DialogResult::Unavailable;
        chosen.copy(path, chosen.size());
        path[chosen.size()] = 0;
        return DialogResult::Chosen;
    }
    return DialogResult::Unavailable;
}

}  // namespace kiro::port
