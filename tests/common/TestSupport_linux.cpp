/*
 * Provides the tests' system helpers through POSIX calls: finding the executable and the loaded
 * library, changing the environment, running the program again and handling small files. Paths are
 * wide strings here and become UTF-8 just before a system call takes them. SetEnv and
 * SetUserTraceSetting change this process's own environment, which RunSelf copies for the child,
 * so they have to be called before it.
 */
#include "TestSupport.h"

#include <dirent.h>
#include <dlfcn.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "KiroSDK.h"

extern char **environ;

namespace kirotest {

// Takes one wchar_t as a whole code point, since it has 32 bits on Linux and no surrogate pairs
// need joining. U+00E9 goes through the two-byte branch and becomes C3 A9.
std::string Utf8(const std::wstring &w)
{
    std::string out;
    for (wchar_t c : w) {
        uint32_t cp = static_cast<uint32_t>(c);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

static std::wstring Wide(const std::string &s)
{
    return std::wstring(s.begin(), s.end());
}

std::wstring SelfPath()
{
    char buf[4096];
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return std::wstring();
    return Wide(std::string(buf, static_cast<size_t>(n)));
}

std::wstring SelfDir()
{
    std::wstring p = SelfPath();
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so an empty path yields an
    // empty directory.
    return p.substr(0, p.find_last_of(L'/') + 1);
}

std::wstring LoadedLibraryPath()
{
    Dl_info info{};
    // dladdr names the loaded object that contains an address, so a library function leads to the
    // library's file.
    if (!dladdr(reinterpret_cast<void *>(&TIVEX_GetProductVersion), &info) || !info.dli_fname)
        return std::wstring();
    return Wide(info.dli_fname);
}

void SetEnv(const char *name, const char *value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

int RunSelf(const std::vector<std::string> &args, const std::vector<std::pair<std::string, std::string>> &env)
{
    std::string self = Utf8(SelfPath());
    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e)
        envs.emplace_back(*e);
    for (const auto &kv : env)
        envs.push_back(kv.first + "=" + kv.second);
    std::vector<char *> argv{const_cast<char *>(self.c_str())};
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // Pointers are taken once envs has stopped growing; a later reallocation would leave them
    // dangling.
    std::vector<char *> envp;
    for (auto &e : envs)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    // A child ended by a signal has no exit code and also yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void SetUserTraceSetting(const char *name, long value)
{
    std::string var = std::string("XTRACE_") + name;
    // Zero is a setting of its own and is stored.
    if (value < 0)
        unsetenv(var.c_str());
    else
        setenv(var.c_str(), std::to_string(value).c_str(), 1);
}

std::vector<uint8_t> ReadBytes(const std::wstring &path)
{
    std::ifstream in(Utf8(path), std::ios::binary);
    // A file that cannot be opened gives an empty vector, as the iterator is at its end from the
    // start.
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool WriteText(const std::wstring &path, const std::string &text)
{
    std::ofstream out(Utf8(path), std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

bool RemoveFile(const std::wstring &path)
{
    return unlink(Utf8(path).c_str()) == 0;
}

bool FileExists(const std::wstring &path)
{
    struct stat st {};
    return stat(Utf8(path).c_str(), &st) == 0;
}

std::vector<std::wstring> ListDir(const std::wstring &dir)
{
    std::vector<std::wstring> names;
    DIR *d = opendir(Utf8(dir).c_str());
    if (!d)
        return names;
    while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
            names.push_back(Wide(e->d_name));
    closedir(d);
    return names;
}

}  // namespace kirotest
