// The MFi record from an INI file, the serial counter, and the block bytes.
#include "common/TestFiles.h"
#include "image/KiroBin.h"
#include "mfi/MFiBlockDecoder.h"
#include "mfi/MpFeatures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace kirotest;

namespace {

// Result of one load: the return code, the record on the heap, and the INI path, kept so that a
// test can read the counter the load wrote back.
struct Loaded {
    BYTE code;
    std::unique_ptr<CMpFeatures> rec;
    std::filesystem::path ini;
};

// Loads the record from an INI holding `keys` under [MP_FEATURES].
Loaded Load(const TempDir &dir, const std::string &keys)
{
    Loaded l{0, std::make_unique<CMpFeatures>(), dir.Path("mfi.ini")};
    // Empty `keys` writes an empty file without the section header; MissingIniIsAllDefaults covers
    // the case of no file at all.
    WriteText(l.ini, keys.empty() ? std::string() : "[MP_FEATURES]\r\n" + keys);
    CKiroBin bin;
    l.code = bin.LoadMFiFeatures(l.ini.wstring().c_str(), *l.rec);
    return l;
}

// Reads up to the first zero byte and ignores wLength, so it only suits parameters that hold
// terminated text.
std::string Text(const MFI_PARAM &p)
{
    return reinterpret_cast<const char *>(p.abData);
}

std::vector<BYTE> Bytes(const MFI_PARAM &p)
{
    // wLength counts the four bytes of length and number ahead of the data. A length of 4 (no
    // data) or 0 (parameter switched off) gives an empty vector instead of a negative end.
    return std::vector<BYTE>(p.abData, p.abData + (p.wLength > 4 ? p.wLength - 4 : 0));
}

struct SerialCase {
    const char *name;
    std::string keys;
    BYTE code;
    // nullptr where the load fails; the test reads it only when `code` is 0.
    const char *unit;      // text of parameter 3 on success
    const char *iniAfter;  // MFiSerialNumber afterwards
};

class SerialCounter : public ::testing::TestWithParam<SerialCase> {};

TEST_P(SerialCounter, UnitGetsTheTextAsReadAndTheIniTheNext)
{
    const SerialCase &c = GetParam();
    TempDir dir;
    Loaded l = Load(dir, c.keys);
    EXPECT_EQ(l.code, c.code);
    if (c.code == 0) {
        EXPECT_EQ(Text(l.rec->m_aParams[3]), c.unit);
    }
    // Checked for failing loads too, because some failures come before the counter is rewritten
    // and some after it.
    EXPECT_EQ(IniGet(l.ini, "MFiSerialNumber"), c.iniAfter);
}

// Each fragment ends its own line, so the cases can put them in front of further keys.
const std::string kHex = "MFiSnConverter=1\r\n", kNoCount = "MFiSnCountEnable=0\r\n";

// A serial of up to eight digits counts as one number, keeps its zero padding and may grow: 019
// gives 020, 999 gives 1000. In a longer one the last eight digits carry into the part before
// them, which may not get wider: 0199999999 gives 0200000000, but 9999999999 fails with 7 and
// stays. Code 8 is a digit outside the base. The whole text may have 16 characters: AB plus 15
// digits fails before the rewrite, while AB plus 12 digits passes, is counted, and only then fails
// on XYZ.
INSTANTIATE_TEST_SUITE_P(
    Mfi, SerialCounter,
    ::testing::Values(
        SerialCase{"no_key_at_all", "", 0, "000000000001", "000000000002"},
        SerialCase{"decimal_019", "MFiSerialNumber=019\r\n", 0, "019", "020"},
        SerialCase{"decimal_short_grows", "MFiSerialNumber=999\r\n", 0, "999", "1000"},
        SerialCase{"decimal_8_digit_carry", "MFiSerialNumber=99999999\r\n", 0, "99999999", "100000000"},
        SerialCase{"hex_8_digit_wrap", kHex + "MFiSerialNumber=FFFFFFFF\r\n", 0, "FFFFFFFF", "100000000"},
        SerialCase{"hex_long_form", kHex + "MFiSerialNumber=0000000000FF\r\n", 0, "0000000000FF", "000000000100"},
        SerialCase{"decimal_long_form_carry", "MFiSerialNumber=0199999999\r\n", 0, "0199999999", "0200000000"},
        SerialCase{"hex_counting_off_canonical", kHex + kNoCount + "MFiSerialNumber=12a\r\n", 0, "12a", "12A"},
        SerialCase{"decimal_counting_off_keeps_padding", kNoCount + "MFiSerialNumber=0042\r\n", 0, "0042", "0042"},
        SerialCase{"decimal_rejects_hex_digit", "MFiSerialNumber=12A\r\n", 8, nullptr, "12A"},
        SerialCase{"hex_rejects_other", kHex + "MFiSerialNumber=12G\r\n", 8, nullptr, "12G"},
        SerialCase{"present_but_empty_not_counted", "MFiSerialNumber=\r\n", 0, "000000000001", ""},
        SerialCase{"prefix_and_15_too_long_untouched", "MFiSnPrefix=AB\r\nMFiSerialNumber=123456789012345\r\n", 7,
                   nullptr, "123456789012345"},
        SerialCase{"suffix_too_long_after_rewrite",
                   "MFiSnPrefix=AB\r\nMFiSerialNumber=000000000007\r\nMFiSnSuffix=XYZ\r\n", 7, nullptr,
                   "000000000008"},
        SerialCase{"prefix_alone_too_long", "MFiSnPrefix=ABCDEFGHIJKLMNOPQ\r\nMFiSerialNumber=1\r\n", 7, nullptr, "1"},
        SerialCase{"decimal_high_part_outgrows", "MFiSerialNumber=9999999999\r\n", 7, nullptr, "9999999999"},
        SerialCase{"hex_high_part_outgrows", kHex + "MFiSerialNumber=FFFFFFFFFF\r\n", 7, nullptr, "FFFFFFFFFF"},
        SerialCase{"high_part_full_without_count", kNoCount + "MFiSerialNumber=9999999999\r\n", 0, "9999999999",
                   "9999999999"},
        SerialCase{"sixteen_is_the_limit", "MFiSnPrefix=AB\r\nMFiSerialNumber=0000000001\r\nMFiSnSuffix=CDEF\r\n", 0,
                   "AB0000000001CDEF", "0000000002"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SerialCounter, PrefixAndSuffixLengthsAreStored)
{
    TempDir dir;
    Loaded l = Load(dir, "MFiSnPrefix=AB\r\nMFiSerialNumber=0001\r\nMFiSnSuffix=Z\r\n");
    ASSERT_EQ(l.code, 0);
    EXPECT_EQ(Text(l.rec->m_aParams[3]), "AB0001Z");
    // Four bytes of length and number, seven characters and the terminator.
    EXPECT_EQ(l.rec->m_aParams[3].wLength, 12);
    EXPECT_EQ(l.rec->m_bSnPrefixLen, 2);
    EXPECT_EQ(l.rec->m_bSnSuffixLen, 1);
    // Two bytes for each of the seven characters plus the two leading bytes of the descriptor.
    EXPECT_EQ(l.rec->m_wSerialDescLen, 16);
    // A later INI without prefix or suffix starts from zero again.
    Loaded m = Load(dir, "MFiSerialNumber=5\r\n");
    ASSERT_EQ(m.code, 0);
    EXPECT_EQ(m.rec->m_bSnPrefixLen, 0);
    EXPECT_EQ(m.rec->m_bSnSuffixLen, 0);
}

// `check` gets the record only after the load has returned 0.
struct RecordCase {
    const char *name;
    std::string keys;
    std::function<void(const CMpFeatures &)> check;
};

// Each case sets only its own keys, so everything else it compares is a default. Values out of
// range are replaced, not refused: match actions 5 and -1 both become 1, and mode 258 (0x102) is
// first cut to its low byte 2. An empty MFiVID counts as missing, but text that is no hex number
// gives 0.
TEST(MFiRecord, KeysAndTheirRules)
{
    const RecordCase cases[] = {
        {"defaults", "",
         [](const CMpFeatures &r) {
             // Sum of the wLength values of the parameters in the block;
             // EmptyIniGivesTheReferenceBlock spells them out one by one.
             EXPECT_EQ(r.m_wParamTotal, 200);
             EXPECT_EQ(r.m_bFlags, CMpFeatures::FLAG_APP_MATCH);
             EXPECT_EQ(r.m_wVid, 0x5A17);
             EXPECT_EQ(r.m_wPid, 0x6104);
             EXPECT_EQ(r.m_wBcd, 0);
             EXPECT_EQ(r.m_bMode, 0);
             // Length 4 is a parameter that is present but has no data, unlike length 0 below.
             EXPECT_EQ(r.m_aParams[6].wLength, 4);
             EXPECT_EQ(r.m_aParams[7].wLength, 4);
             EXPECT_EQ(Bytes(r.m_aParams[8]), std::vector<BYTE>{0});
             // 18 characters and the terminator. The bundle id is no parameter, so no four leading
             // bytes are counted.
             EXPECT_EQ(r.m_BundleId.wLength, 19);
             EXPECT_STREQ(reinterpret_cast<const char *>(r.m_BundleId.abData), "com.kirosdk.camera");
         }},
        {"app_matching_off", "MFiAppMatchEnable=0\r\n",
         [](const CMpFeatures &r) {
             // Length 0 leaves the parameter out altogether, so the total drops by its full 15
             // bytes: 4 leading, 10 characters and the terminator.
             EXPECT_EQ(r.m_aParams[11].wLength, 0);
             EXPECT_EQ(r.m_bFlags & CMpFeatures::FLAG_APP_MATCH, 0);
             EXPECT_EQ(r.m_wParamTotal, 200 - 15);
         }},
        {"launch_and_power", "MFiAppLaunchEnable=1\r\nMFiPowerCharge=1\r\n",
         [](const CMpFeatures &r) {
             // Four leading bytes and four two-byte entries. With launch alone only the first
             // entry, EA 02, remains.
             EXPECT_EQ(r.m_aParams[6].wLength, 12);
             EXPECT_EQ(Bytes(r.m_aParams[6]), (std::vector<BYTE>{0xEA, 0x02, 0xAE, 0x00, 0xAE, 0x02, 0xAE, 0x03}));
             EXPECT_EQ(Bytes(r.m_aParams[7]), (std::vector<BYTE>{0xAE, 0x01}));
             EXPECT_EQ(Bytes(r.m_aParams[8]), std::vector<BYTE>{2});
             EXPECT_EQ(r.m_bFlags, CMpFeatures::FLAG_APP_LAUNCH | CMpFeatures::FLAG_APP_MATCH |
                                       CMpFeatures::FLAG_POWER_CHARGE);
             // Parameter 6 gains four entries and parameter 7 one; parameter 8 changes its value
             // but not its length.
             EXPECT_EQ(r.m_wParamTotal, 200 + 8 + 2);
         }},
        {"launch_only", "MFiAppLaunchEnable=1\r\n",
         [](const CMpFeatures &r) {
             EXPECT_EQ(Bytes(r.m_aParams[6]), (std::vector<BYTE>{0xEA, 0x02}));
             EXPECT_EQ(r.m_aParams[7].wLength, 4);
         }},
        {"match_action_out_of_range", "MFiProtocolMatchAction=5\r\n",
         [](const CMpFeatures &r) { EXPECT_EQ(r.m_aSubParams[2].abData[0], 1); }},
        {"match_action_negative", "MFiProtocolMatchAction=-1\r\n",
         [](const CMpFeatures &r) { EXPECT_EQ(r.m_aSubParams[2].abData[0], 1); }},
        {"match_action_kept", "MFiProtocolMatchAction=3\r\n",
         [](const CMpFeatures &r) { EXPECT_EQ(r.m_aSubParams[2].abData[0], 3); }},
        {"mode_7", "MFiModeSel=7\r\n", [](const CMpFeatures &r) { EXPECT_EQ(r.m_bMode, 3); }},
        {"mode_258_low_byte", "MFiModeSel=258\r\n", [](const CMpFeatures &r) { EXPECT_EQ(r.m_bMode, 2); }},
        {"empty_vid", "MFiVID=\r\n", [](const CMpFeatures &r) { EXPECT_EQ(r.m_wVid, 0x5A17); }},
        {"five_hex_digits", "MFiPID=12345\r\nMFiVID=abcd\r\nMFiBCD=0102\r\n",
         [](const CMpFeatures &r) {
             // Only the first four digits count: 12345 gives 0x1234, not 0x2345.
             EXPECT_EQ(r.m_wPid, 0x1234);
             EXPECT_EQ(r.m_wVid, 0xABCD);
             EXPECT_EQ(r.m_wBcd, 0x0102);
         }},
        {"unparsable_hex", "MFiVID=xyz\r\n", [](const CMpFeatures &r) { EXPECT_EQ(r.m_wVid, 0); }},
        {"four_character_device_name", "MFiDeviceName=Cam1\r\n",
         [](const CMpFeatures &r) {
             // 4 leading bytes, 4 characters and the terminator; the descriptor below takes (4 +
             // 1) * 2 = 10.
             EXPECT_EQ(r.m_aParams[0].wLength, 9);
             EXPECT_EQ(r.m_wDevNameDescLen, 10);
             EXPECT_EQ(Text(r.m_DevName), "Cam1");
         }},
        {"empty_device_name_keeps_template", "MFiDeviceName=\r\n",
         [](const CMpFeatures &r) {
             // An empty value does not blank the name. The default has 11 characters, hence a
             // descriptor of (11 + 1) * 2 = 24 bytes.
             EXPECT_EQ(Text(r.m_aParams[0]), "USB 2.0 Cam");
             EXPECT_EQ(r.m_wDevNameDescLen, 24);
         }},
        {"protocol_name", "MFiProtocolName=com.example.p\r\n",
         [](const CMpFeatures &r) {
             EXPECT_EQ(r.m_aSubParams[1].wLength, 4 + 14);
             // Parameter 10 contains the sub-parameters, so its length must follow theirs: the
             // default name's 24 bytes go out of the 44 and 18 come in, which leaves 38.
             EXPECT_EQ(r.m_aParams[10].wLength, 44 - 24 + 18);
             EXPECT_EQ(r.m_wProtocolDescLen, 28);
         }},
        {"bundle_id", "MFiBundleId=org.example.x\r\n",
         [](const CMpFeatures &r) {
             EXPECT_EQ(r.m_BundleId.wLength, 14);
             EXPECT_STREQ(reinterpret_cast<const char *>(r.m_BundleId.abData), "org.example.x");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Loaded l = Load(dir, c.keys);
        // A failed load ends the whole test, not just this case; the trace above names the case it
        // happened in.
        ASSERT_EQ(l.code, 0);
        c.check(*l.rec);
    }
}

// The 400 characters bring parameter 2 to 405 bytes and the total to 574. The limit is checked
// after the serial number has been taken, so a refused load still uses one up.
TEST(MFiRecord, ParametersOver480BytesFailAfterTheCounterAdvanced)
{
    TempDir dir;
    Loaded l = Load(dir, "MFiSerialNumber=41\r\nMFiManufacturer=" + std::string(400, 'M') + "\r\n");
    EXPECT_EQ(l.code, 9);
    EXPECT_EQ(IniGet(l.ini, "MFiSerialNumber"), "42");
}

TEST(MFiRecord, MissingIniIsAllDefaults)
{
    TempDir dir;
    auto rec = std::make_unique<CMpFeatures>();
    CKiroBin bin;
    // Called directly because Load() would create the file.
    EXPECT_EQ(bin.LoadMFiFeatures(dir.Wide("none.ini").c_str(), *rec), 0);
    EXPECT_EQ(rec->m_wParamTotal, 200);
}

// ---- The block -----------------------------------------------------------

std::vector<BYTE> BuildBlock(const CMpFeatures &rec, BYTE *code = nullptr)
{
    // Filled with 0xFF so that a byte the builder leaves alone differs from the zeros it writes.
    std::vector<BYTE> image(CKiroBin::kImageSize, 0xFF);
    BYTE r = rec.BuildMFiBlock(image.data());
    if (code)
        *code = r;
    // The builder gets the start of the image and places its 4096 bytes at 0x6000; the tests index
    // from the start of the block.
    return std::vector<BYTE>(image.begin() + 0x6000, image.begin() + 0x7000);
}

// Takes ints so that lengths and characters can be listed together; only the low byte of each is
// stored.
void Append(std::vector<BYTE> &v, std::initializer_list<int> bytes)
{
    for (int b : bytes)
        v.push_back(static_cast<BYTE>(b));
}
void AppendText(std::vector<BYTE> &v, const char *s)
{
    // The + 1 copies the terminator as well, which the parameter lengths include.
    v.insert(v.end(), s, s + std::strlen(s) + 1);
}
// A USB string descriptor: total length, type 3, then each character as two bytes, low byte first,
// without a terminator. The length byte is right up to 126 characters, (126 + 1) * 2 = 254.
void AppendDescriptor(std::vector<BYTE> &v, const char *s)
{
    size_t n = std::strlen(s);
    Append(v, {static_cast<int>((n + 1) * 2), 3});
    for (size_t i = 0; i < n; ++i)
        Append(v, {s[i], 0});
}

// Builds the expected 4096 bytes from literals alone, so an error in the length or address
// arithmetic of the record cannot cancel itself out.
TEST(MFiBlock, EmptyIniGivesTheReferenceBlock)
{
    TempDir dir;
    Loaded l = Load(dir, "");
    ASSERT_EQ(l.code, 0);
    // Preset to a value other than 0, so the check below proves that the builder's result arrived.
    BYTE code = 0xEE;
    std::vector<BYTE> block = BuildBlock(*l.rec, &code);
    ASSERT_EQ(code, 0);

    // After the first two bytes come pairs of length and address, high byte first: 0x00C8 bytes at
    // 0x6040, 0x0028 at 0x6108 and so on. An address is 0x6000 plus the offset in the block. VID
    // and PID stand low byte first (17 5A, 04 61). Byte 31 is the low byte of the sum of bytes 0
    // to 30, 0x6C1.
    std::vector<BYTE> want = {0x99, 0x01, 0x00, 0xC8, 0x60, 0x40, 0x00, 0x28, 0x61, 0x08, 0x00, 0x22, 0x61, 0x30,
                              0x00, 0x1A, 0x61, 0x52, 0x00, 0x13, 0x61, 0x6C, 0x17, 0x5A, 0x04, 0x61, 0x00, 0x18,
                              0x61, 0x7F, 0x00, 0xC1, 0x99, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    // Zeros up to byte 62; byte 63 then sums bytes 32 to 62: 0x99 + 0x02 + 0x02 = 0x9D.
    want.resize(63, 0);
    want.push_back(0x9D);
    // Parameters 0-13 and 16, 200 bytes.
    Append(want, {0, 16, 0, 0});  AppendText(want, "USB 2.0 Cam");
    Append(want, {0, 15, 0, 1});  AppendText(want, "ZP-WQ7-E38");
    Append(want, {0, 21, 0, 2});  AppendText(want, "Belvexium CO.LTD");
    Append(want, {0, 17, 0, 3});  AppendText(want, "000000000001");
    Append(want, {0, 8, 0, 4});   AppendText(want, "6.1");
    Append(want, {0, 8, 0, 5});   AppendText(want, "3.0");
    // No data, but the four leading bytes are still written.
    Append(want, {0, 4, 0, 6});
    Append(want, {0, 4, 0, 7});
    Append(want, {0, 5, 0, 8, 0});
    Append(want, {0, 6, 0, 9, 0x00, 0x64});
    // Holds four sub-parameters, each with its own length and number: 4 + 5 + 24 + 5 + 6 = 44.
    Append(want, {0, 44, 0, 10, 0, 5, 0, 0, 1, 0, 24, 0, 1});
    AppendText(want, "com.QRTVX1.Cam0.0.1");
    Append(want, {0, 5, 0, 2, 1, 0, 6, 0, 3, 0, 0});
    Append(want, {0, 15, 0, 11}); AppendText(want, "123456789A");
    Append(want, {0, 7, 0, 12});  AppendText(want, "en");
    Append(want, {0, 7, 0, 13});  AppendText(want, "en");
    // Nested in the same way: 4 + 6 + 9 + 4 = 23. Numbers 14 and 15 do not occur.
    Append(want, {0, 23, 0, 16, 0, 6, 0, 0, 0, 0, 0, 9, 0, 1});
    AppendText(want, "iAP2");
    Append(want, {0, 4, 0, 2});
    // 0x40 of header plus 200. Each size asserted from here on is the offset of the next text, and
    // must match its address in the header.
    ASSERT_EQ(want.size(), 0x108u);
    AppendDescriptor(want, "com.QRTVX1.Cam0.0.1");
    ASSERT_EQ(want.size(), 0x130u);
    AppendDescriptor(want, "Belvexium CO.LTD");
    ASSERT_EQ(want.size(), 0x152u);
    AppendDescriptor(want, "000000000001");
    ASSERT_EQ(want.size(), 0x16Cu);
    // The only one of the five texts stored as plain bytes with a terminator instead of a
    // descriptor.
    AppendText(want, "com.kirosdk.camera");
    ASSERT_EQ(want.size(), 0x17Fu);
    AppendDescriptor(want, "USB 2.0 Cam");
    // The rest must be zero, not the 0xFF of the image: the builder writes the block to its end.
    want.resize(4096, 0);
    EXPECT_EQ(block, want);
    // Advanced once, by the load; building the block does not count again.
    EXPECT_EQ(IniGet(l.ini, "MFiSerialNumber"), "000000000002");
}

TEST(MFiBlock, LongDescriptorKeepsOnlyItsLowByteInByteZero)
{
    TempDir dir;
    Loaded l = Load(dir, "MFiManufacturer=" + std::string(130, 'm') + "\r\n");
    ASSERT_EQ(l.code, 0);
    std::vector<BYTE> b = BuildBlock(*l.rec);
    kiro::mfi::HeaderView h = kiro::mfi::DecodeHeader(b.data());
    // (130 + 1) * 2 = 262 = 0x106. The header has two bytes for it, the descriptor's first byte
    // only room for 0x06.
    EXPECT_EQ(h.wManufacturerLen, 262);
    size_t at = kiro::mfi::AddressOffset(h.wManufacturerAddr);
    EXPECT_EQ(b[at], 0x06);
    EXPECT_EQ(b[at + 1], 3);
    // The next descriptor starts after the full 262 bytes, not after 6.
    EXPECT_EQ(kiro::mfi::AddressOffset(h.wSerialAddr), at + 262);
    std::string text;
    // Needs the length from the header, since the one inside the descriptor is cut.
    ASSERT_TRUE(kiro::mfi::DescriptorText(b.data(), h.wManufacturerAddr, h.wManufacturerLen, text));
    EXPECT_EQ(text, std::string(130, 'm'));
}

TEST(MFiBlock, HeaderFieldsFromTheRecord)
{
    TempDir dir;
    Loaded l = Load(dir, "MFiSnPrefix=AB\r\nMFiSerialNumber=0001\r\nMFiSnSuffix=Z\r\nMFiVID=1234\r\n"
                         "MFiPID=ABCD\r\nMFiBCD=0210\r\nMFiModeSel=2\r\nMFiAppLaunchEnable=1\r\n");
    ASSERT_EQ(l.code, 0);
    std::vector<BYTE> b = BuildBlock(*l.rec);
    EXPECT_EQ(b[22], 0x34);
    EXPECT_EQ(b[23], 0x12);
    EXPECT_EQ(b[24], 0xCD);
    EXPECT_EQ(b[25], 0xAB);
    EXPECT_EQ(b[30], 2);
    EXPECT_EQ(b[34], 0x10);
    EXPECT_EQ(b[35], 0x02);
    // Bytes 36 and 37 are the lengths of prefix and suffix, here AB and Z.
    EXPECT_EQ(b[36], 2);
    EXPECT_EQ(b[37], 1);
    EXPECT_EQ(b[38], CMpFeatures::FLAG_APP_LAUNCH | CMpFeatures::FLAG_APP_MATCH);
    kiro::mfi::HeaderView h = kiro::mfi::DecodeHeader(b.data());
    EXPECT_TRUE(h.bChecksum1Ok);
    EXPECT_TRUE(h.bChecksum2Ok);
}

TEST(MFiBlock, ChecksumIsTheSumModulo256)
{
    BYTE header[64] = {};
    for (int i = 0; i <= 30; ++i)
        header[i] = 0x12;  // 31 * 0x12 = 0x22E
    header[30] = 0x18;     // + 6 = 0x234
    // Both ends belong to the range: without byte 30 the sum would be 30 * 0x12 = 0x21C and the
    // result 0x1C.
    EXPECT_EQ(kiro::mfi::Checksum(header, 0, 30), 0x34);
}

TEST(MFiBlock, ContentOver4032BytesIsRefusedAndTheImageUntouched)
{
    TempDir dir;
    Loaded l = Load(dir, "MFiBundleId=" + std::string(3900, 'b') + "\r\n");
    // The load accepts the long bundle id because it is not part of the parameters limited to 480
    // bytes; only the builder sees the total.
    ASSERT_EQ(l.code, 0);
    std::vector<BYTE> image(CKiroBin::kImageSize, 0xFF);
    EXPECT_EQ(l.rec->BuildMFiBlock(image.data()), 10);
    // Compares the whole image, so the size must be checked before the first byte is written.
    EXPECT_EQ(image, std::vector<BYTE>(CKiroBin::kImageSize, 0xFF));

    // Exactly at the limit it still fits.
    size_t room = 4032 - (200 + 40 + 34 + 26 + 24);
    // 4032 is the block without its 64-byte header. Parameters and the four descriptors take 324
    // bytes, which leaves 3708 for the bundle id: 3707 characters and the terminator.
    Loaded m = Load(dir, "MFiBundleId=" + std::string(room - 1, 'b') + "\r\n");
    ASSERT_EQ(m.code, 0);
    BYTE code = 0xEE;
    std::vector<BYTE> b = BuildBlock(*m.rec, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(b[4095], 0);  // the device-name descriptor's last high byte
    EXPECT_EQ(b[4094], 'm');
}

}  // namespace
