// Reading the setup-API topology texts, and the texts the other systems
// build in their place.
#include "dev/KiroDev.h"
#include "uvc/UsbTopology.h"

#include <gtest/gtest.h>

using namespace kiro::topology;

namespace {

// Checks both directions of the topology text code: HexAfter reads a number out of a hardware id
// or location text, and HardwareIdText and LocationText build such texts, which StoreProperty
// copies into a fixed buffer of kPropChars. The last test takes the same values through a CKiroDev
// that was given a virtual camera's description.
TEST(UsbTopology, HexAfterReadsTheDigitsThatFollow)
{
    struct Case {
        const wchar_t *text, *token;
        bool found;
        WORD value;
    } cases[] = {
        {L"Port_#0003.Hub_#0002", L"Port_#", true, 0x0003},
        {L"Port_#0003.Hub_#0002", L"Hub_#", true, 0x0002},
        {L"Port_#0012.Hub_#1004", L"Port_#", true, 0x0012},
        {L"Port_#0012.Hub_#1004", L"Hub_#", true, 0x1004},
        {L"USB\\VID_1234&PID_ABCD&REV_0100&MI_00", L"REV_", true, 0x0100},
        {L"USB\\VID_1234&PID_ABCD&REV_0100&MI_00", L"VID_", true, 0x1234},
        {L"USB\\VID_1234&PID_abcd&MI_00", L"PID_", true, 0xABCD},
        {L"USB\\VID_1234&PID_ABCD&MI_00", L"REV_", false, 0x7777},
        {L"REV_123456", L"REV_", true, 0x3456},  // kept to 16 bits
        {L"REV_&MI_00", L"REV_", true, 0x0000},
        {L"", L"Hub_#", false, 0x7777},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::wstring(c.text).c_str() << " / " << c.token);
        // The marker 0x7777 shows that a missing token leaves the output untouched, while a token
        // with no digits after it, as in REV_&MI_00, counts as found and writes 0.
        WORD v = 0x7777;
        EXPECT_EQ(HexAfter(c.text, c.token, v), c.found);
        EXPECT_EQ(v, c.value);
    }
}

TEST(UsbTopology, BuiltTextsReadBackLikeWindowsOnes)
{
    std::wstring hw = HardwareIdText(0x1209, 0xABCD, 0x0100, 2);
    EXPECT_EQ(std::wstring(hw.c_str()), L"USB\\VID_1209&PID_ABCD&REV_0100&MI_02");
    // Two ids, each ended by a null. The minus 1 drops the literal's implicit terminator and keeps
    // the written one.
    const wchar_t both[] = L"USB\\VID_1209&PID_ABCD&REV_0100&MI_02\0USB\\VID_1209&PID_ABCD&MI_02\0";
    EXPECT_EQ(hw, std::wstring(both, sizeof both / sizeof both[0] - 1));
    // Decimal digits as Windows writes them; read back as hexadecimal.
    EXPECT_EQ(LocationText(2, 12), L"Port_#0012.Hub_#0002");
    WCHAR buf[kPropChars];
    ASSERT_TRUE(StoreProperty(LocationText(2, 12), buf));
    EXPECT_EQ(std::wstring(buf), L"Port_#0012.Hub_#0002");
    // kPropChars characters leave no room for the terminating null, so the store fails.
    EXPECT_FALSE(StoreProperty(std::wstring(kPropChars, L'x'), buf));
}

// GetBcdDevice and GetHubPort on a virtual camera, whose description stands
// in for the setup API.
TEST(UsbTopology, VirtualCameraTopology)
{
    CKiroDev dev;
    kiro::SimCameraInfo info;
    info.devicePath = L"\\\\?\\usb#vid_1209&pid_0001&mi_00#sim0#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
    info.vid = 0x1209;
    info.pid = 0x0001;
    info.bcdDevice = 0x0215;
    info.hub = 3;
    info.port = 12;
    ASSERT_TRUE(dev.QuerySimParams(info));
    EXPECT_TRUE(dev.GetBcdDevice());
    EXPECT_TRUE(dev.GetHubPort());
    EXPECT_EQ(dev.m_wBcdDevice, 0x0215);
    EXPECT_EQ(dev.m_wHub, 0x0003);
    // Port 12 is written as the digits 0012 and read back as hexadecimal, so the member holds 18.
    EXPECT_EQ(dev.m_wPort, 0x0012);
}

}  // namespace
