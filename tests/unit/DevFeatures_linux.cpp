// The feature controls on a camera under uvcvideo: the standard controls
// through the V4L2 control ioctls, the H.264 unit through UVCIOC_CTRL_QUERY
// on its own unit id. The ioctls are answered by a small fake driver.
#include "ctrl/KiroCtrl.h"
#include "dev/KiroDev.h"
#include "sdk/KiroSDKApp.h"

#include "UvcSysSwap.h"

#include <gtest/gtest.h>

#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace {

// SetUp stores this number as the device handle and FakeIoctl expects it on each call, so a
// request sent through a different descriptor fails the test.
constexpr int kFd = 515;
// The two ids differ so that an H.264 query sent to the vendor unit by mistake gets ENOENT from
// FakeIoctl instead of an answer.
constexpr uint8_t kVendorUnit = 4, kH264Unit = 9;

// SetUp fills this by position, so the order of the fields matters: {-64, 64, 1, 0, 5} is a range
// of -64 to 64 in steps of 1, default 0, current value 5.
struct FakeCtrl {
    int32_t min, max, step, def, value;
};

// State shared between FakeIoctl and the tests. It is global because the ioctl signature has no
// room for a context pointer.
struct FakeDriver {
    std::map<uint32_t, FakeCtrl> ctrls;            // V4L2 controls by id
    // Holds the value after rounding and clamping, not the one the caller asked for.
    std::vector<std::pair<uint32_t, int32_t>> sets;  // VIDIOC_S_CTRL in order
    // These are shallow copies: the data pointer inside still refers to the caller's buffer and
    // may dangle once the call is over. The bytes sent are therefore kept in xuSent under the same
    // index.
    std::vector<uvc_xu_control_query> xu;          // UVCIOC_CTRL_QUERY in order
    std::vector<std::vector<uint8_t>> xuSent;
    bool failH264Set = false;
} g_drv;

int FakeIoctl(int fd, unsigned long request, void *arg)
{
    EXPECT_EQ(fd, kFd);
    if (request == VIDIOC_QUERYCTRL) {
        auto *q = static_cast<v4l2_queryctrl *>(arg);
        auto it = g_drv.ctrls.find(q->id);
        if (it == g_drv.ctrls.end()) {
            errno = EINVAL;
            return -1;
        }
        // Only the range and the default are filled in; the other fields keep what the caller put
        // there.
        q->minimum = it->second.min;
        q->maximum = it->second.max;
        q->step = it->second.step;
        q->default_value = it->second.def;
        return 0;
    }
    if (request == VIDIOC_G_CTRL || request == VIDIOC_S_CTRL) {
        auto *c = static_cast<v4l2_control *>(arg);
        auto it = g_drv.ctrls.find(c->id);
        if (it == g_drv.ctrls.end()) {
            errno = EINVAL;
            return -1;
        }
        if (request == VIDIOC_G_CTRL) {
            c->value = it->second.value;
            return 0;
        }
        // uvcvideo neither refuses a value off the range nor one between
        // steps: it rounds to the nearest step and clamps.
        const FakeCtrl &f = it->second;
        int32_t v = c->value;
        // Rounds relative to the minimum, not to zero. With minimum 2800 and step 10, 4605 gives
        // 2800 + (1805 + 5) / 10 * 10 = 4610.
        if (f.step > 1)
            v = f.min + (v - f.min + f.step / 2) / f.step * f.step;
        // Clamping comes after rounding, because rounding up can pass the maximum when the range
        // is not a whole number of steps.
        v = std::min(std::max(v, f.min), f.max);
        c->value = v;
        it->second.value = c->value;
        g_drv.sets.emplace_back(c->id, c->value);
        return 0;
    }
    if (request == UVCIOC_CTRL_QUERY) {
        auto *q = static_cast<uvc_xu_control_query *>(arg);
        g_drv.xu.push_back(*q);
        // Recorded before the unit is checked, so misdirected queries show up too. Queries other
        // than UVC_SET_CUR add an empty entry, which keeps the indexes of xu and xuSent in line.
        g_drv.xuSent.emplace_back(q->data, q->data + (q->query == UVC_SET_CUR ? q->size : 0));
        if (q->unit != kH264Unit) {
            errno = ENOENT;
            return -1;
        }
        if (q->query == UVC_GET_LEN) {
            // The length is a 16-bit number, low byte first: 6, 0 means 6 bytes, the size of the
            // answer to UVC_GET_CUR below.
            q->data[0] = 6;
            q->data[1] = 0;
            return 0;
        }
        if (q->query == UVC_SET_CUR && g_drv.failH264Set) {
            errno = EIO;
            return -1;
        }
        if (q->query == UVC_GET_CUR) {
            // Byte 2 is the frame type, byte 3 the lowest QP (12) and byte 4 the highest (34),
            // which the QP test expects in its record.
            const uint8_t answer[6] = {0, 0, 2, 12, 34, 0};
            std::memcpy(q->data, answer, 6);
        }
        return 0;
    }
    ADD_FAILURE() << "unexpected ioctl 0x" << std::hex << request;
    errno = ENOTTY;
    return -1;
}

// Makes an expected entry of g_drv.sets. A bare braced pair would not do inside EXPECT_EQ, since
// the macro splits its arguments at the comma.
std::pair<uint32_t, int32_t> Set(uint32_t id, int32_t value)
{
    return {id, value};
}

// kFd is just a number here, so closing it must not reach the system.
int FakeClose(int) { return 0; }
void NoSleep(DWORD) {}

class UvcvideoFeatures : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The driver state outlives a test, so it starts afresh here; otherwise earlier sets and a
        // failH264Set left on would leak into the next test.
        g_drv = FakeDriver{};
        g_drv.ctrls[V4L2_CID_BRIGHTNESS] = {-64, 64, 1, 0, 5};
        g_drv.ctrls[V4L2_CID_POWER_LINE_FREQUENCY] = {0, 2, 1, 1, 1};
        g_drv.ctrls[V4L2_CID_EXPOSURE_ABSOLUTE] = {3, 2047, 1, 157, 157};
        // Exposure starts in an automatic mode, so a manual set has a mode to switch first.
        g_drv.ctrls[V4L2_CID_EXPOSURE_AUTO] = {0, 3, 1, 3, V4L2_EXPOSURE_APERTURE_PRIORITY};
        g_drv.ctrls[V4L2_CID_EXPOSURE_AUTO_PRIORITY] = {0, 1, 1, 0, 0};
        swap.calls().ioctl = FakeIoctl;
        swap.calls().close = FakeClose;
        swap.calls().sleepMs = NoSleep;
        dev.m_eDriver = DRV_INBOXUVC;
        dev.m_hDev = reinterpret_cast<HANDLE>(static_cast<intptr_t>(kFd));
        dev.m_dwXuNodeId = kVendorUnit;
        dev.m_dwH264XuNodeId = kH264Unit;
        dev.m_bH264Support = 1;
        // The exports find their device by index, and this one becomes index 0. The list holds a
        // plain pointer to a fixture member, which is why TearDown empties it before dev is
        // destroyed.
        kiro::Ctrl().m_oDevs.push_back(&dev);
        kiro::Ctrl().DevsIndexUpdate();
    }
    void TearDown() override
    {
        kiro::Ctrl().m_oDevs.clear();
        kiro::Ctrl().DevsIndexUpdate();
    }
    kirotest::UvcSysSwap swap;
    CKiroDev dev;
};

TEST_F(UvcvideoFeatures, TablesComeFromQueryCtrl)
{
    ASSERT_TRUE(dev.QueryUvcControls());
    DWORD range[6];
    ASSERT_TRUE(TIVEX_GetProcessingUnitRange(range, 10, 0));
    // The six numbers are: present, minimum, maximum, step, default and the modes. The modes are 2
    // here, for manual alone, and 3 for exposure below, which also has an automatic mode.
    EXPECT_EQ(std::vector<DWORD>(range, range + 6), (std::vector<DWORD>{1, 0, 2, 1, 1, 2}));
    ASSERT_TRUE(TIVEX_GetCameraTerminalRange(range, 4, 0));
    EXPECT_EQ(std::vector<DWORD>(range, range + 6), (std::vector<DWORD>{1, 3, 2047, 1, 157, 3}))
        << "exposure has an automatic mode";
    ASSERT_TRUE(TIVEX_GetProcessingUnitRange(range, 1, 0));
    EXPECT_EQ(range[0], 0u) << "the driver has no contrast";
    EXPECT_EQ(dev.m_PuCtrl[0].w[UVC_CTRL_VALUE], 5u);
    EXPECT_EQ(dev.m_CtCtrl[4].w[UVC_CTRL_FLAGS], static_cast<DWORD>(UVC_CTRL_FLAGS_AUTO));
}

TEST_F(UvcvideoFeatures, ASetReachesTheDriverThroughSCtrl)
{
    ASSERT_TRUE(dev.QueryUvcControls());
    ASSERT_TRUE(TIVEX_SetProcessingUnit(TIVEX_PROP_VALUE{2, UVC_CTRL_FLAGS_MANUAL}, 10, 0));
    ASSERT_EQ(g_drv.sets.size(), 1u);
    EXPECT_EQ(g_drv.sets[0], Set(V4L2_CID_POWER_LINE_FREQUENCY, 2));
    ASSERT_TRUE(TIVEX_SetCameraTerminal(TIVEX_PROP_VALUE{1, UVC_CTRL_FLAGS_MANUAL}, 7, 0));
    EXPECT_EQ(g_drv.sets.back(), Set(V4L2_CID_EXPOSURE_AUTO_PRIORITY, 1));
}

TEST_F(UvcvideoFeatures, ValuesTheDriverWouldClampOrRoundAreRefused)
{
    // Must be added before QueryUvcControls, which reads the ranges that later sets are checked
    // against.
    g_drv.ctrls[V4L2_CID_WHITE_BALANCE_TEMPERATURE] = {2800, 6500, 10, 4600, 4600};
    ASSERT_TRUE(dev.QueryUvcControls());
    struct Case {
        BYTE property;
        LONG value;
        bool accepted;
    };
    const Case cases[] = {
        {0, 100, false}, {0, -65, false}, {0, 64, true}, {0, -64, true},    // brightness -64..64
        {7, 4605, false}, {7, 4610, true}, {7, 6510, false}, {7, 2800, true},  // white balance, step 10
    };
    for (const Case &c : cases) {
        // Emptied for each case, so that an accepted value from the case before cannot pass for a
        // write of this one.
        g_drv.sets.clear();
        EXPECT_EQ(TIVEX_SetProcessingUnit(TIVEX_PROP_VALUE{c.value, UVC_CTRL_FLAGS_MANUAL}, c.property, 0),
                  c.accepted ? TRUE : FALSE)
            << "property " << int(c.property) << " value " << c.value;
        if (c.accepted)
            EXPECT_FALSE(g_drv.sets.empty());
        else
            EXPECT_TRUE(g_drv.sets.empty()) << "a refused value reaches the driver: " << c.value;
    }
}

TEST_F(UvcvideoFeatures, ManualAndAutoFlagsSwitchTheAutoControl)
{
    ASSERT_TRUE(dev.QueryUvcControls());
    ASSERT_TRUE(TIVEX_SetCameraTerminal(TIVEX_PROP_VALUE{300, UVC_CTRL_FLAGS_MANUAL}, 4, 0));
    ASSERT_EQ(g_drv.sets.size(), 2u);
    // The order is part of the check: the mode goes to manual first, and only then is the exposure
    // time written.
    EXPECT_EQ(g_drv.sets[0], Set(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL));
    EXPECT_EQ(g_drv.sets[1], Set(V4L2_CID_EXPOSURE_ABSOLUTE, 300));
    TIVEX_PROP_VALUE v = {};
    ASSERT_TRUE(TIVEX_GetCameraTerminal(&v, 4, 0));
    EXPECT_EQ(v.lValue, 300);
    EXPECT_EQ(v.lFlags, UVC_CTRL_FLAGS_MANUAL);

    g_drv.sets.clear();
    ASSERT_TRUE(TIVEX_SetCameraTerminal(TIVEX_PROP_VALUE{0, UVC_CTRL_FLAGS_AUTO}, 4, 0));
    // With the automatic flag only the mode is written. The value 0 lies below the minimum of 3,
    // yet it is neither refused nor sent.
    ASSERT_EQ(g_drv.sets.size(), 1u);
    EXPECT_EQ(g_drv.sets[0],
              Set(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY));
    ASSERT_TRUE(TIVEX_GetCameraTerminal(&v, 4, 0));
    EXPECT_EQ(v.lFlags, UVC_CTRL_FLAGS_AUTO);
    // Brightness has no automatic mode in V4L2.
    EXPECT_FALSE(TIVEX_SetProcessingUnit(TIVEX_PROP_VALUE{0, UVC_CTRL_FLAGS_AUTO}, 0, 0));
}

TEST_F(UvcvideoFeatures, QpSelectionFailureIsIgnoredAndTheReadDecides)
{
    g_drv.failH264Set = true;
    // The layer 5 and the QP values 1 differ from what the fake answers, so values left over from
    // the request would be noticed.
    TIVEX_H264_QP_STEPS rec = {5, 2, 1, 1, 1};
    ASSERT_TRUE(TIVEX_H264QpStepsGet(&rec, 0));
    bool sawSet = false;
    for (size_t i = 0; i < g_drv.xu.size(); ++i) {
        EXPECT_EQ(g_drv.xu[i].unit, kH264Unit);
        EXPECT_EQ(g_drv.xu[i].selector, 0x0F);
        if (g_drv.xu[i].query == UVC_SET_CUR) {
            sawSet = true;
            // Only the frame type 2 is taken from the record; layer 5 and the QP values go out as
            // zeros.
            EXPECT_EQ(g_drv.xuSent[i], (std::vector<uint8_t>{0, 0, 2, 0, 0, 0}));
        }
    }
    EXPECT_TRUE(sawSet);
    EXPECT_EQ(g_drv.xu.back().query, UVC_GET_CUR);
    EXPECT_EQ(rec.bMinQp, 12);
    EXPECT_EQ(rec.bMaxQp, 34);
}

}  // namespace
