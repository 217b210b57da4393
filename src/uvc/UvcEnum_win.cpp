// Video devices on Windows: the system device enumerator's class enumerator
// for the kernel-streaming video category.
#include "uvc/UvcEnum.h"
#include "uvc/UvcDev.h"

#include "trace/XTrace.h"

#include <windows.h>
#include <dshow.h>

#include <mutex>

namespace kiro::uvcenum {

namespace {

const CLSID kCLSID_SystemDeviceEnum = {0x62BE5D10, 0x60EB, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
const IID kIID_ICreateDevEnum = {0x29840822, 0x5B84, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
const GUID kKSCATEGORY_VIDEO = {0x6994AD05, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const IID kIID_IPropertyBag = {0x55272A00, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
const IID kIID_IBaseFilter = {0x56A86895, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};

unsigned Hr(HRESULT hr)
{
    return static_cast<unsigned>(hr);
}

}  // namespace

void WalkVideoCategory(ICreateDevEnum **ppDevEnum, IEnumMoniker **ppEnumMoniker, IMoniker **ppMoniker,
                       const std::function<bool(IMoniker *)> &onMoniker)
{
    *ppDevEnum = nullptr;
    *ppEnumMoniker = nullptr;
    *ppMoniker = nullptr;
    HRESULT hr = CoCreateInstance(kCLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, kIID_ICreateDevEnum,
                                  reinterpret_cast<void **>(ppDevEnum));
    if (FAILED(hr) || !*ppDevEnum) {
        XTRACEX("CoCreateInstance(IID_ICreateDevEnum) FAILED. hResult = 0x%08X XXXXXXXXXX", Hr(hr));
        if (*ppDevEnum)
            (*ppDevEnum)->Release();
        *ppDevEnum = nullptr;
        return;
    }
    // An empty category answers S_FALSE with no enumerator.
    hr = (*ppDevEnum)->CreateClassEnumerator(kKSCATEGORY_VIDEO, ppEnumMoniker, 0);
    if (hr != S_OK || !*ppEnumMoniker) {
        XTRACEX("CreateClassEnumerator(KSCATEGORY_VIDEO) FAILED. hResult = 0x%08X XXXXXXXXXX", Hr(hr));
    } else {
        (*ppEnumMoniker)->Reset();
        while ((*ppEnumMoniker)->Next(1, ppMoniker, nullptr) == S_OK) {
            IMoniker *m = *ppMoniker;
            *ppMoniker = nullptr;
            if (!onMoniker(m))
                break;
        }
    }
    if (*ppEnumMoniker)
        (*ppEnumMoniker)->Release();
    (*ppDevEnum)->Release();
    *ppEnumMoniker = nullptr;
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
