// A CUvcDev on a camera of the built-in virtual camera, end to end through
// the real link.
#include "uvc/UvcDev.h"

#include "port/shm.h"
#include "uvc/SimLink.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void PutEnv(const char *name, const char *value)
{
#ifdef _WIN32
    _putenv_s(name, value);
#else
    if (*value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

class BuiltinCamera : public ::testing::Test {
protected:
    void SetUp() override
    {
        PutEnv("KIRO_SIM", "builtin");
        cams = kiro::SimLink::List();
        ASSERT_FALSE(cams.empty());
        ASSERT_TRUE(dev.QuerySimParams(cams[0]));
        ASSERT_TRUE(dev.QueryDriverType());
        ASSERT_TRUE(dev.AcquireIoHandle());
    }
    void TearDown() override
    {
        kiro::port::ShmClose(dev.m_hDevMapping);
        kiro::port::ShmClose(dev.m_hDevApMapping);
        dev.m_hDevMapping = dev.m_hDevApMapping = nullptr;
        PutEnv("KIRO_SIM", "");
    }
    std::vector<kiro::SimCameraInfo> cams;
    CUvcDev dev;
};

TEST_F(BuiltinCamera, ControlLengthsCountAsTheDeviceReportsThem)
{
    EXPECT_EQ(dev.m_eDriver, DRV_VIRTUAL);
    EXPECT_NE(dev.m_pSimLink, nullptr);
    EXPECT_FALSE(dev.m_szVidPid.empty());
    // The probe of every sequence control: a buffer of the largest size, the
    // count is the control's own length.
    struct Case {
        BYTE selector;
        DWORD expected;
    } cases[] = {{0x03, 35}, {0x06, 35}, {0x20, 35}, {0x18, 516}, {0x16, 11}};
    for (const auto &c : cases) {
        std::vector<BYTE> buf(517, 0xEE);
        DWORD n = 0;
        ASSERT_TRUE(dev.GetExtensionProperty(c.selector, buf.data(), 516, &n)) << int(c.selector);
        EXPECT_EQ(n, c.expected) << int(c.selector);
        EXPECT_EQ(buf[516], 0xEE);
    }
}

TEST_F(BuiltinCamera, ControlVersionRecordReads)
{
    BYTE rec[12];
    std::memset(rec, 0xEE, sizeof rec);
    DWORD n = 0;
    ASSERT_TRUE(dev.GetExtensionProperty(0x16, rec, 11, &n));
    EXPECT_EQ(n, 11u);
    EXPECT_EQ(rec[11], 0xEE);
    // Two ASCII prefix characters lead the record ("XU", "FF", ...).
    EXPECT_GE(rec[0], 0x20);
    EXPECT_LT(rec[0], 0x7F);
}

TEST_F(BuiltinCamera, ReleaseAndReacquire)
{
    dev.ReleaseIoHandle();
    EXPECT_EQ(dev.m_pSimLink, nullptr);
    BYTE rec[11];
    EXPECT_FALSE(dev.GetExtensionProperty(0x16, rec, 11, nullptr));
    ASSERT_TRUE(dev.AcquireIoHandle());
    EXPECT_TRUE(dev.GetExtensionProperty(0x16, rec, 11, nullptr));
}

}  // namespace
