// CUvcDev on Windows: identity from the DirectShow property bag, driver kind
#include "port/event.h"
// from the capture filter's kernel-streaming topology, and the four paths to
// the extension units: kernel-streaming property requests on the device
// handle, the filter's property-set interface, WinUSB control transfers and
// the BIO driver's I/O controls.
#include "uvc/UvcDev.h"

#include "port/port.h"
#include "trace/XTrace.h"
#include "uvc/UvcSys.h"

#include <windows.h>
#include <dshow.h>
#include <ks.h>
#include <ksproxy.h>
#include <winusb.h>

#include <cstring>
#include <string>
#include <vector>

// The topology interface of a kernel-streaming filter (vidcap.idl), which the
// MinGW headers lack.
struct IKsTopologyInfo : public IUnknown {
    // The methods are called through the COM vtable, so their order and signatures are the binary
    // contract. Moving, adding or removing one would make every later call land in the wrong slot.
    virtual HRESULT STDMETHODCALLTYPE get_NumCategories(DWORD *pdwNumCategories) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Category(DWORD dwIndex, GUID *pCategory) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NumConnections(DWORD *pdwNumConnections) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ConnectionInfo(DWORD dwIndex, KSTOPOLOGY_CONNECTION *pConnectionInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NodeName(DWORD dwNodeId, WCHAR *pwchNodeName, DWORD dwBufSize,
                                                   DWORD *pdwNameLen) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NumNodes(DWORD *pdwNumNodes) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NodeType(DWORD dwNodeId, GUID *pNodeType) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateNodeInstance(DWORD dwNodeId, REFIID iid, void **ppvObject) = 0;
};

namespace {

const GUID kIID_IKsTopologyInfo = {0x720D4AC0, 0x7533, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
const GUID kIID_IKsControl = {0x28F54685, 0x06FD, 0x11D2, {0xB2, 0x7A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
const GUID kIID_IKsPropertySet = {0x31EFAC30, 0x515C, 0x11D0, {0xA9, 0xAA, 0x00, 0xAA, 0x00, 0x61, 0xBE, 0x93}};
const GUID kKSNODETYPE_DEV_SPECIFIC = {0x941C7AC0, 0xC559, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
// An extension unit's GUID is also the id of its property set. FindXuNode compares nodes against
// it and the request builders copy it into each header, so both uses have to name the same
// constant.
const GUID kVendorXuGuid = {0x68BBD0B0, 0x61A4, 0x4B83, {0x90, 0xB7, 0xA6, 0x21, 0x5F, 0x3C, 0x4F, 0x70}};
const GUID kH264XuGuid = {0xA29E7641, 0xDE04, 0x47E3, {0x8B, 0x2B, 0xF4, 0x34, 0x1A, 0xFF, 0x00, 0x3B}};

constexpr DWORD kIoctlKsProperty = 0x2F0003;  // IOCTL_KS_PROPERTY
constexpr DWORD kKspGetTopology = 0x10000001;  // KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY
constexpr DWORD kKspSetTopology = 0x10000002;  // KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY
// Asks whether a node supports a property set at all, without reading or writing a property.
// FindXuNode uses it to recognise a unit.
constexpr DWORD kKspSetSupportTopology = 0x10000100;
// The size of KSP_NODE: a 24-byte KSPROPERTY followed by the node id and a reserved word of 4
// bytes each. FindXuNode checks it at compile time, since the other requests are built as raw
// bytes of this length.
constexpr DWORD kKspNodeSize = 32;
// KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY
constexpr DWORD kKspBasicSupportTopology = 0x10000200;
// KSPROPERTY_DESCRIPTION: AccessFlags, DescriptionSize, PropTypeSet, MembersListCount, Reserved.
constexpr DWORD kKsPropertyDescriptionSize = 32;
// The class driver exposes extension-unit controls 1 to 31 at most.
constexpr DWORD kMaxKsXuSelector = 31;

// Keeps the low 32 bits for the "0x%08X" traces. On 64-bit systems 0x00007FF612345678 is traced as
// 0x12345678, so the number serves to match log lines and is not a full address.
unsigned TraceValue(const void *p)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

namespace kiro::uvcsys {

namespace {

void RealSleep(DWORD ms)
{
    ::Sleep(ms);
}

LONG RealPropSetGet(IKsPropertySet *ps, const BYTE guid[16], DWORD id, void *instance, DWORD instanceLen,
                    void *prop, DWORD propLen, DWORD *returned)
{
    // The GUID arrives as a plain byte pointer with no promise of alignment, so it is copied into
    // a real GUID before the interface sees it.
    GUID g;
    std::memcpy(&g, guid, sizeof g);
    // Gives the interface somewhere to write the length when the caller passed null for it.
    DWORD local = 0;
    return ps->Get(g, id, instance, instanceLen, prop, propLen, returned ? returned : &local);
}

LONG RealPropSetSet(IKsPropertySet *ps, const BYTE guid[16], DWORD id, void *instance, DWORD instanceLen,
                    void *prop, DWORD propLen)
{
    GUID g;
    std::memcpy(&g, guid, sizeof g);
    return ps->Set(g, id, instance, instanceLen, prop, propLen);
}

void RealRelease(void *unknown)
{
    static_cast<IUnknown *>(unknown)->Release();
}

HANDLE RealCreateFile(const wchar_t *path)
{
    // Share mode 0 asks for exclusive use, so the open fails while another handle is in the way;
    // AcquireIoHandle's retries give that handle time to close. FILE_FLAG_OVERLAPPED is needed
    // both by WinUSB and by the timed waits in AwaitOverlapped.
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

BOOL RealCloseHandle(HANDLE h)
{
    return CloseHandle(h);
}

BOOL RealDeviceIoControl(HANDLE h, DWORD code, void *in, DWORD inLen, void *out, DWORD outLen,
                         DWORD *returned, void *overlapped)
{
    return DeviceIoControl(h, code, in, inLen, out, outLen, returned, static_cast<OVERLAPPED *>(overlapped));
}

BOOL RealGetOverlappedResult(HANDLE h, void *overlapped, DWORD *returned, BOOL wait)
{
    return GetOverlappedResult(h, static_cast<OVERLAPPED *>(overlapped), returned, wait);
}

BOOL RealCancelIoEx(HANDLE h, void *overlapped)
{
    return CancelIoEx(h, static_cast<OVERLAPPED *>(overlapped));
}

DWORD RealWaitForSingleObject(HANDLE h, DWORD ms)
{
    return WaitForSingleObject(h, ms);
}

BOOL RealWinUsbControlTransfer(void *winUsb, const BYTE setup[8], BYTE *buf, DWORD len, DWORD *returned,
                               void *overlapped)
{
    WINUSB_SETUP_PACKET packet;
    static_assert(sizeof packet == 8, "setup packet is 8 bytes on the wire");
    std::memcpy(&packet, setup, sizeof packet);
    ULONG moved = 0;
    BOOL ok = WinUsb_ControlTransfer(static_cast<WINUSB_INTERFACE_HANDLE>(winUsb), packet, buf, len, &moved,
                                     static_cast<OVERLAPPED *>(overlapped));
    // The length is passed on only for a transfer that finished at once. For a pending one this
    // returns FALSE with ERROR_IO_PENDING, and AwaitOverlapped supplies the length later.
    if (returned && ok)
        *returned = moved;
    return ok;
}

BOOL RealWinUsbInitialize(HANDLE h, void **winUsb)
{
    // A failed call yields UvcInvalidHandle() and not null, because that is the value
    // ReleaseIoHandle compares against when it decides whether there is something to free.
    WINUSB_INTERFACE_HANDLE wh = nullptr;
    BOOL ok = WinUsb_Initialize(h, &wh);
    *winUsb = ok ? wh : UvcInvalidHandle();
    return ok;
}

BOOL RealWinUsbFree(void *winUsb)
{
    return WinUsb_Free(static_cast<WINUSB_INTERFACE_HANDLE>(winUsb));
}

LONG RealAmpQueryInterface(IBaseFilter *filter, BYTE table, void **itf)
{
    // The table picks the interface, and the void pointer returned does not remember which one it
    // is. The three functions below cast by table again, so a pointer must be used only with the
    // table it was obtained for.
    return filter->QueryInterface(table == UVC_TABLE_PU ? IID_IAMVideoProcAmp : IID_IAMCameraControl, itf);
}

LONG RealAmpGetRange(void *itf, BYTE table, LONG property, LONG *min, LONG *max, LONG *step, LONG *def, LONG *caps)
{
    if (table == UVC_TABLE_PU)
        return static_cast<IAMVideoProcAmp *>(itf)->GetRange(property, min, max, step, def, caps);
    return static_cast<IAMCameraControl *>(itf)->GetRange(property, min, max, step, def, caps);
}

LONG RealAmpGet(void *itf, BYTE table, LONG property, LONG *value, LONG *flags)
{
    if (table == UVC_TABLE_PU)
        return static_cast<IAMVideoProcAmp *>(itf)->Get(property, value, flags);
    return static_cast<IAMCameraControl *>(itf)->Get(property, value, flags);
}

LONG RealAmpSet(void *itf, BYTE table, LONG property, LONG value, LONG flags)
{
    if (table == UVC_TABLE_PU)
        return static_cast<IAMVideoProcAmp *>(itf)->Set(property, value, flags);
    return static_cast<IAMCameraControl *>(itf)->Set(property, value, flags);
}

}  // namespace

const Calls &RealCalls()
{
    // Filled by position, so each entry has to stay in the place Calls declares for it. The set
    // differs from the one on Linux, where files and libusb take the place of these handles.
    static const Calls real = {
        RealSleep,
        RealPropSetGet,
        RealPropSetSet,
        RealRelease,
        RealCreateFile,
        RealCloseHandle,
        RealDeviceIoControl,
        RealGetOverlappedResult,
        RealCancelIoEx,
        RealWaitForSingleObject,
        RealWinUsbControlTransfer,
        RealWinUsbInitialize,
        RealWinUsbFree,
        RealAmpQueryInterface,
        RealAmpGetRange,
        RealAmpGet,
        RealAmpSet,
        kiro::port::EventCreate,
    };
    return real;
}

Calls &Sys()
{
    // A writable copy: changing an entry redirects the calls made through Sys(), and RealCalls()
    // keeps the originals. Some calls, such as CreateEventW and CloseHandle on the event objects,
    // go straight to the system and are not redirected.
    static Calls current = RealCalls();
    return current;
}

}  // namespace kiro::uvcsys

using kiro::uvcsys::Sys;

namespace {

// The text through the ANSI code page and back: characters outside it are
// lost and the name is cut at 259 bytes, as a 260-byte narrow buffer holds it.
std::wstring AnsiRoundTrip(const wchar_t *text)
{
    // Null and empty text give an empty string, which lets ReadBagText pass null for a value that
    // is not a string.
    if (!text || !*text)
        return std::wstring();
    // The first call only measures. With a length of -1 the count includes the terminating zero,
    // so "abc" needs 4 bytes, and the resize after the conversion drops the terminator again.
    int need = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (need <= 0)
        return std::wstring();
    std::string narrow(static_cast<size_t>(need), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, &narrow[0], need, nullptr, nullptr);
    narrow.resize(std::strlen(narrow.c_str()));
    // 259 characters and their terminator make up the 260 bytes. The cut counts bytes of the ANSI
    // text, so in a double-byte code page fewer characters fit.
    if (narrow.size() > 259)
        narrow.resize(259);
    int wneed = MultiByteToWideChar(CP_ACP, 0, narrow.c_str(), -1, nullptr, 0);
    if (wneed <= 0)
        return std::wstring();
    std::wstring wide(static_cast<size_t>(wneed), L'\0');
    MultiByteToWideChar(CP_ACP, 0, narrow.c_str(), -1, &wide[0], wneed);
    wide.resize(wcslen(wide.c_str()));
    return wide;
}

// One property of the bag as text; false with the HRESULT when it cannot be read.
bool ReadBagText(IPropertyBag *bag, const wchar_t *name, std::wstring &out, HRESULT &hr)
{
    VARIANT var;
    // The VARIANT must be initialised before Read and cleared on both exits, since the string in
    // it belongs to this function once Read has returned it.
    VariantInit(&var);
    hr = bag->Read(name, &var, nullptr);
    if (FAILED(hr)) {
        VariantClear(&var);
        return false;
    }
    // A value of any type other than VT_BSTR comes out as empty text and still counts as read.
    // Only a failing Read makes this function return false.
    out = AnsiRoundTrip(var.vt == VT_BSTR ? var.bstrVal : nullptr);
    VariantClear(&var);
    return true;
}

}  // namespace

// ---- identity -----------------------------------------------------------------

BOOL CUvcDev::QueryPropBagParams(IPropertyBag *pPropertyBag)
{
    // Reads friendly name, CLSID and device path in that order and stops at the first that fails.
    // The members read before the failure keep their new values, so after FALSE the object may
    // hold a mixture of old and new.
    static const char *const fn = "CUvcDev::QueryPropBagParams";
    const char *const dashes = "-----------------------------------------------------------";
    XTRACE0("%s", dashes);
    XTRACE_ENTER(0, fn);
    HRESULT hr = S_OK;
    if (!pPropertyBag || !ReadBagText(pPropertyBag, L"FriendlyName", m_szFriendlyName, hr)) {
        // With a null bag no call was made and hr still holds S_OK, so the trace shows E_POINTER
        // instead.
        XTRACEX("pPropertyBag->Read(FriendlyName) FAILED. hResult = 0x%08X XXXXXXXXXX",
                static_cast<unsigned>(pPropertyBag ? hr : E_POINTER));
        XTRACE_LEAVE(0, fn);
        return FALSE;
    }
    XTRACEW0(L"FriendlyName = %ws", m_szFriendlyName.c_str());
    if (!ReadBagText(pPropertyBag, L"CLSID", m_szClsid, hr)) {
        XTRACEX("pPropertyBag->Read(CLSID) FAILED. hResult = 0x%08X XXXXXXXXXX", static_cast<unsigned>(hr));
        XTRACE_LEAVE(0, fn);
        return FALSE;
    }
    XTRACEW0(L"CLSID = %ws", m_szClsid.c_str());
    if (!ReadBagText(pPropertyBag, L"DevicePath", m_szDevPath, hr)) {
        XTRACEX("pPropertyBag->Read(DevicePath) FAILED. hResult = 0x%08X XXXXXXXXXX", static_cast<unsigned>(hr));
        XTRACE_LEAVE(0, fn);
        return FALSE;
    }
    // Runs last, because it works from the device path that has just been stored.
    ApplyDevicePath();
    XTRACE_LEAVE(0, fn);
    XTRACE0("%s", dashes);
    return TRUE;
}

// ---- driver kind ------------------------------------------------------------------

BOOL CUvcDev::FindXuNode(IKsTopologyInfo *pKsTopologyInfo, const _GUID &guid, DWORD *pdwNodeId)
{
    // Finds the topology node that stands for the extension unit with the given GUID. Each
    // vendor-specific node is opened as an IKsControl and asked whether it supports that property
    // set. On success the node id goes to the caller and the control stays in m_pKsNodeControl; on
    // failure *pdwNodeId and the members are untouched.
    DWORD nodes = 0;
    if (!pKsTopologyInfo || FAILED(pKsTopologyInfo->get_NumNodes(&nodes)) || nodes == 0)
        return FALSE;
    for (DWORD i = 0; i < nodes; ++i) {
        GUID type;
        // Extension units appear as device-specific nodes. Skipping the rest avoids creating
        // instances of nodes, such as processing units, that cannot match.
        if (FAILED(pKsTopologyInfo->get_NodeType(i, &type)) || !IsEqualGUID(type, kKSNODETYPE_DEV_SPECIFIC))
            continue;
        XTRACE0("found one xu node");
        IKsControl *control = nullptr;
        HRESULT hr = pKsTopologyInfo->CreateNodeInstance(i, kIID_IKsControl, reinterpret_cast<void **>(&control));
        if (FAILED(hr) || !control) {
            XTRACE0("CreateNodeInstance failed - 0x%x\n", static_cast<unsigned>(hr));
            continue;
        }
        KSP_NODE request;
        static_assert(sizeof request == kKspNodeSize, "KSP_NODE is 32 bytes");
        std::memset(&request, 0, sizeof request);
        request.Property.Set = guid;
        // The query concerns the set as a whole, so the property id plays no part. No data buffer
        // is passed either: the HRESULT alone is the answer.
        request.Property.Id = 0;
        request.Property.Flags = kKspSetSupportTopology;
        request.NodeId = i;
        request.Reserved = 0;
        ULONG returned = 0;
        hr = control->KsProperty(reinterpret_cast<PKSPROPERTY>(&request), sizeof request, nullptr, 0, &returned);
        if (SUCCEEDED(hr)) {
            *pdwNodeId = i;
            // The vendor unit's control lives on as m_pKsControl; any other is ours to drop.
            if (m_pKsNodeControl && m_pKsNodeControl != m_pKsControl)
                m_pKsNodeControl->Release();
            // The reference from CreateNodeInstance moves into the member, so this path does not
            // release it. Nodes that did not match release theirs below.
            m_pKsNodeControl = control;
            return TRUE;
        }
        // The node is device-specific but belongs to another unit. Its control is dropped before
        // the search goes on, so at most one reference leaves this loop.
        control->Release();
    }
    return FALSE;
}

BOOL CUvcDev::QueryDriverType()
{
    // Tells the driver kind from the filter's topology unless SetDriverOfConnection has already
    // settled it. A filter without the topology interface gives DRV_NOTOPOLOGY and FALSE; one with
    // the vendor unit gives DRV_INBOXUVC; one without it gives DRV_AVSTREAM, which is still a
    // success.
    static const char *const fn = "CUvcDev::QueryDriverType";
    XTRACE_ENTER(0, fn);
    if (!SetDriverOfConnection()) {
        if (!m_pBaseFilter) {
            XTRACEX("m_pBaseFilter REQUIRED for getting IKsTopologyInfo. XXXXXXXXXX");
            XTRACE_LEAVE(0, fn);
            return FALSE;
        }
        IKsTopologyInfo *topology = nullptr;
        HRESULT hr = m_pBaseFilter->QueryInterface(kIID_IKsTopologyInfo, reinterpret_cast<void **>(&topology));
        if (FAILED(hr) || !topology) {
            XTRACEX("Get IKsTopologyInfo FAILED. hResult = 0x%08X XXXXXXXXXX", static_cast<unsigned>(hr));
            m_eDriver = DRV_NOTOPOLOGY;
            XTRACE0("m_eDriver = %d", static_cast<int>(m_eDriver));
            XTRACE_LEAVE(0, fn);
            return FALSE;
        }
        if (FindXuNode(topology, kVendorXuGuid, &m_dwXuNodeId)) {
            m_eDriver = DRV_INBOXUVC;
            // Both members now share one reference, as no AddRef is made. The H.264 search below
            // relies on this: it sees the two pointers equal and replaces m_pKsNodeControl without
            // releasing the vendor control. If no H.264 unit is found they stay equal, and the
            // object must then be released only once.
            m_pKsControl = m_pKsNodeControl;
        } else {
            m_eDriver = DRV_AVSTREAM;
        }
        // FindXuNode leaves the id alone when it fails, so the fallback is set here and replaces
        // any value from an earlier run.
        if (!FindXuNode(topology, kH264XuGuid, &m_dwH264XuNodeId))
            m_dwH264XuNodeId = 1;
        topology->Release();
    }
    XTRACE0("m_eDriver = %d", static_cast<int>(m_eDriver));
    XTRACE_LEAVE(0, fn);
    return TRUE;
}

// ---- handles ----------------------------------------------------------------------

BOOL CUvcDev::AcquireIoHandle()
{
    static const char *const fn = "CUvcDev::AcquireIoHandle";
    XTRACE_ENTER(0, fn);
    auto leave = [&](BOOL r) {
        XTRACE_LEAVE(0, fn);
        return r;
    };
    // WinUSB, the BIO driver and the simulated camera are reached without a capture filter. The
    // remaining kinds also need the filter's property-set interface, so a missing filter is
    // reported before anything open is closed.
    const bool needsFilter = m_eDriver != DRV_WINUSB && m_eDriver != DRV_BIO && !IsSimCamera();
    if (needsFilter && !m_pBaseFilter) {
        XTRACEX("m_pBaseFilter REQUIRED for getting IKsPropertySet. XXXXXXXXXX");
        return leave(FALSE);
    }
    if (m_szDevPath.empty()) {
        XTRACEX("m_szDevPath REQUIRED. XXXXXXXXXX");
        return leave(FALSE);
    }
    // Drops whatever an earlier call left open. The device is opened without sharing, so an old
    // handle of our own would block the new open.
    ReleaseIoHandle();
    if (IsSimCamera())
        return leave(AcquireSimLink());
    const kiro::uvcsys::Calls &sys = Sys();
    if (needsFilter) {
        HRESULT hr = m_pBaseFilter->QueryInterface(kIID_IKsPropertySet, reinterpret_cast<void **>(&m_pKsPropertySet));
        if (FAILED(hr) || !m_pKsPropertySet) {
            // A failed query may leave something in the pointer; null makes sure ReleaseIoHandle
            // does not release it.
            m_pKsPropertySet = nullptr;
            XTRACEX("QueryInterface(IKsPropertySet) FAILED. hResult = 0x%08X XXXXXXXXXX", static_cast<unsigned>(hr));
            return leave(FALSE);
        }
        XTRACE0("ACQUIRING m_pKsPropertySet = 0x%08X", TraceValue(m_pKsPropertySet));
    }
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 1; attempt <= kiro::uvcsys::kOpenAttempts; ++attempt) {
        // Waits before each attempt, the first included, which gives a handle closed a moment ago
        // by ReleaseIoHandle or another program time to disappear.
        sys.sleepMs(kiro::uvcsys::kOpenPauseMs);
        h = sys.createFile(m_szDevPath.c_str());
        if (h != INVALID_HANDLE_VALUE)
            break;
        if (attempt == kiro::uvcsys::kOpenAttempts)
            XTRACEX("CreateFile(m_szDevPath) TimeOut.XXXXXXXXXX");
    }
    if (h == INVALID_HANDLE_VALUE) {
        XTRACEX("CreateFile(m_szDevPath) FAILED.XXXXXXXXXX");
        return leave(FALSE);
    }
    m_hDev = h;
    XTRACE0("ACQUIRING m_hDev = 0x%08X", TraceValue(m_hDev));
    // Has to follow the assignment of m_hDev, because the support queries go out on that handle.
    // It is limited to DRV_INBOXUVC, the kind for which QueryDriverType found the vendor unit's
    // node.
    if (m_eDriver == DRV_INBOXUVC)
        LearnXuControls();
    if (m_eDriver == DRV_WINUSB) {
        void *wh = UvcInvalidHandle();
        if (!sys.winUsbInitialize(m_hDev, &wh)) {
            XTRACEX("WinUsb_Initialize FAILED.XXXXXXXXXX");
            return leave(FALSE);
        }
        m_WinUsbHandle = wh;
    }
    return leave(TRUE);
}

void CUvcDev::ReleaseIoHandle()
{
    // Safe to repeat, since every member returns to its empty value once released. The choice
    // depends on m_eDriver, so the driver kind must not change between acquiring and releasing;
    // otherwise the WinUSB handle or the property-set interface would be passed over.
    static const char *const fn = "CUvcDev::ReleaseIoHandle";
    XTRACE_ENTER(0, fn);
    const kiro::uvcsys::Calls &sys = Sys();
    // The WinUSB interface handle was made from the file handle: it goes
    // first, as the WinUSB documentation's sample does it.
    if (m_eDriver == DRV_WINUSB && m_WinUsbHandle != UvcInvalidHandle()) {
        XTRACE0("RELEASING m_WinUsbHandle = 0x%08X", TraceValue(m_WinUsbHandle));
        sys.winUsbFree(m_WinUsbHandle);
        m_WinUsbHandle = UvcInvalidHandle();
    }
    if (m_hDev != INVALID_HANDLE_VALUE) {
        XTRACE0("RELEASING m_hDev = 0x%08X", TraceValue(m_hDev));
        sys.closeHandle(m_hDev);
        m_hDev = INVALID_HANDLE_VALUE;
    }
    if (m_eDriver != DRV_WINUSB && m_pKsPropertySet) {
        XTRACE0("RELEASING m_pKsPropertySet = 0x%08X", TraceValue(m_pKsPropertySet));
        sys.releaseInterface(m_pKsPropertySet);
        m_pKsPropertySet = nullptr;
    }
    if (m_pSimLink) {
        XTRACE0("RELEASING m_pSimLink = 0x%08X", TraceValue(m_pSimLink.get()));
        m_pSimLink.reset();
    }
    // The remembered control lengths belong to the device just closed and must not be applied to
    // the next one.
    ForgetCtrlLengths();
    XTRACE_LEAVE(0, fn);
}

// ---- transports ------------------------------------------------------------------------

namespace {

// Waits for a request that went pending: at most the request time-out, after
// which it is cancelled and its completion awaited, so that no request
// outlives the buffers it writes.
BOOL AwaitOverlapped(HANDLE h, OVERLAPPED &ov, DWORD *returned)
{
    const kiro::uvcsys::Calls &sys = Sys();
    DWORD w = sys.waitForSingleObject(ov.hEvent, kiro::uvcsys::kRequestTimeoutMs);
    // The event is signalled, so the result is ready and FALSE for the wait argument does not
    // block. This also fetches the byte count, which the pending call could not give.
    if (w == WAIT_OBJECT_0)
        return sys.getOverlappedResult(h, &ov, returned, FALSE);
    if (w == WAIT_TIMEOUT) {
        XTRACEX("Timeout!!! XXXXXXXXXX");
        sys.cancelIoEx(h, &ov);
        DWORD ignored = 0;
        // Cancelling only asks for an end. Waiting with TRUE holds this function until the driver
        // has let go of the OVERLAPPED and the data buffer, both of which usually live on a
        // caller's stack. The outcome is ignored: a request that timed out counts as failed even
        // if it finished meanwhile.
        sys.getOverlappedResult(h, &ov, &ignored, TRUE);
    }
    return FALSE;
}

}  // namespace

bool CUvcDev::XuNodeReaches(BYTE bSelector)
{
    // Selector 0 names no control, and 31 is the last one in reach: 0x1F passes and 0x20 does not.
    return bSelector != 0 && bSelector <= kMaxKsXuSelector;
}

BOOL CUvcDev::XuNodeRequest(XuUnit unit, XuDir dir, BYTE bSelector, BYTE *pData, DWORD dwLength,
                            DWORD *pdwReturned)
{
    // The class driver exposes an extension unit's controls as properties 1
    // to 31: a higher selector (the codec registers' 0x20) is out of its
    // reach whatever the unit advertises, so it never goes to the driver.
    if (!XuNodeReaches(bSelector)) {
        XTRACEX("selector 0x%02X of the %s unit is out of the class driver's reach (controls 1 to %u). XXXXXXXXXX",
                static_cast<unsigned>(bSelector), unit == XU_UNIT_H264 ? "H.264" : "vendor",
                static_cast<unsigned>(kMaxKsXuSelector));
        return FALSE;
    }
    // Lays out a KSP_NODE by hand: the unit's GUID at 0, the selector at 16, the flags at 20, the
    // node id at 24 and four reserved zero bytes at 28. Reading selector 0x0A of node 2 puts 0A 00
    // 00 00, then 01 00 00 10, then 02 00 00 00 after the GUID.
    BYTE ksp[kKspNodeSize] = {};
    const GUID &set = unit == XU_UNIT_H264 ? kH264XuGuid : kVendorXuGuid;
    std::memcpy(ksp, &set, 16);
    const DWORD id = bSelector;
    const DWORD flags = dir == XU_GET ? kKspGetTopology : kKspSetTopology;
    const DWORD node = unit == XU_UNIT_H264 ? m_dwH264XuNodeId : m_dwXuNodeId;
    std::memcpy(ksp + 16, &id, 4);
    std::memcpy(ksp + 20, &flags, 4);
    std::memcpy(ksp + 24, &node, 4);
    // Unlike the Linux version, no length is looked up first: pData and dwLength go to the driver
    // as they are, so the caller must pass the size the control expects.
    return SendXuCmd(ksp, pData, dwLength, pdwReturned);
}

// The class driver answers a basic-support query for each control it
// exposes: the selectors the unit advertises, up to the first gap of its
// bmControls and 31 at most. Each query is answered by the driver from the
// descriptors it parsed, so none reaches the camera.
void CUvcDev::LearnXuControls()
{
    const kiro::uvcsys::Calls &sys = Sys();
    for (BYTE unit : {XU_UNIT_VENDOR, XU_UNIT_H264}) {
        if (unit == XU_UNIT_H264 && !m_bH264XuFound)
            continue;
        // Four bytes hold 32 bits, enough for selectors 1 to 31. The layout is that of a
        // descriptor's bmControls, which is what SetXuControls is also given on Linux.
        std::vector<BYTE> bits(4, 0);
        bool any = false;
        for (DWORD sel = 1; sel <= kMaxKsXuSelector; ++sel) {
            BYTE ksp[kKspNodeSize] = {};
            const GUID &set = unit == XU_UNIT_H264 ? kH264XuGuid : kVendorXuGuid;
            const DWORD flags = kKspBasicSupportTopology;
            const DWORD node = unit == XU_UNIT_H264 ? m_dwH264XuNodeId : m_dwXuNodeId;
            std::memcpy(ksp, &set, 16);
            std::memcpy(ksp + 16, &sel, 4);
            std::memcpy(ksp + 20, &flags, 4);
            std::memcpy(ksp + 24, &node, 4);
            BYTE description[kKsPropertyDescriptionSize] = {};
            OVERLAPPED ov = {};
            ov.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
            // Without an event no query can be waited for, so learning stops. Nothing is stored
            // for this unit, because a half-filled bitmap would declare the unasked selectors
            // missing.
            if (!ov.hEvent)
                return;
            DWORD moved = 0;
            BOOL ok = sys.deviceIoControl(m_hDev, kIoctlKsProperty, ksp, kKspNodeSize, description,
                                          sizeof description, &moved, &ov);
            if (!ok && GetLastError() == ERROR_IO_PENDING)
                ok = AwaitOverlapped(m_hDev, ov, &moved);
            // A description longer than the header still says the control is there.
            if (!ok && GetLastError() == ERROR_MORE_DATA)
                ok = TRUE;
            CloseHandle(ov.hEvent);
            if (ok) {
                // Selector n sits at bit n-1. Selector 10 gives byte (10-1)/8 = 1 and bit (10-1)%8
                // = 1, so bits[1] gains 0x02; selector 31 ends in byte 3, bit 6.
                bits[(sel - 1) / 8] = static_cast<BYTE>(bits[(sel - 1) / 8] | 1u << ((sel - 1) % 8));
                any = true;
            }
        }
        // A driver that answers no basic-support query at all tells nothing.
        if (any)
            SetXuControls(unit, bits);
        else
            XTRACE0("%s unit: no basic-support answer; every selector left open",
                    unit == XU_UNIT_H264 ? "H.264" : "vendor");
    }
}

BOOL CUvcDev::SendXuCmd(const BYTE *pKspNode, BYTE *pData, DWORD dwLength, DWORD *pdwReturned)
{
    // Sends one prepared KSP_NODE request and waits for it, so callers see a synchronous call with
    // a time limit. XuNodeRequest builds the header, and pKspNode must point to kKspNodeSize
    // bytes.
    static const char *const fn = "CUvcDev::SendXuCmd";
    XTRACE_ENTER(3, fn);
    const kiro::uvcsys::Calls &sys = Sys();
    OVERLAPPED ov = {};
    // Each call has its own event, so requests from different threads cannot wake one another. It
    // is manual-reset, which keeps it signalled after the wait for whoever looks at it next.
    ov.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    BOOL ok = FALSE;
    if (ov.hEvent) {
        DWORD moved = 0;
        ok = sys.deviceIoControl(m_hDev, kIoctlKsProperty, const_cast<BYTE *>(pKspNode), kKspNodeSize, pData,
                                 dwLength, &moved, &ov);
        // On an overlapped handle FALSE with ERROR_IO_PENDING only means the request is still
        // running. The event may be closed below because AwaitOverlapped has then dealt with
        // completion or time-out.
        if (!ok && GetLastError() == ERROR_IO_PENDING)
            ok = AwaitOverlapped(m_hDev, ov, &moved);
        if (ok && pdwReturned)
            *pdwReturned = moved;
        CloseHandle(ov.hEvent);
    }
    if (!ok)
        sys.sleepMs(kiro::uvcsys::kFailurePauseMs);
    XTRACE_LEAVE(3, fn);
    return ok;
}

BOOL CUvcDev::SendWinUSBControl(const BYTE *pSetup, BYTE *pData, DWORD dwLength, DWORD *pdwReturned)
{
    // Sends a ready-made setup packet through the WinUSB handle that AcquireIoHandle stored. The
    // packet already names unit, interface and selector, so nothing is added here.
    const kiro::uvcsys::Calls &sys = Sys();
    // The documented limit of one WinUSB control transfer's data stage.
    constexpr DWORD kWinUsbMaxControl = 4096;
    if (dwLength > kWinUsbMaxControl) {
        XTRACEX("DRV_WINUSB control transfer of %u bytes exceeds %u.XXXXXXXXXX", static_cast<unsigned>(dwLength),
                static_cast<unsigned>(kWinUsbMaxControl));
        return FALSE;
    }
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    BOOL ok = FALSE;
    if (ov.hEvent) {
        DWORD moved = 0;
        // The whole dwLength is offered as the buffer, while the packet's own wLength tells the
        // camera how much to move. Both come from the caller and have to agree.
        ok = sys.winUsbControlTransfer(m_WinUsbHandle, pSetup, pData, dwLength, &moved, &ov);
        if (!ok && GetLastError() == ERROR_IO_PENDING)
            ok = AwaitOverlapped(m_hDev, ov, &moved);
        if (ok && pdwReturned)
            *pdwReturned = moved;
        CloseHandle(ov.hEvent);
    }
    if (!ok)
        sys.sleepMs(kiro::uvcsys::kFailurePauseMs);
    return ok;
}

BOOL CUvcDev::SendBioDevCmd(DWORD dwCode, XuDir dir, BYTE bSelector, BYTE *pData, DWORD dwLength,
                            DWORD *pdwReturned)
{
    // Talks to the BIO driver with I/O controls on m_hDev. The caller picks the operation through
    // dwCode, and dir only decides which buffers are passed.
    static const char *const fn = "CUvcDev::SendBioDevCmd";
    XTRACE_ENTER(3, fn);
    const kiro::uvcsys::Calls &sys = Sys();
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    BOOL ok = FALSE;
    if (ov.hEvent) {
        DWORD moved = 0;
        // A local copy, because the call takes a non-const input pointer. It lives until the
        // request is over, since a pending one is awaited before this function returns.
        BYTE selector = bSelector;
        // A read sends the selector as its single input byte and receives into pData. A write
        // sends pData as input and has no output; bSelector takes no part, so whatever the driver
        // must know has to be in pData or dwCode.
        if (dir == XU_GET)
            ok = sys.deviceIoControl(m_hDev, dwCode, &selector, 1, pData, dwLength, &moved, &ov);
        else
            ok = sys.deviceIoControl(m_hDev, dwCode, pData, dwLength, nullptr, 0, &moved, &ov);
        if (!ok && GetLastError() == ERROR_IO_PENDING)
            ok = AwaitOverlapped(m_hDev, ov, &moved);
        if (ok && pdwReturned)
            *pdwReturned = moved;
        CloseHandle(ov.hEvent);
    }
    if (!ok)
        sys.sleepMs(kiro::uvcsys::kFailurePauseMs);
    XTRACE_LEAVE(3, fn);
    return ok;
}

// ---- standard controls: IAMVideoProcAmp / IAMCameraControl ------------------------

namespace {

// Returns the cached interface for the table, or null if StdCtrlRangeOs has not obtained it yet.
// The cast to void* loses the type, so the same table must accompany the pointer into the call
// table.
void *AmpItf(const CUvcDev &d, UVC_CTRL_TABLE table)
{
    return table == UVC_TABLE_PU ? static_cast<void *>(d.m_pVideoProcAmp) : static_cast<void *>(d.m_pCameraControl);
}

void KeepAmpItf(CUvcDev &d, UVC_CTRL_TABLE table, void *itf)
{
    // The camera object takes over the reference QueryInterface returned. Nothing is released
    // here, so this is called only when the slot was empty.
    if (table == UVC_TABLE_PU)
        d.m_pVideoProcAmp = static_cast<IAMVideoProcAmp *>(itf);
    else
        d.m_pCameraControl = static_cast<IAMCameraControl *>(itf);
}

const char *AmpName(UVC_CTRL_TABLE table)
{
    return table == UVC_TABLE_PU ? "IAMVideoProcAmp" : "IAMCameraControl";
}

}  // namespace

BOOL CUvcDev::StdCtrlRangeOs(UVC_CTRL_TABLE table, LONG lProperty, UVC_CTRL_ENTRY &entry)
{
    // Zeroed first, so a failure at any later point leaves the property marked unavailable and no
    // stale range behind.
    for (int w = UVC_CTRL_AVAILABLE; w <= UVC_CTRL_CAPS; ++w)
        entry.w[w] = 0;
    void *itf = AmpItf(*this, table);
    // The interface is fetched on first use and kept for later properties of the same table.
    // StdCtrlGetOs and StdCtrlSetOs do not fetch it themselves and fail while the slot is empty,
    // so a range query has to come before them.
    if (!itf) {
        if (!m_pBaseFilter) {
            XTRACEX("m_pBaseFilter REQUIRED for getting %s. XXXXXXXXXX", AmpName(table));
            return FALSE;
        }
        HRESULT hr = Sys().ampQueryInterface(m_pBaseFilter, table, &itf);
        if (FAILED(hr) || !itf) {
            XTRACEX("QueryInterface(%s) FAILED. hResult = 0x%08X XXXXXXXXXX", AmpName(table), static_cast<unsigned>(hr));
            return FALSE;
        }
        KeepAmpItf(*this, table, itf);
        XTRACE0("ACQUIRING %s = 0x%08X", AmpName(table), TraceValue(itf));
    }
    LONG min = 0, max = 0, step = 0, def = 0, caps = 0;
    // A property the camera lacks fails GetRange; it stays unavailable.
    if (SUCCEEDED(Sys().ampGetRange(itf, table, lProperty, &min, &max, &step, &def, &caps))) {
        entry.w[UVC_CTRL_AVAILABLE] = 1;
        // The signed limits keep their bit pattern: -10 is stored as 0xFFFFFFF6 and must be cast
        // back to LONG by whoever reads the entry.
        entry.w[UVC_CTRL_MIN] = static_cast<DWORD>(min);
        entry.w[UVC_CTRL_MAX] = static_cast<DWORD>(max);
        entry.w[UVC_CTRL_STEP] = static_cast<DWORD>(step);
        entry.w[UVC_CTRL_DEFAULT] = static_cast<DWORD>(def);
        entry.w[UVC_CTRL_CAPS] = static_cast<DWORD>(caps);
    }
    // TRUE also covers a property the camera lacks; the caller learns that from the availability
    // word. FALSE means the interface itself could not be had.
    return TRUE;
}

BOOL CUvcDev::StdCtrlGetOs(UVC_CTRL_TABLE table, LONG lProperty, LONG *plValue, LONG *plFlags)
{
    void *itf = AmpItf(*this, table);
    if (!itf)
        return FALSE;
    HRESULT hr = Sys().ampGet(itf, table, lProperty, plValue, plFlags);
    if (FAILED(hr)) {
        XTRACEX("%s::Get(%d) FAILED. hResult = 0x%08X XXXXXXXXXX", AmpName(table), static_cast<int>(lProperty),
                static_cast<unsigned>(hr));
        return FALSE;
    }
    return TRUE;
}

BOOL CUvcDev::StdCtrlSetOs(UVC_CTRL_TABLE table, LONG lProperty, LONG lValue, LONG lFlags)
{
    void *itf = AmpItf(*this, table);
    if (!itf)
        return FALSE;
    // Value and flags go to the interface unchecked, unlike on Linux, where range and step are
    // tested first. Here a refusal comes back as a failing HRESULT.
    HRESULT hr = Sys().ampSet(itf, table, lProperty, lValue, lFlags);
    if (FAILED(hr)) {
        XTRACEX("%s::Set(%d) FAILED. hResult = 0x%08X XXXXXXXXXX", AmpName(table), static_cast<int>(lProperty),
                static_cast<unsigned>(hr));
        return FALSE;
    }
    return TRUE;
}

// ---- the camera's status-interrupt notifications --------------------------

namespace {

// KSEVENTSETID_VIDCAPTOSTI and its auto-update event: the driver signals it
// when the camera's interrupt endpoint reports a change.
const GUID kKsEventSetVidCapToSti = {0xDB47DE20, 0xF628, 0x11D1, {0xBA, 0x41, 0x00, 0xA0, 0xC9, 0x0D, 0x2B, 0x05}};
constexpr ULONG kKsEventVidCapAutoUpdate = 1;

// The event structures are built inside raw byte arrays of XuIntArming. These checks stop the
// build if the header's sizes ever differ from the ones expected here.
static_assert(sizeof(KSEVENT) == 24, "KSEVENT is 24 bytes");
static_assert(sizeof(KSEVENTDATA) == 32, "KSEVENTDATA is 32 bytes");

}  // namespace

BOOL CUvcDev::XuIntOpenOs()
{
    // Opens nothing of its own: events are enabled on the vendor unit's control, which
    // QueryDriverType stores when it finds that unit. Without it there is nothing to arm.
    if (!m_pKsControl) {
        XTRACEX("m_pKsControl REQUIRED.XXXXXXXXXX");
        return FALSE;
    }
    return TRUE;
}

LONG CUvcDev::XuIntEnableOs(HANDLE hEvent, XuIntArming &arming)
{
    if (!m_pKsControl)
        return E_POINTER;
    // Both structures live in the caller's arming record and not on this stack, because the event
    // data identifies the registration until it is disabled. The record must therefore stay alive
    // and unmoved from here to XuIntDisableOs.
    auto *ev = reinterpret_cast<KSEVENT *>(arming.abKsEvent);
    auto *data = reinterpret_cast<KSEVENTDATA *>(arming.abKsEventData);
    std::memset(ev, 0, sizeof *ev);
    std::memset(data, 0, sizeof *data);
    ev->Set = kKsEventSetVidCapToSti;
    ev->Id = kKsEventVidCapAutoUpdate;
    ev->Flags = KSEVENT_TYPE_ENABLE;
    // Selects delivery by signalling an event object, which makes EventHandle the member of the
    // union that counts. hEvent must stay open as long as the notification is enabled.
    data->NotificationType = KSEVENTF_EVENT_HANDLE;
    data->EventHandle.Event = hEvent;
    data->EventHandle.Reserved[0] = 0;
    data->EventHandle.Reserved[1] = 0;
    ULONG returned = 0;
    return m_pKsControl->KsEvent(ev, sizeof *ev, data, sizeof *data, &returned);
}

LONG CUvcDev::XuIntDisableOs(HANDLE, XuIntArming &arming)
{
    if (!m_pKsControl)
        return E_POINTER;
    ULONG returned = 0;
    // A null event of length 0 is how KsEvent is told to disable. The registration is found
    // through the event data, so this must be the same record that XuIntEnableOs filled.
    return m_pKsControl->KsEvent(nullptr, 0, arming.abKsEventData, sizeof(KSEVENTDATA), &returned);
}
