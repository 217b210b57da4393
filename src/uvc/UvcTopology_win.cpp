// USB topology on Windows: the camera's device node found through the setup
// API by its whole instance id, and for an interface of a
// composite device the location of its parent USB device.
#include "uvc/UsbTopology.h"
#include "uvc/UvcDev.h"
#include "uvc/UvcDevTree.h"

#include "trace/XTrace.h"

#include <windows.h>
#include <objbase.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <cstring>
#include <cwctype>
#include <iterator>
#include <string>
#include <vector>

using namespace kiro::topology;

namespace {

// Interface classes searched for the camera's node, in order.
const GUID kInterfaceClasses[] = {
    {0x6994AD05, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}},  // KSCATEGORY_VIDEO
    {0xE5323777, 0xF976, 0x4F5B, {0x9B, 0x55, 0xB9, 0x46, 0x99, 0xC4, 0x6E, 0x44}},  // KSCATEGORY_VIDEO_CAMERA
    {0x24E552D7, 0x6523, 0x47F7, {0xA6, 0x47, 0xD3, 0x46, 0x5B, 0xF1, 0xF5, 0xCA}},  // KSCATEGORY_SENSOR_CAMERA
    {0xCA3E7AB9, 0xB4C3, 0x4AE6, {0x82, 0x51, 0x57, 0x9E, 0xF9, 0x33, 0x89, 0x0F}},
    {0xE2775CCA, 0x7034, 0x4967, {0xB4, 0x8F, 0xE3, 0x97, 0x0F, 0x6E, 0xED, 0x60}},
    {0xE2B5183A, 0x99EA, 0x4CC3, {0xAD, 0x6B, 0x80, 0xCA, 0x8D, 0x71, 0x5B, 0x80}},
    {0x9B8E23ED, 0xBE20, 0x45FC, {0x99, 0x2E, 0xE4, 0x4A, 0x0B, 0x8E, 0x1F, 0x39}},
    {0xA543465E, 0x1E89, 0x4CC3, {0xB3, 0x19, 0xD2, 0xA4, 0x5A, 0x0F, 0x59, 0xD4}},
    {0xD69F6AD5, 0x0497, 0x40DA, {0xB2, 0x89, 0x17, 0xB8, 0x94, 0x6B, 0xE3, 0xED}},
};
// GUID_DEVCLASS_USB
const GUID kUsbSetupClass = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

constexpr DWORD kIdChars = 260;
constexpr DWORD kParentIdChars = 200;

kiro::devtree::ClassId Id(const GUID &g)
{
    kiro::devtree::ClassId c;
    static_assert(sizeof c.bytes == sizeof g, "a GUID is 16 bytes");
    memcpy(c.bytes, &g, sizeof g);
    return c;
}

GUID Guid(const kiro::devtree::ClassId &c)
{
    GUID g;
    memcpy(&g, c.bytes, sizeof g);
    return g;
}

std::wstring Upper(std::wstring s)
{
    for (auto &c : s)
        c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

std::vector<kiro::devtree::Node> RealListNodes(const kiro::devtree::ClassId &cls, bool interfaceClass)
{
    std::vector<kiro::devtree::Node> nodes;
    const GUID g = Guid(cls);
    HDEVINFO set = SetupDiGetClassDevsW(&g, nullptr, nullptr,
                                        DIGCF_PRESENT | (interfaceClass ? DIGCF_DEVICEINTERFACE : DIGCF_PROFILE));
    if (set == INVALID_HANDLE_VALUE)
        return nodes;
    SP_DEVINFO_DATA info = {};
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        WCHAR instanceId[kIdChars] = {};
        if (SetupDiGetDeviceInstanceIdW(set, &info, instanceId, kIdChars, nullptr))
            nodes.push_back({instanceId, info.DevInst});
    }
    SetupDiDestroyDeviceInfoList(set);
    return nodes;
}

BOOL RealReadProperty(const std::wstring &instanceId, DWORD property, WCHAR *pBuf)
{
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set == INVALID_HANDLE_VALUE)
        return FALSE;
    SP_DEVINFO_DATA info = {};
    info.cbSize = sizeof info;
    BYTE raw[kPropChars * sizeof(WCHAR)] = {};
    BOOL ok = SetupDiOpenDeviceInfoW(set, instanceId.c_str(), nullptr, 0, &info) &&
              SetupDiGetDeviceRegistryPropertyW(set, &info, property, nullptr, raw, sizeof raw, nullptr);
    SetupDiDestroyDeviceInfoList(set);
    if (ok)
        memcpy(pBuf, raw, sizeof raw);
    return ok;
}

bool RealParentId(DWORD devInst, std::wstring &out)
{
    DEVINST parent = 0;
    WCHAR parentInstance[kParentIdChars] = {};
    if (CM_Get_Parent(&parent, devInst, 0) != CR_SUCCESS ||
        CM_Get_Device_IDW(parent, parentInstance, kParentIdChars, 0) != CR_SUCCESS)
        return false;
    out = parentInstance;
    return true;
}

}  // namespace

namespace kiro::devtree {

const Calls &RealCalls()
{
    static const Calls real = {RealListNodes, RealReadProperty, RealParentId};
    return real;
}

Calls &Sys()
{
    static Calls current = RealCalls();
    return current;
}

std::wstring InstanceIdFromPath(const std::wstring &path)
{
    size_t from = 0;
    if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\??\\", 0) == 0)
        from = 4;
    const size_t end = path.find(L"#{", from);
    if (end == std::wstring::npos || end == from)
        return std::wstring();
    std::wstring id = path.substr(from, end - from);
    for (auto &c : id)
        if (c == L'#')
            c = L'\\';
    return Upper(id);
}

}  // namespace kiro::devtree

// The camera's node is the one whose whole instance id its path names: a
// part of it (the instance part "0000" of a root device, say) is shared by
// unrelated nodes listed before it.
BOOL CUvcDev::SetupDiGetDeviceOs(WCHAR *pBuf, BYTE bProperty)
{
    static const char *const fn = "CUvcDev::SetupDiGetDevice";
    XTRACE_ENTER(0, fn);
    auto leave = [&](BOOL r) {
        XTRACE_LEAVE(0, fn);
        return r;
    };
    const kiro::devtree::Calls &tree = kiro::devtree::Sys();
    const std::wstring want = kiro::devtree::InstanceIdFromPath(m_szDevPath);
    if (want.empty()) {
        XTRACEX("no device instance id in the path.XXXXXXXXXX");
        return leave(FALSE);
    }
    const bool composite = m_szDevPath.find(L"MI") != std::wstring::npos;
    const kiro::devtree::Node *found = nullptr;
    std::vector<kiro::devtree::Node> nodes;
    std::vector<GUID> classes(std::begin(kInterfaceClasses), std::end(kInterfaceClasses));
    // Last, the class the path itself names: a camera bound to WinUSB is
    // under the class its INF registered, which none of the above is.
    const size_t brace = m_szDevPath.find(L"#{");
    const size_t close = brace == std::wstring::npos ? brace : m_szDevPath.find(L'}', brace);
    GUID own;
    if (close != std::wstring::npos) {
        std::wstring text = m_szDevPath.substr(brace + 1, close - brace);
        if (SUCCEEDED(CLSIDFromString(&text[0], &own)))
            classes.push_back(own);
    }
    for (const GUID &cls : classes) {
        nodes = tree.listNodes(Id(cls), true);
        for (const kiro::devtree::Node &n : nodes) {
            XTRACEW0(L"chDevPropertyTemp:%s", n.instanceId.c_str());
            if (Upper(n.instanceId) == want) {
                found = &n;
                break;
            }
        }
        if (found)
            break;
    }
    if (!found) {
        XTRACEW0(L"no device node %s", want.c_str());
        return leave(FALSE);
    }
    if (!(bProperty == SPDRP_LOCATION_INFORMATION && composite))
        return leave(tree.readProperty(found->instanceId, bProperty, pBuf));

    // The composite USB device that carries the interface holds hub and port.
    std::wstring parentId;
    if (!tree.parentId(found->devInst, parentId))
        return leave(FALSE);
    XTRACEW0(L"device parent szDeviceInstanceID:%s", parentId.c_str());
    const std::wstring parent = Upper(parentId);
    for (const kiro::devtree::Node &n : tree.listNodes(Id(kUsbSetupClass), false))
        if (Upper(n.instanceId) == parent)
            return leave(tree.readProperty(n.instanceId, bProperty, pBuf));
    return leave(FALSE);
}

BOOL CUvcDev::UsbLinkSpeedOs(bool &) const
{
    return FALSE;
}
