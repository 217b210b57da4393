// The USB side of a virtual camera: lengths, request codes, stalls, the
// recording of exchanges and the count of broken read exchanges.
#include "SimTestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace kiro::sim;
using namespace simtest;

namespace {

std::unique_ptr<CSimCamera> MakeCamera(const SimPersona &p)
{
    return std::make_unique<CSimCamera>(1, p, "PATH");
}

SimPersona Default()
{
    SimPersona p;
    BuiltinPersona("default", p);
    return p;
}

// The vendor unit's control map with its lengths, and the H.264 unit's.
TEST(SimCameraLengths, GetLenAnswersTheControlMap)
{
    struct Row {
        uint8_t unit, sel;
        uint16_t len;
        uint8_t info;
    };
    const Row rows[] = {
        {UNIT_VENDOR, 0x02, 2, 3},   {UNIT_VENDOR, 0x03, 35, 3},  {UNIT_VENDOR, 0x06, 35, 3},
        {UNIT_VENDOR, 0x07, 35, 3},  {UNIT_VENDOR, 0x08, 35, 3},  {UNIT_VENDOR, 0x09, 35, 3},
        {UNIT_VENDOR, 0x0A, 8, 1},   {UNIT_VENDOR, 0x0B, 1, 3},   {UNIT_VENDOR, 0x0C, 12, 1},
        {UNIT_VENDOR, 0x0D, 11, 1},  {UNIT_VENDOR, 0x0E, 1, 3},   {UNIT_VENDOR, 0x12, 35, 3},
        {UNIT_VENDOR, 0x13, 18, 3},  {UNIT_VENDOR, 0x16, 11, 1},  {UNIT_VENDOR, 0x17, 516, 3},
        {UNIT_VENDOR, 0x18, 516, 3}, {UNIT_VENDOR, 0x19, 11, 1},  {UNIT_VENDOR, 0x1A, 11, 3},
        {UNIT_VENDOR, 0x1B, 11, 3},  {UNIT_VENDOR, 0x1C, 11, 3},  {UNIT_VENDOR, 0x1D, 11, 3},
        {UNIT_VENDOR, 0x20, 35, 3},  {UNIT_H264, 0x03, 4, 3},     {UNIT_H264, 0x09, 4, 3},
        {UNIT_H264, 0x0A, 2, 1},     {UNIT_H264, 0x0B, 2, 3},     {UNIT_H264, 0x0E, 10, 3},
        {UNIT_H264, 0x0F, 6, 3},
    };
    auto cam = MakeCamera(Default());
    Client c{*cam, 1};
    for (const Row &r : rows) {
        uint8_t st = 0xEE;
        Bytes len = c.Get(r.sel, 2, UVC_GET_LEN, &st, r.unit);
        ASSERT_EQ(st, ST_OK) << int(r.sel);
        EXPECT_EQ(len, (Bytes{static_cast<uint8_t>(r.len), static_cast<uint8_t>(r.len >> 8)})) << int(r.sel);
        EXPECT_EQ(c.Get(r.sel, 1, UVC_GET_INFO, &st, r.unit), Bytes{r.info}) << int(r.sel);
        EXPECT_EQ(c.Get(r.sel, 600, UVC_GET_CUR, &st, r.unit).size(), (r.info & 1) ? r.len : 0u) << int(r.sel);
    }
    EXPECT_EQ(CSimFirmware::Controls().size(), std::size(rows)) << "a control without a row above";
}

TEST(SimCameraLengths, RequestsFollowUsbControlTransferRules)
{
    auto cam = MakeCamera(Default());
    Client c{*cam, 1};
    uint8_t st;
    EXPECT_EQ(c.Get(XU_CTRL_CTRL_VER, 4, UVC_GET_CUR, &st).size(), 4u) << "a short GET gets the first bytes";
    EXPECT_EQ(c.Set(XU_CTRL_REG, Bytes(34)), ST_STALL) << "SET shorter than the control";
    EXPECT_EQ(c.Set(XU_CTRL_REG, Bytes(36)), ST_STALL) << "SET longer than the control";
    EXPECT_EQ(c.Set(XU_CTRL_CTRL_VER, Bytes(11)), ST_STALL) << "SET on a GET-only control";
    EXPECT_EQ(c.Set(0x05, Bytes(1)), ST_STALL) << "a selector the unit does not have";
    c.Get(XU_CTRL_REG, 35, 0x99, &st);
    EXPECT_EQ(st, ST_STALL) << "an unknown request code";
}

// A persona makes a control absent or gives it another length; the payload
// then shrinks with the control.
TEST(SimCameraLengths, PersonaLengthsRuleEveryRequest)
{
    SimPersona p = Default();
    p.vendorLengths[XU_CTRL_EXT_ROM_READ_512] = 0;
    p.vendorLengths[XU_CTRL_REG] = 19;
    p.memory.push_back({SPACE_REG, 0x40, Ramp(32, 0x40)});
    auto cam = MakeCamera(p);
    Client c{*cam, 1};
    uint8_t st;
    for (uint8_t req : {UVC_GET_LEN, UVC_GET_INFO, UVC_GET_CUR, UVC_GET_DEF}) {
        c.Get(XU_CTRL_EXT_ROM_READ_512, 516, req, &st);
        EXPECT_EQ(st, ST_STALL) << int(req);
    }
    EXPECT_EQ(c.Set(XU_CTRL_EXT_ROM_READ_512, Seq512(512, 0)), ST_STALL);

    EXPECT_EQ(c.Get(XU_CTRL_REG, 2, UVC_GET_LEN), (Bytes{19, 0}));
    ASSERT_EQ(c.Set(XU_CTRL_REG, Seq(0x20, 0x0040, {}, 19)), ST_OK);
    Bytes a = c.Get(XU_CTRL_REG, 35);
    ASSERT_EQ(a.size(), 19u);
    EXPECT_EQ(Slice(a, 3, 16), Ramp(16, 0x40)) << "a 32-byte request gets the 16 bytes the control carries";

    p = Default();
    p.hasH264Xu = false;
    cam = MakeCamera(p);
    Client h{*cam, 1};
    h.Get(H264_CTRL_VERSION, 2, UVC_GET_LEN, &st, UNIT_H264);
    EXPECT_EQ(st, ST_STALL) << "a camera without the H.264 unit";
}

TEST(SimCameraBus, DetachedCameraFailsEveryRequest)
{
    auto cam = MakeCamera(Default());
    Client c{*cam, 1};
    cam->SetAttached(false);
    uint8_t st;
    c.Get(XU_CTRL_CTRL_VER, 11, UVC_GET_CUR, &st);
    EXPECT_EQ(st, ST_GONE);
    cam->SetAttached(true);
    EXPECT_EQ(c.Get(XU_CTRL_CTRL_VER, 11).size(), 11u);
}

// Both ways of restarting the controller take the camera off the bus for the
// persona's delay; it comes back with its power-on state, and only clients
// that had not talked to it before can reach it.
TEST(SimCameraBus, ResetLeavesTheBusAndComesBackFresh)
{
    struct Way {
        uint8_t selector;
        Bytes request;
    };
    Bytes cmd(11, 0);
    cmd[0] = 1;
    const Way ways[] = {{XU_CTRL_DEV_RESET, cmd}, {XU_CTRL_REG, Seq(0x81, 0x0026, {0x13})}};
    for (const Way &w : ways) {
        SimPersona p = Default();
        p.resetDelayMs = 80;
        p.intFwVerFailures = 1;
        auto cam = MakeCamera(p);
        Client a{*cam, 1};
        uint8_t st;
        a.Get(XU_CTRL_INT_FW_VER, 11, UVC_GET_CUR, &st);
        EXPECT_EQ(st, ST_STALL);
        a.Set(XU_CTRL_REG, Seq(0x81, 0x0100, {0x77}));
        EXPECT_EQ(a.Set(w.selector, w.request), ST_OK);
        EXPECT_FALSE(cam->Attached());
        EXPECT_EQ(cam->Restarts(), 1u);
        a.Get(XU_CTRL_CTRL_VER, 11, UVC_GET_CUR, &st);
        EXPECT_EQ(st, ST_GONE);
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        EXPECT_TRUE(cam->Attached());
        Client b{*cam, 2};
        b.Get(XU_CTRL_INT_FW_VER, 11, UVC_GET_CUR, &st);
        EXPECT_EQ(st, ST_STALL) << "a fresh start stalls again";
        b.Set(XU_CTRL_REG, Seq(0x01, 0x0100));
        EXPECT_EQ(b.Get(XU_CTRL_REG, 35)[3], 0x00) << "registers are back to their power-on values";
        a.Get(XU_CTRL_CTRL_VER, 11, UVC_GET_CUR, &st);
        EXPECT_EQ(st, ST_GONE) << "a handle from before the restart";
    }
}

TEST(SimCameraRecord, EveryExchangeIsRecordedWithItsClientAndBytes)
{
    auto cam = MakeCamera(Default());
    Client a{*cam, 7}, b{*cam, 9};
    Bytes req = Seq(0x02, 0x0020);
    a.Set(XU_CTRL_REG, req);
    Bytes ans = a.Get(XU_CTRL_REG, 35);
    b.Set(XU_CTRL_REG, Bytes(3));   // stalled
    auto r = cam->Records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].client, 7u);
    EXPECT_EQ(r[0].request, UVC_SET_CUR);
    EXPECT_EQ(r[0].selector, XU_CTRL_REG);
    EXPECT_EQ(r[0].data, req);
    EXPECT_EQ(r[1].request, UVC_GET_CUR);
    EXPECT_EQ(r[1].data, ans);
    EXPECT_EQ(r[2].client, 9u);
    EXPECT_EQ(r[2].status, ST_STALL);
    EXPECT_LT(r[0].seq, r[1].seq);
    cam->ClearRecords();
    EXPECT_TRUE(cam->Records().empty());
}

struct ViolationTest : ::testing::Test {
    std::unique_ptr<CSimCamera> cam = MakeCamera(Default());
    Client a{*cam, 1}, b{*cam, 2};
};

TEST_F(ViolationTest, ForeignSetBetweenRequestAndReplyIsCounted)
{
    a.Set(XU_CTRL_REG, Seq(0x02, 0x0020));
    b.Set(XU_CTRL_REG, Seq(0x02, 0x0030));   // b's request replaces a's
    Bytes got = a.Get(XU_CTRL_REG, 35);
    EXPECT_EQ(got[2], 0x30) << "a receives b's answer";
    SimCameraStats s = cam->Stats();
    EXPECT_EQ(s.interleaved, 1u);
    EXPECT_EQ(s.interleavedSameControl, 1u);
    auto v = cam->Violations();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].reader, 1u);
    EXPECT_EQ(v[0].intruder, 2u);
    EXPECT_EQ(v[0].selector, XU_CTRL_REG);
    EXPECT_LT(v[0].requestSeq, v[0].intruderSeq);
    EXPECT_LT(v[0].intruderSeq, v[0].getSeq);
}

TEST_F(ViolationTest, OrderlyExchangesAreNotCounted)
{
    for (int i = 0; i < 3; ++i) {
        a.Set(XU_CTRL_REG, Seq(0x02, 0x0020));
        a.Get(XU_CTRL_REG, 35);
        b.Set(XU_CTRL_SENSOR_REG, Seq(0x02, 0x0020));
        b.Get(XU_CTRL_SENSOR_REG, 35);
        b.Set(XU_CTRL_REG, Seq(0x82, 0x0040, {1, 2}));   // a write between two of a's exchanges
    }
    EXPECT_EQ(cam->Stats().interleaved, 0u);
    EXPECT_EQ(cam->Stats().requests, 15u);
}

TEST_F(ViolationTest, BrokenStreamIsCountedOnceOnAnotherControl)
{
    a.Set(XU_CTRL_EXT_ROM_READ_512, Seq512(512, 0));
    a.Get(XU_CTRL_EXT_ROM_READ_512, 516);
    b.Set(XU_CTRL_SENSOR_REG, Seq(0x02, 0x0000));
    a.Get(XU_CTRL_EXT_ROM_READ_512, 516);
    a.Get(XU_CTRL_EXT_ROM_READ_512, 516);
    SimCameraStats s = cam->Stats();
    EXPECT_EQ(s.interleaved, 1u);
    EXPECT_EQ(s.interleavedSameControl, 0u);
    cam->ResetStats();
    EXPECT_EQ(cam->Stats().interleaved, 0u);
    EXPECT_TRUE(cam->Violations().empty());
}

// A GET answers whoever sends it: in another client's stream it takes the
// chunk the streaming client was to get next.
TEST_F(ViolationTest, ForeignGetInsideAStreamIsCountedOnce)
{
    a.Set(XU_CTRL_EXT_ROM_READ_512, Seq512(512, 0));
    a.Get(XU_CTRL_EXT_ROM_READ_512, 516);
    b.Get(XU_CTRL_EXT_ROM_READ_512, 516);
    Bytes third = a.Get(XU_CTRL_EXT_ROM_READ_512, 516);
    EXPECT_EQ(third[2] << 8 | third[3], 1024) << "a skipped the chunk b took";
    a.Get(XU_CTRL_EXT_ROM_READ_512, 516);
    SimCameraStats s = cam->Stats();
    EXPECT_EQ(s.extraGets, 1u);
    EXPECT_EQ(s.interleaved, 1u);
    // Once a is done and asks something else, a GET of b's takes nothing.
    cam->ResetStats();
    a.Set(XU_CTRL_REG, Seq(0x02, 0x0020));
    a.Get(XU_CTRL_REG, 35);
    b.Get(XU_CTRL_EXT_ROM_READ_512, 516);
    a.Set(XU_CTRL_REG, Seq(0x02, 0x0020));
    a.Get(XU_CTRL_REG, 35);
    EXPECT_EQ(cam->Stats().extraGets, 0u);
    EXPECT_EQ(cam->Stats().interleaved, 0u);
}

TEST_F(ViolationTest, WindowRulesAreCounted)
{
    const Bytes window1 = {0x01, 0x00}, window0 = {0x00, 0x00};
    // b moves, and reads in, the window a selected for its transfer.
    a.Set(XU_CTRL_EXT_ADDR, window1);
    a.Set(XU_CTRL_REG, Seq(0x82, 0x0000, {1}));
    b.Set(XU_CTRL_REG, Seq(0x02, 0x0020));
    b.Get(XU_CTRL_REG, 35);
    b.Set(XU_CTRL_EXT_ADDR, window1);
    EXPECT_EQ(cam->Stats().windowIntrusions, 3u);
    EXPECT_EQ(cam->Stats().windowsLeft, 0u);
    // Once window 0 is back, the requests are their senders' own business.
    cam->ResetStats();
    b.Set(XU_CTRL_EXT_ADDR, window0);
    a.Set(XU_CTRL_REG, Seq(0x02, 0x0020));
    a.Get(XU_CTRL_REG, 35);
    EXPECT_EQ(cam->Stats().windowIntrusions, 0u);
    // a ends inside its window: b's exchange there runs on a left window,
    // b's own window selection is how it puts the camera back.
    a.Set(XU_CTRL_EXT_ADDR, window1);
    cam->ClientGone(1);
    b.Set(XU_CTRL_REG, Seq(0x02, 0x0020));
    b.Get(XU_CTRL_REG, 35);
    b.Set(XU_CTRL_EXT_ADDR, window0);
    b.Set(XU_CTRL_REG, Seq(0x02, 0x0020));
    SimCameraStats s = cam->Stats();
    EXPECT_EQ(s.windowsLeft, 2u);
    EXPECT_EQ(s.windowIntrusions, 0u);
}

}  // namespace
