// The OSD exports against the virtual camera's OSD firmware: the blocks on
// the wire, the read modes, the string swap and the support test.
#include "SimDevFixture.h"

#include "common/TraceTail.h"

#include <cstring>

using kirotest::Bytes;
using kirotest::SimDevTest;

namespace {

// Checks each OSD export by the 18-byte blocks the virtual camera records on control 0x13. A set
// is one write that starts with the command code. A get first writes that code with bit 7 set, to
// select what to read, and then reads one block. The camera's log keeps growing until
// ClearRecords, so a test clears it before the calls it wants to count. The later tests take away
// one precondition at a time (the XU text, the attached camera, a listed index, a pointer) and
// check where the sequence stops.
constexpr uint8_t kOsd = 0x13;

// The zero padding to 18 bytes makes a comparison cover the unused tail too: stray bytes after the
// command fail the test. The head must fit in 18 bytes, as the copy does not check.
Bytes Block(std::initializer_list<uint8_t> head)
{
    Bytes b(18, 0);
    std::copy(head.begin(), head.end(), b.begin());
    return b;
}

class OsdTest : public SimDevTest {
protected:
    std::vector<Bytes> Sets() const { return Data(0, kSetCur, kOsd); }
    std::vector<Bytes> Gets() const { return Data(0, kGetCur, kOsd); }
};

TEST_F(OsdTest, EnableSendsOneForAnyNonzeroFlag)
{
    // BOOL is an int, so callers can pass more than 0 and 1. Passing on the low byte would send 2
    // as 0x02 and -1 as 0xFF; both must go out as 1.
    struct Case {
        BOOL flag;
        uint8_t wire;
    } cases[] = {{2, 1}, {0, 0}, {1, 1}, {-1, 1}};
    for (const Case &c : cases) {
        camera->ClearRecords();
        ASSERT_TRUE(TIVEX_OsdEnableSet(c.flag, 0)) << c.flag;
        ASSERT_EQ(Sets().size(), 1u);
        EXPECT_EQ(Sets()[0], Block({0x01, c.wire})) << c.flag;
        // 0xEE is not an expected answer, so a get that succeeds without writing its output is
        // noticed.
        BYTE got = 0xEE;
        ASSERT_TRUE(TIVEX_OsdEnableGet(&got, 0));
        EXPECT_EQ(got, c.wire);
    }
}

TEST_F(OsdTest, EnableGetPassesTheAnswerByteOnUnchanged)
{
    // The block goes in through the device object because the enable export can only send 0 or 1.
    // The answer 0x81 then shows that the getter does not reduce the byte to a flag.
    BYTE raw[18] = {0x01, 0x81};
    ASSERT_TRUE(dev->XuSetOsdCtrl(raw));
    camera->ClearRecords();
    BYTE got = 0;
    ASSERT_TRUE(TIVEX_OsdEnableGet(&got, 0));
    EXPECT_EQ(got, 0x81);
    ASSERT_EQ(Sets().size(), 1u);
    EXPECT_EQ(Sets()[0], Block({0x81}));
    EXPECT_EQ(Gets().size(), 1u);
}

TEST_F(OsdTest, ResetAndHdrWriteSendOnlyTheirCode)
{
    // The enable gives the reset something to clear. The log is not cleared afterwards, so this
    // write is sets[0] and the two calls under test are sets[1] and sets[2].
    ASSERT_TRUE(TIVEX_OsdEnableSet(TRUE, 0));
    ASSERT_TRUE(TIVEX_OsdReset(0));
    ASSERT_TRUE(TIVEX_OsdHdrWrite(0));
    auto sets = Sets();
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[1], Block({0x02}));
    EXPECT_EQ(sets[2], Block({0x40}));
    EXPECT_EQ(camera->WithFirmware([](kiro::sim::CSimFirmware &fw) { return fw.Osd().hdrWrites; }), 1u);
    BYTE enable = 0xEE;
    ASSERT_TRUE(TIVEX_OsdEnableGet(&enable, 0));
    EXPECT_EQ(enable, 0) << "the firmware's reset cleared the enable";
}

TEST_F(OsdTest, StringValueTravelsHighByteFirstAndTheCallersRecordStays)
{
    // The first two bytes are the value 0x1234, low byte first. The text's zero is followed by
    // nonzero bytes, which shows that all 14 bytes travel and copying does not stop at the
    // terminator.
    BYTE rec[16] = {0x34, 0x12, 'H', 'e', 'l', 'l', 'o', 0, 9, 10, 11, 12, 13, 14, 15, 16};
    BYTE before[16];
    std::memcpy(before, rec, sizeof rec);
    ASSERT_TRUE(TIVEX_OsdStringSet(5, rec, 0));
    EXPECT_EQ(0, std::memcmp(rec, before, sizeof rec));
    auto sets = Sets();
    ASSERT_EQ(sets.size(), 1u);
    // Code, index, the two swapped value bytes and 14 text bytes add up to exactly 18, so this
    // block has no padding.
    Bytes want = {0x08, 5, 0x12, 0x34};
    want.insert(want.end(), rec + 2, rec + 16);
    EXPECT_EQ(sets[0], want);

    camera->ClearRecords();
    BYTE got[16] = {};
    ASSERT_TRUE(TIVEX_OsdStringGet(5, got, 0));
    EXPECT_EQ(0, std::memcmp(got, before, sizeof got));
    ASSERT_EQ(Sets().size(), 1u);
    EXPECT_EQ(Sets()[0], Block({0x88, 5}));
    ASSERT_EQ(Gets().size(), 1u);
    // The answer carries no code or index: it starts at the value, still high byte first. The
    // getter swaps 12 34 back to 34 12, which is why the comparison with the caller's record
    // holds.
    EXPECT_EQ(Gets()[0][0], 0x12);
    EXPECT_EQ(Gets()[0][1], 0x34);

    BYTE other[16] = {};
    ASSERT_TRUE(TIVEX_OsdStringGet(6, other, 0));
    EXPECT_EQ(Bytes(other, other + 16), Bytes(16, 0)) << "another index holds nothing";
}

TEST_F(OsdTest, TimeWindowAndColourRoundTripAtTheirSizes)
{
    // The three commands differ only in code and record length, so the exports are held as
    // function pointers and share one test body.
    struct Case {
        const char *name;
        BOOL (*set)(BYTE *, BYTE);
        BOOL (*get)(BYTE *, BYTE);
        uint8_t code;
        size_t size;
    } cases[] = {
        {"time", TIVEX_OsdTimeSyncSet, TIVEX_OsdTimeSyncGet, 0x04, 8},
        {"window", TIVEX_OsdWindowSet, TIVEX_OsdWindowGet, 0x10, 9},
        {"colour", TIVEX_OsdColorSet, TIVEX_OsdColorGet, 0x20, 9},
    };
    for (const Case &c : cases) {
        camera->ClearRecords();
        // One byte past the record, which must go neither out nor in.
        Bytes rec(c.size + 1, 0xCC);
        // Rising values from 0xA0 make a shifted, repeated or dropped byte visible.
        for (size_t i = 0; i < c.size; ++i)
            rec[i] = static_cast<uint8_t>(0xA0 + i);
        ASSERT_TRUE(c.set(rec.data(), 0)) << c.name;
        // The expected block is zero after the record. For the time it holds 0x04, then A0 to A7,
        // then nine zeros, so sending the 0xCC guard byte would fail the comparison.
        Bytes want(18, 0);
        want[0] = c.code;
        std::copy(rec.begin(), rec.begin() + c.size, want.begin() + 1);
        ASSERT_EQ(Sets().size(), 1u) << c.name;
        EXPECT_EQ(Sets()[0], want) << c.name;

        Bytes got(c.size + 1, 0x5A);
        ASSERT_TRUE(c.get(got.data(), 0)) << c.name;
        EXPECT_EQ(Bytes(got.begin(), got.begin() + c.size), Bytes(rec.begin(), rec.begin() + c.size)) << c.name;
        EXPECT_EQ(got[c.size], 0x5A) << c.name;
        // The select write is the last one logged: 0x04 becomes 0x84, 0x10 becomes 0x90 and 0x20
        // becomes 0xA0.
        EXPECT_EQ(Sets().back(), Block({static_cast<uint8_t>(c.code | 0x80)})) << c.name;
    }
}

TEST_F(OsdTest, WithoutXuInTheVersionRecordNothingIsSent)
{
    // Overwriting the prefix makes the support test fail while the camera itself still works, so
    // the refusals below come from the record alone.
    std::memcpy(dev->m_XuCtrlVer.sXuPrefix, "FF", 2);
    kirotest::TraceTail trace(1u << 4);
    BYTE rec[16] = {};
    BYTE b = 0x77;
    EXPECT_FALSE(TIVEX_OsdEnableSet(TRUE, 0));
    EXPECT_FALSE(TIVEX_OsdReset(0));
    EXPECT_FALSE(TIVEX_OsdHdrWrite(0));
    EXPECT_FALSE(TIVEX_OsdTimeSyncSet(rec, 0));
    EXPECT_FALSE(TIVEX_OsdStringSet(0, rec, 0));
    EXPECT_FALSE(TIVEX_OsdWindowSet(rec, 0));
    EXPECT_FALSE(TIVEX_OsdColorSet(rec, 0));
    EXPECT_FALSE(TIVEX_OsdEnableGet(&b, 0));
    EXPECT_FALSE(TIVEX_OsdTimeSyncGet(rec, 0));
    EXPECT_FALSE(TIVEX_OsdStringGet(0, rec, 0));
    EXPECT_FALSE(TIVEX_OsdWindowGet(rec, 0));
    EXPECT_FALSE(TIVEX_OsdColorGet(rec, 0));
    EXPECT_EQ(Requests(), 0u);
    EXPECT_EQ(b, 0x77);
    // Seven sets and the select writes of five gets; a get fails at its select
    // write, so its own read-side line (level 1) never comes.
    EXPECT_EQ(trace.Count("the device can't support OSD XU command XXXXXXXXXX"), 12u);
    EXPECT_TRUE(trace.Has("Get Enable Fail when set read mode XXXXXXXX"));
}

TEST_F(OsdTest, SupportTestReadsTheRecordAsText)
{
    struct Case {
        const char rec[11];
        BOOL supported;
    } cases[] = {
        {{'X', 'U', 3, 0}, TRUE},
        {{'x', 'u', 3, 0}, FALSE},
        {{'U', 'X', 0}, FALSE},
        {{0, 'X', 'U'}, FALSE},                   // the text ends before "XU"
        {{'A', 'X', 'U', 0}, TRUE},               // "XU" straddles the prefix
        {{'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X'}, FALSE},  // no terminator inside the record
    };
    for (const Case &c : cases) {
        std::memcpy(&dev->m_XuCtrlVer, c.rec, sizeof c.rec);
        EXPECT_EQ(dev->XuOsdSupported(), c.supported) << c.rec[0] << c.rec[1];
    }
}

TEST_F(OsdTest, AFailedSelectWriteReadsNothing)
{
    // A time is stored first, so the camera would have had something other than the nines to
    // deliver.
    BYTE time[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(TIVEX_OsdTimeSyncSet(time, 0));
    // Detaching makes the select write fail. The log is cleared after the set above, so the count
    // of reads covers the getter only.
    camera->SetAttached(false);
    camera->ClearRecords();
    kirotest::TraceTail trace;
    BYTE got[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_FALSE(TIVEX_OsdTimeSyncGet(got, 0));
    EXPECT_EQ(Requests(kGetCur), 0u);
    EXPECT_EQ(Bytes(got, got + 8), Bytes(8, 9));
    EXPECT_TRUE(trace.Has("Get Time Fail when set read mode XXXXXXXX"));
    EXPECT_FALSE(trace.Has("Get Time Fail when get read mode XXXXXXXX"));
    camera->SetAttached(true);
}

TEST_F(OsdTest, BlocksAreTracedAtTheOsdLevel)
{
    kirotest::TraceTail trace(1u << 1);
    ASSERT_TRUE(TIVEX_OsdEnableSet(TRUE, 0));
    BYTE b = 0;
    ASSERT_TRUE(TIVEX_OsdEnableGet(&b, 0));
    EXPECT_TRUE(trace.Has("CKiroDev::XuOsdEnableSet ===>"));
    EXPECT_TRUE(trace.Has("CKiroDev::XuOsdEnableSet <==="));
    EXPECT_TRUE(trace.Has("Set OSD Data[0-16] =            01, 01, 00, 00, 00, 00, 00, 00,            00, 00, 00, "
                          "00, 00, 00, 00, 00,"));
    // The set's block shows code and flag, 01 01, while the answer shows the flag alone. Sixteen
    // of the 18 bytes are printed in each line.
    EXPECT_TRUE(trace.Has("Get OSD Data[0-16] =            01, 00, 00, 00, 00, 00, 00, 00,            00, 00, 00, "
                          "00, 00, 00, 00, 00,"));
}

TEST_F(OsdTest, RefusedBeforeAnyTransfer)
{
    // One camera is listed, so index 1 is the first invalid one. The null pointers are refused at
    // the valid index 0, before even a select write goes out.
    BYTE rec[16] = {};
    EXPECT_FALSE(TIVEX_OsdEnableSet(TRUE, 1));
    EXPECT_FALSE(TIVEX_OsdStringGet(0, rec, 1));
    EXPECT_FALSE(TIVEX_OsdEnableGet(nullptr, 0));
    EXPECT_FALSE(TIVEX_OsdWindowSet(nullptr, 0));
    EXPECT_EQ(Requests(), 0u);
}

}  // namespace
