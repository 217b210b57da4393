#include "uvc/UvcDev.h"

#include "port/shm.h"
#include "trace/XTrace.h"
#include "uvc/UvcDescriptors.h"
#include "uvc/UvcSys.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <vector>

namespace {

// Size of each lock mapping.
constexpr size_t kMappingSize = 1024;

const char *const kDashLine = "-----------------------------------------------------------";

// Property-set GUIDs of the two units in memory order (a GUID's first three
// fields little-endian), as the kernel-streaming requests carry them.
const BYTE *UnitGuid(CUvcDev::XuUnit unit)
{
    return unit == CUvcDev::XU_UNIT_H264 ? kiro::kH264XuGuidBytes : kiro::kVendorXuGuidBytes;
}

constexpr DWORD KSPROPERTY_TYPE_GET = 0x00000001;
constexpr DWORD KSPROPERTY_TYPE_SET = 0x00000002;
constexpr DWORD KSPROPERTY_TYPE_TOPOLOGY = 0x10000000;

// Size of a KSPROPERTY header: Set, Id, Flags.
constexpr DWORD kKsPropertyHeader = 24;
// Data areas of the AVStream property block.
constexpr DWORD kAvsDataSmall = 40;
// With the 24-byte header the two block sizes come to 24 + 40 = 64 and 24 + 520 = 544 bytes.
constexpr DWORD kAvsDataLarge = 520;
constexpr BYTE XU_CTRL_EXT_ROM_WRITE_512 = 0x17;
constexpr BYTE XU_CTRL_EXT_ROM_READ_512 = 0x18;

// BIO I/O controls: device type 0x22, buffered, any access.
constexpr DWORD IOCTL_BIO_GET = 0x2220A0;
// One function number above the GET code: the number sits above the two method bits, so
// consecutive codes differ by 4.
constexpr DWORD IOCTL_BIO_SET = 0x2220A4;
// An 8-byte head plus kBioSetDataMax: 8 + 513 = 521. The two constants must change together, or
// the copy in XuBioRequest runs past its buffer.
constexpr DWORD kBioSetBufferSize = 521;
constexpr DWORD kBioSetDataMax = 513;

// UVC class requests.
constexpr BYTE UVC_SET_CUR = 0x01;
constexpr BYTE UVC_GET_CUR = 0x81;
constexpr BYTE UVC_GET_LEN = 0x85;
// bmRequestType: class request to an interface, host to device. The IN form below differs only in
// bit 7, the direction: 0x21 | 0x80 = 0xA1.
constexpr BYTE kReqTypeClassIfOut = 0x21;
constexpr BYTE kReqTypeClassIfIn = 0xA1;

// The data area of the AVStream block a request to (unit, selector) uses.
DWORD PropertyDataSize(CUvcDev::XuUnit unit, BYTE bSelector)
{
    return unit == CUvcDev::XU_UNIT_VENDOR &&
                   (bSelector == XU_CTRL_EXT_ROM_WRITE_512 || bSelector == XU_CTRL_EXT_ROM_READ_512)
               ? kAvsDataLarge
               : kAvsDataSmall;
}

void PutLe32(BYTE *p, DWORD v)
{
    // Written byte by byte, so the result depends neither on the host's byte order nor on p being
    // aligned: 513 (0x201) becomes 01 02 00 00.
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
    p[3] = static_cast<BYTE>(v >> 24);
}

}  // namespace

// ---- construction -----------------------------------------------------------

CUvcDev::CUvcDev()
{
    // The tables have no initializers in the class. Zeroing them makes word 0 of each entry,
    // UVC_CTRL_AVAILABLE, say that the control is not offered until a range query fills it.
    std::memset(m_PuCtrl, 0, sizeof m_PuCtrl);
    std::memset(m_CtCtrl, 0, sizeof m_CtCtrl);
    // The length cache has no initializer either; 0 is its mark for a length not yet asked for.
    ForgetCtrlLengths();
    XTRACE0("=== CUvcDev::CUvcDev ====");
}

CUvcDev::~CUvcDev()
{
    // The interface goes back to its driver whatever ended the object.
    if (m_bDetached)
        AttachKernelDriver();
    ReleaseIoHandle();
    if (m_pBaseFilter) {
        XTRACE0("*** RELEASING m_pBaseFilter = 0x%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_pBaseFilter)));
        ReleaseInterface(m_pBaseFilter);
        m_pBaseFilter = nullptr;
    }
    // The control of the last node FindXuNode matched is ours unless it is the vendor unit's.
    if (m_pKsNodeControl && m_pKsNodeControl != m_pKsControl)
        ReleaseInterface(m_pKsNodeControl);
    m_pKsNodeControl = nullptr;
    if (m_pKsControl) {
        XTRACE0("RELEASING m_pKsControl = 0x%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_pKsControl)));
        ReleaseInterface(m_pKsControl);
        m_pKsControl = nullptr;
    }
    XTRACE0("=== CUvcDev::~CUvcDev ====");
    if (m_pCameraControl)
        ReleaseInterface(m_pCameraControl);
    if (m_pVideoProcAmp)
        ReleaseInterface(m_pVideoProcAmp);
    m_pCameraControl = nullptr;
    m_pVideoProcAmp = nullptr;
}

void CUvcDev::ReleaseInterface(void *pUnknown)
{
    if (pUnknown)
        kiro::uvcsys::Sys().releaseInterface(pUnknown);
}

void CUvcDev::ForgetCtrlLengths()
{
    // Relaxed order is enough because each length stands alone: no other data is published through
    // it, and a reader that sees 0 only takes the length as unknown.
    for (auto &unit : m_awCtrlLen)
        for (auto &len : unit)
            len.store(0, std::memory_order_relaxed);
}

// ---- identity ------------------------------------------------------------------

std::wstring CUvcDev::VidPidFromPath(const std::wstring &path)
{
    size_t at = path.find(L"VID_");
    if (at == std::wstring::npos)
        return std::wstring();
    // 17 covers "VID_1234&PID_5678": 8 characters for the vendor part and 9 for the product part
    // with its ampersand.
    return path.substr(at, 17);
}

void CUvcDev::MappingNamesFromPath(const std::wstring &path, std::wstring &mapping,
                                   std::wstring &apMapping)
{
    // Keeps what lies between "USB" and the interface class, so
    // \\?\USB#VID_1234&PID_5678&MI_00#7&1A#{...}\GLOBAL gives USB#VID_1234&PID_5678&MI_00#7&1A.
    // The searches are case-sensitive, hence the upper-cased path. A path lacking "#{" or a "USB"
    // before it gives an empty mapping name, and then the second name is the suffix alone.
    size_t brace = path.find(L"#{");
    std::wstring prefix = brace == std::wstring::npos ? std::wstring() : path.substr(0, brace);
    size_t usb = prefix.find(L"USB");
    mapping = usb == std::wstring::npos ? std::wstring() : prefix.substr(usb);
    apMapping = mapping + L"_TIVEX";
}

std::wstring CUvcDev::ComposeUsbDevicePath(WORD vid, WORD pid, BYTE interfaceNumber,
                                           const std::wstring &portId)
{
    // The formatted head is 32 characters at most, since a WORD prints as four hex digits and a
    // BYTE as two. The port id has no such bound and is appended as a wstring instead.
    wchar_t head[64];
    std::swprintf(head, sizeof head / sizeof head[0], L"\\\\?\\USB#VID_%04X&PID_%04X&MI_%02X#",
                  static_cast<unsigned>(vid), static_cast<unsigned>(pid),
                  static_cast<unsigned>(interfaceNumber));
    // KSCATEGORY_VIDEO: the category the Windows build enumerates, so the
    // paths of its list, and of this one, end in its interface class.
    std::wstring path = std::wstring(head) + portId + L"#{6994AD05-93EF-11D0-A3CC-00A0C9223196}\\GLOBAL";
    // Covers the port id too, so ApplyDevicePath finds nothing left to change in a path composed
    // here.
    for (auto &c : path)
        c = static_cast<wchar_t>(std::towupper(c));
    return path;
}

void CUvcDev::ApplyDevicePath()
{
    // Comes before the derivations: VidPidFromPath and MappingNamesFromPath look for upper-case
    // "VID_" and "USB" and would miss lower-case ones.
    for (auto &c : m_szDevPath)
        c = static_cast<wchar_t>(std::towupper(c));
    m_szVidPid = VidPidFromPath(m_szDevPath);
    MappingNamesFromPath(m_szDevPath, m_szDevPathMapping, m_szDevApPathMapping);
    XTRACE0("DevicePath = %ws", m_szDevPath.c_str());
    XTRACE0("m_szDevPathMapping = %ws", m_szDevPathMapping.c_str());
    XTRACE0("m_szDevApPathMapping = %ws", m_szDevApPathMapping.c_str());
    // Last, because the mappings are opened under the two names derived above.
    CreateMappings();
}

void CUvcDev::CreateMappings()
{
    XTRACEX("CreateFileMapping1:%x", kiro::port::ShmTraceValue(m_hDevMapping));
    // A mapping already held is kept, so calling this again does not replace a handle and lose the
    // old one. Each handle is tested by itself, so a later call can still open the one that is
    // null.
    if (!m_hDevMapping)
        m_hDevMapping = kiro::port::ShmCreateOrOpen(m_szDevPathMapping, kMappingSize);
    if (!m_hDevApMapping)
        m_hDevApMapping = kiro::port::ShmCreateOrOpen(m_szDevApPathMapping, kMappingSize);
    XTRACEX("CreateFileMapping2:%x", kiro::port::ShmTraceValue(m_hDevMapping));
}

// The kinds whose driver follows from how the camera was found; false for a
// camera of the video category, whose driver the system's topology tells.
bool CUvcDev::SetDriverOfConnection()
{
    switch (m_bConnKind) {
    case CONN_VIDEO_CATEGORY:
        return false;
    case CONN_WINUSB:
        m_eDriver = DRV_WINUSB;
        m_dwH264XuNodeId = 1;
        break;
    case CONN_BIO:
    case CONN_BIO_ALT:
        m_eDriver = DRV_BIO;
        m_dwH264XuNodeId = 1;
        break;
    case CONN_VIRTUAL:
        // The kind its persona presents; the bytes still travel over the link.
        m_eDriver = m_SimInfo.driverKind <= DRV_VIRTUAL ? static_cast<UVC_DRIVER_KIND>(m_SimInfo.driverKind)
                                                        : DRV_VIRTUAL;
        break;
    default:
        break;  // any other kind leaves the driver as it is
    }
    return true;
}

// ---- advertised selectors --------------------------------------------------------

bool CUvcDev::XuSelectorAdvertised(BYTE unit, BYTE bSelector) const
{
    // The range test has to come first, as unit indexes the two-element arrays. Both an unknown
    // unit number and a unit whose controls have not been learnt let the selector through.
    if (unit > XU_UNIT_H264 || !m_bXuControlsKnown[unit])
        return true;
    // For example selector 0x0A is bit 9 of the whole, that is bit 1 of the second byte (mask
    // 0x02).
    return kiro::UvcControlAdvertised(m_abXuControls[unit], bSelector);
}

bool CUvcDev::XuSelectorReachable(BYTE unit, BYTE bSelector) const
{
    // A camera's firmware commonly answers controls its descriptor leaves
    // out; the bitmap limits what a class driver passes on, and no class
    // driver sits on the direct path.
    if (unit == XU_UNIT_VENDOR && m_eDriver == DRV_WINUSB)
        return true;
    return XuSelectorAdvertised(unit, bSelector);
}

bool CUvcDev::CheckXuSelector(BYTE unit, BYTE bSelector, const char *fn) const
{
    if (XuSelectorReachable(unit, bSelector))
        return true;
    XTRACEX("%s: selector 0x%02X is not advertised by the camera's %s unit (bmControls of %u bytes). XXXXXXXXXX",
            fn, static_cast<unsigned>(bSelector), unit == XU_UNIT_H264 ? "H.264" : "vendor",
            static_cast<unsigned>(m_abXuControls[unit].size()));
    return false;
}

void CUvcDev::SetXuControls(BYTE unit, const std::vector<BYTE> &bmControls)
{
    if (unit > XU_UNIT_H264)
        return;
    m_abXuControls[unit] = bmControls;
    // Known from here on even when bmControls is empty, and an empty list refuses every selector,
    // unlike a unit that is still unknown.
    m_bXuControlsKnown[unit] = true;
    std::string hex;
    for (BYTE b : bmControls) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", static_cast<unsigned>(b));
        hex += two;
    }
    XTRACE0("%s unit bmControls = %s", unit == XU_UNIT_H264 ? "H.264" : "vendor", hex.c_str());
}

// ---- the four operations -------------------------------------------------------

BOOL CUvcDev::SetExtensionProperty(BYTE bSelector, BYTE *pData, DWORD dwLength, DWORD *pdwReturned)
{
    return VendorRequest(XU_SET, bSelector, pData, dwLength, pdwReturned, "CUvcDev::SetExtensionProperty");
}

BOOL CUvcDev::GetExtensionProperty(BYTE bSelector, BYTE *pData, DWORD dwLength, DWORD *pdwReturned)
{
    return VendorRequest(XU_GET, bSelector, pData, dwLength, pdwReturned, "CUvcDev::GetExtensionProperty");
}

// A request to the vendor unit on the path the driver kind chooses.
BOOL CUvcDev::VendorRequest(XuDir dir, BYTE bSelector, BYTE *pData, DWORD dwLength, DWORD *pdwReturned,
                            const char *fn)
{
    XTRACE_ENTER(3, fn);
    BOOL ok = FALSE;
    if (!CheckXuSelector(XU_UNIT_VENDOR, bSelector, fn)) {
        XTRACE_LEAVE(3, fn);
        return FALSE;
    }
    if (IsSimCamera()) {
        ok = SimKindAdmits(XU_UNIT_VENDOR, dir, bSelector, dwLength) &&
             XuSimRequest(XU_UNIT_VENDOR, dir, bSelector, pData, dwLength, pdwReturned);
        XTRACE_LEAVE(3, fn);
        return ok;
    }
    switch (m_eDriver) {
    case DRV_INBOXUVC:
        if (m_hDev == UvcInvalidHandle())
            XTRACEX("DRV_INBOXUVC m_hDev REQUIRED.XXXXXXXXXX");
        else if (!(ok = XuNodeRequest(XU_UNIT_VENDOR, dir, bSelector, pData, dwLength, pdwReturned)))
            XTRACEX("DRV_INBOXUVC SendXuCmd REQUIRED.XXXXXXXXXX");
        break;
    case DRV_WINUSB:
        ok = XuWinUsbRequest(dir, bSelector, pData, dwLength, pdwReturned);
        break;
    case DRV_BIO:
        ok = XuBioRequest(dir, bSelector, pData, dwLength, pdwReturned);
        break;
    case DRV_VIRTUAL:
        ok = XuSimRequest(XU_UNIT_VENDOR, dir, bSelector, pData, dwLength, pdwReturned);
        break;
    case DRV_NA:
    case DRV_NOTOPOLOGY:
    case DRV_AVSTREAM:
        ok = XuPropertySetRequest(XU_UNIT_VENDOR, dir, bSelector, pData, dwLength, pdwReturned, "DRV_AVSTREAM ");
        break;
    }
    XTRACE_LEAVE(3, fn);
    return ok;
}

BOOL CUvcDev::SetH264ExtensionProperty(BYTE bSelector, BYTE *pData, DWORD dwLength, DWORD *pdwReturned)
{
    static const char *const fn = "CUvcDev::SetH264ExtensionProperty";
    XTRACE_ENTER(3, fn);
    BOOL ok = FALSE;
    if (!CheckXuSelector(XU_UNIT_H264, bSelector, fn)) {
    } else if (IsSimCamera()) {
        ok = SimKindAdmits(XU_UNIT_H264, XU_SET, bSelector, dwLength) &&
             XuSimRequest(XU_UNIT_H264, XU_SET, bSelector, pData, dwLength, pdwReturned);
    } else if (m_eDriver == DRV_INBOXUVC) {
        if (m_hDev == UvcInvalidHandle())
            XTRACEX("m_hDev REQUIRED.XXXXXXXXXX");
        else if (!(ok = XuNodeRequest(XU_UNIT_H264, XU_SET, bSelector, pData, dwLength, pdwReturned)))
            XTRACEX("SendXuCmd REQUIRED.XXXXXXXXXX");
    } else {
        ok = XuPropertySetRequest(XU_UNIT_H264, XU_SET, bSelector, pData, dwLength, pdwReturned, "");
    }
    XTRACE_LEAVE(3, fn);
    return ok;
}

BOOL CUvcDev::GetH264ExtensionProperty(BYTE bSelector, BYTE *pData, DWORD dwLength, DWORD *pdwReturned)
{
    static const char *const fn = "CUvcDev::GetH264ExtensionProperty";
    XTRACE_ENTER(3, fn);
    BOOL ok = FALSE;
    if (!CheckXuSelector(XU_UNIT_H264, bSelector, fn)) {
    } else if (IsSimCamera()) {
        ok = SimKindAdmits(XU_UNIT_H264, XU_GET, bSelector, dwLength) &&
             XuSimRequest(XU_UNIT_H264, XU_GET, bSelector, pData, dwLength, pdwReturned);
    } else if (m_eDriver == DRV_INBOXUVC) {
        if (m_hDev == UvcInvalidHandle())
            XTRACEX("m_hDev REQUIRED.XXXXXXXXXX");
        else if (!(ok = XuNodeRequest(XU_UNIT_H264, XU_GET, bSelector, pData, dwLength, pdwReturned)))
            XTRACEX("SendXuCmd REQUIRED.XXXXXXXXXX");
    } else {
        ok = XuPropertySetRequest(XU_UNIT_H264, XU_GET, bSelector, pData, dwLength, pdwReturned, "");
    }
    XTRACE_LEAVE(3, fn);
    return ok;
}

// The refusals of each kind's own path that come before any I/O; what the
// link cannot show (the driver's reply counts, the 4 KiB WinUSB transfer
// limit no control reaches) is left out, see docs/virtual-camera.md.
bool CUvcDev::SimKindAdmits(XuUnit unit, XuDir dir, BYTE bSelector, DWORD dwLength) const
{
    switch (m_eDriver) {
    case DRV_VIRTUAL:
        return true;
    case DRV_INBOXUVC:
        if (XuNodeReaches(bSelector))
            return true;
        XTRACEX("selector 0x%02X of the %s unit is out of the class driver's reach. XXXXXXXXXX",
                static_cast<unsigned>(bSelector), unit == XU_UNIT_H264 ? "H.264" : "vendor");
        return false;
    case DRV_WINUSB:
    case DRV_BIO:
        // Their H.264 requests go to the capture filter, which a camera
        // bound to either driver does not have.
        if (unit == XU_UNIT_H264) {
            XTRACEX("m_pKsPropertySet REQUIRED.XXXXXXXXXX");
            return false;
        }
        if (m_eDriver == DRV_BIO && dir == XU_SET && dwLength > kBioSetDataMax) {
            XTRACEX("DRV_BIO data length %u exceeds %u bytes.XXXXXXXXXX", static_cast<unsigned>(dwLength),
                    static_cast<unsigned>(kBioSetDataMax));
            return false;
        }
        return true;
    case DRV_NA:
    case DRV_NOTOPOLOGY:
    case DRV_AVSTREAM:
        if (dwLength <= PropertyDataSize(unit, bSelector))
            return true;
        XTRACEX("data length %u exceeds the property data area of %u bytes. XXXXXXXXXX",
                static_cast<unsigned>(dwLength), static_cast<unsigned>(PropertyDataSize(unit, bSelector)));
        return false;
    }
    return false;
}

// ---- AVStream: the property-set interface of the filter ---------------------------

BOOL CUvcDev::XuPropertySetRequest(XuUnit unit, XuDir dir, BYTE bSelector, BYTE *pData,
                                   DWORD dwLength, DWORD *pdwReturned, const char *szPrefix)
{
    if (!m_pKsPropertySet) {
        XTRACEX("%sm_pKsPropertySet REQUIRED.XXXXXXXXXX", szPrefix);
        return FALSE;
    }
    const DWORD dataSize = PropertyDataSize(unit, bSelector);
    // The block has room for dataSize bytes; a longer request would run past it.
    if (dwLength > dataSize) {
        XTRACEX("%sdata length %u exceeds the property data area of %u bytes. XXXXXXXXXX", szPrefix,
                static_cast<unsigned>(dwLength), static_cast<unsigned>(dataSize));
        return FALSE;
    }
    const DWORD blockSize = kKsPropertyHeader + dataSize;
    std::vector<BYTE> block(blockSize, 0);
    std::memcpy(block.data(), UnitGuid(unit), 16);
    PutLe32(block.data() + 16, bSelector);
    PutLe32(block.data() + 20, dir == XU_GET ? KSPROPERTY_TYPE_GET : KSPROPERTY_TYPE_SET);
    BYTE *area = block.data() + kKsPropertyHeader;
    const kiro::uvcsys::Calls &sys = kiro::uvcsys::Sys();
    if (dir == XU_SET) {
        if (dwLength && pData)
            std::memcpy(area, pData, dwLength);
        LONG hr = sys.propSetSet(m_pKsPropertySet, UnitGuid(unit), bSelector, area, dataSize,
                                 block.data(), blockSize);
        if (hr != 0) {
            XTRACEX("%sm_pKsPropertySet->Set() FAILED. hResult = 0x%08X XXXXXXXXXX", szPrefix,
                    static_cast<unsigned>(hr));
            return FALSE;
        }
        return TRUE;
    }
    LONG hr = sys.propSetGet(m_pKsPropertySet, UnitGuid(unit), bSelector, area, dataSize,
                             block.data(), blockSize, pdwReturned);
    if (hr != 0) {
        XTRACEX("%sm_pKsPropertySet->Get() FAILED. hResult = 0x%08X XXXXXXXXXX", szPrefix,
                static_cast<unsigned>(hr));
        return FALSE;
    }
    if (dwLength && pData)
        std::memcpy(pData, area, dwLength);
    return TRUE;
}

// ---- WinUSB kind: class requests as control transfers --------------------------------

BOOL CUvcDev::XuWinUsbRequest(XuDir dir, BYTE bSelector, BYTE *pData, DWORD dwLength,
                              DWORD *pdwReturned)
{
    if (m_hDev == UvcInvalidHandle()) {
        XTRACEX("DRV_WINUSB m_hDev REQUIRED.XXXXXXXXXX");
        return FALSE;
    }
    // The selector goes in the high byte, the low byte stays 0: selector 0x0A gives 0x0A00.
    const WORD wValue = static_cast<WORD>(bSelector << 8);
    const WORD wIndex = m_wWinUsbXuIndex;
    // An 8-byte USB setup packet, its words little-endian. Selector 0x0A with the default index
    // 0x0600 (unit 6, interface 0) gives A1 85 00 0A 00 06 02 00, the final 2 being the size of
    // the length answer.
    BYTE setup[8] = {kReqTypeClassIfIn, UVC_GET_LEN,
                     static_cast<BYTE>(wValue), static_cast<BYTE>(wValue >> 8),
                     static_cast<BYTE>(wIndex), static_cast<BYTE>(wIndex >> 8), 2, 0};
    BYTE lenBuf[2] = {0, 0};
    DWORD got = 0;
    if (!SendWinUSBControl(setup, lenBuf, 2, &got)) {
        XTRACEX("DRV_WINUSB SendWinUSBControl REQUIRED.XXXXXXXXXX");
        return FALSE;
    }
    // The answer is little-endian: bytes 08 02 mean 0x0208, or 520.
    const WORD ctrlLen = static_cast<WORD>(lenBuf[0] | (lenBuf[1] << 8));
    // The control moves its own length whatever the caller asked for; the
    // caller's buffer sees at most its own length of it.
    std::vector<BYTE> bounce(ctrlLen ? ctrlLen : 1, 0);
    // Only direction, request and length change for the second transfer; wValue and wIndex stay
    // from GET_LEN, so both address the same control.
    setup[0] = dir == XU_GET ? kReqTypeClassIfIn : kReqTypeClassIfOut;
    setup[1] = dir == XU_GET ? UVC_GET_CUR : UVC_SET_CUR;
    setup[6] = static_cast<BYTE>(ctrlLen);
    setup[7] = static_cast<BYTE>(ctrlLen >> 8);
    // With an 8-byte control and a 4-byte caller, a SET sends the caller's 4 bytes and 4 zeros,
    // and a GET reads 8 and hands back 4. With a longer caller, the surplus is not sent on a SET
    // and not written on a GET.
    const DWORD callerPart = std::min<DWORD>(dwLength, ctrlLen);
    if (dir == XU_SET && callerPart && pData)
        std::memcpy(bounce.data(), pData, callerPart);
    // pdwReturned goes straight to the sender; its value is not cut down to callerPart here.
    if (!SendWinUSBControl(setup, bounce.data(), ctrlLen, pdwReturned)) {
        XTRACEX("DRV_WINUSB SendWinUSBControl REQUIRED.XXXXXXXXXX");
        return FALSE;
    }
    if (dir == XU_GET && callerPart && pData)
        std::memcpy(pData, bounce.data(), callerPart);
    return TRUE;
}

// ---- BIO device interface ------------------------------------------------------------------

BOOL CUvcDev::XuBioRequest(XuDir dir, BYTE bSelector, BYTE *pData, DWORD dwLength,
                           DWORD *pdwReturned)
{
    if (m_hDev == UvcInvalidHandle()) {
        XTRACEX("DRV_BIO m_hDev REQUIRED.XXXXXXXXXX");
        return FALSE;
    }
    // A GET hands the caller's own buffer and length to the sender, with no framing and no size
    // limit at this level; the selector travels as an argument.
    if (dir == XU_GET) {
        if (!SendBioDevCmd(IOCTL_BIO_GET, XU_GET, bSelector, pData, dwLength, pdwReturned)) {
            XTRACEX("DRV_BIO SendBioDevCmd REQUIRED.XXXXXXXXXX");
            return FALSE;
        }
        return TRUE;
    }
    // The SET buffer has a fixed size; longer data would run past it.
    if (dwLength > kBioSetDataMax) {
        XTRACEX("DRV_BIO data length %u exceeds %u bytes.XXXXXXXXXX", static_cast<unsigned>(dwLength),
                static_cast<unsigned>(kBioSetDataMax));
        return FALSE;
    }
    // Layout: selector at 0, three zero bytes, the data length at 4, the data from 8. The zero
    // fill keeps stack contents out of the unused tail.
    BYTE buf[kBioSetBufferSize] = {};
    buf[0] = bSelector;
    PutLe32(buf + 4, dwLength);
    if (dwLength && pData)
        std::memcpy(buf + 8, pData, dwLength);
    // The full 521 bytes go out however short the data is; the length field tells how many of them
    // count.
    if (!SendBioDevCmd(IOCTL_BIO_SET, XU_SET, bSelector, buf, kBioSetBufferSize, pdwReturned)) {
        XTRACEX("DRV_BIO SendBioDevCmd REQUIRED.XXXXXXXXXX");
        return FALSE;
    }
    return TRUE;
}
