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

TEST(SimTiming, BusOnlyTransfersTakeWholeMicroframesOfTheControlShare)
{
    // bus bytes: 173 for setup, one data and status transaction, 55 for each
    // further 64-byte data packet, plus the payload; 1500 bytes of each
    // 125 us microframe are the control transfers' share
    struct {
        uint32_t bytes, us;
    } cases[] = {{0, 125}, {1, 125}, {35, 125}, {516, 125}, {700, 125}, {750, 250}, {4096, 750}};
    for (const auto &c : cases)
        EXPECT_EQ(Usb2HsControlTransferUs(c.bytes), c.us) << c.bytes << " bytes";
    SimTiming bus;
    bus.linkUs = -1;
    EXPECT_EQ(bus.TransferUs(516), 125u);
}

// The host's round trip plus the data stage packet by packet: a 516-byte
// request (nine packets) costs more than a 35-byte one.
TEST(SimTiming, HostRoundTripPlusDataPackets)
{
    struct {
        uint32_t bytes, dataUs;
    } cases[] = {{0, 0}, {2, 5}, {35, 8}, {64, 10}, {65, 15}, {516, 85}};
    for (const auto &c : cases)
        EXPECT_EQ(DataStageUs(c.bytes), c.dataUs) << c.bytes << " bytes";
    const SimTiming t;
    EXPECT_EQ(t.linkUs, 1000);
    EXPECT_EQ(t.TransferUs(35), 1008u);
    EXPECT_EQ(t.TransferUs(516), 1085u);
    SimTiming fixed;
    fixed.linkUs = 40;
    EXPECT_EQ(fixed.TransferUs(516), 125u);
    EXPECT_EQ(fixed.TransferUs(0), 40u);
}

// Erase times follow the part: a chip erase works through the whole array,
// and the quickest erase of a range uses the part's own commands.
TEST(SimTiming, EraseTimesFollowThePart)
{
    const SimTiming t;
    EXPECT_EQ(t.EraseUs(0x10000, true), 250000u);
    EXPECT_EQ(t.EraseUs(0x200000, true), 32u * 250000u);
    EXPECT_EQ(t.EraseUs(4096, false), t.sectorEraseUs);
    EXPECT_EQ(t.EraseUs(32768, false), t.block32EraseUs);
    EXPECT_EQ(t.EraseUs(65536, false), t.block64EraseUs);
    struct {
        uint32_t range, part;
        bool chip;
        uint32_t block;
        uint64_t us;
    } cases[] = {
        {0x10000, 0x10000, true, 0x8000, 240000},     // two 32 KiB blocks beat the chip erase
        {0x10000, 0x10000, true, 0x10000, 150000},    // one 64 KiB block
        {0x10000, 0x10000, true, 0, 250000},          // no block erase: the chip
        {0x10000, 0x200000, true, 0x10000, 150000},   // 64 KiB of a 2 MiB part
        {0x200000, 0x200000, true, 0x10000, 4800000}, // the whole 2 MiB in blocks, not 8 s of chip erase
        {0x9000, 0x10000, false, 0x8000, 150000},     // a block and a sector
        {0x3000, 0x10000, true, 0x8000, 90000},       // three sectors
        {0x20000, 0x10000, true, 0x8000, 240000},     // the range ends with the part
    };
    for (const auto &c : cases)
        EXPECT_EQ(t.QuickestEraseUs(c.range, c.part, c.chip, c.block), c.us)
            << std::hex << c.range << " of " << c.part << " block " << c.block;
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
    EXPECT_EQ(t.TransferUs(35), 1008u);
    ASSERT_TRUE(ParseSimTiming("link=usb2", t, err));
    EXPECT_EQ(t.TransferUs(35), 125u);
    ASSERT_TRUE(ParseSimTiming("link=250,chip=1000,eeprom=5000", t, err)) << err;
    EXPECT_TRUE(t.on);
    EXPECT_EQ(t.TransferUs(0), 250u);
    EXPECT_EQ(t.EraseUs(0x10000, true), 1000u);
    EXPECT_EQ(t.eepromWriteCycleUs, 5000u);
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
    EXPECT_EQ(p.timing.TransferUs(0), 300u);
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

namespace {

using namespace simtest;

// The firmware programs a 512-byte request's pages from the buffer its data
// stage fills: the next request's data cannot arrive while the last page of
// the one before is still programming, so nothing overlaps.
TEST(SimTiming, A512ByteWriteEndsWithItsLastPage)
{
    SimPersona p;
    BuiltinPersona("default", p);
    p.timing.on = true;
    p.timing.linkUs = 20000;
    p.timing.pageProgramUs = 15000;
    CSimCamera cam(1, p, "PATH");
    Client c{cam, 1};
    const Bytes data = Ramp(512, 1);
    const auto t0 = Clock::now();
    ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM_WRITE_512, Seq512(512, 0, data)), ST_OK);
    ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM_WRITE_512, Seq512(512, 512, data)), ST_OK);
    // Two requests' link times and four page programs, one after the other.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(2 * 20 + 4 * 15));
    // The pages really went in.
    ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM_READ_512, Seq512(512, 512)), ST_OK);
    const Bytes back = c.Get(XU_CTRL_EXT_ROM_READ_512, 516);
    ASSERT_EQ(back.size(), 516u);
    EXPECT_EQ(Slice(back, 4, 512), data);
}

}  // namespace
