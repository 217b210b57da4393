// The timing model: what a control transfer costs on a USB 2.0 high-speed
// link, its switches, and that a camera with it on really takes the time.
#include "SimTestUtil.h"

#include "sim/SimFlash.h"
#include "sim/SimMemory.h"
#include "sim/SimTiming.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace kiro::sim;

namespace {

using Clock = std::chrono::steady_clock;

TEST(SimTiming, ControlTransfersTakeWholeMicroframesOfTheControlShare)
{
    // bus bytes: 173 for setup, one data and status transaction, 55 for each
    // further 64-byte data packet, plus the payload; 1500 bytes of each
    // 125 us microframe are the control transfers' share
    struct {
        uint32_t bytes, us;
    } cases[] = {{0, 125}, {1, 125}, {35, 125}, {516, 125}, {700, 125}, {750, 250}, {4096, 750}};
    for (const auto &c : cases)
        EXPECT_EQ(Usb2HsControlTransferUs(c.bytes), c.us) << c.bytes << " bytes";
    SimTiming fixed;
    fixed.linkUs = 40;
    EXPECT_EQ(fixed.TransferUs(516), 40u);
}

TEST(SimTiming, SwitchesAndPairs)
{
    SimTiming t;
    std::string err;
    for (const char *off : {"", "0", "off", "false"}) {
        ASSERT_TRUE(ParseSimTiming(off, t, err)) << off;
        EXPECT_FALSE(t.on) << off;
    }
    ASSERT_TRUE(ParseSimTiming("on", t, err));
    EXPECT_TRUE(t.on);
    EXPECT_EQ(t.TransferUs(35), 125u);
    ASSERT_TRUE(ParseSimTiming("link=250,chip=1000,eeprom=5000", t, err)) << err;
    EXPECT_TRUE(t.on);
    EXPECT_EQ(t.TransferUs(35), 250u);
    EXPECT_EQ(t.EraseUs(0x10000, true), 1000u);
    EXPECT_EQ(t.eepromWriteCycleUs, 5000u);
    EXPECT_EQ(t.EraseUs(4096, false), t.sectorEraseUs);
    EXPECT_EQ(t.EraseUs(32768, false), t.block32EraseUs);
    EXPECT_EQ(t.EraseUs(65536, false), t.block64EraseUs);
    EXPECT_EQ(t.ProgramUs(32), t.pageProgramUs / 8);
    for (const char *bad : {"speed=1", "link=fast", "chip=", "program=-1"})
        EXPECT_FALSE(ParseSimTiming(bad, t, err)) << bad;
}

TEST(SimTiming, PersonaKey)
{
    SimPersona p;
    std::string err;
    ASSERT_TRUE(ParsePersonaJson(R"({"timing": "link=300"})", p, err)) << err;
    EXPECT_TRUE(p.timing.on);
    EXPECT_EQ(p.timing.TransferUs(35), 300u);
    ASSERT_TRUE(ParsePersonaJson(R"({"timing": true})", p, err)) << err;
    EXPECT_TRUE(p.timing.on);
    EXPECT_FALSE(ParsePersonaJson(R"({"timing": "nonsense=1"})", p, err));
}

// With the model on, the part stays busy in real time and the firmware's
// wait between pages lasts until it is ready.
TEST(SimTiming, FlashIsBusyForItsProgramTime)
{
    CSimMemory mem(0xFF, 0x10000);
    SimFlashPart part;
    part.timing.on = true;
    part.timing.pageProgramUs = 20000;
    CSimSpiFlash flash(part, mem);
    const uint8_t page[256] = {};
    const auto t0 = Clock::now();
    ASSERT_TRUE(flash.Program(0, page, sizeof page));
    EXPECT_TRUE(flash.Busy());
    flash.WaitReady();
    EXPECT_FALSE(flash.Busy());
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(20));
}

TEST(SimTiming, CameraAnswersAfterTheLinkTime)
{
    SimPersona p;
    BuiltinPersona("default", p);
    p.timing.on = true;
    p.timing.linkUs = 2000;
    CSimCamera cam(1, p, "PATH");
    std::vector<uint8_t> ans;
    const auto t0 = Clock::now();
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(cam.Exchange(1, UNIT_VENDOR, UVC_GET_CUR, XU_CTRL_CTRL_VER, nullptr, 11, ans), ST_OK);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(10));
}

}  // namespace
