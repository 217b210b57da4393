// USB topology on Linux: the setup-API texts built from the camera's sysfs
// entries (the USB device and its Video Control interface).
#include "uvc/UsbTopology.h"
#include "uvc/UvcDev.h"

#include "port/port.h"
#include "trace/XTrace.h"

#include <cstdlib>
#include <vector>

using namespace kiro::topology;

namespace {

// A sysfs attribute holding one number in `base`; false when absent or not a number.
bool NumberAttr(const std::wstring &dir, const wchar_t *name, int base, unsigned long &value)
{
    std::vector<uint8_t> raw;
    if (dir.empty() || !kiro::port::ReadWholeFile(dir + L"/" + name, raw) || raw.empty())
        return false;
    std::string text(raw.begin(), raw.end());
    char *end = nullptr;
    value = std::strtoul(text.c_str(), &end, base);
    return end != text.c_str() && (*end == 0 || *end == '\n');
}

std::wstring Dirname(const std::wstring &path)
{
    size_t slash = path.find_last_of(L'/');
    return slash == std::wstring::npos || slash == 0 ? std::wstring() : path.substr(0, slash);
}

// The device's port on its parent hub: the last number of its bus-port
// chain ("1-2.3" is port 3 of the hub at "1-2").
bool PortFromName(const std::wstring &path, unsigned long &port)
{
    size_t slash = path.find_last_of(L'/');
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    size_t sep = name.find_last_of(L".-");
    if (sep == std::wstring::npos || sep + 1 >= name.size())
        return false;
    wchar_t *end = nullptr;
    port = std::wcstoul(name.c_str() + sep + 1, &end, 10);
    return end && *end == 0;
}

}  // namespace

BOOL CUvcDev::SetupDiGetDeviceOs(WCHAR *pBuf, BYTE bProperty)
{
    static const char *const fn = "CUvcDev::SetupDiGetDevice";
    XTRACE_ENTER(0, fn);
    BOOL ok = FALSE;
    std::wstring text;
    if (bProperty == SPDRP_HARDWAREID) {
        unsigned long vid = 0, pid = 0, rev = 0, mi = 0;
        if (NumberAttr(m_szUsbSysPath, L"idVendor", 16, vid) && NumberAttr(m_szUsbSysPath, L"idProduct", 16, pid) &&
            NumberAttr(m_szUsbSysPath, L"bcdDevice", 16, rev) &&
            NumberAttr(m_szUsbIfSysPath, L"bInterfaceNumber", 16, mi))
            text = HardwareIdText(WORD(vid), WORD(pid), WORD(rev), BYTE(mi));
    } else if (bProperty == SPDRP_LOCATION_INFORMATION) {
        // The hub is named by its device number on the bus, as Windows names
        // it by a number of its own.
        unsigned long port = 0, hub = 0;
        if (PortFromName(m_szUsbSysPath, port) && NumberAttr(Dirname(m_szUsbSysPath), L"devnum", 10, hub))
            text = LocationText(WORD(hub), WORD(port));
    }
    XTRACEW0(L"m_szUsbSysPath:%s", m_szUsbSysPath.c_str());
    ok = !text.empty() && StoreProperty(text, pBuf);
    XTRACE_LEAVE(0, fn);
    return ok;
}

BOOL CUvcDev::UsbLinkSpeedOs(bool &bHigh) const
{
    // Mbit/s: "1.5", "12", "480", "5000", ...; low speed does not parse and
    // stays unknown, which no camera of ours runs at.
    unsigned long mbit = 0;
    if (!NumberAttr(m_szUsbSysPath, L"speed", 10, mbit))
        return FALSE;
    bHigh = mbit >= 480;
    return TRUE;
}
