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

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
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
bool WaitVideoNode(const std::string &sysName, std::string &node, double timeoutS)
{
    const double end = NowS() + timeoutS;
    while (NowS() < end) {
        const std::string intf = "/sys/bus/usb/devices/" + sysName + ":1.0/video4linux";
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

bool Plug(const std::string &personaName, Plugged &out)
{
    std::string err;
    out = Plugged{};
    if (!kiro::sim::BuiltinPersona(personaName, out.persona)) {
        Check("attach", false, "no persona %s", personaName.c_str());
        return false;
    }
    out.cam = std::make_unique<CUsbipCamera>(out.persona);
    const double t0 = NowS();
    if (!out.cam->Attach(0, err)) {
        Check("attach", false, "%s", err.c_str());
        return false;
    }
    if (!WaitSysName(out.persona, out.sysName, 10) || !WaitVideoNode(out.sysName, out.node, 10)) {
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

void CheckEnumeration(Plugged &p)
{
    TIVEX_FreeDevs();
    BOOL ok = TIVEX_EnumDevs();
    BYTE count = 0;
    TIVEX_GetDevCount(&count);
    Check("enumerate", ok && count == 1, "TIVEX_EnumDevs %d, %u camera(s)", ok, count);
    WCHAR path[1024] = {};
    TIVEX_GetDevPath(path, 0);
    std::string want = "\\\\?\\USB#VID_" + std::string() ;
    char buf[256];
    std::string upperSys = p.sysName;
    for (char &c : upperSys)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::snprintf(buf, sizeof buf, "\\\\?\\USB#VID_%04X&PID_%04X&MI_00#%s#{65E8773D-8F56-11D0-A3B9-00A0C9223196}\\GLOBAL",
                  p.persona.vid, p.persona.pid, upperSys.c_str());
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

}  // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Plugged p;
    if (Plug("default", p)) {
        CheckEnumeration(p);
        CheckFirstRead(p);
        Unplug(p);
    }
    TIVEX_FreeDevs();
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed ? 1 : 0;
}
