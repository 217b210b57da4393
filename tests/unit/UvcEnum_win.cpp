// Windows: enumeration walks every camera interface class and lists each
// device instance once: a camera that a vendor INF registers under
// KSCATEGORY_VIDEO_CAMERA alone, or a sensor-mode camera under
// KSCATEGORY_SENSOR_CAMERA, is found; a camera under two classes comes once.
// A camera whose Video Control interface is bound to WinUSB is found among
// the USB nodes and reached with control transfers. The system device
// enumerator and the setup API are fakes at their seams (Wine lists no
// cameras and has no USB device tree).
#include "UvcSysSwap.h"
#include "ctrl/KiroCtrl.h"
#include "dev/KiroDev.h"
#include "sim/SimCamera.h"
#include "sim/SimPersona.h"
#include "sim/SimProtocol.h"
#include "uvc/UvcDev.h"
#include "uvc/UvcDevTree.h"
#include "uvc/UvcEnum.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <setupapi.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using kiro::devtree::ClassId;

// What the fake lists, class by class (0 VIDEO, 1 VIDEO_CAMERA, 2 SENSOR_CAMERA).
struct Fake {
    std::vector<std::wstring> classes[3];
    std::map<uintptr_t, size_t> cursor;      // enumerator -> next index
    std::map<uintptr_t, std::wstring> path;  // moniker -> device path
    std::set<uintptr_t> live;                // objects handed out, not yet released
    uintptr_t next = 0x1000;
};
Fake g_fake;

template <class T>
T *Token(uintptr_t v)
{
    return reinterpret_cast<T *>(v);
}

LONG CreateDevEnum(ICreateDevEnum **out)
{
    *out = Token<ICreateDevEnum>(0x10);
    g_fake.live.insert(0x10);
    return S_OK;
}

LONG CreateClassEnumerator(ICreateDevEnum *, const ClassId &cls, IEnumMoniker **out)
{
    for (size_t c = 0; c < 3; ++c)
        if (std::memcmp(cls.bytes, kiro::devtree::kCameraClasses[c].bytes, 16) == 0) {
            if (g_fake.classes[c].empty()) {
                *out = nullptr;
                return S_FALSE;
            }
            const uintptr_t e = 0x100 + c;
            g_fake.cursor[e] = 0;
            g_fake.live.insert(e);
            *out = Token<IEnumMoniker>(e);
            return S_OK;
        }
    ADD_FAILURE() << "a class that is not a camera class";
    return E_INVALIDARG;
}

LONG Next(IEnumMoniker *e, IMoniker **out)
{
    const uintptr_t id = reinterpret_cast<uintptr_t>(e);
    const std::vector<std::wstring> &list = g_fake.classes[id - 0x100];
    size_t &at = g_fake.cursor[id];
    if (at >= list.size())
        return S_FALSE;
    const uintptr_t m = g_fake.next++;
    g_fake.path[m] = list[at++];
    g_fake.live.insert(m);
    *out = Token<IMoniker>(m);
    return S_OK;
}

bool DevicePath(IMoniker *m, std::wstring &out)
{
    auto it = g_fake.path.find(reinterpret_cast<uintptr_t>(m));
    if (it == g_fake.path.end() || it->second.empty())
        return false;
    out = it->second;
    return true;
}

void Release(void *p)
{
    if (p) {
        EXPECT_EQ(g_fake.live.erase(reinterpret_cast<uintptr_t>(p)), 1u) << "released twice or never handed out";
    }
}

std::wstring Path(const wchar_t *instance, const wchar_t *guid)
{
    return std::wstring(L"\\\\?\\USB#VID_1209&PID_0001&MI_00#") + instance + L"#" + guid + L"\\GLOBAL";
}
const wchar_t kVideo[] = L"{6994ad05-93ef-11d0-a3cc-00a0c9223196}";
const wchar_t kVideoCamera[] = L"{e5323777-f976-4f5b-9b55-b94699c46e44}";
const wchar_t kSensorCamera[] = L"{24e552d7-6523-47f7-a647-d3465bf1f5ca}";

// The device paths handed to the workers, in walk order; every moniker
// handed over is released here, as a worker would.
std::vector<std::wstring> Walk()
{
    std::vector<std::wstring> got;
    ICreateDevEnum *devEnum = Token<ICreateDevEnum>(1);
    IEnumMoniker *enumMoniker = Token<IEnumMoniker>(1);
    IMoniker *moniker = Token<IMoniker>(1);
    kiro::uvcenum::WalkVideoCategory(&devEnum, &enumMoniker, &moniker, [&](IMoniker *m) {
        got.push_back(g_fake.path[reinterpret_cast<uintptr_t>(m)]);
        Release(m);
        return true;
    });
    EXPECT_EQ(devEnum, nullptr);
    EXPECT_EQ(enumMoniker, nullptr);
    EXPECT_EQ(moniker, nullptr);
    EXPECT_TRUE(g_fake.live.empty()) << "objects left unreleased";
    return got;
}

class EnumSwap {
public:
    EnumSwap() : saved_(kiro::devtree::EnumSys())
    {
        kiro::devtree::EnumSys() = {CreateDevEnum, CreateClassEnumerator, Next, DevicePath, Release};
        g_fake = Fake();
    }
    ~EnumSwap() { kiro::devtree::EnumSys() = saved_; }

private:
    kiro::devtree::EnumCalls saved_;
};

TEST(UvcEnumWin, EveryCameraClassIsWalkedAndEachInstanceListedOnce)
{
    struct Case {
        const char *what;
        std::vector<std::wstring> classes[3];
        std::vector<std::wstring> want;
    };
    const std::wstring a = Path(L"6&AAA&0&0000", kVideo), aCam = Path(L"6&AAA&0&0000", kVideoCamera);
    const std::wstring b = Path(L"6&BBB&0&0000", kVideoCamera), c = Path(L"6&CCC&0&0000", kSensorCamera);
    const std::wstring aSensor = Path(L"6&aaa&0&0000", kSensorCamera);
    const Case cases[] = {
        {"video class only", {{a}, {}, {}}, {a}},
        {"video-camera class only (vendor INF)", {{}, {b}, {}}, {b}},
        {"sensor-camera class only", {{}, {}, {c}}, {c}},
        {"one camera under all three classes", {{a}, {aCam}, {aSensor}}, {a}},
        {"three cameras, one under two classes", {{a}, {aCam, b}, {c}}, {a, b, c}},
        // A moniker without a path is handed on: its worker finds out.
        {"no path in the bag", {{L""}, {}, {}}, {L""}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        EnumSwap swap;
        for (int i = 0; i < 3; ++i)
            g_fake.classes[i] = k.classes[i];
        EXPECT_EQ(Walk(), k.want);
    }
}

// ---- cameras bound to WinUSB ---------------------------------------------------

// The USB nodes the fake setup API lists, and the device interfaces each
// exposes, by interface class.
struct UsbFake {
    std::vector<kiro::devtree::UsbNode> nodes;
    std::map<std::wstring, std::map<std::wstring, std::vector<std::wstring>>> paths;  // instance -> guid -> paths
};
UsbFake g_usb;

std::vector<kiro::devtree::UsbNode> UsbNodes()
{
    return g_usb.nodes;
}

std::vector<std::wstring> UsbPaths(const std::wstring &guid, const std::wstring &instanceId)
{
    auto node = g_usb.paths.find(instanceId);
    if (node == g_usb.paths.end())
        return {};
    auto it = node->second.find(guid);
    return it == node->second.end() ? std::vector<std::wstring>() : it->second;
}

class UsbSwap {
public:
    UsbSwap() : saved_(kiro::devtree::UsbSys())
    {
        kiro::devtree::UsbSys() = {UsbNodes, UsbPaths};
        g_usb = UsbFake();
    }
    ~UsbSwap() { kiro::devtree::UsbSys() = saved_; }

private:
    kiro::devtree::UsbCalls saved_;
};

const wchar_t kZadigGuid[] = L"{4D36E96C-E325-11CE-BFC1-08002BE10318}";
const wchar_t kVcCompatible[] = L"USB\\Class_0e&SubClass_01&Prot_00";

// A node of the fake tree and, under each interface class given, the one
// path that names it.
void AddNode(const std::wstring &instance, const std::wstring &service, const std::wstring &compatible,
             std::vector<std::wstring> guidsInInf, const std::vector<std::wstring> &exposed)
{
    kiro::devtree::UsbNode n;
    n.instanceId = instance;
    n.service = service;
    n.description = L"Camera " + instance.substr(instance.rfind(L'\\') + 1);
    // As the hub writes them: class, subclass and protocol, then shorter.
    for (std::wstring id = compatible; !id.empty();) {
        n.compatibleIds.push_back(id);
        const size_t amp = id.rfind(L'&');
        id = amp == std::wstring::npos ? std::wstring() : id.substr(0, amp);
    }
    n.interfaceGuids = std::move(guidsInInf);
    g_usb.nodes.push_back(n);
    std::wstring pathPart = instance;
    for (auto &c : pathPart)
        if (c == L'\\')
            c = L'#';
    for (const std::wstring &g : exposed)
        g_usb.paths[instance][g].push_back(L"\\\\?\\" + pathPart + L"#" + g);
}

std::vector<kiro::uvcenum::WinUsbCandidate> WalkWinUsb(const std::set<std::wstring> &listed = {})
{
    std::vector<kiro::uvcenum::WinUsbCandidate> got;
    kiro::uvcenum::WalkWinUsbCandidates(listed, [&](const kiro::uvcenum::WinUsbCandidate &c) {
        got.push_back(c);
        return true;
    });
    return got;
}

// A camera whose Video Control interface a WinUSB INF binds is found once,
// at the interface its INF names (the USB device class when it names none);
// a Video Control interface of the class driver, a WinUSB node that is no
// Video Control interface, and one without an interface to open are not
// candidates here.
TEST(UvcEnumWin, WinUsbBoundVideoControlInterfacesAreCandidatesOnce)
{
    UsbSwap swap;
    const std::wstring zadig = L"USB\\VID_1209&PID_0001&MI_00\\6&AAA&0&0000";
    const std::wstring plain = L"USB\\VID_1209&PID_0002&MI_00\\6&BBB&0&0000";
    AddNode(zadig, L"WinUSB", kVcCompatible, {kZadigGuid}, {kZadigGuid});
    AddNode(plain, L"winusb", kVcCompatible, {}, {kiro::devtree::kUsbDeviceInterfaceGuid});
    AddNode(L"USB\\VID_1209&PID_0003&MI_00\\6&CCC&0&0000", L"usbvideo", kVcCompatible, {kZadigGuid}, {kZadigGuid});
    AddNode(L"USB\\VID_1209&PID_0004&MI_02\\6&DDD&0&0002", L"WinUSB", L"USB\\Class_ff&SubClass_00&Prot_00",
            {kZadigGuid}, {kZadigGuid});
    AddNode(L"USB\\VID_1209&PID_0005&MI_00\\6&EEE&0&0000", L"WinUSB", kVcCompatible, {kZadigGuid}, {});
    // A Video Control interface whose compatible id is class 0E subclass 0x10 is no match.
    AddNode(L"USB\\VID_1209&PID_0006&MI_00\\6&FFF&0&0000", L"WinUSB", L"USB\\Class_0e&SubClass_010", {kZadigGuid},
            {kZadigGuid});
    // The same node twice in the setup API's list: one candidate.
    g_usb.nodes.push_back(g_usb.nodes[0]);

    const auto got = WalkWinUsb();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].devicePath, std::wstring(L"\\\\?\\USB#VID_1209&PID_0001&MI_00#6&AAA&0&0000#") + kZadigGuid);
    EXPECT_EQ(got[0].friendlyName, L"Camera 6&AAA&0&0000");
    EXPECT_EQ(got[1].devicePath,
              std::wstring(L"\\\\?\\USB#VID_1209&PID_0002&MI_00#6&BBB&0&0000#") + kiro::devtree::kUsbDeviceInterfaceGuid);

    // Listed already under a camera class (its INF registered both): not again.
    const auto rest = WalkWinUsb({L"USB\\VID_1209&PID_0001&MI_00\\6&AAA&0&0000"});
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].devicePath, got[1].devicePath);
}

// The candidate's camera is reached with WinUSB control transfers: its
// connection kind makes the driver kind, with no capture filter to ask.
TEST(UvcEnumWin, WinUsbCandidateGetsTheWinUsbKind)
{
    UsbSwap swap;
    AddNode(L"USB\\VID_1209&PID_0001&MI_00\\6&AAA&0&0000", L"WinUSB", kVcCompatible, {kZadigGuid}, {kZadigGuid});
    const auto got = WalkWinUsb();
    ASSERT_EQ(got.size(), 1u);
    CUvcDev dev;
    ASSERT_TRUE(kiro::uvcenum::ReadWinUsbDevice(dev, got[0]));
    EXPECT_EQ(dev.m_bConnKind, CONN_WINUSB);
    EXPECT_EQ(dev.m_szVidPid, L"VID_1209&PID_0001");
    EXPECT_EQ(dev.m_szFriendlyName, L"Camera 6&AAA&0&0000");
    EXPECT_EQ(kiro::devtree::InstanceIdFromPath(dev.m_szDevPath), L"USB\\VID_1209&PID_0001&MI_00\\6&AAA&0&0000");
    ASSERT_TRUE(dev.QueryDriverType());
    EXPECT_EQ(dev.m_eDriver, DRV_WINUSB);
}

// ---- a WinUSB camera through the whole enumeration ------------------------------

// The camera behind the fake WinUSB binding: every control transfer is one
// class request to it.
std::shared_ptr<kiro::sim::CSimCamera> g_camera;
int g_file, g_winUsbHandle;
int g_transfers;

HANDLE FakeCreateFile(const wchar_t *)
{
    return reinterpret_cast<HANDLE>(&g_file);
}

BOOL FakeCloseHandle(HANDLE h)
{
    EXPECT_EQ(h, reinterpret_cast<HANDLE>(&g_file));
    return TRUE;
}

BOOL FakeWinUsbInitialize(HANDLE h, void **winUsb)
{
    EXPECT_EQ(h, reinterpret_cast<HANDLE>(&g_file));
    *winUsb = &g_winUsbHandle;
    return TRUE;
}

BOOL FakeWinUsbFree(void *winUsb)
{
    EXPECT_EQ(winUsb, &g_winUsbHandle);
    return TRUE;
}

BOOL FakeTransfer(void *winUsb, const BYTE setup[8], BYTE *buf, DWORD len, DWORD *returned, void *)
{
    EXPECT_EQ(winUsb, &g_winUsbHandle);
    ++g_transfers;
    const BYTE request = setup[1], selector = setup[3];
    // Interface 0, the vendor unit's id 6: the only unit this path addresses.
    EXPECT_EQ(setup[4], 0);
    EXPECT_EQ(setup[5], 6);
    std::vector<uint8_t> answer;
    const uint8_t st = g_camera->Exchange(1, kiro::sim::UNIT_VENDOR, request, selector, buf, len, answer);
    if (st != 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    DWORD moved = len;
    if (setup[0] & 0x80) {
        moved = static_cast<DWORD>(std::min<size_t>(answer.size(), len));
        std::memcpy(buf, answer.data(), moved);
    }
    *returned = moved;
    return TRUE;
}

void NoSleep(DWORD) {}

// The device tree the topology lookup reads for the camera's node.
std::vector<kiro::devtree::Node> TreeList(const ClassId &cls, bool interfaceClass)
{
    GUID g;
    std::memcpy(&g, cls.bytes, sizeof g);
    GUID zadig;
    std::wstring text = kZadigGuid;
    CLSIDFromString(&text[0], &zadig);
    if (interfaceClass && IsEqualGUID(g, zadig))
        return {{L"USB\\VID_1209&PID_0001&MI_00\\6&AAA&0&0000", 40}};
    if (!interfaceClass)
        return {{L"USB\\VID_1209&PID_0001\\5&111&0&2", 41}};
    return {};
}

BOOL TreeRead(const std::wstring &id, DWORD property, WCHAR *buf)
{
    std::wstring v;
    if (property == SPDRP_HARDWAREID && id == L"USB\\VID_1209&PID_0001&MI_00\\6&AAA&0&0000")
        v = L"USB\\VID_1209&PID_0001&REV_0102&MI_00";
    else if (property == SPDRP_LOCATION_INFORMATION && id == L"USB\\VID_1209&PID_0001\\5&111&0&2")
        v = L"Port_#0002.Hub_#0001";
    else
        return FALSE;
    std::memset(buf, 0, 260 * sizeof(WCHAR));
    std::memcpy(buf, v.c_str(), v.size() * sizeof(WCHAR));
    return TRUE;
}

bool TreeParent(DWORD devInst, std::wstring &out)
{
    if (devInst != 40)
        return false;
    out = L"USB\\VID_1209&PID_0001\\5&111&0&2";
    return true;
}

LONG NoDevEnum(ICreateDevEnum **out)
{
    *out = nullptr;
    return E_FAIL;
}

// A camera of ours whose Video Control interface a WinUSB INF binds, and
// which no camera class lists, is listed with the WinUSB kind and
// identified through WinUSB control transfers.
TEST(UvcEnumWin, WinUsbBoundCameraIsListedAndReachedThroughControlTransfers)
{
    kiro::sim::SimPersona persona;
    ASSERT_TRUE(kiro::sim::BuiltinPersona("default", persona));
    g_camera = std::make_shared<kiro::sim::CSimCamera>(1, persona, "winusb-camera");
    g_transfers = 0;

    UsbSwap usb;
    AddNode(L"USB\\VID_1209&PID_0001&MI_00\\6&AAA&0&0000", L"WinUSB", kVcCompatible, {kZadigGuid}, {kZadigGuid});
    EnumSwap noCameraClasses;
    kiro::devtree::EnumSys().createDevEnum = NoDevEnum;
    const kiro::devtree::Calls savedTree = kiro::devtree::Sys();
    kiro::devtree::Sys() = {TreeList, TreeRead, TreeParent};
    kirotest::UvcSysSwap sys;
    sys.calls().sleepMs = NoSleep;
    sys.calls().createFile = FakeCreateFile;
    sys.calls().closeHandle = FakeCloseHandle;
    sys.calls().winUsbInitialize = FakeWinUsbInitialize;
    sys.calls().winUsbFree = FakeWinUsbFree;
    sys.calls().winUsbControlTransfer = FakeTransfer;

    {
        CKiroCtrl ctrl;
        EXPECT_TRUE(ctrl.EnumDevs());
        ASSERT_EQ(ctrl.m_nDevCount, 1);
        const CKiroDev &d = *ctrl.m_oDevs[0];
        EXPECT_EQ(d.m_bConnKind, CONN_WINUSB);
        EXPECT_EQ(d.m_eDriver, DRV_WINUSB);
        EXPECT_EQ(d.m_WinUsbHandle, &g_winUsbHandle);
        EXPECT_EQ(d.m_szVidPid, L"VID_1209&PID_0001");
        EXPECT_EQ(d.m_wBcdDevice, 0x0102);
        EXPECT_GT(g_transfers, 0);
        ctrl.FreeDevs();
    }
    kiro::devtree::Sys() = savedTree;
    g_camera.reset();
}

}  // namespace
