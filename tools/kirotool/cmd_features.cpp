// kirotool osd / h264 / control: the camera's on-screen display, its H.264
// encoder and its standard processing-unit and camera-terminal controls,
// through the public C API alone.
#include "Command.h"
#include "DeviceList.h"
#include "Output.h"

#include "KiroSDK.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kirotool {
namespace {

using nlohmann::json;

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


// The camera of the command line, listed for the length of one command.
struct Camera {
    explicit Camera(const Options &opts) : dev(PickDevice(opts, devs)) {}
    Devices devs;
    BYTE dev;
};

void Check(BOOL ok, const std::string &what)
{
    if (!ok)
        Fail(what + " failed");
}

// A setting command's report: one line of text, or its JSON object.
void Done(const Options &, const json &j, const std::string &text)
{
    Report(j, text);
}

// ---- osd -------------------------------------------------------------------------

int OsdShow(const Options &opts)
{
    Camera c(opts);
    BYTE enable = 0, time[8] = {}, window[9] = {}, color[9] = {};
    Check(TIVEX_OsdEnableGet(&enable, c.dev), "OSD enable read");
    Check(TIVEX_OsdTimeSyncGet(time, c.dev), "OSD time read");
    Check(TIVEX_OsdWindowGet(window, c.dev), "OSD window read");
    Check(TIVEX_OsdColorGet(color, c.dev), "OSD colour read");
    // Three records of byte data: each is an object with its "data".
    if (opts.json)
        PrintJson({{"enable", enable != 0},
                   {"time", {{"data", DataHex(time, 8)}}},
                   {"window", {{"data", DataHex(window, 9)}}},
                   {"color", {{"data", DataHex(color, 9)}}}});
    else
        std::cout << "enable " << static_cast<unsigned>(enable) << "\ntime   " << HexText(time, 8, "") << "\nwindow "
                  << HexText(window, 9, "") << "\ncolor  " << HexText(color, 9, "") << "\n";
    return kExitOk;
}

int OsdEnable(const Options &opts, const std::string &state)
{
    if (state != "on" && state != "off")
        Usage("the OSD state is on or off");
    Camera c(opts);
    Check(TIVEX_OsdEnableSet(state == "on", c.dev), "OSD enable");
    Done(opts, {{"enable", state == "on"}}, "OSD " + state);
    return kExitOk;
}

int OsdSimple(const Options &opts, const std::string &op)
{
    Camera c(opts);
    Check(op == "reset" ? TIVEX_OsdReset(c.dev) : TIVEX_OsdHdrWrite(c.dev), "OSD " + op);
    Done(opts, {{"osd", op}}, "OSD " + op + " sent");
    return kExitOk;
}

int OsdRecord(const Options &opts, const std::string &op, const std::string &index, const std::string &hex)
{
    const size_t n = op == "time" ? 8 : op == "string" ? 16 : 9;
    const BYTE i = op == "string" ? static_cast<BYTE>(Number(index, 255, "string index")) : 0;
    auto rec = Hex(hex, n, op.c_str());
    Camera c(opts);
    BOOL ok = op == "time"     ? TIVEX_OsdTimeSyncSet(rec.data(), c.dev)
              : op == "string" ? TIVEX_OsdStringSet(i, rec.data(), c.dev)
              : op == "window" ? TIVEX_OsdWindowSet(rec.data(), c.dev)
                               : TIVEX_OsdColorSet(rec.data(), c.dev);
    Check(ok, "OSD " + op);
    json j{{"osd", op}, {"data", DataHex(rec.data(), n)}};
    if (op == "string")
        j["index"] = i;
    Done(opts, j, "OSD " + op + (op == "string" ? " " + std::to_string(i) : std::string()) + " set");
    return kExitOk;
}

// ---- h264 ------------------------------------------------------------------------

int H264Show(const Options &opts)
{
    Camera c(opts);
    WORD ver = 0;
    Check(TIVEX_GetH264CtrlVer(&ver, c.dev), "H.264 version read");
    TIVEX_H264_RATE_CTRL mode = {};
    Check(TIVEX_H264RateCtrlModeGet(&mode, c.dev), "H.264 rate-control read");
    TIVEX_H264_BIT_RATE rate = {};
    Check(TIVEX_H264BitRateTargetGet(&rate, c.dev), "H.264 bit-rate read");
    TIVEX_H264_QP_STEPS qp[3] = {};
    for (BYTE type = 0; type < 3; ++type) {
        qp[type].bFrameType = type;
        Check(TIVEX_H264QpStepsGet(&qp[type], c.dev), "H.264 QP read");
    }
    char v[16];
    std::snprintf(v, sizeof v, "0x%04X", ver);
    if (opts.json) {
        json q = json::array();
        for (const auto &s : qp)
            q.push_back({{"type", s.bFrameType}, {"min", s.bMinQp}, {"max", s.bMaxQp}});
        PrintJson({{"version", v},
                   {"rate_mode", {{"layer", mode.wLayer}, {"mode", mode.bMode}}},
                   {"bitrate", {{"layer", rate.wLayer}, {"peak", rate.dwPeakBitRate}, {"average", rate.dwAverageBitRate}}},
                   {"qp", q}});
        return kExitOk;
    }
    std::cout << "version " << v << "\n";
    std::cout << "rate-mode layer " << mode.wLayer << " mode " << static_cast<unsigned>(mode.bMode)
              << " (1 CBR, 2 VBR, 3 constant QP)\n";
    std::cout << "bitrate layer " << rate.wLayer << " peak " << rate.dwPeakBitRate << " average "
              << rate.dwAverageBitRate << "\n";
    for (const auto &s : qp)
        std::cout << "qp type " << static_cast<unsigned>(s.bFrameType) << " min " << static_cast<unsigned>(s.bMinQp)
                  << " max " << static_cast<unsigned>(s.bMaxQp) << "\n";
    return kExitOk;
}

int H264Set(const Options &opts, const std::string &op, const std::vector<std::string> &a)
{
    const WORD layer = static_cast<WORD>(Number(a[0], 0xFFFF, "layer"));
    json j{{"h264", op}, {"layer", layer}};
    std::function<BOOL(BYTE)> call;
    if (op == "rate-mode") {
        TIVEX_H264_RATE_CTRL r = {};
        r.wLayer = layer;
        r.bMode = static_cast<BYTE>(Number(a[1], 0xFF, "mode"));
        j["mode"] = r.bMode;
        call = [r](BYTE d) mutable { return TIVEX_H264RateCtrlModeSet(&r, d); };
    } else if (op == "bitrate") {
        TIVEX_H264_BIT_RATE r = {};
        r.wLayer = layer;
        r.dwPeakBitRate = static_cast<DWORD>(Number(a[1], 0xFFFFFFFFul, "peak bit rate"));
        r.dwAverageBitRate = static_cast<DWORD>(Number(a[2], 0xFFFFFFFFul, "average bit rate"));
        j["peak"] = r.dwPeakBitRate;
        j["average"] = r.dwAverageBitRate;
        call = [r](BYTE d) mutable { return TIVEX_H264BitRateTargetSet(&r, d); };
    } else if (op == "qp") {
        TIVEX_H264_QP_STEPS r = {};
        r.wLayer = layer;
        r.bFrameType = static_cast<BYTE>(Number(a[1], 0xFF, "frame type"));
        r.bMinQp = static_cast<BYTE>(Number(a[2], 0xFF, "minimum QP"));
        r.bMaxQp = static_cast<BYTE>(Number(a[3], 0xFF, "maximum QP"));
        j["type"] = r.bFrameType;
        j["min"] = r.bMinQp;
        j["max"] = r.bMaxQp;
        call = [r](BYTE d) mutable { return TIVEX_H264QpStepsSet(&r, d); };
    } else if (op == "next-frame") {
        TIVEX_H264_PICTURE_TYPE r = {};
        r.wLayer = layer;
        r.wPictureType = static_cast<WORD>(Number(a[1], 0xFFFF, "picture type"));
        j["type"] = r.wPictureType;
        call = [r](BYTE d) mutable { return TIVEX_H264NextFrameTypeSet(&r, d); };
    } else {
        TIVEX_H264_RESET_REC r = {};
        r.wLayer = layer;
        call = [r](BYTE d) mutable { return TIVEX_H264Reset(&r, d); };
    }
    Camera c(opts);
    Check(call(c.dev), "H.264 " + op);
    Done(opts, j, "H.264 " + op + " set for layer " + std::to_string(layer));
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

BOOL GetControl(const ControlName &c, TIVEX_PROP_VALUE *v, BYTE dev)
{
    return c.cameraTerminal ? TIVEX_GetCameraTerminal(v, c.index, dev) : TIVEX_GetProcessingUnit(v, c.index, dev);
}

int ControlList(const Options &opts)
{
    Camera cam(opts);
    json list = json::array();
    for (const ControlName &c : kControls) {
        DWORD range[6] = {};
        BOOL ok = c.cameraTerminal ? TIVEX_GetCameraTerminalRange(range, c.index, cam.dev)
                                   : TIVEX_GetProcessingUnitRange(range, c.index, cam.dev);
        if (!ok || !range[0])
            continue;
        TIVEX_PROP_VALUE v = {};
        const BOOL got = GetControl(c, &v, cam.dev);
        if (opts.json) {
            json j{{"name", c.name},
                   {"min", static_cast<LONG>(range[1])},
                   {"max", static_cast<LONG>(range[2])},
                   {"step", static_cast<LONG>(range[3])},
                   {"default", static_cast<LONG>(range[4])},
                   {"modes", FlagsText(static_cast<LONG>(range[5]))}};
            j["value"] = got ? json(v.lValue) : json(nullptr);
            j["mode"] = got ? json(FlagsText(v.lFlags)) : json(nullptr);
            list.push_back(j);
            continue;
        }
        std::cout << c.name << "  " << static_cast<LONG>(range[1]) << ".." << static_cast<LONG>(range[2]) << " step "
                  << static_cast<LONG>(range[3]) << " default " << static_cast<LONG>(range[4]) << " ["
                  << FlagsText(static_cast<LONG>(range[5])) << "]  value "
                  << (got ? std::to_string(v.lValue) + " " + FlagsText(v.lFlags) : std::string("?")) << "\n";
    }
    if (opts.json)
        PrintJson({{"controls", list}});
    return kExitOk;
}

int ControlGet(const Options &opts, const std::string &name)
{
    const ControlName &c = FindControl(name);
    Camera cam(opts);
    TIVEX_PROP_VALUE v = {};
    Check(GetControl(c, &v, cam.dev), std::string("reading ") + c.name);
    Done(opts, {{"name", c.name}, {"value", v.lValue}, {"mode", FlagsText(v.lFlags)}},
         std::to_string(v.lValue) + " " + FlagsText(v.lFlags));
    return kExitOk;
}

int ControlSet(const Options &opts, const std::string &name, const std::string &value, bool automatic)
{
    const ControlName &c = FindControl(name);
    TIVEX_PROP_VALUE v = {static_cast<LONG>(Signed(value, "value")), automatic ? 1 : 2};
    Camera cam(opts);
    // The camera's own range, as the refusal's reason (a camera that does
    // not report one is left to decide).
    DWORD range[6] = {};
    const bool ranged = (c.cameraTerminal ? TIVEX_GetCameraTerminalRange(range, c.index, cam.dev)
                                          : TIVEX_GetProcessingUnitRange(range, c.index, cam.dev)) &&
                        range[0];
    const LONG lo = static_cast<LONG>(range[1]), hi = static_cast<LONG>(range[2]);
    const std::string span = std::to_string(lo) + ".." + std::to_string(hi) + " step " +
                             std::to_string(static_cast<LONG>(range[3]));
    if (ranged && !automatic && lo <= hi && (v.lValue < lo || v.lValue > hi))
        Usage(std::string(c.name) + " " + value + " is outside the camera's range " + span + " (kirotool control list)");
    Check(c.cameraTerminal ? TIVEX_SetCameraTerminal(v, c.index, cam.dev)
                           : TIVEX_SetProcessingUnit(v, c.index, cam.dev),
          std::string("setting ") + c.name + (ranged ? " to " + value + " (range " + span + ")" : std::string()));
    Done(opts, {{"name", c.name}, {"value", v.lValue}, {"mode", FlagsText(v.lFlags)}},
         std::string(c.name) + " set to " + std::to_string(v.lValue) + " " + FlagsText(v.lFlags));
    return kExitOk;
}

// Adds a subcommand whose positionals are all required text.
CLI::App *Leaf(CLI::App *parent, const char *name, const char *help, std::vector<std::string> &store,
               std::initializer_list<std::pair<const char *, const char *>> args)
{
    auto *cmd = parent->add_subcommand(name, help);
    store.resize(args.size());
    size_t i = 0;
    for (const auto &a : args)
        cmd->add_option(a.first, store[i++], a.second)->required();
    return cmd;
}

RegisterCommand reg(40, [](CLI::App &app, Options &opts, Action &selected) {
    // Values live as long as the application.
    static std::map<std::string, std::vector<std::string>> args;
    auto act = [&selected](CLI::App *cmd, std::function<int()> run) {
        cmd->callback([&selected, run] { selected = run; });
    };

    auto *osd = app.add_subcommand("osd", "The on-screen display: show, enable, reset, hdr, time, string, window, color");
    osd->require_subcommand(1);
    act(osd->add_subcommand("show", "Print the OSD state: enable, time, window and colour records"),
        [&opts] { return OsdShow(opts); });
    auto &en = args["osd enable"];
    auto *enable = Leaf(osd, "enable", "Switch the OSD on or off", en, {{"STATE", "on or off"}});
    Completes(enable->get_option("STATE"), {"on", "off"});
    act(enable,
        [&opts, &en] { return OsdEnable(opts, en[0]); });
    act(osd->add_subcommand("reset", "Reset the OSD"), [&opts] { return OsdSimple(opts, "reset"); });
    act(osd->add_subcommand("hdr", "Write the OSD HDR command"), [&opts] { return OsdSimple(opts, "hdr"); });
    auto &tm = args["osd time"];
    act(Leaf(osd, "time", "Set the OSD time record", tm, {{"HEX16", "8 bytes as 16 hex digits"}}),
        [&opts, &tm] { return OsdRecord(opts, "time", "", tm[0]); });
    auto &st = args["osd string"];
    act(Leaf(osd, "string", "Set OSD string N", st, {{"N", "string index"}, {"HEX32", "16 bytes as 32 hex digits"}}),
        [&opts, &st] { return OsdRecord(opts, "string", st[0], st[1]); });
    auto &wi = args["osd window"];
    act(Leaf(osd, "window", "Set the OSD window record", wi, {{"HEX18", "9 bytes as 18 hex digits"}}),
        [&opts, &wi] { return OsdRecord(opts, "window", "", wi[0]); });
    auto &co = args["osd color"];
    act(Leaf(osd, "color", "Set the OSD colour record", co, {{"HEX18", "9 bytes as 18 hex digits"}}),
        [&opts, &co] { return OsdRecord(opts, "color", "", co[0]); });

    auto *h264 = app.add_subcommand("h264", "The H.264 encoder: show, rate-mode, bitrate, qp, next-frame, reset");
    h264->require_subcommand(1);
    act(h264->add_subcommand("show", "Print the encoder's version, rate control, bit rate and QP steps"),
        [&opts] { return H264Show(opts); });
    auto &rm = args["h264 rate-mode"];
    act(Leaf(h264, "rate-mode", "Set the rate-control mode of a layer (1 CBR, 2 VBR, 3 constant QP)", rm,
             {{"LAYER", "layer"}, {"MODE", "mode"}}),
        [&opts, &rm] { return H264Set(opts, "rate-mode", rm); });
    auto &br = args["h264 bitrate"];
    act(Leaf(h264, "bitrate", "Set the peak and average bit rate of a layer", br,
             {{"LAYER", "layer"}, {"PEAK", "peak bit rate"}, {"AVG", "average bit rate"}}),
        [&opts, &br] { return H264Set(opts, "bitrate", br); });
    auto &qp = args["h264 qp"];
    act(Leaf(h264, "qp", "Set the QP range of a frame type in a layer", qp,
             {{"LAYER", "layer"}, {"TYPE", "frame type"}, {"MIN", "minimum QP"}, {"MAX", "maximum QP"}}),
        [&opts, &qp] { return H264Set(opts, "qp", qp); });
    auto &nf = args["h264 next-frame"];
    act(Leaf(h264, "next-frame", "Set the picture type of the next frame of a layer", nf,
             {{"LAYER", "layer"}, {"TYPE", "picture type"}}),
        [&opts, &nf] { return H264Set(opts, "next-frame", nf); });
    auto &rs = args["h264 reset"];
    act(Leaf(h264, "reset", "Reset the encoder of a layer", rs, {{"LAYER", "layer"}}),
        [&opts, &rs] { return H264Set(opts, "reset", rs); });

    auto *control = app.add_subcommand("control", "Standard camera controls: list, get, set");
    control->require_subcommand(1);
    act(control->add_subcommand("list", "Print every control the camera has: range, step, default, value"),
        [&opts] { return ControlList(opts); });
    auto &cg = args["control get"];
    std::vector<std::string> names;
    for (const ControlName &c : kControls)
        names.push_back(c.name);
    auto *get = Leaf(control, "get", "Print a control's value and mode", cg, {{"NAME", "control name (see control list)"}});
    Completes(get->get_option("NAME"), names);
    act(get, [&opts, &cg] { return ControlGet(opts, cg[0]); });
    auto &cs = args["control set"];
    static bool automatic = false;
    auto *set = Leaf(control, "set", "Set a control's value", cs,
                     {{"NAME", "control name (see control list)"}, {"VALUE", "the value"}});
    Completes(set->get_option("NAME"), names);
    set->add_flag("--auto", automatic, "Let the camera control the value itself");
    act(set, [&opts, &cs] { return ControlSet(opts, cs[0], cs[1], automatic); });
});

}  // namespace
}  // namespace kirotool
