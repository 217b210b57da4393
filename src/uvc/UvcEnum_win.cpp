// Video devices on Windows: the system device enumerator's class enumerators
// for the camera interface classes.
#include "uvc/UvcEnum.h"
#include "uvc/UvcDev.h"
#include "uvc/UvcDevTree.h"

#include "trace/XTrace.h"

#include <windows.h>
#include <dshow.h>

#include <cstring>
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

namespace kiro::uvcenum {

// Every camera interface class, each device instance once: a camera whose
// interfaces are registered under two classes has a moniker in each, and
// one device node.
void WalkVideoCategory(ICreateDevEnum **ppDevEnum, IEnumMoniker **ppEnumMoniker, IMoniker **ppMoniker,
                       const std::function<bool(IMoniker *)> &onMoniker)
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
