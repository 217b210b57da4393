// USB topology on Windows: the camera's device node found through the setup
// API by the unique part of its instance id, and for an interface of a
// composite device the location of its parent USB device.
#include "uvc/UsbTopology.h"
#include "uvc/UvcDev.h"

#include "trace/XTrace.h"

#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <cwctype>
#include <string>

using namespace kiro::topology;

namespace {

// Interface classes searched for the camera's node, in order.
const GUID kInterfaceClasses[] = {
    {0x6994AD05, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}},  // KSCATEGORY_VIDEO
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

// The third backslash-separated part of an instance id, upper-cased.
std::wstring UniqueId(const wchar_t *instanceId)
{
    std::wstring id(instanceId);
    size_t first = id.find(L'\\');
    size_t second = first == std::wstring::npos ? std::wstring::npos : id.find(L'\\', first + 1);
    if (second == std::wstring::npos)
        return std::wstring();
    size_t third = id.find(L'\\', second + 1);
    std::wstring part = id.substr(second + 1, third == std::wstring::npos ? std::wstring::npos : third - second - 1);
    for (auto &c : part)
        c = static_cast<wchar_t>(std::towupper(c));
    return part;
}

BOOL ReadProperty(HDEVINFO set, SP_DEVINFO_DATA &info, BYTE bProperty, WCHAR *pBuf)
{
    BYTE raw[kPropChars * sizeof(WCHAR)] = {};
    if (!SetupDiGetDeviceRegistryPropertyW(set, &info, bProperty, nullptr, raw, sizeof raw, nullptr))
        return FALSE;
    memcpy(pBuf, raw, sizeof raw);
    return TRUE;
}

}  // namespace

BOOL CUvcDev::SetupDiGetDeviceOs(WCHAR *pBuf, BYTE bProperty)
{
    static const char *const fn = "CUvcDev::SetupDiGetDevice";
    XTRACE_ENTER(0, fn);
    auto leave = [&](BOOL r) {
        XTRACE_LEAVE(0, fn);
        return r;
    };
    const bool composite = m_szDevPath.find(L"MI") != std::wstring::npos;
    std::wstring parentId;
    for (const GUID &cls : kInterfaceClasses) {
        HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE)
            return leave(FALSE);
        SP_DEVINFO_DATA info = {};
        info.cbSize = sizeof info;
        for (DWORD i = 0; parentId.empty() && SetupDiEnumDeviceInfo(set, i, &info); ++i) {
            WCHAR instanceId[kIdChars] = {};
            if (!SetupDiGetDeviceInstanceIdW(set, &info, instanceId, kIdChars, nullptr))
                continue;
            XTRACEW0(L"chDevPropertyTemp:%s", instanceId);
            std::wstring unique = UniqueId(instanceId);
            if (unique.empty())
                continue;
            XTRACEW0(L"chDevUniqueID:%s", unique.c_str());
            if (m_szDevPath.find(unique) == std::wstring::npos)
                continue;
            if (bProperty == SPDRP_LOCATION_INFORMATION && composite) {
                DEVINST parent = 0;
                WCHAR parentInstance[kParentIdChars] = {};
                if (CM_Get_Parent(&parent, info.DevInst, 0) != CR_SUCCESS ||
                    CM_Get_Device_IDW(parent, parentInstance, kParentIdChars, 0) != CR_SUCCESS)
                    continue;
                XTRACEW0(L"device parent szDeviceInstanceID:%s", parentInstance);
                parentId = parentInstance;
                break;
            }
            BOOL ok = ReadProperty(set, info, bProperty, pBuf);
            SetupDiDestroyDeviceInfoList(set);
            return leave(ok);
        }
        SetupDiDestroyDeviceInfoList(set);
        if (!parentId.empty())
            break;
    }
    if (parentId.empty())
        return leave(FALSE);

    // The composite USB device that carries the interface holds hub and port.
    const std::wstring parentUnique = UniqueId(parentId.c_str());
    HDEVINFO set = SetupDiGetClassDevsW(&kUsbSetupClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_PROFILE);
    if (set == INVALID_HANDLE_VALUE)
        return leave(FALSE);
    SP_DEVINFO_DATA info = {};
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        WCHAR instanceId[kIdChars] = {};
        if (!SetupDiGetDeviceInstanceIdW(set, &info, instanceId, kIdChars, nullptr))
            continue;
        if (UniqueId(instanceId) == parentUnique) {
            BOOL ok = ReadProperty(set, info, bProperty, pBuf);
            SetupDiDestroyDeviceInfoList(set);
            return leave(ok);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return leave(FALSE);
}

BOOL CUvcDev::UsbLinkSpeedOs(bool &) const
{
    return FALSE;
}
