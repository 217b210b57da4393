// kirotool watch: cameras arriving and leaving as they happen and, with
// -d N, the interrupt notifications of camera N, until interrupted.
#include "Command.h"
#include "DeviceList.h"
#include "LibraryPath.h"
#include "Output.h"

#include "KiroSDK.h"
#include "KiroSDKEx.h"

#include <nlohmann/json.hpp>

#include <atomic>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kirotool {
namespace {

std::atomic<bool> g_bStop{false};
std::mutex g_OutLock;
bool g_bJson = false;

void OnStop(int) { g_bStop = true; }

// One event a line: under --json each line is one compact document.
void Say(const std::string &what, const nlohmann::json &fields, const std::string &text)
{
    std::lock_guard<std::mutex> g(g_OutLock);
    if (g_bJson) {
        nlohmann::json j = fields;
        j["event"] = what;
        PrintJson(j);
    } else {
        std::fprintf(Output().out, "%s  %s\n", what.c_str(), text.c_str());
        std::fflush(Output().out);
    }
}

// The library's interrupt loop prints console lines of its own on standard
// output ("Wait returned : 0"); while one is watched they go to standard
// error, and the tool's lines to the standard output it was given.
class StdoutForDocuments {
public:
    StdoutForDocuments()
    {
        std::fflush(stdout);
        const int saved = Dup(Fileno(stdout));
        if (saved < 0)
            return;
        m_pOut = FdOpen(saved);
        if (!m_pOut || Dup2(Fileno(stderr), Fileno(stdout)) < 0) {
            if (m_pOut)
                std::fclose(m_pOut);
            m_pOut = nullptr;
            return;
        }
        m_nSaved = Dup(saved);
        Output().out = m_pOut;
    }
    ~StdoutForDocuments()
    {
        if (!m_pOut)
            return;
        std::fflush(stdout);
        std::fflush(m_pOut);
        Output().out = stdout;
        if (m_nSaved >= 0) {
            Dup2(m_nSaved, Fileno(stdout));
            Close(m_nSaved);
        }
        std::fclose(m_pOut);
    }
    StdoutForDocuments(const StdoutForDocuments &) = delete;
    StdoutForDocuments &operator=(const StdoutForDocuments &) = delete;

private:
#ifdef _WIN32
    static int Fileno(std::FILE *f) { return _fileno(f); }
    static int Dup(int fd) { return _dup(fd); }
    static int Dup2(int a, int b) { return _dup2(a, b); }
    static int Close(int fd) { return _close(fd); }
    static std::FILE *FdOpen(int fd) { return _fdopen(fd, "w"); }
#else
    static int Fileno(std::FILE *f) { return fileno(f); }
    static int Dup(int fd) { return dup(fd); }
    static int Dup2(int a, int b) { return dup2(a, b); }
    static int Close(int fd) { return close(fd); }
    static std::FILE *FdOpen(int fd) { return fdopen(fd, "w"); }
#endif
    std::FILE *m_pOut = nullptr;
    int m_nSaved = -1;
};

void OnChange(const TIVEX_EX_DEVICE_CHANGE *r, void *)
{
    const std::string path = ToConsole(r->szDevPath);
    Say(r->dwEvent == TIVEX_EX_DEVICE_ARRIVAL ? "arrival" : "removal", {{"path", path}}, path);
}

void OnInterrupt(BYTE bIndex)
{
    Say("interrupt", {{"device", bIndex}}, "device " + std::to_string(bIndex));
}

int Watch(const Options &opts, bool interrupts)
{
    g_bJson = opts.json;
    std::signal(SIGINT, OnStop);
    std::signal(SIGTERM, OnStop);
    // Listed for the interrupts of one camera; freed once the loop is done.
    std::unique_ptr<Devices> devs;
    std::unique_ptr<StdoutForDocuments> moved;
    std::thread loop;
    BYTE idx = 0;
    if (interrupts) {
        moved = std::make_unique<StdoutForDocuments>();
        devs = std::make_unique<Devices>();
        idx = PickDevice(opts, *devs);
        TIVEX_SetCallBackFunction(OnInterrupt, idx);
        loop = std::thread([idx] {
            if (!TIVEX_OpenXuInterruptEvent(idx))
                Say("error", {{"message", "interrupt events unavailable"}}, "interrupt events unavailable");
        });
    }
    TIVEX_ExDeviceChangeRegisterCallback(OnChange, nullptr);
    {
        // The first line says what is watched; the events follow it.
        std::lock_guard<std::mutex> g(g_OutLock);
        if (g_bJson)
            PrintJson({{"event", "watching"}, {"interrupts", interrupts}});
        else
            std::fprintf(Output().out, "watching %s\n",
                         interrupts ? "arrivals, removals and interrupts" : "arrivals and removals");
        std::fflush(Output().out);
    }
    while (!g_bStop)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    TIVEX_ExDeviceChangeRegisterCallback(nullptr, nullptr);
    if (loop.joinable()) {
        // Close needs the loop waiting; it may be between two registrations.
        for (int i = 0; i < 20 && !TIVEX_CloseXuInterruptEvent(idx); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        loop.join();
        TIVEX_SetCallBackFunction(nullptr, idx);
    }
    return kExitOk;
}

RegisterCommand reg(15, [](CLI::App &app, Options &opts, Action &selected) {
    auto *cmd = app.add_subcommand(
        "watch", "Print cameras arriving and leaving (with -d N or --path: that camera's interrupts) until Ctrl-C");
    cmd->callback([&opts, &selected]() {
        selected = [&opts]() { return Watch(opts, opts.deviceGiven || !opts.path.empty()); };
    });
});

}  // namespace
}  // namespace kirotool
