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
        std::printf("%s  %s\n", what.c_str(), text.c_str());
        std::fflush(stdout);
    }
}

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
    std::thread loop;
    BYTE idx = 0;
    if (interrupts) {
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
            std::printf("watching %s\n", interrupts ? "arrivals, removals and interrupts" : "arrivals and removals");
        std::fflush(stdout);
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
