// Windows: a camera's topology (bcdDevice, hub, port) comes from its own node
// of the device tree, found by its whole instance id under any of the camera
// interface classes, never from a node listed before it that shares a part of
// the id; a camera that is not there gives FALSE. The tree is a fake one at
// the setup API's seam (Wine lists no cameras).
#include "dev/KiroDev.h"
#include "uvc/UvcDevTree.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using kiro::devtree::ClassId;
using kiro::devtree::Node;

const BYTE kVideo[16] = {0x05, 0xAD, 0x94, 0x69, 0xEF, 0x93, 0xD0, 0x11,
                         0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96};
const BYTE kVideoCamera[16] = {0x77, 0x37, 0x32, 0xE5, 0x76, 0xF9, 0x5B, 0x4F,
                               0x9B, 0x55, 0xB9, 0x46, 0x99, 0xC4, 0x6E, 0x44};
const BYTE kUsbSetup[16] = {0x60, 0x9E, 0xFC, 0x36, 0x65, 0xC4, 0xCF, 0x11,
                            0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00};

// The same instance id as in kCameraPath, where '#' stands for each backslash and the class
// follows as the last part.
const wchar_t kCamera[] = L"USB\\VID_1209&PID_0001&MI_00\\6&2B3C&0&0000";
const wchar_t kCameraPath[] =
    L"\\\\?\\USB#VID_1209&PID_0001&MI_00#6&2B3C&0&0000#{6994AD05-93EF-11D0-A3CC-00A0C9223196}\\GLOBAL";
const wchar_t kParent[] = L"USB\\VID_1209&PID_0001\\5&1A2B&0&3";

// What the fake calls answer from. A node's id is the key of its hardware id and location, and its
// number is the key of its parent's id, so one camera is spread over all the maps.
struct Tree {
    std::map<std::string, std::vector<Node>> classes;  // key: 16 bytes + 'i'/'s'
    std::map<std::wstring, std::wstring> hardwareId, location;
    std::map<DWORD, std::wstring> parent;
};
// Global because List, Read and Parent go into the call table as plain functions and have no
// object to read from.
Tree g_tree;

// The length of 16 is passed because class bytes may be zero, as in kVideo, and a string made
// without it would end there. The suffix keeps an interface class and a setup class with equal
// bytes apart.
std::string Key(const BYTE *cls, bool interfaceClass)
{
    return std::string(reinterpret_cast<const char *>(cls), 16) + (interfaceClass ? 'i' : 's');
}

std::vector<Node> List(const ClassId &cls, bool interfaceClass)
{
    auto it = g_tree.classes.find(Key(cls.bytes, interfaceClass));
    return it == g_tree.classes.end() ? std::vector<Node>() : it->second;
}

// Property 1 reads the hardware id, and every other number reads the location. The caller's buffer
// must hold 260 characters. Clearing it first ends the text, and copying by size() keeps a zero
// inside the value. An unknown id leaves the buffer untouched.
BOOL Read(const std::wstring &id, DWORD property, WCHAR *buf)
{
    const auto &table = property == 1 ? g_tree.hardwareId : g_tree.location;
    auto it = table.find(id);
    if (it == table.end())
        return FALSE;
    std::memset(buf, 0, 260 * sizeof(WCHAR));
    std::memcpy(buf, it->second.c_str(), it->second.size() * sizeof(WCHAR));
    return TRUE;
}

bool Parent(DWORD devInst, std::wstring &out)
{
    auto it = g_tree.parent.find(devInst);
    if (it == g_tree.parent.end())
        return false;
    out = it->second;
    return true;
}

// Starts each scope with an empty tree and gives the earlier calls back at its end. Add nodes only
// after it is constructed, since the constructor wipes g_tree.
class DevTreeSwap {
public:
    DevTreeSwap() : saved_(kiro::devtree::Sys())
    {
        kiro::devtree::Sys() = {List, Read, Parent};
        g_tree = Tree();
    }
    ~DevTreeSwap() { kiro::devtree::Sys() = saved_; }

private:
    kiro::devtree::Calls saved_;
};

// Nodes listed before the camera whose instance parts ("0000", "0") are
// parts of the camera's id, with properties of their own.
void AddBystanders(const BYTE *cls)
{
    g_tree.classes[Key(cls, true)].push_back({L"ROOT\\IMAGE\\0000", 11});
    g_tree.classes[Key(cls, true)].push_back({L"ACPI\\INT3470\\0", 12});
    g_tree.hardwareId[L"ROOT\\IMAGE\\0000"] = L"ROOT\\IMAGE";
    g_tree.hardwareId[L"ACPI\\INT3470\\0"] = L"ACPI\\INT3470";
    g_tree.location[L"ROOT\\IMAGE\\0000"] = L"";
    g_tree.parent[11] = L"HTREE\\ROOT\\0";
    g_tree.parent[12] = L"ACPI_HAL\\PNP0C08\\0";
}

// The camera node itself has no location. That is kept by its parent, reached through number 20
// and listed under the USB setup class behind a root hub with a location of its own. Taking the
// first hub in the list would give port 1, hub 1 instead of port 3, hub 2.
void AddCamera(const BYTE *cls)
{
    g_tree.classes[Key(cls, true)].push_back({kCamera, 20});
    // A list of two ids with a zero between them. Only the first carries REV_, from which the
    // release 0x0102 is read.
    g_tree.hardwareId[kCamera] = std::wstring(L"USB\\VID_1209&PID_0001&REV_0102&MI_00") + L'\0' +
                                 L"USB\\VID_1209&PID_0001&MI_00";
    g_tree.parent[20] = kParent;
    g_tree.classes[Key(kUsbSetup, false)].push_back({L"USB\\ROOT_HUB30\\4&0&0", 30});
    g_tree.classes[Key(kUsbSetup, false)].push_back({kParent, 31});
    g_tree.location[L"USB\\ROOT_HUB30\\4&0&0"] = L"Port_#0001.Hub_#0001";
    g_tree.location[kParent] = L"Port_#0003.Hub_#0002";
}

TEST(UvcTopologyWin, InstanceIdIsTheWholePathPartUpToTheClass)
{
    EXPECT_EQ(kiro::devtree::InstanceIdFromPath(kCameraPath), kCamera);
    // Lower-case input must come back in upper case, so that it compares equal to the ids of the
    // tree.
    EXPECT_EQ(kiro::devtree::InstanceIdFromPath(L"\\\\?\\usb#vid_1209&pid_0001#abc#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"),
              L"USB\\VID_1209&PID_0001\\ABC");
    EXPECT_EQ(kiro::devtree::InstanceIdFromPath(L"\\\\?\\no-class-part"), L"");
    EXPECT_EQ(kiro::devtree::InstanceIdFromPath(L"\\\\?\\#{6994AD05-93EF-11D0-A3CC-00A0C9223196}"), L"");
}

TEST(UvcTopologyWin, CameraNodeUnderEitherClassGivesItsOwnValues)
{
    for (const BYTE *cls : {kVideo, kVideoCamera}) {
        // Compares addresses: the loop holds pointers to these very arrays.
        SCOPED_TRACE(cls == kVideo ? "KSCATEGORY_VIDEO" : "KSCATEGORY_VIDEO_CAMERA only");
        DevTreeSwap swap;
        AddBystanders(kVideo);
        AddCamera(cls);
        CKiroDev dev;
        dev.m_bConnKind = CONN_VIDEO_CATEGORY;
        dev.m_szDevPath = kCameraPath;
        // A value the tree does not contain, so a result that was never written cannot pass for
        // 0x0102.
        dev.m_wBcdDevice = 0xEEEE;
        ASSERT_TRUE(dev.GetBcdDevice());
        EXPECT_EQ(dev.m_wBcdDevice, 0x0102);
        ASSERT_TRUE(dev.GetHubPort());
        EXPECT_EQ(dev.m_wHub, 0x0002);
        EXPECT_EQ(dev.m_wPort, 0x0003);
    }
}

TEST(UvcTopologyWin, CameraNotInTheTreeIsFalseNotSomebodyElsesNode)
{
    DevTreeSwap swap;
    AddBystanders(kVideo);
    CKiroDev dev;
    dev.m_bConnKind = CONN_VIDEO_CATEGORY;
    dev.m_szDevPath = kCameraPath;
    dev.m_wBcdDevice = 0xEEEE;
    // Only bystanders are listed. Matching their short last part "0000" inside the camera's id
    // would wrongly find a node here.
    EXPECT_FALSE(dev.GetBcdDevice());
    EXPECT_EQ(dev.m_wBcdDevice, 0xEEEE);
    WCHAR buf[260] = {};
    EXPECT_FALSE(dev.SetupDiGetDevice(buf, 13));
    EXPECT_EQ(buf[0], 0);
}

}  // namespace
