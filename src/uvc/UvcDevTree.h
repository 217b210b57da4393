// Windows: the device tree as the setup API shows it to the topology lookup,
// as one table of calls. The product uses the real calls; a test swaps in a
// tree of its own (systems with no cameras have no such nodes) while the
// lookup above it runs unchanged.
#pragma once

#include "KiroSDK.h"

#include <string>
#include <vector>

namespace kiro::devtree {

struct Node {
    std::wstring instanceId;  // e.g. USB\VID_1209&PID_0001&MI_00\6&2B3C&0&0000
    DWORD devInst = 0;        // the configuration manager's handle of the node
};

// A class GUID as its 16 bytes (Data1..Data3 little-endian, as in memory).
struct ClassId {
    BYTE bytes[16];
};

struct Calls {
    // The present nodes with an interface of the class (interfaceClass) or
    // of the setup class; empty when there are none or the call fails.
    std::vector<Node> (*listNodes)(const ClassId &cls, bool interfaceClass);
    // A registry property (SPDRP_*) of the node with that instance id, as
    // the setup API writes it, into a kiro::topology::kPropChars buffer.
    BOOL (*readProperty)(const std::wstring &instanceId, DWORD property, WCHAR *buf);
    // The instance id of the node's parent; false when it has none.
    bool (*parentId)(DWORD devInst, std::wstring &out);
};

// The table in use.
Calls &Sys();
const Calls &RealCalls();

// The device instance id a device interface path names: the part between
// "\\?\" and "#{", with '#' for '\', upper-cased; empty when the path has
// no such part.
std::wstring InstanceIdFromPath(const std::wstring &path);

}  // namespace kiro::devtree

struct IMoniker;
struct IEnumMoniker;
struct ICreateDevEnum;

namespace kiro::devtree {

// The camera interface classes a camera may be registered under, in the
// order they are walked: KSCATEGORY_VIDEO, KSCATEGORY_VIDEO_CAMERA (a camera
// of a vendor INF, which may list its Video Control interface there alone),
// KSCATEGORY_SENSOR_CAMERA (a camera in sensor mode).
extern const ClassId kCameraClasses[3];

// What the enumeration asks of the system device enumerator.
struct EnumCalls {
    // The system device enumerator (CoCreateInstance); the HRESULT.
    LONG (*createDevEnum)(ICreateDevEnum **out);
    // ICreateDevEnum::CreateClassEnumerator for the class; S_FALSE (1) and
    // no enumerator when the class is empty.
    LONG (*createClassEnumerator)(ICreateDevEnum *devEnum, const ClassId &cls, IEnumMoniker **out);
    // IEnumMoniker::Next for one moniker; S_OK (0) while there is one.
    LONG (*next)(IEnumMoniker *e, IMoniker **out);
    // The DevicePath text of the moniker's property bag; false without one.
    bool (*devicePath)(IMoniker *m, std::wstring &out);
    // IUnknown::Release of any of the three.
    void (*release)(void *unknown);
};
EnumCalls &EnumSys();
const EnumCalls &RealEnumCalls();

}  // namespace kiro::devtree

namespace kiro::devtree {

// A present node the USB bus enumerates (a device, or one interface of a
// composite device), as the setup API and the node's registry key show it.
struct UsbNode {
    std::wstring instanceId;                  // e.g. USB\VID_1209&PID_0001&MI_00\6&2B3C&0&0000
    std::wstring service;                     // SPDRP_SERVICE: the driver bound to it ("WinUSB")
    std::wstring description;                 // SPDRP_FRIENDLYNAME, else SPDRP_DEVICEDESC
    std::vector<std::wstring> compatibleIds;  // SPDRP_COMPATIBLEIDS, e.g. USB\Class_0E&SubClass_01&Prot_00
    // DeviceInterfaceGUIDs (or DeviceInterfaceGUID) of the node's device
    // key: the interface class a WinUSB INF registers the node under.
    std::vector<std::wstring> interfaceGuids;
};

// What the enumeration asks of the setup API for cameras bound to WinUSB.
struct UsbCalls {
    // Every present node of the USB enumerator; empty when the call fails.
    std::vector<UsbNode> (*listNodes)();
    // The paths of the present device interfaces of the class (a GUID in
    // braces) that the node with that instance id exposes.
    std::vector<std::wstring> (*interfacePaths)(const std::wstring &guid, const std::wstring &instanceId);
};
UsbCalls &UsbSys();
const UsbCalls &RealUsbCalls();

// GUID_DEVINTERFACE_USB_DEVICE, the class the USB hub registers every device
// under: a WinUSB node whose INF names no interface class is opened there.
extern const wchar_t kUsbDeviceInterfaceGuid[];

}  // namespace kiro::devtree
