// Linux topology from a sysfs tree laid out like the kernel's, under a
// temporary folder.
#include "dev/KiroDev.h"

#include "common/TestFiles.h"

#include <gtest/gtest.h>

namespace {

using kirotest::TempDir;
using kirotest::WriteText;

struct FakeUsb {
    TempDir root;
    kirotest::fs::path hub, dev, intf;

    FakeUsb()
    {
        hub = root.Path("usb1/1-2");
        dev = hub / "1-2.4";
        intf = dev / "1-2.4:1.0";
        kirotest::fs::create_directories(intf);
        WriteText(hub / "devnum", "5\n");
        WriteText(dev / "idVendor", "1209\n");
        WriteText(dev / "idProduct", "abcd\n");
        WriteText(dev / "bcdDevice", "0215\n");
        WriteText(intf / "bInterfaceNumber", "00\n");
    }
};

TEST(UvcTopologySysfs, ReadsReleaseHubAndPort)
{
    FakeUsb usb;
    CKiroDev dev;
    dev.m_szDevPath = L"\\\\?\\USB#VID_1209&PID_ABCD&MI_00#1-2.4#{65E8773D-8F56-11D0-A3B9-00A0C9223196}\\GLOBAL";
    dev.m_szUsbSysPath = usb.dev.wstring();
    dev.m_szUsbIfSysPath = usb.intf.wstring();

    WCHAR buf[260];
    ASSERT_TRUE(dev.SetupDiGetDevice(buf, 1));
    EXPECT_EQ(std::wstring(buf), L"USB\\VID_1209&PID_ABCD&REV_0215&MI_00");
    ASSERT_TRUE(dev.SetupDiGetDevice(buf, 13));
    EXPECT_EQ(std::wstring(buf), L"Port_#0004.Hub_#0005");

    EXPECT_TRUE(dev.GetBcdDevice());
    EXPECT_TRUE(dev.GetHubPort());
    EXPECT_EQ(dev.m_wBcdDevice, 0x0215);
    EXPECT_EQ(dev.m_wHub, 0x0005);
    EXPECT_EQ(dev.m_wPort, 0x0004);
}

// The link speed the kernel gives in Mbit/s; what it does not give is unknown.
TEST(UvcTopologySysfs, LinkSpeed)
{
    const struct {
        const char *text;
        BOOL known;
        bool high;
    } cases[] = {{"480\n", TRUE, true}, {"12\n", TRUE, false}, {"5000\n", TRUE, true},
                 {"1.5\n", FALSE, false}, {"", FALSE, false}, {nullptr, FALSE, false}};
    for (const auto &c : cases) {
        FakeUsb usb;
        if (c.text)
            WriteText(usb.dev / "speed", c.text);
        CKiroDev dev;
        dev.m_szUsbSysPath = usb.dev.wstring();
        bool high = !c.high;
        EXPECT_EQ(dev.UsbLinkSpeedOs(high), c.known) << (c.text ? c.text : "(none)");
        if (c.known) {
            EXPECT_EQ(high, c.high) << c.text;
        }
    }
}

TEST(UvcTopologySysfs, UnreadableEntries)
{
    FakeUsb usb;
    CKiroDev dev;
    dev.m_szUsbSysPath = usb.dev.wstring();
    dev.m_szUsbIfSysPath = usb.intf.wstring();
    dev.m_wHub = 7;
    dev.m_wPort = 8;
    kirotest::fs::remove(usb.dev / "bcdDevice");
    kirotest::fs::remove(usb.hub / "devnum");

    // No release number: the camera cannot be matched.
    EXPECT_FALSE(dev.GetBcdDevice());
    // No location: kept, with hub and port as they were.
    EXPECT_TRUE(dev.GetHubPort());
    EXPECT_EQ(dev.m_wHub, 7);
    EXPECT_EQ(dev.m_wPort, 8);

    CKiroDev none;
    WCHAR buf[260];
    EXPECT_FALSE(none.SetupDiGetDevice(buf, 1));
    EXPECT_FALSE(none.SetupDiGetDevice(buf, 13));
}

}  // namespace
