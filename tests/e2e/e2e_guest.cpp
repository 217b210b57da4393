// Runs inside the test virtual machine as a host program would: the library's
// Linux paths (udev/sysfs enumeration, uvcvideo's UVCIOC_CTRL_QUERY and
// V4L2 controls, libusb control transfers) against a USB camera that the
// kernel's own drivers see, served by the firmware model over USB/IP. One line
// per check, then "N passed, N failed".
//
//   kiro_e2e_guest              every check
//   kiro_e2e_guest worker ...   one of the processes of the two-process check
#include "KiroSDK.h"
#include "KiroSDKEx.h"
#include "tests/e2e/UsbipCamera.h"

#include "sim/SimFirmware.h"
#include "sim/SimPersona.h"
#include "sim/SimProtocol.h"
#include "uvc/UvcDescriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using kiro::e2e::CUsbipCamera;
using kiro::sim::SimPersona;

namespace {

int g_passed = 0, g_failed = 0;

void Check(const char *name, bool ok, const char *fmt = "", ...)
{
    char detail[512] = "";
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(detail, sizeof detail, fmt, ap);
    va_end(ap);
    std::printf("%s %s%s%s\n", ok ? "PASS" : "FAIL", name, detail[0] ? ": " : "", detail);
    std::fflush(stdout);
    ++(ok ? g_passed : g_failed);
}

double NowS()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string ReadText(const std::string &path)
{
    std::ifstream f(path);
    std::string s;
    std::getline(f, s);
    return s;
}

bool WriteText(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
    f.flush();
    return static_cast<bool>(f);
}

std::vector<std::string> List(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// The USB device the camera became: its sysfs name ("3-1"), found under
// vhci_hcd's buses by its ids.
std::string CameraSysName(const SimPersona &p)
{
    char want[16];
    std::snprintf(want, sizeof want, "%04x:%04x", p.vid, p.pid);
    for (const std::string &n : List("/sys/bus/usb/devices")) {
        const std::string dir = "/sys/bus/usb/devices/" + n;
        if (n.find(':') != std::string::npos)
            continue;
        if (ReadText(dir + "/idVendor") + ":" + ReadText(dir + "/idProduct") == want)
            return n;
    }
    return {};
}

// Waits for uvcvideo to bind and create the video node of the camera.
// The node of the function whose Video Control interface is vcInterface: a
// device of two functions binds them one after the other, and the one the
// library lists may be the second.
bool WaitVideoNode(const std::string &sysName, std::string &node, double timeoutS, unsigned vcInterface)
{
    const double end = NowS() + timeoutS;
    const std::string dir = "/sys/bus/usb/devices/" + sysName + ":1." + std::to_string(vcInterface);
    while (NowS() < end) {
        const std::string intf = dir + "/video4linux";
        // The nodes come while uvcvideo probes; the camera is whole once the
        // driver is bound.
        struct stat bound;
        if (stat((dir + "/driver").c_str(), &bound) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        for (const std::string &n : List(intf)) {
            node = "/dev/" + n;
            struct stat st;
            if (stat(node.c_str(), &st) == 0)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool WaitSysName(const SimPersona &p, std::string &sysName, double timeoutS)
{
    const double end = NowS() + timeoutS;
    while (NowS() < end) {
        sysName = CameraSysName(p);
        if (!sysName.empty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string Narrow(const WCHAR *w)
{
    std::string s;
    for (; *w; ++w)
        s.push_back(static_cast<char>(*w));
    return s;
}

std::string Hex(const BYTE *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

// One attached camera: the emulator, its USB name and video node.
struct Plugged {
    SimPersona persona;
    std::unique_ptr<CUsbipCamera> cam;
    std::string sysName, node;
};

bool Plug(const std::string &personaName, Plugged &out, const kiro::e2e::UsbipUnitIds &ids = {}, int port = 0)
{
    std::string err;
    out = Plugged{};
    if (!kiro::sim::ResolvePersona(personaName, out.persona, err)) {
        Check("attach", false, "persona %s: %s", personaName.c_str(), err.c_str());
        return false;
    }
    out.cam = std::make_unique<CUsbipCamera>(out.persona, ids);
    const double t0 = NowS();
    if (!out.cam->Attach(port, err)) {
        Check("attach", false, "%s", err.c_str());
        return false;
    }
    if (!WaitSysName(out.persona, out.sysName, 10) || !WaitVideoNode(out.sysName, out.node, 10, ids.vcInterface)) {
        Check("attach", false, "persona %s: no video node (usb device \"%s\")", personaName.c_str(),
              out.sysName.c_str());
        return false;
    }
    Check("attach", true, "persona %s as %s, %s after %.2f s", personaName.c_str(), out.sysName.c_str(),
          out.node.c_str(), NowS() - t0);
    return true;
}

void Unplug(Plugged &p)
{
    if (p.cam)
        p.cam->Detach();
    // usbcore removes the device on its hub thread; wait until sysfs says so.
    const double end = NowS() + 10;
    while (!CameraSysName(p.persona).empty() && NowS() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p.cam.reset();
}

// ---- checks -------------------------------------------------------------------

// The device path of the camera: the Windows form, with the USB port chain
// as the stable id.
std::string ExpectedPath(const Plugged &p)
{
    std::string upperSys = p.sysName;
    for (char &c : upperSys)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "\\\\?\\USB#VID_%04X&PID_%04X&MI_00#%s#{6994AD05-93EF-11D0-A3CC-00A0C9223196}\\GLOBAL",
                  p.persona.vid, p.persona.pid, upperSys.c_str());
    return buf;
}

void CheckEnumeration(Plugged &p)
{
    TIVEX_FreeDevs();
    BOOL ok = TIVEX_EnumDevs();
    BYTE count = 0;
    TIVEX_GetDevCount(&count);
    Check("enumerate", ok && count == 1, "TIVEX_EnumDevs %d, %u camera(s)", ok, count);
    WCHAR path[1024] = {};
    TIVEX_GetDevPath(path, 0);
    const std::string buf = ExpectedPath(p);
    Check("device path", Narrow(path) == buf, "%s", Narrow(path).c_str());
    WORD vid = 0, pid = 0, bcd = 0, hub = 0, port = 0;
    ok = TIVEX_GetVidPid(&vid, &pid, 0);
    Check("vid/pid", ok && vid == p.persona.vid && pid == p.persona.pid, "%04X:%04X", vid, pid);
    ok = TIVEX_GetBcdDevice(&bcd, 0);
    Check("bcdDevice", ok && bcd == p.persona.bcdDevice, "%04X", bcd);
    // vhci_hcd's port 0 is port 1 of its high-speed root hub (device 1).
    const std::string hubDevnum = ReadText("/sys/bus/usb/devices/usb" +
                                           p.sysName.substr(0, p.sysName.find('-')) + "/devnum");
    ok = TIVEX_GetHubPort(&hub, &port, 0);
    Check("hub/port", ok && hub == std::atoi(hubDevnum.c_str()) && port == 1, "hub %u port %u", hub, port);
    DWORD kind = 0;
    TIVEX_ExGetDriverKind(&kind, 0);
    Check("driver kind", kind == 1, "%lu (1: uvcvideo)", static_cast<unsigned long>(kind));
}

void CheckFirstRead(Plugged &p)
{
    BYTE fw[11] = {};
    BOOL ok = TIVEX_GetIntFwVer(fw, 0);
    std::string want(p.persona.intFwVer.begin(), p.persona.intFwVer.end());
    want.resize(11, '\0');
    Check("xu read", ok && std::memcmp(fw, want.data(), 11) == 0, "int fw ver \"%.11s\"", reinterpret_cast<char *>(fw));
}

// The camera through the kernel's drivers and the same persona as a virtual
// camera of the library, listed together: indexes of each.
struct Pair {
    BYTE usb = 0xFF, sim = 0xFF;
};

bool ListWithTwin(const std::string &persona, Pair &pair, DWORD usbKind)
{
    setenv("KIRO_SIM", ("builtin:" + persona).c_str(), 1);
    TIVEX_FreeDevs();
    TIVEX_EnumDevs();
    unsetenv("KIRO_SIM");
    BYTE count = 0;
    TIVEX_GetDevCount(&count);
    pair = Pair{};
    for (BYTE i = 0; i < count; ++i) {
        DWORD kind = 0;
        TIVEX_ExGetDriverKind(&kind, i);
        if (kind == usbKind)
            pair.usb = i;
        else if (kind == 6)
            pair.sim = i;
    }
    const bool ok = count == 2 && pair.usb != 0xFF && pair.sim != 0xFF;
    if (!ok)
        Check("list with virtual twin", false, "%u cameras, usb index %u, virtual index %u", count, pair.usb, pair.sim);
    return ok;
}

// One identification export as text, for comparison between the two.
using Query = std::function<std::string(BYTE index)>;

std::string Res(BOOL ok, const std::string &text)
{
    return (ok ? "ok " : "FALSE ") + text;
}

void CheckSameAsTwin(const char *name, const Pair &pair, const Query &q)
{
    const std::string u = q(pair.usb), v = q(pair.sim);
    Check(name, u == v && u.rfind("ok ", 0) == 0, "usb [%s] virtual [%s]", u.c_str(), v.c_str());
}

void CheckIdentification(const char *gen, const Pair &pair)
{
    std::string prefix = std::string("identify ") + gen + ": ";
    CheckSameAsTwin((prefix + "int fw ver").c_str(), pair, [](BYTE i) {
        BYTE b[11] = {};
        BOOL ok = TIVEX_GetIntFwVer(b, i);
        return Res(ok, Hex(b, sizeof b));
    });
    CheckSameAsTwin((prefix + "xu ctrl ver").c_str(), pair, [](BYTE i) {
        BYTE b[12] = {};
        BOOL ok = TIVEX_GetXuCtrlVer(b, i);
        return Res(ok, Hex(b, 11));
    });
    CheckSameAsTwin((prefix + "backend").c_str(), pair, [](BYTE i) {
        BYTE family = 0, part[8] = {};
        DWORD sig = 0;
        BOOL ok = TIVEX_GetBackendInfo(&family, &sig, part, i);
        char b[64];
        std::snprintf(b, sizeof b, "family %u sig %08X part ", family, static_cast<unsigned>(sig));
        return Res(ok, b + Hex(part, 8));
    });
    CheckSameAsTwin((prefix + "hw ver").c_str(), pair, [](BYTE i) {
        BYTE hw[8] = {};
        DWORD valid = 0;
        BOOL ok = TIVEX_GetHwVerAll(hw, &valid, i);
        return Res(ok, Hex(hw, 8) + " " + std::to_string(valid));
    });
    CheckSameAsTwin((prefix + "fw ver").c_str(), pair, [](BYTE i) {
        BYTE b[16] = {};
        BOOL ok = TIVEX_GetFwVer(b, i);
        return Res(ok, Hex(b, sizeof b));
    });
    CheckSameAsTwin((prefix + "module info").c_str(), pair, [](BYTE i) {
        WORD ap = 0, ext = 0;
        BYTE setfile[12] = {};
        BOOL ok = TIVEX_GetModuleInfo(&ap, &ext, setfile, i);
        return Res(ok, std::to_string(ap) + " " + std::to_string(ext) + " " + Hex(setfile, sizeof setfile));
    });
}

void CheckUnitIds(Plugged &p, const Pair &pair)
{
    p.cam->ResetStats();
    TIVEX_H264_RATE_CTRL rate = {0, 0, 0};
    BOOL ok = TIVEX_H264RateCtrlModeGet(&rate, pair.usb);
    BYTE b[8];
    BOOL ok2 = TIVEX_RegRead(0x1000, sizeof b, b, pair.usb);
    const kiro::e2e::UsbipCameraStats st = p.cam->Stats();
    Check("xu unit ids", ok && ok2 && st.vendorRequests > 0 && st.h264Requests > 0 && st.unknownEntityRequests == 0,
          "%llu vendor-unit (id %u) and %llu h264-unit (id %u) requests, %llu to unknown units",
          static_cast<unsigned long long>(st.vendorRequests), p.cam->Ids().vendorXu,
          static_cast<unsigned long long>(st.h264Requests), p.cam->Ids().h264Xu,
          static_cast<unsigned long long>(st.unknownEntityRequests));
}

std::vector<BYTE> Pattern(size_t n, unsigned seed)
{
    std::vector<BYTE> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (BYTE &b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<BYTE>(x >> 16);
    }
    return v;
}

std::vector<BYTE> ModelBytes(Plugged &p, kiro::sim::SimSpace space, uint32_t addr, size_t n)
{
    std::vector<BYTE> v(n);
    p.cam->Camera().WithFirmware([&](kiro::sim::CSimFirmware &fw) { fw.Space(space).Read(addr, v.data(), n); });
    return v;
}

void CheckSpaces(Plugged &p, BYTE idx, const char *gen)
{
    using kiro::sim::SPACE_REG;
    using kiro::sim::SPACE_SENSOR;
    char name[64];
    {
        std::vector<BYTE> w = Pattern(48, 1), r(48);
        BOOL okw = TIVEX_RegWrite(0x1000, 48, w.data(), idx);
        BOOL okr = TIVEX_RegRead(0x1000, 48, r.data(), idx);
        std::snprintf(name, sizeof name, "register write/read %s", gen);
        Check(name, okw && okr && r == w && ModelBytes(p, SPACE_REG, 0x1000, 48) == w, "write %d read %d, %s", okw,
              okr, r == w ? "equal" : "differs");
    }
    {
        std::vector<BYTE> w = Pattern(40, 2), r(40);
        BOOL okw = TIVEX_SensorRegWrite(0x3000, 40, w.data(), idx);
        BOOL okr = TIVEX_SensorRegRead(0x3000, 40, r.data(), idx);
        std::snprintf(name, sizeof name, "sensor write/read %s", gen);
        Check(name, okw && okr && r == w && ModelBytes(p, SPACE_SENSOR, 0x3000, 40) == w, "write %d read %d, %s", okw,
              okr, r == w ? "equal" : "differs");
    }
}

void CheckWindowed(Plugged &p, BYTE idx)
{
    // Across the boundary of windows 1 and 2.
    const DWORD addr = 0x0001FFF0;
    std::vector<BYTE> w = Pattern(32, 3), r(32);
    BOOL okw = TIVEX_DwRegWrite(addr, 32, w.data(), idx);
    BOOL okr = TIVEX_DwRegRead(addr, 32, r.data(), idx);
    uint16_t window = 0xFFFF;
    p.cam->Camera().WithFirmware([&](kiro::sim::CSimFirmware &fw) { window = fw.Window(); });
    Check("windowed write/read", okw && okr && r == w && ModelBytes(p, kiro::sim::SPACE_REG, addr, 32) == w && window == 0,
          "write %d read %d, %s, window %u afterwards", okw, okr, r == w ? "equal" : "differs", window);
}

void CheckRomDetection(const char *gen, const Pair &pair)
{
    const std::string name = std::string("rom detection ") + gen;
    CheckSameAsTwin(name.c_str(), pair, [](BYTE i) {
        BOOL ok = TIVEX_ExQueryExtRomType(i);
        DWORD size = 0;
        WCHAR flash[64] = {};
        BYTE mode = 0, table[6] = {};
        ok = ok && TIVEX_GetFlashSize(&size, i) && TIVEX_GetFlashName(flash, i) && TIVEX_GetExtRomInterface(&mode, i);
        TIVEX_GetCKFlashTable(table, i);
        return Res(ok, "size " + std::to_string(size) + " \"" + Narrow(flash) + "\" mode " + std::to_string(mode) +
                           " table " + Hex(table, 6));
    });
}

std::vector<BYTE> FirmwareImage(const SimPersona &persona)
{
    SimPersona p = persona;
    p.extRomSize = 0x10000;
    p.rom.eeprom = false;
    p.rom.content = "firmware";
    p.rom.exFwHeader = true;
    const std::string setfile = "E2E-SETFILE1";
    p.setfileVer.assign(setfile.begin(), setfile.end());
    std::vector<uint8_t> image;
    std::string err;
    kiro::sim::PersonaRomImage(p, image, err);
    image.resize(0x10000, 0xFF);
    return image;
}

void CheckUpgrade(Plugged &p, BYTE idx)
{
    std::vector<BYTE> image = FirmwareImage(p.persona);
    const double t0 = NowS();
    BOOL ok = TIVEX_Upgrade(image.data(), idx);
    const double t1 = NowS();
    std::vector<BYTE> dump(image.size(), 0);
    BOOL okd = TIVEX_DwExtRomRead512(0, static_cast<DWORD>(dump.size()), dump.data(), idx);
    std::vector<BYTE> rom(image.size());
    p.cam->Camera().WithFirmware([&](kiro::sim::CSimFirmware &fw) {
        fw.Space(kiro::sim::SPACE_EXT_ROM).Read(0, rom.data(), rom.size());
    });
    Check("upgrade", ok && rom == image, "TIVEX_Upgrade %d in %.1f s, ROM %s the image", ok, t1 - t0,
          rom == image ? "equals" : "differs from");
    Check("dump after upgrade", okd && dump == image, "TIVEX_DwExtRomRead512 %d in %.1f s, %s", okd, NowS() - t1,
          dump == image ? "equal to the image" : "differs");
}

void CheckOsd(Plugged &p, BYTE idx)
{
    BYTE text[16], back[16] = {};
    std::memcpy(text, "E2E OSD LINE 01", 16);
    BOOL oks = TIVEX_OsdStringSet(1, text, idx);
    BOOL okg = TIVEX_OsdStringGet(1, back, idx);
    std::vector<BYTE> model;
    p.cam->Camera().WithFirmware([&](kiro::sim::CSimFirmware &fw) {
        auto it = fw.Osd().strings.find(1);
        if (it != fw.Osd().strings.end())
            model = it->second;
    });
    // The record's first 16-bit value travels high byte first.
    BYTE wire[16];
    std::memcpy(wire, text, 16);
    std::swap(wire[0], wire[1]);
    Check("osd string", oks && okg && std::memcmp(text, back, 16) == 0 && model.size() >= 16 &&
                            std::memcmp(model.data(), wire, 16) == 0,
          "set %d get %d \"%.16s\"", oks, okg, reinterpret_cast<char *>(back));
    BYTE win[9] = {1, 0x10, 0x00, 0x20, 0x00, 0x40, 0x01, 0xF0, 0x00}, winBack[9] = {};
    oks = TIVEX_OsdWindowSet(win, idx);
    okg = TIVEX_OsdWindowGet(winBack, idx);
    Check("osd window", oks && okg && std::memcmp(win, winBack, 9) == 0, "set %d get %d %s", oks, okg,
          Hex(winBack, 9).c_str());
    BYTE en = 0;
    oks = TIVEX_OsdEnableSet(TRUE, idx);
    okg = TIVEX_OsdEnableGet(&en, idx);
    uint8_t modelEn = 0;
    p.cam->Camera().WithFirmware([&](kiro::sim::CSimFirmware &fw) { modelEn = fw.Osd().enable; });
    Check("osd enable", oks && okg && en == 1 && modelEn == 1, "set %d get %d enable %u (model %u)", oks, okg, en,
          modelEn);
}

void CheckH264(const Pair &pair)
{
    CheckSameAsTwin("h264 version", pair, [](BYTE i) {
        WORD v = 0;
        BOOL ok = TIVEX_GetH264CtrlVer(&v, i);
        return Res(ok, std::to_string(v));
    });
    CheckSameAsTwin("h264 qp steps", pair, [](BYTE i) {
        TIVEX_H264_QP_STEPS set = {0, 2, 18, 40, 0}, got = {0, 2, 0, 0, 0};
        BOOL oks = TIVEX_H264QpStepsSet(&set, i);
        BOOL okg = TIVEX_H264QpStepsGet(&got, i);
        char b[64];
        std::snprintf(b, sizeof b, "type %u min %u max %u", got.bFrameType, got.bMinQp, got.bMaxQp);
        return Res(oks && okg && got.bMinQp == 18 && got.bMaxQp == 40, b);
    });
    CheckSameAsTwin("h264 rate control", pair, [](BYTE i) {
        TIVEX_H264_RATE_CTRL set = {0, 2, 0}, got = {0, 0, 0};
        BOOL oks = TIVEX_H264RateCtrlModeSet(&set, i);
        BOOL okg = TIVEX_H264RateCtrlModeGet(&got, i);
        return Res(oks && okg && got.bMode == 2, "mode " + std::to_string(got.bMode));
    });
    CheckSameAsTwin("h264 bit rate", pair, [](BYTE i) {
        TIVEX_H264_BIT_RATE set = {0, 0, 4000000, 2500000}, got = {};
        BOOL oks = TIVEX_H264BitRateTargetSet(&set, i);
        BOOL okg = TIVEX_H264BitRateTargetGet(&got, i);
        return Res(oks && okg && got.dwPeakBitRate == 4000000 && got.dwAverageBitRate == 2500000,
                   std::to_string(got.dwPeakBitRate) + "/" + std::to_string(got.dwAverageBitRate));
    });
}

void CheckStdControls(Plugged &p, const Pair &pair)
{
    // Every property's range, through V4L2 and through the virtual camera.
    std::string diff;
    int available = 0;
    for (int table = 0; table < 2; ++table)
        for (BYTE prop = 0; prop < (table ? 8 : 13); ++prop) {
            DWORD u[6] = {}, v[6] = {};
            BOOL oku = table ? TIVEX_GetCameraTerminalRange(u, prop, pair.usb) : TIVEX_GetProcessingUnitRange(u, prop, pair.usb);
            BOOL okv = table ? TIVEX_GetCameraTerminalRange(v, prop, pair.sim) : TIVEX_GetProcessingUnitRange(v, prop, pair.sim);
            available += oku && u[0];
            if (oku != okv || std::memcmp(u, v, sizeof u) != 0) {
                char b[160];
                std::snprintf(b, sizeof b, " %s%u usb %d [%d %d %d %d %d %d] virtual %d [%d %d %d %d %d %d];",
                              table ? "ct" : "pu", prop, oku, int(u[0]), int(u[1]), int(u[2]), int(u[3]), int(u[4]),
                              int(u[5]), okv, int(v[0]), int(v[1]), int(v[2]), int(v[3]), int(v[4]), int(v[5]));
                diff += b;
            }
        }
    Check("pu/ct ranges", diff.empty() && available > 10, "%d available%s", available, diff.c_str());

    // Brightness (processing unit 0) manual; exposure (camera terminal 4)
    // automatic, then manual.
    TIVEX_PROP_VALUE v = {17, 2}, got = {};
    BOOL oks = TIVEX_SetProcessingUnit(v, 0, pair.usb);
    BOOL okg = TIVEX_GetProcessingUnit(&got, 0, pair.usb);
    int32_t model[2] = {};
    p.cam->Camera().WithFirmware([&](kiro::sim::CSimFirmware &fw) { fw.Std().Get(kiro::sim::STD_TABLE_PU, 0, model); });
    Check("pu brightness", oks && okg && got.lValue == 17 && got.lFlags == 2 && model[0] == 17,
          "set %d get %d value %ld flags %ld (model %d)", oks, okg, static_cast<long>(got.lValue),
          static_cast<long>(got.lFlags), model[0]);
    v = {0, 1};
    oks = TIVEX_SetCameraTerminal(v, 4, pair.usb);
    okg = TIVEX_GetCameraTerminal(&got, 4, pair.usb);
    p.cam->Camera().WithFirmware([&](kiro::sim::CSimFirmware &fw) { fw.Std().Get(kiro::sim::STD_TABLE_CT, 4, model); });
    const bool autoOk = oks && okg && got.lFlags == 1 && (model[1] & kiro::sim::STD_FLAGS_AUTO);
    v = {-9, 2};
    BOOL oks2 = TIVEX_SetCameraTerminal(v, 4, pair.usb);
    BOOL okg2 = TIVEX_GetCameraTerminal(&got, 4, pair.usb);
    int32_t model2[2] = {};
    p.cam->Camera().WithFirmware([&](kiro::sim::CSimFirmware &fw) { fw.Std().Get(kiro::sim::STD_TABLE_CT, 4, model2); });
    Check("ct exposure auto/manual", autoOk && oks2 && okg2 && got.lValue == -9 && got.lFlags == 2 && model2[0] == -9 &&
                                         (model2[1] & kiro::sim::STD_FLAGS_MANUAL),
          "auto %s; manual set %d get %d value %ld flags %ld (model %d/%d)", autoOk ? "ok" : "FAILED", oks2, okg2,
          static_cast<long>(got.lValue), static_cast<long>(got.lFlags), model2[0], model2[1]);
    // A value off the control's range is refused by the camera.
    v = {1000, 2};
    oks = TIVEX_SetProcessingUnit(v, 0, pair.usb);
    Check("pu out of range refused", !oks, "set 1000 gave %d", oks);
}

// ---- the status interrupt ------------------------------------------------------

std::atomic<int> g_nCallbacks{0};
std::atomic<int> g_nCallbackIndex{-1};

void OnXuInterrupt(BYTE index)
{
    g_nCallbackIndex = index;
    ++g_nCallbacks;
}

// What any program sees on a fresh open of the node after the interrupt
// export was used: the mappings it made stay with the device. None of them
// may write the ROM, reset or change the protection, and none is writable.
void CheckMappedControls(Plugged &p)
{
    // The capture node: the metadata node has no controls at all.
    int fd = -1;
    std::string node;
    for (const std::string &n : List("/sys/bus/usb/devices/" + p.sysName + ":1.0/video4linux")) {
        const int f = ::open(("/dev/" + n).c_str(), O_RDWR);
        v4l2_capability cap = {};
        if (f >= 0 && ::ioctl(f, VIDIOC_QUERYCAP, &cap) == 0 && (cap.device_caps & V4L2_CAP_VIDEO_CAPTURE)) {
            fd = f;
            node = "/dev/" + n;
            break;
        }
        if (f >= 0)
            ::close(f);
    }
    std::vector<std::string> seen;
    bool forbidden = false, writable = false;
    for (uint32_t sel = 1; fd >= 0 && sel <= 0x20; ++sel) {
        v4l2_queryctrl q = {};
        q.id = (V4L2_CID_USER_BASE | 0xF000) + sel;
        if (::ioctl(fd, VIDIOC_QUERYCTRL, &q) != 0)
            continue;
        char name[64];
        std::snprintf(name, sizeof name, "0x%02X%s", sel, (q.flags & V4L2_CTRL_FLAG_READ_ONLY) ? "" : " (writable)");
        seen.push_back(name);
        forbidden = forbidden || sel == kiro::sim::XU_CTRL_EXT_ROM_WRITE_512 || sel == kiro::sim::XU_CTRL_DEV_RESET ||
                    sel == kiro::sim::XU_CTRL_WRITE_PROTECT || sel == kiro::sim::XU_CTRL_EXT_ROM;
        writable = writable || !(q.flags & V4L2_CTRL_FLAG_READ_ONLY);
    }
    if (fd >= 0)
        ::close(fd);
    std::string list;
    for (const std::string &n : seen)
        list += (list.empty() ? "" : ", ") + n;
    Check("xu interrupt: mapped controls read-only", fd >= 0 && !seen.empty() && !forbidden && !writable,
          "%s: %zu vendor control(s) visible: %s", node.c_str(), seen.size(), list.c_str());
}

// The camera's status interrupt, through uvcvideo's control event, reaches
// the host's callback; the event wait ends when closed. uvcvideo keeps the
// interrupt transfer pending while the node is open and unlinks it on the
// last close.
void CheckXuInterrupt(Plugged &p, BYTE idx, uint8_t selector = kiro::sim::XU_CTRL_DEV_STATUS)
{
    g_nCallbacks = 0;
    TIVEX_SetCallBackFunction(OnXuInterrupt, idx);
    std::atomic<int> opened{-1};
    std::thread wait([&] { opened = TIVEX_OpenXuInterruptEvent(idx); });
    bool raised = false;
    const double end = NowS() + 3;
    // The event source subscribes on a thread of its own; raise until it
    // hears one.
    while (g_nCallbacks == 0 && NowS() < end) {
        raised = p.cam->RaiseStatus(selector, 1) || raised;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const int heard = g_nCallbacks;
    const BOOL closed = TIVEX_CloseXuInterruptEvent(idx);
    wait.join();
    Check("xu interrupt", raised && heard > 0 && g_nCallbackIndex == idx && closed && opened == TRUE,
          "status sent %d, callback %d time(s) for index %d, close %d, open returned %d", raised, heard,
          static_cast<int>(g_nCallbackIndex), closed, static_cast<int>(opened));
    CheckMappedControls(p);
}

// ---- two processes --------------------------------------------------------

constexpr int kWorkerRounds = 60;
constexpr uint16_t kWorkerBase = 0x2000;

// Each worker owns 64 register bytes: it writes a fresh pattern and reads it
// back, and reads the upgraded ROM in 516-byte pieces, over and over.
int Worker(int id)
{
    TIVEX_EnumDevs();
    BYTE count = 0;
    TIVEX_GetDevCount(&count);
    if (count != 1) {
        std::printf("worker %d: %u cameras\n", id, count);
        return 2;
    }
    const uint16_t base = static_cast<uint16_t>(kWorkerBase + 0x100 * id);
    std::vector<BYTE> rom0(1024), romN(1024);
    if (!TIVEX_DwExtRomRead512(0, 1024, rom0.data(), 0)) {
        std::printf("worker %d: first ROM read failed\n", id);
        return 3;
    }
    int bad = 0;
    const double start = NowS();
    for (int round = 0; round < kWorkerRounds; ++round) {
        std::vector<BYTE> w = Pattern(64, 1000u * id + round), r(64);
        if (!TIVEX_RegWrite(base, 64, w.data(), 0) || !TIVEX_RegRead(base, 64, r.data(), 0) || r != w)
            ++bad;
        if (!TIVEX_DwExtRomRead512(0, 1024, romN.data(), 0) || romN != rom0)
            ++bad;
    }
    TIVEX_FreeDevs();
    // The steady clock is the system's monotonic clock, the same in both.
    std::ofstream("/tmp/worker" + std::to_string(id) + ".times") << start << " " << NowS() << "\n";
    std::printf("worker %d: %d rounds, %d bad\n", id, kWorkerRounds, bad);
    return bad ? 1 : 0;
}

void CheckTwoProcesses(Plugged &p, const char *self)
{
    // Closing the last handle of the node makes uvcvideo cancel its pending
    // status-interrupt transfer.
    p.cam->ResetStats();
    TIVEX_FreeDevs();
    const double end = NowS() + 3;
    while (p.cam->Stats().unlinks == 0 && NowS() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Check("status transfer unlinked on last close", p.cam->Stats().unlinks > 0, "%llu unlink(s)",
          static_cast<unsigned long long>(p.cam->Stats().unlinks));
    p.cam->ResetStats();
    pid_t pids[2];
    for (int i = 0; i < 2; ++i) {
        pids[i] = fork();
        if (pids[i] == 0) {
            std::string id = std::to_string(i);
            execl(self, self, "worker", id.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    int codes[2];
    for (int i = 0; i < 2; ++i) {
        int st = 0;
        waitpid(pids[i], &st, 0);
        codes[i] = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    }
    const kiro::e2e::UsbipCameraStats st = p.cam->Stats();
    double span[2][2] = {};
    for (int i = 0; i < 2; ++i)
        std::ifstream("/tmp/worker" + std::to_string(i) + ".times") >> span[i][0] >> span[i][1];
    const double overlap = std::min(span[0][1], span[1][1]) - std::max(span[0][0], span[1][0]);
    Check("two processes", codes[0] == 0 && codes[1] == 0 && st.brokenReads == 0 && overlap > 0.2,
          "exit %d and %d, %.1f s side by side, %llu requests, %llu read exchanges broken into by another read, %llu writes "
          "inside one", codes[0], codes[1], overlap, static_cast<unsigned long long>(st.submits),
          static_cast<unsigned long long>(st.brokenReads), static_cast<unsigned long long>(st.setsInsideReads));
    for (const auto &kv : st.brokenBy)
        std::printf("  broken: %s x%u\n", kv.first.c_str(), kv.second);
    TIVEX_EnumDevs();
}

// ---- a streamed dump beside enumeration ----------------------------------

constexpr const char *kEnumeratorStop = "/tmp/enumerator.stop";

// Lists the cameras over and over, as a monitoring tool does, until told.
int Enumerator()
{
    int rounds = 0;
    while (access(kEnumeratorStop, F_OK) != 0) {
        TIVEX_EnumDevs();
        TIVEX_FreeDevs();
        ++rounds;
    }
    std::printf("enumerator: %d rounds\n", rounds);
    return rounds > 0 ? 0 : 1;
}

// Identification in the other process must not take a chunk of a streamed
// read: every byte of every dump is compared with the camera's ROM.
void CheckDumpBesideEnumeration(Plugged &p, BYTE idx, const char *self)
{
    constexpr DWORD kChunk = 16 * 1024;
    constexpr int kReads = 80;
    std::vector<BYTE> rom(4 * kChunk);
    p.cam->Camera().WithFirmware([&](kiro::sim::CSimFirmware &fw) {
        fw.Space(kiro::sim::SPACE_EXT_ROM).Read(0, rom.data(), rom.size());
    });
    const BOOL queried = TIVEX_ExQueryExtRomType(idx);
    unlink(kEnumeratorStop);
    const pid_t pid = fork();
    if (pid == 0) {
        execl(self, self, "enumerator", static_cast<char *>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int wrong = 0, failed = 0;
    std::vector<BYTE> got(kChunk);
    for (int i = 0; i < kReads; ++i) {
        const DWORD at = (i % 4) * kChunk;
        if (!TIVEX_DwExtRomRead512Fast(at, kChunk, got.data(), idx))
            ++failed;
        else if (std::memcmp(got.data(), rom.data() + at, kChunk) != 0)
            ++wrong;
    }
    WriteText(kEnumeratorStop, "");
    int st = 0;
    waitpid(pid, &st, 0);
    unlink(kEnumeratorStop);
    Check("streamed dump beside enumeration", queried && wrong == 0 && failed == 0 && WIFEXITED(st) &&
                                                  WEXITSTATUS(st) == 0,
          "%d of %d 16 KiB reads wrong, %d failed, enumerator exit %d", wrong, kReads, failed,
          WIFEXITED(st) ? WEXITSTATUS(st) : 128);
}

// ---- removal ----------------------------------------------------------------

void CheckDetachDuring(Plugged &p, const char *name, BYTE idx)
{
    std::vector<BYTE> image = FirmwareImage(p.persona);
    // The upgrade needs the ROM decided; removal comes while it programs.
    const BOOL ready = TIVEX_ExQueryExtRomType(idx);
    constexpr double kDetachAfterS = 0.4;
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::duration<double>(kDetachAfterS));
        p.cam->Detach();
    });
    const double t0 = NowS();
    BOOL ok = TIVEX_Upgrade(image.data(), idx);
    const double t = NowS() - t0;
    unplug.join();
    BYTE b[8];
    BOOL after = TIVEX_RegRead(0x1000, sizeof b, b, idx);
    Check(name, ready && !ok && !after && t >= kDetachAfterS && t < 15,
          "rom query %d, upgrade gave %d after %.1f s (removal at %.1f s), a read afterwards %d", ready, ok, t,
          kDetachAfterS, after);
}

// ---- two cameras -------------------------------------------------------------------

// Two cameras on two ports: each listed once under its own path, hub port and
// identity, and a write through one index reaches only its own camera.
void CheckTwoCameras()
{
    Plugged cams[2];
    const char *personas[2] = {"default", "gen-a"};
    bool plugged = true;
    for (int i = 0; i < 2 && plugged; ++i)
        plugged = Plug(personas[i], cams[i], {}, i);
    if (plugged) {
        TIVEX_FreeDevs();
        TIVEX_EnumDevs();
        BYTE count = 0;
        TIVEX_GetDevCount(&count);
        std::string detail = std::to_string(count) + " camera(s);";
        bool ok = count == 2;
        bool seen[2] = {false, false};
        for (BYTE idx = 0; idx < count; ++idx) {
            WCHAR path[1024] = {};
            TIVEX_GetDevPath(path, idx);
            int which = -1;
            for (int i = 0; i < 2; ++i)
                if (Narrow(path) == ExpectedPath(cams[i]))
                    which = i;
            WORD hub = 0, port = 0;
            BYTE fw[11] = {};
            TIVEX_GetHubPort(&hub, &port, idx);
            const BOOL ident = TIVEX_GetIntFwVer(fw, idx);
            std::vector<BYTE> w = Pattern(16, 40 + idx);
            const BOOL wrote = TIVEX_RegWrite(0x1000, 16, w.data(), idx);
            const bool mine = which >= 0 && ModelBytes(cams[which], kiro::sim::SPACE_REG, 0x1000, 16) == w;
            const bool fwOk = which >= 0 && std::memcmp(fw, cams[which].persona.intFwVer.data(),
                                                        std::min<size_t>(11, cams[which].persona.intFwVer.size())) == 0;
            ok = ok && which >= 0 && !seen[which] && port == which + 1 && ident && fwOk && wrote && mine;
            if (which >= 0)
                seen[which] = true;
            char b[160];
            std::snprintf(b, sizeof b, " index %u: %s port %u \"%.11s\" write %s;", idx,
                          which >= 0 ? personas[which] : "unknown", port, reinterpret_cast<char *>(fw),
                          mine ? "reached it" : "went astray");
            detail += b;
        }
        Check("two cameras", ok, "%s", detail.c_str());
    }
    TIVEX_FreeDevs();
    for (Plugged &c : cams)
        Unplug(c);
}

// ---- reset -----------------------------------------------------------------------

// The controller restarts on TIVEX_DeviceReset and leaves the bus; the
// camera comes back on the same port with a new device number and node. The
// old list entry fails; a new enumeration finds the camera under the same
// device path.
void CheckReset(Plugged &p, BYTE idx)
{
    const std::string before = ExpectedPath(p);
    const uint32_t restarts = p.cam->Camera().Restarts();
    TIVEX_DeviceReset(idx);
    const double end = NowS() + 3;
    while (p.cam->Camera().Restarts() == restarts && NowS() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool restarted = p.cam->Camera().Restarts() != restarts;
    // Off the bus while it restarts, then on again.
    p.cam->Detach();
    while (!CameraSysName(p.persona).empty() && NowS() < end + 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    BYTE b[8];
    const BOOL stale = TIVEX_RegRead(0x1000, sizeof b, b, idx);
    std::this_thread::sleep_for(std::chrono::milliseconds(p.persona.resetDelayMs));
    std::string err;
    const std::string oldNode = p.node;
    bool back = p.cam->Attach(0, err) && WaitSysName(p.persona, p.sysName, 10) &&
                WaitVideoNode(p.sysName, p.node, 10, 0);
    TIVEX_FreeDevs();
    TIVEX_EnumDevs();
    BYTE count = 0;
    TIVEX_GetDevCount(&count);
    WCHAR path[1024] = {};
    TIVEX_GetDevPath(path, 0);
    BYTE fw[11] = {};
    const BOOL ident = TIVEX_GetIntFwVer(fw, 0);
    const BOOL read = TIVEX_RegRead(0x1000, sizeof b, b, 0);
    Check("reset: leaves and comes back", restarted && !stale && back && count == 1 && Narrow(path) == before && ident &&
                                              read,
          "restart %d, old entry read %d, back %d (%s, was %s), %u camera(s), same path %d, identified %d, read %d",
          restarted, stale, back, p.node.c_str(), oldNode.c_str(), count, Narrow(path) == before, ident, read);
}

// ---- an unanswered request -------------------------------------------------------

void CheckUnanswered(Plugged &p, BYTE idx)
{
    BYTE b[8];
    p.cam->HoldAfter(1);
    const double t0 = NowS();
    BOOL held = TIVEX_RegRead(0x1000, sizeof b, b, idx);
    const double t = NowS() - t0;
    p.cam->HoldAfter(0);
    BOOL next = TIVEX_RegRead(0x1000, sizeof b, b, idx);
    const kiro::e2e::UsbipCameraStats st = p.cam->Stats();
    Check("unanswered request", !held && next && t < 12 && st.unlinks > 0,
          "held read %d after %.1f s, %llu unlinks, next read %d", held, t, static_cast<unsigned long long>(st.unlinks),
          next);
}

// ---- through libusb -----------------------------------------------------------

void CheckLibusb(Plugged &p, const std::string &expectPath)
{
    const std::string intf = p.sysName + ":1.0";
    bool unbound = WriteText("/sys/bus/usb/drivers/uvcvideo/unbind", intf);
    const double end = NowS() + 5;
    struct stat sb;
    while (stat(("/sys/bus/usb/devices/" + intf + "/driver").c_str(), &sb) == 0 && NowS() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    TIVEX_FreeDevs();
    TIVEX_EnumDevs();
    BYTE count = 0;
    TIVEX_GetDevCount(&count);
    DWORD kind = 0;
    TIVEX_ExGetDriverKind(&kind, 0);
    WCHAR path[1024] = {};
    TIVEX_GetDevPath(path, 0);
    Check("libusb: listed", unbound && count == 1 && kind == 4 && Narrow(path) == expectPath,
          "unbind %d, %u camera(s), driver kind %lu, %s", unbound, count, static_cast<unsigned long>(kind),
          Narrow(path).c_str());
}

// Control lengths other than the firmware's own: the register control is
// 40 bytes long and the 512-byte ROM controls are absent. Both transports
// learn the lengths from the camera; the results must agree.
constexpr const char *kLengthsPersona = "/tmp/lengths.json";
constexpr const char *kLengthsJson =
    R"({"base": "flash-b", "name": "lengths", "pid": 33,
        "controls": {"XU_CTRL_REG": 40, "XU_CTRL_EXT_ROM_READ_512": 0, "XU_CTRL_EXT_ROM_WRITE_512": 0}})";

void CheckOtherLengths(Plugged &p, const Pair &pair)
{
    CheckSameAsTwin("other lengths: xu ctrl ver", pair, [](BYTE i) {
        BYTE b[12] = {};
        BOOL ok = TIVEX_GetXuCtrlVer(b, i);
        return Res(ok, Hex(b, 11));
    });
    // Whatever the library makes of a 40-byte sequence control, it makes the
    // same of it on both paths, and the camera's registers agree.
    auto regs = [&](BYTE i) {
        std::vector<BYTE> w = Pattern(70, 7 + i), r(70);
        const BOOL okw = TIVEX_RegWrite(0x1100, 70, w.data(), i);
        const BOOL okr = TIVEX_RegRead(0x1100, 70, r.data(), i);
        return std::to_string(okw) + " " + std::to_string(okr) + (r == w ? " equal" : " differs");
    };
    const std::string u = regs(pair.usb), v = regs(pair.sim);
    const std::vector<BYTE> model = ModelBytes(p, kiro::sim::SPACE_REG, 0x1100, 70);
    const bool modelOk = u.rfind("1 ", 0) == 0 ? model == Pattern(70, 7 + pair.usb) : model == std::vector<BYTE>(70, 0);
    Check("other lengths: register write/read", u == v && modelOk, "usb [%s] virtual [%s], model %s", u.c_str(),
          v.c_str(), modelOk ? "agrees" : "disagrees");
    CheckSameAsTwin("other lengths: rom read", pair, [](BYTE i) {
        std::vector<BYTE> r(1024);
        BOOL ok = TIVEX_ExQueryExtRomType(i) && TIVEX_DwExtRomRead(0, 1024, r.data(), i);
        uint32_t sum = 0;
        for (BYTE b : r)
            sum = sum * 31 + b;
        return Res(ok, Hex(r.data(), 16) + " sum " + std::to_string(sum));
    });
}

// A camera without the H.264 unit whose vendor unit has id 1: the H.264
// operations must fail without a request to the vendor unit, whose selectors
// 0x03, 0x0A and 0x0B are the external ROM, the hardware version and the ROM
// type.
void CheckNoH264Unit(Plugged &p, const Pair &pair)
{
    CheckSameAsTwin("no h264 unit: identify", pair, [](BYTE i) {
        BYTE b[11] = {};
        BOOL ok = TIVEX_GetIntFwVer(b, i);
        return Res(ok, Hex(b, sizeof b));
    });
    p.cam->ResetStats();
    WORD ver = 0;
    TIVEX_H264_RATE_CTRL rate = {0, 2, 0};
    TIVEX_H264_RESET_REC reset = {0};
    TIVEX_H264_PICTURE_TYPE pic = {0, 1};
    const BOOL okVer = TIVEX_GetH264CtrlVer(&ver, pair.usb);
    const BOOL okRate = TIVEX_H264RateCtrlModeSet(&rate, pair.usb);
    const BOOL okReset = TIVEX_H264Reset(&reset, pair.usb);
    const BOOL okPic = TIVEX_H264NextFrameTypeSet(&pic, pair.usb);
    const kiro::e2e::UsbipCameraStats st = p.cam->Stats();
    WORD simVer = 0;
    const BOOL simOk = TIVEX_GetH264CtrlVer(&simVer, pair.sim);
    Check("no h264 unit: h264 refused", !okVer && !okRate && !okReset && !okPic && !simOk && st.vendorRequests == 0,
          "version %d (%04X), rate %d, reset %d, picture type %d (virtual twin: version %d); %llu requests reached the "
          "vendor unit",
          okVer, ver, okRate, okReset, okPic, simOk, static_cast<unsigned long long>(st.vendorRequests));
}

// A camera with the bitmap cameras in the field advertise (FF FF FF: selectors
// 0x01-0x18). It is listed and identified as far as those allow, the same on
// both paths; what needs a selector above 0x18 fails without a request.
void CheckRealBitmap(Plugged &p, const Pair &pair)
{
    CheckIdentification("real bitmap", pair);
    BYTE family = 0, part[8] = {1};
    DWORD sig = 0;
    const BOOL ok = TIVEX_GetBackendInfo(&family, &sig, part, pair.usb);
    Check("real bitmap: generation B family, part unknown", ok && family == 8 && part[0] == 0,
          "ok %d family %u part %s", ok, family, Hex(part, 8).c_str());
    CheckSameAsTwin("real bitmap: registers", pair, [](BYTE i) {
        std::vector<BYTE> w = Pattern(64, 3 + i), r(64);
        const BOOL okw = TIVEX_RegWrite(0x1200, 64, w.data(), i);
        const BOOL okr = TIVEX_RegRead(0x1200, 64, r.data(), i);
        return Res(okw && okr, r == w ? "equal" : "differs");
    });
    CheckSameAsTwin("real bitmap: rom read", pair, [](BYTE i) {
        std::vector<BYTE> r(1024);
        BOOL ok = TIVEX_DwExtRomRead(0, 1024, r.data(), i);
        uint32_t sum = 0;
        for (BYTE b : r)
            sum = sum * 31 + b;
        return Res(ok, Hex(r.data(), 16) + " sum " + std::to_string(sum));
    });
    p.cam->ResetStats();
    const uint32_t restarts = p.cam->Camera().Restarts();
    BYTE codec[4] = {};
    const BOOL okCodec = TIVEX_CodecRegRead(0x0000, sizeof codec, codec, pair.usb);
    TIVEX_DeviceReset(pair.usb);
    const kiro::e2e::UsbipCameraStats st = p.cam->Stats();
    const BOOL simCodec = TIVEX_CodecRegRead(0x0000, sizeof codec, codec, pair.sim);
    Check("real bitmap: 0x19-0x20 refused without a request",
          !okCodec && !simCodec && st.vendorRequests == 0 && p.cam->Camera().Restarts() == restarts,
          "codec read %d (virtual twin %d), %llu request(s) reached the vendor unit, restarted %d", okCodec, simCodec,
          static_cast<unsigned long long>(st.vendorRequests), p.cam->Camera().Restarts() != restarts);
    CheckXuInterrupt(p, pair.usb, kiro::sim::XU_CTRL_CTRL_VER);
}

// ---- kirotool on a camera whose bitmap hides the ROM controls -------------------

struct ToolRun {
    int rc = -1;
    std::string out, err;
};

// kirotool with `args` in a process of its own; `during` runs while it does.
ToolRun RunTool(const std::vector<std::string> &args, const std::function<void()> &during = {})
{
    ToolRun r;
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open("/tmp/kirotool.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open("/tmp/kirotool.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> argv{const_cast<char *>("/e2e/kirotool")};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (during)
        during();
    int st = 0;
    waitpid(pid, &st, 0);
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    for (auto [file, text] : {std::pair{"/tmp/kirotool.out", &r.out}, std::pair{"/tmp/kirotool.err", &r.err}}) {
        std::ifstream f(file);
        text->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        while (!text->empty() && text->back() == '\n')
            text->pop_back();
    }
    return r;
}

// The driver bound to a USB interface (empty: none).
std::string DriverOf(const std::string &intf)
{
    char link[256];
    const ssize_t n = readlink(("/sys/bus/usb/devices/" + intf + "/driver").c_str(), link, sizeof link - 1);
    if (n < 0)
        return {};
    link[n] = 0;
    const char *base = std::strrchr(link, '/');
    return base ? base + 1 : link;
}

std::vector<BYTE> ModelRom(Plugged &p, size_t n)
{
    std::vector<BYTE> rom(n);
    p.cam->Camera().WithFirmware(
        [&](kiro::sim::CSimFirmware &fw) { fw.Space(kiro::sim::SPACE_EXT_ROM).Read(0, rom.data(), rom.size()); });
    return rom;
}

bool WriteBytes(const std::string &path, const std::vector<BYTE> &data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(f);
}

struct ChangeCount {
    std::atomic<int> n{0};
};

void CountChange(const TIVEX_EX_DEVICE_CHANGE *, void *ctx)
{
    ++static_cast<ChangeCount *>(ctx)->n;
}

// A camera as shipped (FF FF FF) upgraded, dumped and reset by kirotool with
// no option through uvcvideo: each step takes the interface for the direct
// path and gives it back. A program holding the video node stops it; a host
// that dies holding the interface is mended by the next enumeration; a camera
// pulled mid-upgrade leaves the kernel as after any removal.
void CheckKirotoolDirectPath()
{
    Plugged p;
    if (!Plug("real", p))
        return;
    TIVEX_FreeDevs();
    const std::string intf = p.sysName + ":1.0";
    const bool watching = access("/run/udev/control", F_OK) == 0;
    ChangeCount changes;
    if (watching)
        TIVEX_ExDeviceChangeRegisterCallback(CountChange, &changes);
    std::vector<BYTE> image = FirmwareImage(p.persona);
    const std::vector<BYTE> before = ModelRom(p, image.size());
    WriteBytes("/tmp/real.bin", image);
    double t0 = NowS();
    ToolRun up = RunTool({"upgrade", "/tmp/real.bin"});
    const double upS = NowS() - t0;
    const std::vector<BYTE> rom = ModelRom(p, image.size());
    std::string node;
    const bool back = WaitVideoNode(p.sysName, node, 10, 0) && DriverOf(intf) == "uvcvideo";
    Check("kirotool upgrade, FF FF FF, no option",
          up.rc == 0 && before != image && rom == image &&
              up.err.find("took its interface from uvcvideo") != std::string::npos &&
              up.err.find("interface given back to uvcvideo") != std::string::npos,
          "exit %d in %.1f s, ROM %s the image; says: %s", up.rc, upS, rom == image ? "equals" : "differs from",
          up.err.c_str());
    Check("kirotool upgrade: interface back with uvcvideo", back, "driver \"%s\", video node %s",
          DriverOf(intf).c_str(), node.c_str());

    ToolRun detect = RunTool({"--json", "rom", "detect"});
    Check("kirotool rom detect, FF FF FF", detect.rc == 0 && detect.out.find("\"size\":65536") != std::string::npos &&
                                               detect.err.find("interface given back") != std::string::npos,
          "exit %d: %s", detect.rc, detect.out.c_str());
    ToolRun dump = RunTool({"rom", "dump", "-o", "/tmp/real-dump.bin"});
    std::ifstream df("/tmp/real-dump.bin", std::ios::binary);
    std::vector<BYTE> dumped((std::istreambuf_iterator<char>(df)), std::istreambuf_iterator<char>());
    const std::vector<BYTE> romNow = ModelRom(p, dumped.size());
    Check("kirotool rom dump, FF FF FF", dump.rc == 0 && !dumped.empty() && dumped == romNow &&
                                             DriverOf(intf) == "uvcvideo",
          "exit %d, %zu bytes %s the model's ROM, driver \"%s\"", dump.rc, dumped.size(),
          dumped == romNow ? "equal to" : "differ from", DriverOf(intf).c_str());

    // A program reading the video node: refused, nothing changed.
    std::vector<BYTE> other = image;
    other[0x100] ^= 0x5A;
    WriteBytes("/tmp/real-other.bin", other);
    WaitVideoNode(p.sysName, node, 10, 0);
    const int reader = open(node.c_str(), O_RDWR);
    ToolRun held = RunTool({"upgrade", "/tmp/real-other.bin"});
    v4l2_capability cap = {};
    const bool readerOk = reader >= 0 && ioctl(reader, VIDIOC_QUERYCAP, &cap) == 0;
    // Forced, the step runs and the reader's node goes away under it. The
    // reader keeps the old uvcvideo instance, and with it the streaming
    // interface, until it closes the node; the next enumeration after that
    // gives the camera a video node again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int beforeForced = changes.n;
    ToolRun forced = RunTool({"--force-detach", "rom", "detect"});
    const bool readerCut = reader >= 0 && ioctl(reader, VIDIOC_QUERYCAP, &cap) != 0;
    if (reader >= 0)
        close(reader);
    ToolRun list = RunTool({"list"});
    const bool nodeBack = WaitVideoNode(p.sysName, node, 10, 0) && DriverOf(intf) == "uvcvideo";
    // The camera was unusable until then: its mending is news (it leaves
    // and arrives), the forced move itself is not.
    for (const double until = NowS() + 5; watching && changes.n < beforeForced + 2 && NowS() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int mendRecords = changes.n - beforeForced;
    Check("kirotool --force-detach with the video node open",
          forced.rc == 0 && readerCut && list.rc == 0 && nodeBack && (!watching || mendRecords == 2),
          "exit %d, the reader's node %s; after it closed, list exit %d, driver \"%s\", video node %s, %d "
          "device-change record(s)",
          forced.rc, readerCut ? "gone" : "STILL THERE", list.rc, DriverOf(intf).c_str(),
          nodeBack ? node.c_str() : "none", mendRecords);
    const std::string self = "process " + std::to_string(getpid());
    Check("kirotool upgrade with the video node open: refused", held.rc != 0 && ModelRom(p, image.size()) == image &&
                                                                   readerOk && DriverOf(intf) == "uvcvideo" &&
                                                                   held.err.find(self) != std::string::npos,
          "exit %d, ROM %s, the reader's node %s, driver \"%s\"; says: %s", held.rc,
          ModelRom(p, image.size()) == image ? "unchanged" : "CHANGED", readerOk ? "still works" : "broken",
          DriverOf(intf).c_str(), held.err.c_str());

    const uint32_t restarts = p.cam->Camera().Restarts();
    ToolRun reset = RunTool({"reset"});
    const bool resetBack = WaitVideoNode(p.sysName, node, 10, 0) && DriverOf(intf) == "uvcvideo";
    Check("kirotool reset, FF FF FF", reset.rc == 0 && p.cam->Camera().Restarts() != restarts && resetBack &&
                                          reset.err.find("took its interface from uvcvideo") != std::string::npos,
          "exit %d, restarted %d, driver \"%s\"; says: %s", reset.rc, p.cam->Camera().Restarts() != restarts,
          DriverOf(intf).c_str(), reset.err.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int atReset = changes.n;
    const int duringMoves = atReset - mendRecords;
    // The restarted controller is off the bus until it enumerates again.
    p.cam->Detach();
    for (const double until = NowS() + 10; !CameraSysName(p.persona).empty() && NowS() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(p.persona.resetDelayMs));
    std::string err;
    if (!p.cam->Attach(0, err) || !WaitSysName(p.persona, p.sysName, 10) || !WaitVideoNode(p.sysName, node, 10, 0)) {
        Check("kirotool reset: the camera comes back", false, "%s", err.c_str());
        Unplug(p);
        return;
    }
    if (watching) {
        // The listener is awake: the camera's leaving and return after the
        // reset are two records.
        for (const double until = NowS() + 5; changes.n < atReset + 2 && NowS() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Check("hot-plug view across the driver moves", duringMoves == 0 && changes.n - atReset == 2,
              "%d device-change record(s) over five moves, %d for the replug after the reset", duringMoves,
              changes.n - atReset);
    }

    // A host killed while it holds the interface.
    const pid_t child = fork();
    if (child == 0) {
        TIVEX_EnumDevs();
        DWORD result = 99;
        TIVEX_ExDetachKernelDriver(0, &result, nullptr, 0);
        _exit(result == TIVEX_EX_DETACH_DONE ? 0 : 1);
    }
    int st = 0;
    waitpid(child, &st, 0);
    const std::string left = DriverOf(intf);
    TIVEX_EnumDevs();
    BYTE count = 0;
    TIVEX_GetDevCount(&count);
    DWORD kind = 0;
    TIVEX_ExGetDriverKind(&kind, 0);
    Check("host died holding the interface: the next enumeration gives it back",
          WIFEXITED(st) && WEXITSTATUS(st) == 0 && left.empty() && count == 1 && kind == 1 &&
              DriverOf(intf) == "uvcvideo",
          "detached %d, driver after the host died \"%s\", then %u camera(s) of kind %lu, driver \"%s\"",
          WIFEXITED(st) && WEXITSTATUS(st) == 0, left.c_str(), count, static_cast<unsigned long>(kind),
          DriverOf(intf).c_str());
    TIVEX_FreeDevs();


    // Pulled while it programs: the erase has begun once the image's first
    // bytes that are not 0xFF read 0xFF in the ROM.
    size_t probe = 0;
    while (probe + 16 < image.size() && std::all_of(image.begin() + static_cast<long>(probe),
                                                    image.begin() + static_cast<long>(probe) + 16,
                                                    [](BYTE b) { return b == 0xFF; }))
        probe += 16;
    auto romAt = [&] {
        std::vector<BYTE> rom(probe + 16);
        rom = ModelRom(p, rom.size());
        return std::vector<BYTE>(rom.begin() + static_cast<long>(probe), rom.end());
    };
    bool pulledMid = false;
    ToolRun pulled = RunTool({"upgrade", "/tmp/real-other.bin"}, [&] {
        const double until = NowS() + 60;
        while (NowS() < until && romAt() != std::vector<BYTE>(16, 0xFF))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pulledMid = romAt() == std::vector<BYTE>(16, 0xFF);
        p.cam->Detach();
    });
    const double end = NowS() + 10;
    while (!CameraSysName(p.persona).empty() && NowS() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool gone = CameraSysName(p.persona).empty();
    const bool replugged = p.cam->Attach(0, err) && WaitSysName(p.persona, p.sysName, 10) &&
                           WaitVideoNode(p.sysName, node, 10, 0);
    TIVEX_EnumDevs();
    count = 0;
    kind = 0;
    TIVEX_GetDevCount(&count);
    TIVEX_ExGetDriverKind(&kind, 0);
    BYTE fw[11] = {};
    const BOOL ident = TIVEX_GetIntFwVer(fw, 0);
    Check("kirotool upgrade, camera pulled mid-upgrade", pulledMid && pulled.rc != 0 && gone && replugged &&
                                                             count == 1 && kind == 1 && ident &&
                                                             DriverOf(p.sysName + ":1.0") == "uvcvideo",
          "pulled while programming %d, exit %d, gone %d, back %d with driver \"%s\", %u camera(s) of kind %lu, "
          "identified %d; says: %s",
          pulledMid, pulled.rc, gone, replugged, DriverOf(p.sysName + ":1.0").c_str(), count,
          static_cast<unsigned long>(kind), ident, pulled.err.c_str());
    TIVEX_FreeDevs();
    if (watching)
        TIVEX_ExDeviceChangeRegisterCallback(nullptr, nullptr);
    Unplug(p);
}

// ---- a real camera's descriptors with two camera functions --------------------

// The bytes of a real configuration with the `which`-th extension unit of the
// Video Control interfaces replaced by our vendor unit (id `unitId`,
// bmControls FF FF FF), the lengths that contain it corrected.
std::vector<uint8_t> WithVendorUnit(std::vector<uint8_t> bin, int which, uint8_t unitId)
{
    constexpr size_t kConfigAt = 18;
    bool inVc = false;
    size_t header = 0;
    int seen = 0;
    for (size_t pos = kConfigAt; pos + 2 <= bin.size() && bin[pos] >= 2; pos += bin[pos]) {
        const uint8_t *d = &bin[pos];
        if (d[1] == 0x04 && d[0] >= 9)
            inVc = d[5] == 0x0E && d[6] == 0x01;
        if (inVc && d[1] == 0x24 && d[2] == 0x01)
            header = pos;
        if (!(inVc && d[1] == 0x24 && d[2] == 0x06 && d[0] >= 23 && ++seen == which))
            continue;
        const uint8_t pins = d[21];
        std::vector<uint8_t> xu = {0, 0x24, 0x06, unitId};
        xu.insert(xu.end(), kiro::kVendorXuGuidBytes, kiro::kVendorXuGuidBytes + 16);
        xu.insert(xu.end(), {24, pins});
        xu.insert(xu.end(), d + 22, d + 22 + pins);
        xu.insert(xu.end(), {3, 0xFF, 0xFF, 0xFF, 0});
        xu[0] = static_cast<uint8_t>(xu.size());
        const int delta = static_cast<int>(xu.size()) - d[0];
        bin.erase(bin.begin() + static_cast<ptrdiff_t>(pos), bin.begin() + static_cast<ptrdiff_t>(pos + d[0]));
        bin.insert(bin.begin() + static_cast<ptrdiff_t>(pos), xu.begin(), xu.end());
        for (size_t at : {header + 5, kConfigAt + 2}) {
            const int total = (bin[at] | (bin[at + 1] << 8)) + delta;
            bin[at] = static_cast<uint8_t>(total);
            bin[at + 1] = static_cast<uint8_t>(total >> 8);
        }
        return bin;
    }
    return {};
}

// A device with two camera functions (a real camera's descriptors) whose
// second Video Control interface, interface 2, carries our vendor unit as
// unit 9: uvcvideo makes a camera of each; the library lists the second
// alone, under MI_02, and reaches unit 9 on interface 2.
void CheckTwoFunctions()
{
    std::vector<uint8_t> bin;
    {
        std::ifstream f("/e2e/customer_dual.bin", std::ios::binary);
        bin.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    kiro::e2e::UsbipUnitIds ids;
    ids.replay = WithVendorUnit(bin, 2, 9);
    ids.vcInterface = 2;
    ids.vendorXu = 9;
    ids.h264Xu = ids.processingUnit = ids.cameraTerminal = ids.outputTerminal = 0xF0;
    if (ids.replay.empty()) {
        Check("two functions: descriptors", false, "customer_dual.bin: %zu bytes", bin.size());
        return;
    }
    Plugged p;
    if (!Plug("real", p, ids))
        return;
    p.cam->ResetStats();
    TIVEX_FreeDevs();
    TIVEX_EnumDevs();
    BYTE count = 0, fw[11] = {};
    TIVEX_GetDevCount(&count);
    WCHAR path[1024] = {};
    TIVEX_GetDevPath(path, 0);
    const BOOL ident = TIVEX_GetIntFwVer(fw, 0);
    const kiro::e2e::UsbipCameraStats st = p.cam->Stats();
    std::string upperSys = p.sysName;
    for (char &c : upperSys)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    char expect[256];
    std::snprintf(expect, sizeof expect,
                  "\\\\?\\USB#VID_%04X&PID_%04X&MI_02#%s#{6994AD05-93EF-11D0-A3CC-00A0C9223196}\\GLOBAL",
                  p.persona.vid, p.persona.pid, upperSys.c_str());
    Check("two functions: the second one listed, its own interface and unit",
          count == 1 && Narrow(path) == expect && ident && st.vendorRequests > 0,
          "%u camera(s), %s, identified %d, %llu request(s) to unit 9 on interface 2", count, Narrow(path).c_str(),
          ident, static_cast<unsigned long long>(st.vendorRequests));
    TIVEX_FreeDevs();
    Unplug(p);
    // The same device as it is, without our unit: two cameras for uvcvideo,
    // none for the library.
    ids.replay = bin;
    if (!Plug("real", p, ids))
        return;
    TIVEX_EnumDevs();
    count = 0xFF;
    TIVEX_GetDevCount(&count);
    Check("two functions: without our unit nothing listed", count == 0, "%u camera(s)", count);
    TIVEX_FreeDevs();
    Unplug(p);
}

// ---- hot-plug with a udev daemon ---------------------------------------------

struct HotPlugLog {
    std::mutex lock;
    std::vector<std::string> lines;  // "arrival PATH usable|unusable", "removal PATH"
    int arrivals = 0, removals = 0, usable = 0;
    std::vector<DWORD> kinds;  // driver kind of each arrival
};

// Runs on the library's watcher thread. At an arrival the host enumerates
// and talks to the camera at once, as hosts do: it must be usable then.
void OnDeviceChange(const TIVEX_EX_DEVICE_CHANGE *c, void *ctx)
{
    auto *log = static_cast<HotPlugLog *>(ctx);
    std::string path = Narrow(c->szDevPath);
    if (c->dwEvent == TIVEX_EX_DEVICE_ARRIVAL) {
        TIVEX_FreeDevs();
        TIVEX_EnumDevs();
        BYTE count = 0, fw[11] = {};
        TIVEX_GetDevCount(&count);
        DWORD kind = 0;
        TIVEX_ExGetDriverKind(&kind, 0);
        const bool ok = count == 1 && TIVEX_GetIntFwVer(fw, 0);
        std::lock_guard<std::mutex> g(log->lock);
        ++log->arrivals;
        log->usable += ok;
        log->kinds.push_back(kind);
        log->lines.push_back("arrival " + path + (ok ? " usable" : " unusable") + " (" + std::to_string(count) +
                             " listed, kind " + std::to_string(kind) + ")");
    } else {
        std::lock_guard<std::mutex> g(log->lock);
        ++log->removals;
        log->lines.push_back("removal " + path);
    }
}

bool WaitCount(HotPlugLog &log, int HotPlugLog::*field, int n)
{
    const double end = NowS() + 10;
    while (NowS() < end) {
        {
            std::lock_guard<std::mutex> g(log.lock);
            if (log.*field >= n)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A host listening while the camera is attached and detached again and
// again: one arrival per attach, reported once the camera can be used
// through uvcvideo, and one removal per detach. Then uvcvideo lets go of the
// interface and takes it again: the camera leaves and comes back through
// control transfers once the interface is free, and again under uvcvideo.
void CheckHotPlug()
{
    if (access("/run/udev/control", F_OK) != 0) {
        std::printf("e2e: hot-plug checks left out: no udev daemon in this guest\n");
        return;
    }
    constexpr int kRounds = 4;
    HotPlugLog log;
    TIVEX_FreeDevs();
    TIVEX_ExDeviceChangeRegisterCallback(OnDeviceChange, &log);
    std::string paths;
    bool samePath = true;
    for (int round = 1; round <= kRounds; ++round) {
        Plugged p;
        if (!Plug("default", p))
            break;
        const std::string expect = ExpectedPath(p);
        double end = NowS() + 10;
        while (NowS() < end) {
            {
                std::lock_guard<std::mutex> g(log.lock);
                if (log.arrivals >= round)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Anything late would show in the counts of the next round.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Unplug(p);
        end = NowS() + 10;
        while (NowS() < end) {
            {
                std::lock_guard<std::mutex> g(log.lock);
                if (log.removals >= round)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::lock_guard<std::mutex> g(log.lock);
        for (const std::string &l : log.lines)
            samePath = samePath && l.find(expect) != std::string::npos;
    }
    HotPlugLog driver;
    Plugged p;
    // Listening before the camera is plugged in: its arrival, reported once
    // it is identified, may come before Plug returns on a loaded machine,
    // and would otherwise go to the rounds' log.
    TIVEX_ExDeviceChangeRegisterCallback(OnDeviceChange, &driver);
    if (Plug("default", p)) {
        WaitCount(driver, &HotPlugLog::arrivals, 1);
        const std::string intf = p.sysName + ":1.0";
        const bool unbound = WriteText("/sys/bus/usb/drivers/uvcvideo/unbind", intf) &&
                             WaitCount(driver, &HotPlugLog::arrivals, 2);
        // The list holds the interface through libusb; let it go first.
        TIVEX_FreeDevs();
        const bool rebound = WriteText("/sys/bus/usb/drivers/uvcvideo/bind", intf) &&
                             WaitCount(driver, &HotPlugLog::arrivals, 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        TIVEX_ExDeviceChangeRegisterCallback(nullptr, nullptr);
        std::lock_guard<std::mutex> g(driver.lock);
        std::string kinds;
        for (DWORD k : driver.kinds)
            kinds += (kinds.empty() ? "" : " ") + std::to_string(k);
        for (const std::string &l : driver.lines)
            std::printf("e2e: hot-plug (unbind, bind): %s\n", l.c_str());
        Check("hot-plug: uvcvideo unbound and bound again", unbound && rebound && driver.arrivals == 3 &&
                                                                 driver.usable == 3 && driver.removals == 2 &&
                                                                 driver.kinds == std::vector<DWORD>({1, 4, 1}),
              "unbind %d, bind %d: %d arrival(s) (%d usable, driver kinds %s), %d removal(s)", unbound, rebound,
              driver.arrivals, driver.usable, kinds.c_str(), driver.removals);
    }
    TIVEX_FreeDevs();
    Unplug(p);
    TIVEX_ExDeviceChangeRegisterCallback(nullptr, nullptr);
    TIVEX_FreeDevs();
    std::lock_guard<std::mutex> g(log.lock);
    for (const std::string &l : log.lines) {
        std::printf("e2e: hot-plug: %s\n", l.c_str());
        paths += (paths.empty() ? "" : "; ") + l.substr(0, l.find(' '));
    }
    Check("hot-plug: one arrival per attach, usable when reported",
          log.arrivals == kRounds && log.usable == kRounds && samePath, "%d arrival(s), %d usable, %d round(s): %s",
          log.arrivals, log.usable, kRounds, paths.c_str());
    Check("hot-plug: one removal per detach", log.removals == kRounds, "%d removal(s) for %d detach(es)", log.removals,
          kRounds);
}

}  // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 3 && std::strcmp(argv[1], "worker") == 0)
        return Worker(std::atoi(argv[2]));
    if (argc >= 2 && std::strcmp(argv[1], "enumerator") == 0)
        return Enumerator();
    const double t0 = NowS();
    Plugged p;
    Pair pair;
    // Generation B, the kernel's UVC driver.
    if (Plug("default", p)) {
        CheckEnumeration(p);
        CheckFirstRead(p);
        if (ListWithTwin("default", pair, 1)) {
            CheckIdentification("B", pair);
            CheckUnitIds(p, pair);
            CheckSpaces(p, pair.usb, "B");
            CheckWindowed(p, pair.usb);
            CheckRomDetection("B", pair);
            CheckUpgrade(p, pair.usb);
            CheckOsd(p, pair.usb);
            CheckH264(pair);
            CheckStdControls(p, pair);
            CheckXuInterrupt(p, pair.usb);
        }
        CheckTwoProcesses(p, argv[0]);
        CheckDumpBesideEnumeration(p, 0, argv[0]);
        CheckUnanswered(p, 0);
        CheckReset(p, 0);
        CheckDetachDuring(p, "detach during upgrade (uvcvideo)", 0);
        Unplug(p);
    }
    // Generation A, then the same camera without a kernel driver.
    if (Plug("flash-a", p)) {
        if (ListWithTwin("flash-a", pair, 1)) {
            CheckIdentification("A", pair);
            CheckSpaces(p, pair.usb, "A");
            CheckRomDetection("A", pair);
        }
        CheckLibusb(p, ExpectedPath(p));
        if (ListWithTwin("flash-a", pair, 4)) {
            CheckIdentification("A via libusb", pair);
            CheckSpaces(p, pair.usb, "A via libusb");
            CheckRomDetection("A via libusb", pair);
        }
        TIVEX_FreeDevs();
        TIVEX_EnumDevs();
        CheckDetachDuring(p, "detach during upgrade (libusb)", 0);
        Unplug(p);
    }
    // The bitmap of cameras in the field.
    if (Plug("real", p)) {
        CheckEnumeration(p);
        if (ListWithTwin("real", pair, 1))
            CheckRealBitmap(p, pair);
        TIVEX_FreeDevs();
        Unplug(p);
    }
    CheckKirotoolDirectPath();
    CheckTwoCameras();
    WriteText(kLengthsPersona, kLengthsJson);
    if (Plug(kLengthsPersona, p)) {
        if (ListWithTwin(kLengthsPersona, pair, 1))
            CheckOtherLengths(p, pair);
        TIVEX_FreeDevs();
        Unplug(p);
    }
    // No H.264 unit, and the vendor unit at id 1.
    kiro::e2e::UsbipUnitIds ids;
    ids.vendorXu = 1;
    ids.cameraTerminal = 2;
    ids.outputTerminal = 3;
    ids.processingUnit = 4;
    if (Plug("kc1475", p, ids)) {
        if (ListWithTwin("kc1475", pair, 1))
            CheckNoH264Unit(p, pair);
        TIVEX_FreeDevs();
        Unplug(p);
    }
    TIVEX_FreeDevs();
    CheckTwoFunctions();
    CheckHotPlug();
    std::printf("e2e: checks took %.1f s\n", NowS() - t0);
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed ? 1 : 0;
}
