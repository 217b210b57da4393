// The H.264 exports against the virtual camera's H.264 unit: the version, the
// bit-rate packing, the QP selection and the support flag.
#include "SimDevFixture.h"

#include "common/TraceTail.h"

#include <cstring>

using kirotest::Bytes;
using kirotest::SimDevTest;

namespace {

constexpr uint8_t kH264 = 1;
constexpr uint8_t kRateMode = 0x03, kPictureType = 0x09, kVersion = 0x0A, kReset = 0x0B, kBitRate = 0x0E,
                  kQpSteps = 0x0F;

// Sets and Gets return the payloads recorded for one selector of the H.264 unit, so traffic to the
// vendor unit does not count.
class H264Test : public SimDevTest {
protected:
    std::vector<Bytes> Sets(uint8_t sel) const { return Data(kH264, kSetCur, sel); }
    std::vector<Bytes> Gets(uint8_t sel) const { return Data(kH264, kGetCur, sel); }
};

// The bytes 01 00 must become 0x0100. Copying them straight into a WORD on a little-endian machine
// would give 0x0001.
TEST_F(H264Test, IdentificationReadTheVersionHighByteFirst)
{
    EXPECT_EQ(dev->m_bH264Support, 1u);
    EXPECT_EQ(dev->m_wH264CtrlVer, 0x0100);
    WORD ver = 0;
    kirotest::TraceTail trace(1u << 0);
    ASSERT_TRUE(dev->XuGetH264CtrlVer(&ver));
    ASSERT_EQ(Gets(kVersion).size(), 1u);
    EXPECT_EQ(Gets(kVersion)[0], (Bytes{0x01, 0x00}));
    EXPECT_EQ(ver, 0x0100);
    EXPECT_TRUE(trace.Has("*pH264CtrlVer = 0x0100"));
}

TEST_F(H264Test, BitRateAnswerIsUnpacked)
{
    // The wire form mixes byte orders: the layer is high byte first (00 01 is 1), the rates are
    // low byte first (F4 01 00 00 is 500 peak, FA 00 00 00 is 250 average).
    BYTE wire[10] = {0x00, 0x01, 0xF4, 0x01, 0x00, 0x00, 0xFA, 0x00, 0x00, 0x00};
    DWORD n = 0;
    ASSERT_TRUE(dev->SetH264ExtensionProperty(kBitRate, wire, sizeof wire, &n));
    TIVEX_H264_BIT_RATE rec;
    // The fill pattern makes it visible which bytes of the record the read leaves alone.
    std::memset(&rec, 0xAB, sizeof rec);
    kirotest::TraceTail trace;
    ASSERT_TRUE(TIVEX_H264BitRateTargetGet(&rec, 0));
    EXPECT_EQ(rec.wLayer, 1);
    EXPECT_EQ(rec.dwPeakBitRate, 500u);
    EXPECT_EQ(rec.dwAverageBitRate, 250u);
    EXPECT_EQ(rec.wUnused, 0xABAB) << "bytes 2 and 3 are not written";
    auto lines = trace.Lines();
    auto avg = std::find(lines.begin(), lines.end(), "*dwAverageBitrate = 0x00FA");
    auto peak = std::find(lines.begin(), lines.end(), "*dwPeakBitrate = 0x01F4");
    ASSERT_NE(avg, lines.end());
    ASSERT_NE(peak, lines.end());
    // The average is traced before the peak, although the peak comes first on the wire and in the
    // record.
    EXPECT_LT(avg, peak);
}

TEST_F(H264Test, BitRateRecordIsPacked)
{
    // The 0xFFFF in wUnused must not travel: the payload has ten bytes, with the peak rate
    // directly behind the layer.
    TIVEX_H264_BIT_RATE rec = {0x102, 0xFFFF, 0x10, 0x20};
    ASSERT_TRUE(TIVEX_H264BitRateTargetSet(&rec, 0));
    ASSERT_EQ(Sets(kBitRate).size(), 1u);
    EXPECT_EQ(Sets(kBitRate)[0], (Bytes{0x01, 0x02, 0x10, 0, 0, 0, 0x20, 0, 0, 0}));
    TIVEX_H264_BIT_RATE back = {};
    ASSERT_TRUE(TIVEX_H264BitRateTargetGet(&back, 0));
    EXPECT_EQ(back.wLayer, 0x102);
    EXPECT_EQ(back.dwPeakBitRate, 0x10u);
    EXPECT_EQ(back.dwAverageBitRate, 0x20u);
}

TEST_F(H264Test, QpGetSelectsTheFrameTypeAlone)
{
    // Two frame types get different limits, and type 1 is written last. A read that failed to
    // select type 2 first could return 20 and 30 instead of 10 and 40.
    TIVEX_H264_QP_STEPS limits = {0, 2, 10, 40, 0};
    ASSERT_TRUE(TIVEX_H264QpStepsSet(&limits, 0));
    TIVEX_H264_QP_STEPS other = {0, 1, 20, 30, 0};
    ASSERT_TRUE(TIVEX_H264QpStepsSet(&other, 0));
    // Drops the two sets above, so that the records hold just the select and the read made by the
    // Get.
    camera->ClearRecords();

    // Layer 7, the QP values 11 and 22 and the last field 9 are there to show that none of them is
    // sent. The read then replaces the layer with 0.
    TIVEX_H264_QP_STEPS rec = {7, 2, 11, 22, 9};
    kirotest::TraceTail trace;
    ASSERT_TRUE(TIVEX_H264QpStepsGet(&rec, 0));
    auto records = camera->Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].request, kSetCur);
    EXPECT_EQ(records[0].selector, kQpSteps);
    EXPECT_EQ(records[0].data, (Bytes{0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(records[1].request, kGetCur);
    EXPECT_EQ(rec.wLayer, 0);
    EXPECT_EQ(rec.bFrameType, 2);
    EXPECT_EQ(rec.bMinQp, 10);
    EXPECT_EQ(rec.bMaxQp, 40);
    // The trace prints in hexadecimal, padded to two places: 10 appears as " A" and 40 as "28".
    EXPECT_TRUE(trace.Has("Qp-> Min= A, Max=28, Type= 2 "));
}

TEST_F(H264Test, PlainRecordsTravelAsTheyLie)
{
    // Unlike the layer of the bit rate record, this one goes out low byte first, 0x0201 as 01 02.
    TIVEX_H264_RATE_CTRL mode = {0x0201, 7, 0x5C};
    kirotest::TraceTail trace;
    ASSERT_TRUE(TIVEX_H264RateCtrlModeSet(&mode, 0));
    TIVEX_H264_RATE_CTRL back = {};
    ASSERT_TRUE(TIVEX_H264RateCtrlModeGet(&back, 0));
    EXPECT_EQ(0, std::memcmp(&back, &mode, sizeof mode));
    TIVEX_H264_PICTURE_TYPE pic = {1, 2};
    ASSERT_TRUE(TIVEX_H264NextFrameTypeSet(&pic, 0));
    TIVEX_H264_RESET_REC reset = {0x0304};
    ASSERT_TRUE(TIVEX_H264Reset(&reset, 0));

    EXPECT_EQ(Sets(kRateMode).at(0), (Bytes{0x01, 0x02, 7, 0x5C}));
    EXPECT_EQ(Sets(kPictureType).at(0), (Bytes{1, 0, 2, 0}));
    EXPECT_EQ(Sets(kReset).at(0), (Bytes{0x04, 0x03}));
    // The set and the get each trace the layer once. Their mode lines differ only in the space
    // before the comma, so the two checks below tell the directions apart.
    EXPECT_EQ(trace.Count("*pH264 Rate Ctrl layer = 201"), 2u);
    EXPECT_TRUE(trace.Has("*pH264 Rate Ctrl Mode = 07, 1:CBR mode, 2:VBR mode, 3:Constant QP mode"));
    EXPECT_TRUE(trace.Has("*pH264 Rate Ctrl Mode = 07 , 1:CBR mode, 2:VBR mode, 3:Constant QP mode"));
    EXPECT_TRUE(trace.Has("Frame type =  2"));
}

TEST_F(H264Test, WithoutTheSupportFlagNothingIsSent)
{
    // Identification has already set the flag, so it is cleared by hand. Each export has to refuse
    // on the flag alone, before any request goes out.
    dev->m_bH264Support = 0;
    TIVEX_H264_RATE_CTRL mode = {};
    TIVEX_H264_BIT_RATE rate = {};
    TIVEX_H264_QP_STEPS qp = {};
    TIVEX_H264_PICTURE_TYPE pic = {};
    TIVEX_H264_RESET_REC reset = {};
    EXPECT_FALSE(TIVEX_H264RateCtrlModeGet(&mode, 0));
    EXPECT_FALSE(TIVEX_H264RateCtrlModeSet(&mode, 0));
    EXPECT_FALSE(TIVEX_H264BitRateTargetGet(&rate, 0));
    EXPECT_FALSE(TIVEX_H264BitRateTargetSet(&rate, 0));
    EXPECT_FALSE(TIVEX_H264QpStepsGet(&qp, 0));
    EXPECT_FALSE(TIVEX_H264QpStepsSet(&qp, 0));
    EXPECT_FALSE(TIVEX_H264NextFrameTypeSet(&pic, 0));
    EXPECT_FALSE(TIVEX_H264Reset(&reset, 0));
    EXPECT_EQ(Requests(), 0u);
}

TEST_F(H264Test, AFailedReadLeavesTheRecord)
{
    // The camera holds 1, 2 and 3 while the record holds nines, so nines after the failed read can
    // only mean that it was not written.
    TIVEX_H264_BIT_RATE seed = {1, 0, 2, 3};
    ASSERT_TRUE(TIVEX_H264BitRateTargetSet(&seed, 0));
    camera->SetAttached(false);
    kirotest::TraceTail trace;
    TIVEX_H264_BIT_RATE rec = {9, 9, 9, 9};
    EXPECT_FALSE(TIVEX_H264BitRateTargetGet(&rec, 0));
    EXPECT_EQ(rec.wLayer, 9);
    EXPECT_EQ(rec.dwPeakBitRate, 9u);
    EXPECT_EQ(rec.dwAverageBitRate, 9u);
    EXPECT_TRUE(trace.Has("XuGetH264BitRateTarget FAILED.XXXXXXXXXX"));
    camera->SetAttached(true);
}

}  // namespace
