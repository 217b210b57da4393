// kirotool erase / upgrade / fw-version: erasing the external ROM,
// programming a firmware image with its read-back, and the version record an
// image carries.
#include "Command.h"
#include "DeviceList.h"
#include "LibraryPath.h"
#include "ResultWords.h"
#include "Terminal.h"

#include "KiroSDK.h"
#include "KiroSDKEx.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace kirotool {
namespace {

// TIVEX_LoadBinFileFromPath2: the header signature does not match the camera.
constexpr BYTE kSignatureMismatch = 6;

BYTE OpenDevice(const Options &opts, const Devices &devs)
{
    const BYTE dev = PickDevice(opts, devs);
    if (!TIVEX_ExQueryExtRomType(dev))
        throw CommandError{"the external ROM could not be identified"};
    return dev;
}

// The running camera's firmware version record, as text.
std::string FwVersionText(const BYTE *rec)
{
    char head[64];
    std::snprintf(head, sizeof head, "sensor 0x%02X%02X, firmware 0x%02X%02X, setfile \"", rec[0], rec[1], rec[2],
                  rec[3]);
    std::string s = head;
    for (int i = 4; i < 16; ++i)
        s.push_back(rec[i] >= 0x20 && rec[i] < 0x7F ? static_cast<char>(rec[i]) : '.');
    return s + "\"";
}

std::string RunningVersion(BYTE dev)
{
    BYTE rec[16] = {};
    return TIVEX_GetFwVer(rec, dev) ? FwVersionText(rec) : std::string("(not readable)");
}

struct EraseArgs {
    std::string what;
    std::string value;
    bool dw = false;
};

int Erase(const Options &opts, const EraseArgs &a)
{
    if (a.what != "all" && a.what != "sector" && a.what != "block" && a.what != "sector-at" && a.what != "block-at")
        throw CommandError{"erase what? all, sector N, block N, sector-at ADDR or block-at ADDR", kExitUsage};
    Devices devs;
    const BYTE dev = OpenDevice(opts, devs);
    if (!TIVEX_ExtRomWriteEnable(TRUE, dev))
        throw CommandError{"the ROM could not be opened for writing"};
    BOOL ok = FALSE;
    if (a.what == "all") {
        ok = TIVEX_EraseAll(dev);
    } else {
        if (a.value.empty())
            throw CommandError{"erase " + a.what + " needs a number or an address", kExitUsage};
        const unsigned long v = ParseNumber(a.value, a.what == "sector" || a.what == "block" ? "number" : "address");
        if (a.what == "sector")
            ok = a.dw ? (v <= 0xFFFF && TIVEX_SpiCmdSectorEraseDwById(static_cast<WORD>(v), dev))
                      : (v <= 0xFF && TIVEX_SpiCmdSectorEraseById(static_cast<BYTE>(v), dev));
        else if (a.what == "block")
            ok = v <= 0xFF && (a.dw ? TIVEX_SpiCmdBlockEraseDwById(static_cast<BYTE>(v), dev)
                                    : TIVEX_SpiCmdBlockEraseById(static_cast<BYTE>(v), dev));
        else if (a.what == "sector-at")
            ok = a.dw ? TIVEX_SpiCmdSectorEraseDwByAddr(static_cast<DWORD>(v), dev)
                      : (v <= 0xFFFF && TIVEX_SpiCmdSectorEraseByAddr(static_cast<WORD>(v), dev));
        else if (a.what == "block-at")
            ok = a.dw ? TIVEX_SpiCmdBlockEraseDwByAddr(static_cast<DWORD>(v), dev)
                      : (v <= 0xFFFF && TIVEX_SpiCmdBlockEraseByAddr(static_cast<WORD>(v), dev));
        else
            throw CommandError{"erase what? all, sector N, block N, sector-at ADDR or block-at ADDR", kExitUsage};
    }
    TIVEX_ExtRomWriteEnable(FALSE, dev);
    if (!ok)
        throw CommandError{"erase " + a.what + (a.value.empty() ? "" : " " + a.value) + " failed"};
    if (opts.json)
        std::cout << nlohmann::json{{"erased", a.what + (a.value.empty() ? "" : " " + a.value)}}.dump() << "\n";
    else
        std::cout << "erased " << a.what << (a.value.empty() ? "" : " " + a.value) << "\n";
    return kExitOk;
}

// Progress of an upgrade: a bar with the rate on a terminal; otherwise (a
// log, a script) one line as each phase ends, and nothing beside --json.
struct UpgradeView {
    explicit UpgradeView(bool json) : quiet(json) {}
    bool quiet;
    bool bar = StderrIsTerminal();
    DWORD phase = 0;
    int lastTenth = -1;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    static const char *Name(DWORD p)
    {
        return p == TIVEX_EX_PHASE_ERASE ? "erase" : p == TIVEX_EX_PHASE_WRITE ? "write" : "verify";
    }

    void Show(DWORD p, DWORD done, DWORD total)
    {
        if (p != phase) {
            if (bar && phase)
                std::fputc('\n', stderr);
            phase = p;
            lastTenth = -1;
            start = std::chrono::steady_clock::now();
        }
        const double f = total ? static_cast<double>(done) / total : 1.0;
        if (bar) {
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const int width = 30, filled = static_cast<int>(f * width);
            std::fprintf(stderr, "\r%-6s [%s%s] %3d%%  %6.1f KiB/s", Name(p), std::string(filled, '#').c_str(),
                         std::string(width - filled, '.').c_str(), static_cast<int>(f * 100),
                         secs > 0 ? done / 1024.0 / secs : 0.0);
            std::fflush(stderr);
        } else if (!quiet && done >= total && lastTenth != 10) {
            lastTenth = 10;
            std::fprintf(stderr, "%s %u/%u\n", Name(p), static_cast<unsigned>(done), static_cast<unsigned>(total));
        }
    }

    void End()
    {
        if (bar && phase)
            std::fputc('\n', stderr);
    }
};

int Upgrade(const Options &opts, const std::string &file)
{
    Devices devs;
    const BYTE dev = OpenDevice(opts, devs);
    // Loaded with the loader's checks on (option 0). Its signature check
    // looks at the first listed camera only, so for another camera the
    // image's signature is held against that camera's chip here.
    std::vector<BYTE> image(0x10000, 0xFF);
    const std::wstring path = FromConsole(file);
    BYTE code = TIVEX_LoadBinFileFromPath2(image.data(), path.c_str(), 0);
    if (code == kSignatureMismatch && dev != 0)
        code = TIVEX_LoadBinFileFromPath2(image.data(), path.c_str(), 1);
    if (code != 0)
        throw CommandError{file + ": " + ResultWords(code) + " (code " + std::to_string(code) + ")"};
    if (dev != 0) {
        BYTE family = 0, part[8] = {};
        DWORD sigWord = 0;
        char sig[5] = {};
        if (!TIVEX_GetBackendInfo(&family, &sigWord, part, dev))
            throw CommandError{"the chip of camera #" + std::to_string(dev) + " is not known"};
        std::memcpy(sig, &sigWord, 4);
        const std::string want(reinterpret_cast<const char *>(&image[0x40]), 2);
        if (std::string(sig).find(want) == std::string::npos)
            throw CommandError{file + ": " + ResultWords(kSignatureMismatch) + " (code " +
                               std::to_string(kSignatureMismatch) + ")"};
    }
    DWORD size = 0;
    TIVEX_GetBinFileSize(&size);
    const std::string before = RunningVersion(dev);
    UpgradeView view(opts.json);
    auto cb = [](DWORD phase, DWORD done, DWORD total, void *ctx) -> BOOL {
        static_cast<UpgradeView *>(ctx)->Show(phase, done, total);
        return TRUE;
    };
    const BOOL ok = TIVEX_ExUpgradeWithProgress(image.data(), static_cast<DWORD>(image.size()), cb, &view, dev);
    view.End();
    if (!ok)
        throw CommandError{"upgrade failed; the ROM holds a partial image: repeat the upgrade"};
    BYTE rec[16] = {};
    const std::string after = TIVEX_GetFwVerFromBin(file.c_str(), rec) == 0 ? FwVersionText(rec) : "(not in the image)";
    if (opts.json) {
        std::cout << nlohmann::json{{"image", file}, {"bytes", size}, {"runningBefore", before}, {"imageVersion", after}}.dump(2)
                  << "\n";
    } else {
        std::cout << "upgraded camera #" << int(dev) << " with " << file << " (" << size << " bytes, verified)\n"
                  << "  running before: " << before << "\n"
                  << "  image now in ROM: " << after << "\n";
    }
    return kExitOk;
}

int FwVersion(const Options &opts, const std::string &file)
{
    BYTE rec[16] = {};
    const BYTE code = TIVEX_GetFwVerFromBin(file.c_str(), rec);
    if (code != 0) {
        static const char *const words[] = {"", "not a .bin file name", "the file cannot be read", "not a valid image",
                                            "larger than 64 KiB", "size not a multiple of 512", "signature mismatch",
                                            "no chip layout for the image's signature or offsets outside the image"};
        throw CommandError{file + ": " + (code < 8 ? words[code] : "unknown code") + " (code " +
                           std::to_string(code) + ")"};
    }
    if (opts.json)
        std::cout << nlohmann::json{{"file", file}, {"version", FwVersionText(rec)}}.dump() << "\n";
    else
        std::cout << file << ": " << FwVersionText(rec) << "\n";
    return kExitOk;
}

RegisterCommand reg(45, [](CLI::App &app, Options &opts, Action &selected) {
    auto erase = std::make_shared<EraseArgs>();
    auto *e = app.add_subcommand("erase", "Erase the external ROM or a part of it");
    e->add_option("WHAT", erase->what, "all | sector | block | sector-at | block-at")->required();
    e->add_option("N", erase->value, "Sector or block number, or a byte address");
    e->add_flag("--dw", erase->dw, "Reach the whole 24-bit range (numbers and addresses beyond 64 KiB)");
    e->callback([&opts, &selected, erase]() { selected = [&opts, erase]() { return Erase(opts, *erase); }; });

    auto file = std::make_shared<std::string>();
    auto *u = app.add_subcommand("upgrade", "Program a firmware image, reading it back to verify");
    u->add_option("FILE", *file, "The .bin image")->required();
    u->callback([&opts, &selected, file]() { selected = [&opts, file]() { return Upgrade(opts, *file); }; });

    auto vfile = std::make_shared<std::string>();
    auto *v = app.add_subcommand("fw-version", "The firmware version record an image carries");
    v->add_option("FILE", *vfile, "The .bin image")->required();
    v->callback([&opts, &selected, vfile]() { selected = [&opts, vfile]() { return FwVersion(opts, *vfile); }; });
});

}  // namespace
}  // namespace kirotool
