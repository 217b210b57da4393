// Video devices on Windows: the system device enumerator's class enumerators
// for the camera interface classes, and the setup API's USB nodes for
// cameras whose Video Control interface is bound to WinUSB.
#include "uvc/UvcEnum.h"
#include "uvc/UvcDev.h"
#include "uvc/UvcDevTree.h"

#include "trace/XTrace.h"

#include <windows.h>
#include <dshow.h>
#include <setupapi.h>

#include <cstring>
#include <cwctype>
#include <mutex>
#include <set>
#include <string>

namespace kiro::uvcenum {

namespace {

const CLSID kCLSID_SystemDeviceEnum = {0x62BE5D10, 0x60EB, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
const IID kIID_ICreateDevEnum = {0x29840822, 0x5B84, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
const IID kIID_IPropertyBag = {0x55272A00, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
const IID kIID_IBaseFilter = {0x56A86895, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};

unsigned Hr(HRESULT hr)
{
    return static_cast<unsigned>(hr);
}

}  // namespace

}  // namespace kiro::uvcenum

namespace kiro::devtree {

const ClassId kCameraClasses[3] = {
    {{0x05, 0xAD, 0x94, 0x69, 0xEF, 0x93, 0xD0, 0x11, 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}},
    {{0x77, 0x37, 0x32, 0xE5, 0x76, 0xF9, 0x5B, 0x4F, 0x9B, 0x55, 0xB9, 0x46, 0x99, 0xC4, 0x6E, 0x44}},
    {{0xD7, 0x52, 0xE5, 0x24, 0x23, 0x65, 0xF7, 0x47, 0xA6, 0x47, 0xD3, 0x46, 0x5B, 0xF1, 0xF5, 0xCA}},
};

namespace {

LONG RealCreateDevEnum(ICreateDevEnum **out)
{
    return CoCreateInstance(kiro::uvcenum::kCLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                            kiro::uvcenum::kIID_ICreateDevEnum, reinterpret_cast<void **>(out));
}

LONG RealCreateClassEnumerator(ICreateDevEnum *devEnum, const ClassId &cls, IEnumMoniker **out)
{
    GUID g;
    memcpy(&g, cls.bytes, sizeof g);
    return devEnum->CreateClassEnumerator(g, out, 0);
}

LONG RealNext(IEnumMoniker *e, IMoniker **out)
{
    return e->Next(1, out, nullptr);
}

bool RealDevicePath(IMoniker *m, std::wstring &out)
{
    IPropertyBag *bag = nullptr;
    if (FAILED(m->BindToStorage(nullptr, nullptr, kiro::uvcenum::kIID_IPropertyBag, reinterpret_cast<void **>(&bag))) ||
        !bag)
        return false;
    VARIANT var;
    VariantInit(&var);
    const bool ok = SUCCEEDED(bag->Read(L"DevicePath", &var, nullptr)) && var.vt == VT_BSTR && var.bstrVal;
    if (ok)
        out = var.bstrVal;
    VariantClear(&var);
    bag->Release();
    return ok;
}

void RealRelease(void *unknown)
{
    if (unknown)
        static_cast<IUnknown *>(unknown)->Release();
}

}  // namespace

const EnumCalls &RealEnumCalls()
{
    static const EnumCalls real = {RealCreateDevEnum, RealCreateClassEnumerator, RealNext, RealDevicePath,
                                   RealRelease};
    return real;
}

EnumCalls &EnumSys()
{
    static EnumCalls current = RealEnumCalls();
    return current;
}

}  // namespace kiro::devtree

namespace kiro::devtree {

const wchar_t kUsbDeviceInterfaceGuid[] = L"{A5DCBF10-6530-11D2-901F-00C04FB951ED}";

namespace {

// A REG_SZ or REG_MULTI_SZ as its strings.
std::vector<std::wstring> MultiSz(const WCHAR *p, size_t chars)
{
    std::vector<std::wstring> out;
    size_t at = 0;
    while (at < chars && p[at]) {
        size_t end = at;
        while (end < chars && p[end])
            ++end;
        out.emplace_back(p + at, end - at);
        at = end + 1;
    }
    return out;
}

std::vector<std::wstring> NodeProperty(HDEVINFO set, SP_DEVINFO_DATA &info, DWORD property)
{
    WCHAR buf[2048] = {};
    DWORD type = 0;
    // One character short of the buffer: the list always ends in zeros.
    if (!SetupDiGetDeviceRegistryPropertyW(set, &info, property, &type, reinterpret_cast<BYTE *>(buf),
                                           sizeof buf - 2 * sizeof(WCHAR), nullptr) ||
        (type != REG_SZ && type != REG_MULTI_SZ))
        return {};
    return MultiSz(buf, sizeof buf / sizeof buf[0]);
}

std::vector<std::wstring> DeviceKeyStrings(HKEY key, const wchar_t *name)
{
    WCHAR buf[1024] = {};
    DWORD type = 0, size = sizeof buf - 2 * sizeof(WCHAR);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(buf), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_MULTI_SZ))
        return {};
    return MultiSz(buf, sizeof buf / sizeof buf[0]);
}

std::vector<UsbNode> RealListUsbNodes()
{
    std::vector<UsbNode> nodes;
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return nodes;
    SP_DEVINFO_DATA info = {};
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        WCHAR id[512] = {};
        if (!SetupDiGetDeviceInstanceIdW(set, &info, id, 512, nullptr))
            continue;
        UsbNode n;
        n.instanceId = id;
        std::vector<std::wstring> v = NodeProperty(set, info, SPDRP_SERVICE);
        if (!v.empty())
            n.service = v[0];
        v = NodeProperty(set, info, SPDRP_FRIENDLYNAME);
        if (v.empty())
            v = NodeProperty(set, info, SPDRP_DEVICEDESC);
        if (!v.empty())
            n.description = v[0];
        n.compatibleIds = NodeProperty(set, info, SPDRP_COMPATIBLEIDS);
        HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key != INVALID_HANDLE_VALUE) {
            n.interfaceGuids = DeviceKeyStrings(key, L"DeviceInterfaceGUIDs");
            if (n.interfaceGuids.empty())
                n.interfaceGuids = DeviceKeyStrings(key, L"DeviceInterfaceGUID");
            RegCloseKey(key);
        }
        nodes.push_back(std::move(n));
    }
    SetupDiDestroyDeviceInfoList(set);
    return nodes;
}

std::vector<std::wstring> RealInterfacePaths(const std::wstring &guid, const std::wstring &instanceId)
{
    std::vector<std::wstring> paths;
    GUID g;
    std::wstring text = guid;
    if (FAILED(CLSIDFromString(&text[0], &g)))
        return paths;
    HDEVINFO set = SetupDiGetClassDevsW(&g, instanceId.c_str(), nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return paths;
    SP_DEVICE_INTERFACE_DATA itf = {};
    itf.cbSize = sizeof itf;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &g, i, &itf); ++i) {
        DWORD need = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, &need, nullptr);
        if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            continue;
        std::vector<BYTE> raw(need + sizeof(WCHAR), 0);
        auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(raw.data());
        detail->cbSize = sizeof *detail;
        if (SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, need, nullptr, nullptr))
            paths.emplace_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

}  // namespace

const UsbCalls &RealUsbCalls()
{
    static const UsbCalls real = {RealListUsbNodes, RealInterfacePaths};
    return real;
}

UsbCalls &UsbSys()
{
    static UsbCalls current = RealUsbCalls();
    return current;
}

}  // namespace kiro::devtree

namespace kiro::uvcenum {

// Every camera interface class, each device instance once: a camera whose
// interfaces are registered under two classes has a moniker in each, and
// one device node.
void WalkVideoCategory(ICreateDevEnum **ppDevEnum, IEnumMoniker **ppEnumMoniker, IMoniker **ppMoniker,
                       const std::function<bool(IMoniker *)> &onMoniker, std::set<std::wstring> *pListed)
{
    const kiro::devtree::EnumCalls &sys = kiro::devtree::EnumSys();
    *ppDevEnum = nullptr;
    *ppEnumMoniker = nullptr;
    *ppMoniker = nullptr;
    HRESULT hr = sys.createDevEnum(ppDevEnum);
    if (FAILED(hr) || !*ppDevEnum) {
        XTRACEX("CoCreateInstance(IID_ICreateDevEnum) FAILED. hResult = 0x%08X XXXXXXXXXX", Hr(hr));
        sys.release(*ppDevEnum);
        *ppDevEnum = nullptr;
        return;
    }
    static const char *const kNames[] = {"KSCATEGORY_VIDEO", "KSCATEGORY_VIDEO_CAMERA", "KSCATEGORY_SENSOR_CAMERA"};
    std::set<std::wstring> seen;
    bool more = true;
    for (size_t c = 0; more && c < 3; ++c) {
        // An empty class answers S_FALSE with no enumerator.
        hr = sys.createClassEnumerator(*ppDevEnum, kiro::devtree::kCameraClasses[c], ppEnumMoniker);
        if (hr != S_OK || !*ppEnumMoniker) {
            if (c == 0 || FAILED(hr))
                XTRACEX("CreateClassEnumerator(%s) FAILED. hResult = 0x%08X XXXXXXXXXX", kNames[c], Hr(hr));
            *ppEnumMoniker = nullptr;
            continue;
        }
        while (more && sys.next(*ppEnumMoniker, ppMoniker) == S_OK) {
            IMoniker *m = *ppMoniker;
            *ppMoniker = nullptr;
            std::wstring path;
            // Without a path the worker finds out what it is; with one, a
            // node listed under an earlier class is not listed again.
            if (sys.devicePath(m, path)) {
                const std::wstring instance = kiro::devtree::InstanceIdFromPath(path);
                if (!instance.empty() && !seen.insert(instance).second) {
                    XTRACEW0(L"listed already under another class: %s", path.c_str());
                    sys.release(m);
                    continue;
                }
            }
            more = onMoniker(m);
        }
        sys.release(*ppEnumMoniker);
        *ppEnumMoniker = nullptr;
    }
    sys.release(*ppDevEnum);
    *ppDevEnum = nullptr;
    if (pListed)
        pListed->insert(seen.begin(), seen.end());
}

namespace {

bool SameText(const std::wstring &a, const std::wstring &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towupper(a[i]) != std::towupper(b[i]))
            return false;
    return true;
}

// A Video Control interface: its compatible id names class 0E, subclass 01.
bool IsVideoControl(const kiro::devtree::UsbNode &n)
{
    static const std::wstring kHead = L"USB\\CLASS_0E&SUBCLASS_01";
    for (const std::wstring &id : n.compatibleIds)
        if (id.size() >= kHead.size() && SameText(id.substr(0, kHead.size()), kHead) &&
            (id.size() == kHead.size() || id[kHead.size()] == L'&'))
            return true;
    return false;
}

}  // namespace

// A camera whose Video Control interface a WinUSB INF binds has no camera
// class interface: the system device enumerator never shows it. It is found
// as a USB node served by WinUSB, and opened through the interface class its
// INF registered (DeviceInterfaceGUIDs), else the USB device class. As on
// Linux, the interface class makes it a candidate, and identification
// decides whether it is one of ours.
void WalkWinUsbCandidates(const std::set<std::wstring> &listed,
                          const std::function<bool(const WinUsbCandidate &)> &onCandidate)
{
    const kiro::devtree::UsbCalls &sys = kiro::devtree::UsbSys();
    std::set<std::wstring> seen = listed;
    for (const kiro::devtree::UsbNode &n : sys.listNodes()) {
        if (!SameText(n.service, L"WinUSB") || !IsVideoControl(n))
            continue;
        std::wstring instance = n.instanceId;
        for (auto &c : instance)
            c = static_cast<wchar_t>(std::towupper(c));
        if (seen.count(instance)) {
            XTRACEW0(L"listed already under a camera class: %s", n.instanceId.c_str());
            continue;
        }
        std::vector<std::wstring> guids = n.interfaceGuids;
        guids.push_back(kiro::devtree::kUsbDeviceInterfaceGuid);
        std::wstring path;
        for (const std::wstring &g : guids) {
            for (const std::wstring &p : sys.interfacePaths(g, n.instanceId))
                if (kiro::devtree::InstanceIdFromPath(p) == instance) {
                    path = p;
                    break;
                }
            if (!path.empty())
                break;
        }
        if (path.empty()) {
            XTRACEX("WinUSB node %ws exposes no device interface.XXXXXXXXXX", n.instanceId.c_str());
            continue;
        }
        seen.insert(instance);
        if (!onCandidate({path, n.description}))
            return;
    }
}

BOOL ReadWinUsbDevice(CUvcDev &dev, const WinUsbCandidate &c)
{
    dev.m_szFriendlyName = c.friendlyName;
    dev.m_szDevPath = c.devicePath;
    dev.m_bConnKind = CONN_WINUSB;
    dev.ApplyDevicePath();
    return TRUE;
}

void WalkUdevCandidates(const std::function<bool(const std::wstring &)> &) {}

BOOL BindPropertyBag(IMoniker *pMoniker, IPropertyBag **ppPropertyBag)
{
    HRESULT hr = pMoniker->BindToStorage(nullptr, nullptr, kIID_IPropertyBag, reinterpret_cast<void **>(ppPropertyBag));
    if (FAILED(hr)) {
        XTRACEX("BindToStorage(IID_IPropertyBag) FAILED. hResult = 0x%08X XXXXXXXXXX", Hr(hr));
        *ppPropertyBag = nullptr;
        return FALSE;
    }
    return TRUE;
}

BOOL BindBaseFilter(IMoniker *pMoniker, IBaseFilter **ppBaseFilter)
{
    HRESULT hr = pMoniker->BindToObject(nullptr, nullptr, kIID_IBaseFilter, reinterpret_cast<void **>(ppBaseFilter));
    if (FAILED(hr)) {
        XTRACEX("BindToObject(IID_IBaseFilter) FAILED. hResult = 0x%08X XXXXXXXXXX", Hr(hr));
        *ppBaseFilter = nullptr;
        return FALSE;
    }
    return TRUE;
}

BOOL ReadPropertyBag(CUvcDev &dev, IPropertyBag *pPropertyBag)
{
    return dev.QueryPropBagParams(pPropertyBag);
}

BOOL ReadUdevDevice(CUvcDev &, const std::wstring &)
{
    return FALSE;
}

void Release(IMoniker *p)
{
    if (p)
        p->Release();
}

void Release(IPropertyBag *p)
{
    if (p)
        p->Release();
}

namespace {

using IncrementFn = HRESULT(WINAPI *)(void **);
using DecrementFn = HRESULT(WINAPI *)(void *);

std::mutex g_ApartmentLock;
void *g_pMtaCookie = nullptr;

template <class F>
F Ole32Entry(const char *name)
{
    HMODULE ole = GetModuleHandleW(L"ole32.dll");
    if (!ole)
        ole = LoadLibraryW(L"ole32.dll");
    return ole ? reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(ole, name))) : nullptr;
}

}  // namespace

void HoldApartment()
{
    std::lock_guard<std::mutex> g(g_ApartmentLock);
    if (g_pMtaCookie)
        return;
    // Looked up at run time: systems before Windows 8 lack the call, and
    // there the workers' own initialisations keep the apartment.
    if (auto inc = Ole32Entry<IncrementFn>("CoIncrementMTAUsage")) {
        void *cookie = nullptr;
        const HRESULT hr = inc(&cookie);
        if (SUCCEEDED(hr))
            g_pMtaCookie = cookie;
        else
            XTRACEX("CoIncrementMTAUsage FAILED. hResult = 0x%08X XXXXXXXXXX", Hr(hr));
    }
}

void ReleaseApartment()
{
    std::lock_guard<std::mutex> g(g_ApartmentLock);
    if (!g_pMtaCookie)
        return;
    if (auto dec = Ole32Entry<DecrementFn>("CoDecrementMTAUsage"))
        dec(g_pMtaCookie);
    g_pMtaCookie = nullptr;
}

bool EnterApartment()
{
    // S_FALSE (already in the apartment) must be balanced too.
    return SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
}

void LeaveApartment() { CoUninitialize(); }

}  // namespace kiro::uvcenum
