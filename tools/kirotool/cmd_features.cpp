// kirotool osd / h264 / control: the camera's on-screen display, its H.264
// encoder and its standard processing-unit and camera-terminal controls,
// through the public C API alone.
#include "Command.h"

#include "KiroSDK.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace kirotool {
namespace {

using Args = std::vector<std::string>;

// control set ... --auto
bool g_bAuto = false;

[[noreturn]] void Usage(const std::string &what)
{
    throw CommandError{what, kExitUsage};
}

[[noreturn]] void Fail(const std::string &what)
{
    throw CommandError{what, kExitFailure};
}

unsigned long Number(const std::string &text, unsigned long max, const char *what)
{
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end || errno || v > max || text[0] == '-')
        Usage(std::string("bad ") + what + ": " + text);
    return v;
}

long Signed(const std::string &text, const char *what)
{
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end || errno || v < -2147483647L - 1 || v > 2147483647L)
        Usage(std::string("bad ") + what + ": " + text);
    return v;
}

std::vector<BYTE> Hex(const std::string &text, size_t n, const char *what)
{
    if (text.size() != 2 * n)
        Usage(std::string(what) + " takes " + std::to_string(2 * n) + " hexadecimal digits");
    std::vector<BYTE> out(n);
    for (size_t i = 0; i < n; ++i) {
        unsigned v = 0;
        if (std::sscanf(text.c_str() + 2 * i, "%2x", &v) != 1 || !std::isxdigit(static_cast<unsigned char>(text[2 * i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[2 * i + 1])))
            Usage(std::string("bad ") + what + ": " + text);
        out[i] = static_cast<BYTE>(v);
    }
    return out;
}

std::string HexText(const BYTE *p, size_t n)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(t, sizeof t, "%02X", p[i]);
        s += t;
    }
    return s;
}

void Need(const Args &a, size_t n, const char *usage)
{
    if (a.size() != n)
        Usage(std::string("usage: ") + usage);
}

// Lists the cameras and checks the chosen one is there; frees the list on the way out.
struct Devices {
    explicit Devices(int index)
    {
        TIVEX_EnumDevs();
        BYTE count = 0;
        TIVEX_GetDevCount(&count);
        if (index < 0 || index >= count) {
            TIVEX_FreeDevs();
            Fail("no camera at index " + std::to_string(index));
        }
        dev = static_cast<BYTE>(index);
    }
    ~Devices() { TIVEX_FreeDevs(); }
    BYTE dev = 0;
};

void Check(BOOL ok, const std::string &what)
{
    if (!ok)
        Fail(what + " failed");
}

// ---- osd -------------------------------------------------------------------------

int Osd(const Options &opts, const Args &a)
{
    if (a.empty())
        Usage("usage: osd (enable on|off | reset | hdr | time HEX16 | string N HEX32 | window HEX18 | color HEX18 | show)");
    const std::string &op = a[0];
    if (op == "enable") {
        Need(a, 2, "osd enable on|off");
        if (a[1] != "on" && a[1] != "off")
            Usage("usage: osd enable on|off");
        Devices d(opts.device);
        Check(TIVEX_OsdEnableSet(a[1] == "on", d.dev), "OSD enable");
    } else if (op == "reset" || op == "hdr") {
        Need(a, 1, op == "reset" ? "osd reset" : "osd hdr");
        Devices d(opts.device);
        Check(op == "reset" ? TIVEX_OsdReset(d.dev) : TIVEX_OsdHdrWrite(d.dev), "OSD " + op);
    } else if (op == "time") {
        Need(a, 2, "osd time HEX16");
        auto t = Hex(a[1], 8, "time");
        Devices d(opts.device);
        Check(TIVEX_OsdTimeSyncSet(t.data(), d.dev), "OSD time");
    } else if (op == "string") {
        Need(a, 3, "osd string N HEX32");
        BYTE n = static_cast<BYTE>(Number(a[1], 255, "string index"));
        auto s = Hex(a[2], 16, "string record");
        Devices d(opts.device);
        Check(TIVEX_OsdStringSet(n, s.data(), d.dev), "OSD string");
    } else if (op == "window" || op == "color") {
        Need(a, 2, op == "window" ? "osd window HEX18" : "osd color HEX18");
        auto r = Hex(a[1], 9, op.c_str());
        Devices d(opts.device);
        Check(op == "window" ? TIVEX_OsdWindowSet(r.data(), d.dev) : TIVEX_OsdColorSet(r.data(), d.dev), "OSD " + op);
    } else if (op == "show") {
        Need(a, 1, "osd show");
        Devices d(opts.device);
        BYTE enable = 0, time[8] = {}, window[9] = {}, color[9] = {};
        Check(TIVEX_OsdEnableGet(&enable, d.dev), "OSD enable read");
        Check(TIVEX_OsdTimeSyncGet(time, d.dev), "OSD time read");
        Check(TIVEX_OsdWindowGet(window, d.dev), "OSD window read");
        Check(TIVEX_OsdColorGet(color, d.dev), "OSD colour read");
        std::cout << "enable " << static_cast<unsigned>(enable) << "\ntime   " << HexText(time, 8) << "\nwindow "
                  << HexText(window, 9) << "\ncolor  " << HexText(color, 9) << "\n";
    } else {
        Usage("unknown osd operation: " + op);
    }
    return kExitOk;
}

// ---- h264 ------------------------------------------------------------------------

int H264(const Options &opts, const Args &a)
{
    if (a.empty())
        Usage("usage: h264 (show | rate-mode LAYER MODE | bitrate LAYER PEAK AVG | qp LAYER TYPE MIN MAX | "
              "next-frame LAYER TYPE | reset LAYER)");
    const std::string &op = a[0];
    if (op == "show") {
        Need(a, 1, "h264 show");
        Devices d(opts.device);
        WORD ver = 0;
        Check(TIVEX_GetH264CtrlVer(&ver, d.dev), "H.264 version read");
        TIVEX_H264_RATE_CTRL mode = {};
        Check(TIVEX_H264RateCtrlModeGet(&mode, d.dev), "H.264 rate-control read");
        TIVEX_H264_BIT_RATE rate = {};
        Check(TIVEX_H264BitRateTargetGet(&rate, d.dev), "H.264 bit-rate read");
        char line[128];
        std::snprintf(line, sizeof line, "version 0x%04X\n", ver);
        std::cout << line;
        std::cout << "rate-mode layer " << mode.wLayer << " mode " << static_cast<unsigned>(mode.bMode)
                  << " (1 CBR, 2 VBR, 3 constant QP)\n";
        std::cout << "bitrate layer " << rate.wLayer << " peak " << rate.dwPeakBitRate << " average "
                  << rate.dwAverageBitRate << "\n";
        for (BYTE type = 0; type < 3; ++type) {
            TIVEX_H264_QP_STEPS qp = {};
            qp.bFrameType = type;
            Check(TIVEX_H264QpStepsGet(&qp, d.dev), "H.264 QP read");
            std::cout << "qp type " << static_cast<unsigned>(type) << " min " << static_cast<unsigned>(qp.bMinQp)
                      << " max " << static_cast<unsigned>(qp.bMaxQp) << "\n";
        }
    } else if (op == "rate-mode") {
        Need(a, 3, "h264 rate-mode LAYER MODE");
        TIVEX_H264_RATE_CTRL r = {};
        r.wLayer = static_cast<WORD>(Number(a[1], 0xFFFF, "layer"));
        r.bMode = static_cast<BYTE>(Number(a[2], 0xFF, "mode"));
        Devices d(opts.device);
        Check(TIVEX_H264RateCtrlModeSet(&r, d.dev), "H.264 rate-control set");
    } else if (op == "bitrate") {
        Need(a, 4, "h264 bitrate LAYER PEAK AVG");
        TIVEX_H264_BIT_RATE r = {};
        r.wLayer = static_cast<WORD>(Number(a[1], 0xFFFF, "layer"));
        r.dwPeakBitRate = static_cast<DWORD>(Number(a[2], 0xFFFFFFFFul, "peak bit rate"));
        r.dwAverageBitRate = static_cast<DWORD>(Number(a[3], 0xFFFFFFFFul, "average bit rate"));
        Devices d(opts.device);
        Check(TIVEX_H264BitRateTargetSet(&r, d.dev), "H.264 bit-rate set");
    } else if (op == "qp") {
        Need(a, 5, "h264 qp LAYER TYPE MIN MAX");
        TIVEX_H264_QP_STEPS r = {};
        r.wLayer = static_cast<WORD>(Number(a[1], 0xFFFF, "layer"));
        r.bFrameType = static_cast<BYTE>(Number(a[2], 0xFF, "frame type"));
        r.bMinQp = static_cast<BYTE>(Number(a[3], 0xFF, "minimum QP"));
        r.bMaxQp = static_cast<BYTE>(Number(a[4], 0xFF, "maximum QP"));
        Devices d(opts.device);
        Check(TIVEX_H264QpStepsSet(&r, d.dev), "H.264 QP set");
    } else if (op == "next-frame") {
        Need(a, 3, "h264 next-frame LAYER TYPE");
        TIVEX_H264_PICTURE_TYPE r = {};
        r.wLayer = static_cast<WORD>(Number(a[1], 0xFFFF, "layer"));
        r.wPictureType = static_cast<WORD>(Number(a[2], 0xFFFF, "picture type"));
        Devices d(opts.device);
        Check(TIVEX_H264NextFrameTypeSet(&r, d.dev), "H.264 next-frame set");
    } else if (op == "reset") {
        Need(a, 2, "h264 reset LAYER");
        TIVEX_H264_RESET_REC r = {};
        r.wLayer = static_cast<WORD>(Number(a[1], 0xFFFF, "layer"));
        Devices d(opts.device);
        Check(TIVEX_H264Reset(&r, d.dev), "H.264 reset");
    } else {
        Usage("unknown h264 operation: " + op);
    }
    return kExitOk;
}

// ---- control ---------------------------------------------------------------------

struct ControlName {
    const char *name;
    bool cameraTerminal;
    BYTE index;
};

// clang-format off
constexpr ControlName kControls[] = {
    {"brightness", false, 0}, {"contrast", false, 1}, {"hue", false, 2}, {"saturation", false, 3},
    {"sharpness", false, 4}, {"gamma", false, 5}, {"color-enable", false, 6}, {"white-balance", false, 7},
    {"backlight-compensation", false, 8}, {"gain", false, 9}, {"power-line-frequency", false, 10},
    {"digital-multiplier-limit", false, 11}, {"white-balance-component", false, 12},
    {"pan", true, 0}, {"tilt", true, 1}, {"roll", true, 2}, {"zoom", true, 3}, {"exposure", true, 4},
    {"iris", true, 5}, {"focus", true, 6}, {"ae-priority", true, 7},
};
// clang-format on

const ControlName &FindControl(const std::string &name)
{
    for (const ControlName &c : kControls)
        if (name == c.name)
            return c;
    Usage("unknown control: " + name + " (see: control list)");
}

std::string FlagsText(LONG flags)
{
    std::string s;
    if (flags & 1)
        s += "auto";
    if (flags & 2)
        s += s.empty() ? "manual" : ",manual";
    return s.empty() ? "-" : s;
}

int Control(const Options &opts, const Args &a)
{
    if (a.empty())
        Usage("usage: control (list | get NAME | set NAME VALUE [--auto])");
    const std::string &op = a[0];
    if (op == "list") {
        Need(a, 1, "control list");
        Devices d(opts.device);
        for (const ControlName &c : kControls) {
            DWORD range[6] = {};
            BOOL ok = c.cameraTerminal ? TIVEX_GetCameraTerminalRange(range, c.index, d.dev)
                                       : TIVEX_GetProcessingUnitRange(range, c.index, d.dev);
            if (!ok || !range[0])
                continue;
            TIVEX_PROP_VALUE v = {};
            BOOL got = c.cameraTerminal ? TIVEX_GetCameraTerminal(&v, c.index, d.dev)
                                        : TIVEX_GetProcessingUnit(&v, c.index, d.dev);
            std::cout << c.name << "  " << static_cast<LONG>(range[1]) << ".." << static_cast<LONG>(range[2])
                      << " step " << static_cast<LONG>(range[3]) << " default " << static_cast<LONG>(range[4])
                      << " [" << FlagsText(static_cast<LONG>(range[5])) << "]  value "
                      << (got ? std::to_string(v.lValue) + " " + FlagsText(v.lFlags) : std::string("?")) << "\n";
        }
    } else if (op == "get") {
        Need(a, 2, "control get NAME");
        const ControlName &c = FindControl(a[1]);
        Devices d(opts.device);
        TIVEX_PROP_VALUE v = {};
        Check(c.cameraTerminal ? TIVEX_GetCameraTerminal(&v, c.index, d.dev)
                               : TIVEX_GetProcessingUnit(&v, c.index, d.dev),
              std::string("reading ") + c.name);
        std::cout << v.lValue << " " << FlagsText(v.lFlags) << "\n";
    } else if (op == "set") {
        const bool automatic = g_bAuto;
        Need(a, 3, "control set NAME VALUE [--auto]");
        const ControlName &c = FindControl(a[1]);
        TIVEX_PROP_VALUE v = {static_cast<LONG>(Signed(a[2], "value")), automatic ? 1 : 2};
        Devices d(opts.device);
        Check(c.cameraTerminal ? TIVEX_SetCameraTerminal(v, c.index, d.dev)
                               : TIVEX_SetProcessingUnit(v, c.index, d.dev),
              std::string("setting ") + c.name);
    } else {
        Usage("unknown control operation: " + op);
    }
    return kExitOk;
}

CLI::App *AddGroup(CLI::App &app, Options &opts, Action &selected, const char *name, const char *help,
              int (*run)(const Options &, const Args &))
{
    auto *cmd = app.add_subcommand(name, help);
    auto *args = new Args;  // lives as long as the application
    cmd->add_option("args", *args, "operation and its arguments");
    cmd->allow_extras(false);
    cmd->prefix_command(false);
    cmd->callback([&opts, &selected, args, run]() { selected = [&opts, args, run]() { return run(opts, *args); }; });
    return cmd;
}

RegisterCommand reg(40, [](CLI::App &app, Options &opts, Action &selected) {
    AddGroup(app, opts, selected, "osd", "The on-screen display: enable on|off, reset, hdr, time, string, window, color, show",
             Osd);
    AddGroup(app, opts, selected, "h264", "The H.264 encoder: show, rate-mode, bitrate, qp, next-frame, reset", H264);
    AddGroup(app, opts, selected, "control", "Standard camera controls: list, get NAME, set NAME VALUE [--auto]",
             Control)
        ->add_flag("--auto", g_bAuto, "set: let the camera control the value itself");
});

}  // namespace
}  // namespace kirotool
