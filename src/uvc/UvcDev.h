// CUvcDev: one camera as the operating system presents it: its identity, the
// driver through which it is reached, its extension-unit nodes, the handles
// that stay open for its life, and the extension-unit property transport.
#pragma once

#include "KiroSDK.h"
#include "uvc/SimLink.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Interfaces of the Windows media stack; the Linux build only ever holds null.
struct IBaseFilter;
struct IKsPropertySet;
struct IKsControl;
struct IKsTopologyInfo;
struct IPropertyBag;
struct IAMVideoProcAmp;
struct IAMCameraControl;
struct _GUID;

enum UVC_DRIVER_KIND : DWORD {
    DRV_NA = 0,
    DRV_INBOXUVC = 1,
    DRV_NOTOPOLOGY = 2,
    DRV_AVSTREAM = 3,
    DRV_WINUSB = 4,
    DRV_BIO = 5,
    DRV_VIRTUAL = 6,  // a camera served by the virtual camera
};

// m_bConnKind values.
enum : BYTE {
    CONN_VIDEO_CATEGORY = 0,
    CONN_WINUSB = 1,
    CONN_BIO = 2,
    CONN_BIO_ALT = 3,
    CONN_VIRTUAL = 4,  // a camera of the virtual camera (QuerySimParams sets it)
};

// INVALID_HANDLE_VALUE on every system (on Linux m_hDev holds a file descriptor).
inline HANDLE UvcInvalidHandle()
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}

// One row of the processing-unit and camera-terminal tables: eight 32-bit
// words, copied out to hosts as they stand.
struct UVC_CTRL_ENTRY {
    DWORD w[8];
};
static_assert(sizeof(UVC_CTRL_ENTRY) == 32, "a table entry is eight 32-bit words");

// Words of an entry.
enum : int {
    UVC_CTRL_AVAILABLE = 0,  // nonzero when the camera offers the control
    UVC_CTRL_MIN = 1,
    UVC_CTRL_MAX = 2,
    UVC_CTRL_STEP = 3,
    UVC_CTRL_DEFAULT = 4,
    UVC_CTRL_CAPS = 5,       // the auto/manual flags the control accepts
    UVC_CTRL_VALUE = 6,      // last value written or read (LONG)
    UVC_CTRL_FLAGS = 7,      // last flags written or read (LONG)
};

// The two tables, by the interface that serves them on Windows.
enum UVC_CTRL_TABLE : BYTE {
    UVC_TABLE_PU = 0,  // processing unit: IAMVideoProcAmp
    UVC_TABLE_CT = 1,  // camera terminal: IAMCameraControl
};

// The auto/manual flags of both interfaces.
enum : LONG {
    UVC_CTRL_FLAGS_AUTO = 0x1,
    UVC_CTRL_FLAGS_MANUAL = 0x2,
};

// The notifications of a camera that the library listens for itself (a
// virtual camera; a V4L2 camera), shared by every waiter on the camera. Each
// waiter is known by a key of its own: a notification signals each waiter's
// armed event once, or, for a waiter with none armed, waits for its next
// arming. Once the camera has left, every armed event is signalled and every
// later arming is signalled at once, so no waiter stays blocked.
class CXuIntSource {
public:
    virtual ~CXuIntSource() = default;
    void Notify();
    void Gone();
    bool IsGone() const;
    void Join(const void *key);
    void Leave(const void *key);
    void Arm(const void *key, HANDLE hEvent);
    void Disarm(const void *key);

private:
    struct Waiter {
        const void *key;
        HANDLE hTarget;
        unsigned nPending;
    };
    Waiter *Find(const void *key);
    mutable std::mutex m_Lock;
    std::vector<Waiter> m_Waiters;
    bool m_bGone = false;
};

// One waiter's registration with the driver: the KSEVENT and KSEVENTDATA
// (24 and 32 bytes) that arm it; disarming hands the driver the same data,
// which is how it tells one registration from another.
struct XuIntArming {
    alignas(8) BYTE abKsEvent[24] = {};
    alignas(8) BYTE abKsEventData[32] = {};
};

class CUvcDev {
public:
    CUvcDev();
    virtual ~CUvcDev();
    CUvcDev(const CUvcDev &) = delete;
    CUvcDev &operator=(const CUvcDev &) = delete;

    // ---- identity ----------------------------------------------------------
    // Windows: from the moniker's property bag.
    BOOL QueryPropBagParams(IPropertyBag *pPropertyBag);
    // Linux: from a udev device given by its sysfs path: a video4linux device
    // (the camera under uvcvideo) or the camera's Video Control USB interface
    // (no kernel driver bound).
    BOOL QueryUdevParams(const std::wstring &szSysPath);
    // A camera of the virtual camera; also sets m_bConnKind to CONN_VIRTUAL.
    BOOL QuerySimParams(const kiro::SimCameraInfo &info);

    // Upper-cases m_szDevPath, derives m_szVidPid and the two mapping names,
    // traces them and creates the mappings. Shared by the three identity
    // sources above.
    void ApplyDevicePath();

    // "VID_vvvv&PID_pppp" (17 characters, fewer if the path ends first) from
    // the first "VID_" of the path; empty when there is none.
    static std::wstring VidPidFromPath(const std::wstring &path);
    // The two lock-mapping names for an upper-cased device path.
    static void MappingNamesFromPath(const std::wstring &path, std::wstring &mapping,
                                     std::wstring &apMapping);
    // \\?\USB#VID_vvvv&PID_pppp&MI_nn#<portId>#{6994AD05-...}\GLOBAL (KSCATEGORY_VIDEO), upper-cased.
    static std::wstring ComposeUsbDevicePath(WORD vid, WORD pid, BYTE interfaceNumber,
                                             const std::wstring &portId);

    // ---- USB topology --------------------------------------------------------
    // Property bProperty (1 hardware id, 13 location information) of the
    // camera's USB device node, as the setup API holds it, into a buffer of
    // 260 characters. Windows: the setup API and the configuration manager;
    // Linux: the same texts built from sysfs; a virtual camera: from its
    // description.
    BOOL SetupDiGetDevice(WCHAR *pBuf, BYTE bProperty);

    // ---- driver kind and handles -------------------------------------------
    BOOL QueryDriverType();
    // A camera of the virtual camera: its requests travel over m_pSimLink
    // whatever driver kind its persona presents in m_eDriver.
    bool IsSimCamera() const { return m_bConnKind == CONN_VIRTUAL; }
    // The driver of a camera not found through the video category; false
    // for one that was (its driver needs the system's topology).
    bool SetDriverOfConnection();
    BOOL FindXuNode(IKsTopologyInfo *pKsTopologyInfo, const _GUID &guid, DWORD *pdwNodeId);
    BOOL AcquireIoHandle();
    void ReleaseIoHandle();

    // ---- the class driver's interface, for the direct path (UvcDetach.h) -----
    // Linux: takes the Video Control interface from uvcvideo and drives the
    // camera through control transfers (m_eDriver becomes DRV_WINUSB) until
    // AttachKernelDriver. Refuses while a video node of the camera is open
    // in another process (its stream would be cut) unless bForce, or while
    // this object listens for the camera's interrupts. A
    // kiro::uvcdetach::DetachResult; *pdwPid is the holder's process id for
    // DETACH_IN_USE (0 otherwise). Windows: DETACH_UNSUPPORTED.
    DWORD DetachKernelDriver(bool bForce, DWORD *pdwPid);
    // Gives the interface back to the kernel, which binds uvcvideo again,
    // and reopens the camera's video node. TRUE when nothing was detached;
    // FALSE when the camera did not come back (it was removed, for one).
    BOOL AttachKernelDriver();
    bool m_bDetached = false;
    // The video node the camera had before it was detached.
    std::wstring m_szAttachedNode;

    // ---- extension-unit property transport --------------------------------
    BOOL SetExtensionProperty(BYTE bSelector, BYTE *pData, DWORD dwLength, DWORD *pdwReturned);
    BOOL GetExtensionProperty(BYTE bSelector, BYTE *pData, DWORD dwLength, DWORD *pdwReturned);
    BOOL SetH264ExtensionProperty(BYTE bSelector, BYTE *pData, DWORD dwLength, DWORD *pdwReturned);
    BOOL GetH264ExtensionProperty(BYTE bSelector, BYTE *pData, DWORD dwLength, DWORD *pdwReturned);

    // ---- standard processing-unit and camera-terminal controls --------------
    // One control by its interface property number: through the capture
    // filter's IAMVideoProcAmp / IAMCameraControl on Windows, the matching
    // V4L2 control on Linux, the virtual camera's own for DRV_VIRTUAL.
    // Range fills words 0 to 5 of `entry` (word 0 = 0 when the camera does not
    // offer the property) and fails only when the controls cannot be reached.
    BOOL StdCtrlRange(UVC_CTRL_TABLE table, LONG lProperty, UVC_CTRL_ENTRY &entry);
    BOOL StdCtrlGet(UVC_CTRL_TABLE table, LONG lProperty, LONG *plValue, LONG *plFlags);
    BOOL StdCtrlSet(UVC_CTRL_TABLE table, LONG lProperty, LONG lValue, LONG lFlags);
    // The per-system halves of the three above.
    BOOL StdCtrlRangeOs(UVC_CTRL_TABLE table, LONG lProperty, UVC_CTRL_ENTRY &entry);
    BOOL StdCtrlGetOs(UVC_CTRL_TABLE table, LONG lProperty, LONG *plValue, LONG *plFlags);
    BOOL StdCtrlSetOs(UVC_CTRL_TABLE table, LONG lProperty, LONG lValue, LONG lFlags);
    BOOL StdCtrlSim(BYTE bOp, UVC_CTRL_TABLE table, LONG lProperty, LONG *plValues);
    // ---- the camera's status-interrupt notifications ------------------------
    // Starts listening for the waiter `key` (the first waiter of the camera
    // opens the source, later ones share it); FALSE (traced) when the camera
    // has no way to deliver them: on Windows no m_pKsControl, on Linux no V4L2
    // node that takes the event subscription. A virtual camera delivers them
    // over its server.
    BOOL XuIntOpen(const void *key);
    // Arms hEvent for the waiter's next notification; Windows: KsEvent with
    // the auto-update descriptor and the waiter's event data. The HRESULT (0
    // on success).
    LONG XuIntEnable(const void *key, HANDLE hEvent, XuIntArming &arming);
    // Disarms it; Windows: KsEvent with no descriptor and the same data.
    LONG XuIntDisable(const void *key, HANDLE hEvent, XuIntArming &arming);
    // Whether the camera has left since the source was opened.
    bool XuIntGone();
    // The waiter stops listening; the last one closes the source.
    void XuIntClose(const void *key);

    // ---- the record --------------------------------------------------------
    IBaseFilter *m_pBaseFilter = nullptr;
    IKsPropertySet *m_pKsPropertySet = nullptr;
    HANDLE m_hDev = UvcInvalidHandle();
    IKsControl *m_pKsControl = nullptr;
    IKsControl *m_pKsNodeControl = nullptr;
    UVC_DRIVER_KIND m_eDriver = DRV_NA;
    UVC_CTRL_ENTRY m_PuCtrl[13];
    UVC_CTRL_ENTRY m_CtCtrl[8];
    std::wstring m_szDevPath;
    std::wstring m_szDevPathMapping;
    std::wstring m_szDevApPathMapping;
    std::wstring m_szVidPid;
    std::wstring m_szFriendlyName;
    WORD m_wHub = 0, m_wPort = 0, m_wBcdDevice = 0;
    DWORD m_dwXuNodeId = 0;
    DWORD m_dwH264XuNodeId = 1;
    // Whether the descriptors carry the H.264 unit. uvcvideo and a control
    // transfer address a unit by its id alone, so without the unit the
    // default id 1 could name another unit, even the vendor unit.
    bool m_bH264XuFound = true;
    // The selectors each unit advertises (bmControls, bit n = selector n + 1),
    // by unit (0 vendor, 1 H.264), once the transport has learnt them: Linux
    // from the descriptors, Windows from the node's property support, the
    // virtual camera from its persona. The class drivers refuse the others,
    // so a request for one fails here without I/O. Unknown: nothing refused.
    std::vector<BYTE> m_abXuControls[2];
    bool m_bXuControlsKnown[2] = {false, false};
    // Whether the unit advertises bSelector (true while unknown).
    bool XuSelectorAdvertised(BYTE unit, BYTE bSelector) const;
    // Whether a request for bSelector can reach the camera on the current
    // path: the class drivers pass on only what the unit advertises, while
    // the direct path (DRV_WINUSB, control transfers) sends any vendor
    // selector and lets the firmware answer.
    bool XuSelectorReachable(BYTE unit, BYTE bSelector) const;
    // XuSelectorReachable, traced when the selector is refused.
    bool CheckXuSelector(BYTE unit, BYTE bSelector, const char *fn) const;
    void SetXuControls(BYTE unit, const std::vector<BYTE> &bmControls);
#if defined(_WIN32)
    // DRV_INBOXUVC: the selectors the class driver exposes on each unit's
    // node, from a basic-support query per selector (AcquireIoHandle).
    void LearnXuControls();
#endif
    BYTE m_bConnKind = CONN_VIDEO_CATEGORY;
    void *m_WinUsbHandle = UvcInvalidHandle();
    IAMVideoProcAmp *m_pVideoProcAmp = nullptr;
    IAMCameraControl *m_pCameraControl = nullptr;
    std::recursive_mutex m_Mutex;
    HANDLE m_hDevMapping = nullptr;
    HANDLE m_hDevApMapping = nullptr;
    std::wstring m_szClsid;

    // What the Linux transports need beside the record (empty on Windows):
    // the node AcquireIoHandle opens (/dev/videoN, or the usbfs node for the
    // WinUSB kind) and the sysfs path of the USB device (topology, descriptors).
    std::wstring m_szDevNode;
    std::wstring m_szUsbSysPath;
    std::wstring m_szUsbIfSysPath;
    // wIndex of the WinUSB-kind class requests to the vendor unit:
    // unit id << 8 | Video Control interface number.
    WORD m_wWinUsbXuIndex = 0x0600;
    // What the virtual camera said about this camera (QuerySimParams).
    kiro::SimCameraInfo m_SimInfo;
    // The virtual camera's link for DRV_VIRTUAL.
    std::unique_ptr<kiro::SimLink> m_pSimLink;
    // Where notifications come from while XuIntOpen holds; null on the
    // Windows kernel-streaming path, which arms the driver directly.
    std::shared_ptr<CXuIntSource> m_pXuInt;
    // The waiters that opened the source and have not closed it.
    unsigned m_nXuIntUsers = 0;
    std::mutex m_XuIntSourceLock;

    // Control lengths answered by GET_LEN, per unit (0 vendor, 1 H.264) and
    // selector; 0 while unknown. Paths that must send a control's exact
    // length (Linux uvcvideo, the virtual camera) ask once per handle.
    std::atomic<uint16_t> m_awCtrlLen[2][256];
    void ForgetCtrlLengths();

    // ---- paths, one per driver kind (also the test entry points) -----------
    enum XuUnit : BYTE { XU_UNIT_VENDOR = 0, XU_UNIT_H264 = 1 };
    enum XuDir : BYTE { XU_GET = 1, XU_SET = 2 };

    // DRV_INBOXUVC: one request to the unit's node (Windows KSP_NODE on
    // m_hDev; Linux UVCIOC_CTRL_QUERY of the control's exact length).
    BOOL XuNodeRequest(XuUnit unit, XuDir dir, BYTE bSelector, BYTE *pData, DWORD dwLength,
                       DWORD *pdwReturned);
    // The AVStream block path on m_pKsPropertySet.
    BOOL XuPropertySetRequest(XuUnit unit, XuDir dir, BYTE bSelector, BYTE *pData, DWORD dwLength,
                              DWORD *pdwReturned, const char *szPrefix);
    // DRV_WINUSB: GET_LEN, then SET_CUR/GET_CUR of that length.
    BOOL XuWinUsbRequest(XuDir dir, BYTE bSelector, BYTE *pData, DWORD dwLength, DWORD *pdwReturned);
    // DRV_BIO.
    BOOL XuBioRequest(XuDir dir, BYTE bSelector, BYTE *pData, DWORD dwLength, DWORD *pdwReturned);
    // DRV_VIRTUAL: GET_LEN (cached), then SET_CUR/GET_CUR of that length.
    BOOL XuSimRequest(XuUnit unit, XuDir dir, BYTE bSelector, BYTE *pData, DWORD dwLength,
                      DWORD *pdwReturned);
    // Whether the driver kind's own path would take the request; a virtual
    // camera's requests meet the same refusals before they go on the link.
    bool SimKindAdmits(XuUnit unit, XuDir dir, BYTE bSelector, DWORD dwLength) const;
    // Whether the class driver's node reaches bSelector at all (Windows:
    // controls 1 to 31 only).
    static bool XuNodeReaches(BYTE bSelector);
    BOOL VendorRequest(XuDir dir, BYTE bSelector, BYTE *pData, DWORD dwLength, DWORD *pdwReturned,
                       const char *fn);

    // ---- senders --------------------------------------------------------------
    BOOL SendXuCmd(const BYTE *pKspNode, BYTE *pData, DWORD dwLength, DWORD *pdwReturned);
    BOOL SendWinUSBControl(const BYTE *pSetup, BYTE *pData, DWORD dwLength, DWORD *pdwReturned);
    BOOL SendBioDevCmd(DWORD dwCode, XuDir dir, BYTE bSelector, BYTE *pData, DWORD dwLength,
                       DWORD *pdwReturned);

private:
    BOOL XuIntOpenOs();
    LONG XuIntEnableOs(HANDLE hEvent, XuIntArming &arming);
    LONG XuIntDisableOs(HANDLE hEvent, XuIntArming &arming);
    BOOL SetupDiGetDeviceOs(WCHAR *pBuf, BYTE bProperty);

public:
    // The USB link speed as the system sees it (Linux: the device's sysfs
    // "speed"); FALSE where the system does not say (Windows, a virtual
    // camera). bHigh: 480 Mbit/s or faster.
    BOOL UsbLinkSpeedOs(bool &bHigh) const;

private:
    BOOL AcquireSimLink();
    void CreateMappings();
    static void ReleaseInterface(void *pUnknown);
};
