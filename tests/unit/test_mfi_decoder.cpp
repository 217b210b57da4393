// Reading an MFi block that nobody vouches for, and the INI keys it yields.
#include "common/TestFiles.h"
#include "mfi/MFiBlockDecoder.h"
#include "mfi/MpFeatures.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace kirotest;
using namespace kiro::mfi;

namespace {

struct Block {
    std::vector<uint8_t> b = std::vector<uint8_t>(kBlockSize, 0);
    Block()
    {
        b[0] = 0x99;
        b[1] = 0x01;
        b[32] = 0x99;
        b[33] = 0x02;
    }
    void Be(size_t off, unsigned v)
    {
        b[off] = static_cast<uint8_t>(v >> 8);
        b[off + 1] = static_cast<uint8_t>(v);
    }
    // Appends a parameter at `off`; returns the offset after it.
    size_t Param(size_t off, unsigned id, const std::string &data, int lengthOverride = -1)
    {
        Be(off, lengthOverride >= 0 ? static_cast<unsigned>(lengthOverride) : 4 + data.size());
        Be(off + 2, id);
        for (size_t i = 0; i < data.size() && off + 4 + i < kBlockSize; ++i)
            b[off + 4 + i] = static_cast<uint8_t>(data[i]);
        return off + 4 + data.size();
    }
    std::map<std::string, std::string> Keys() const
    {
        std::vector<IniKey> keys;
        std::map<std::string, std::string> m;
        if (CollectIniKeys(b.data(), keys))
            for (const auto &k : keys)
                m[k.pszKey] = k.value;
        return m;
    }
};

std::string Z(const std::string &s)
{
    return s + std::string(1, '\0');
}

struct HostileCase {
    const char *name;
    std::function<void(Block &)> make;
    std::function<void(const std::map<std::string, std::string> &)> check;
};

TEST(MFiBlockDecoder, NumbersFromTheBlockAreNotTrusted)
{
    const HostileCase cases[] = {
        {"parameter_running_past_the_block",
         [](Block &k) {
             k.Be(2, 0xFFFF);
             size_t next = k.Param(64, P_DEVICE_NAME, Z("ok"));
             k.Param(next, P_MODEL, Z("too long"), 0xFFF0);
         },
         [](const auto &m) {
             EXPECT_EQ(m.at("MFiDeviceName"), "ok");
             EXPECT_EQ(m.count("MFiModelIdentifier"), 0u);
             EXPECT_EQ(m.at("MFiVID"), "0000");
         }},
        {"length_shorter_than_its_header",
         [](Block &k) {
             k.Be(2, 100);
             k.Param(64, P_DEVICE_NAME, "", 2);
         },
         [](const auto &m) { EXPECT_EQ(m.count("MFiDeviceName"), 0u); }},
        {"text_without_zero_cut_at_block_end",
         [](Block &k) {
             k.Be(2, 4032);
             k.Param(64, P_MANUFACTURER, std::string(4028, 'x'));
         },
         [](const auto &m) { EXPECT_EQ(m.at("MFiManufacturer"), std::string(4028, 'x')); }},
        {"bundle_at_the_last_byte",
         [](Block &k) {
             k.Be(18, 40);
             k.Be(20, 0x6FFF);
             k.b[4095] = 'q';
         },
         [](const auto &m) { EXPECT_EQ(m.at("MFiBundleId"), "q"); }},
        {"bundle_length_zero_is_empty",
         [](Block &k) {
             k.Be(18, 0);
             k.Be(20, 0x6100);
             k.b[0x100] = 'q';
         },
         [](const auto &m) { EXPECT_EQ(m.at("MFiBundleId"), ""); }},
        {"protocol_sub_lengths_outside_the_block",
         [](Block &k) {
             k.Be(2, 12);
             std::string data = "\xFF\xF0\x00\x00";
             k.Param(64, P_PROTOCOL, data + "abcd");
         },
         [](const auto &m) {
             EXPECT_EQ(m.count("MFiProtocolName"), 0u);
             EXPECT_EQ(m.count("MFiProtocolMatchAction"), 0u);
         }},
        {"protocol_third_sub_outside",
         [](Block &k) {
             k.Be(2, 4 + 5 + 9);
             std::string data = std::string("\x00\x05\x00\x00\x01", 5) + std::string("\xFF\x00\x00\x01", 4) + Z("nam");
             k.Param(64, P_PROTOCOL, data);
         },
         [](const auto &m) {
             EXPECT_EQ(m.at("MFiProtocolName"), "nam");
             EXPECT_EQ(m.count("MFiProtocolMatchAction"), 0u);
         }},
        {"prefix_and_suffix_longer_than_the_serial",
         [](Block &k) {
             k.Be(2, 9);
             k.b[36] = 200;
             k.b[37] = 200;
             k.Param(64, P_SERIAL, Z("1234"));
         },
         [](const auto &m) {
             EXPECT_EQ(m.at("MFiSnPrefix"), "1234");
             EXPECT_EQ(m.at("MFiSerialNumber"), "");
             EXPECT_EQ(m.at("MFiSnSuffix"), "");
         }},
        {"serial_length_beyond_its_text",
         [](Block &k) {
             k.Be(2, 40);
             k.b[36] = 1;
             k.b[37] = 1;
             k.Param(64, P_SERIAL, Z("A12Z") + std::string(20, '\0'), 40);
         },
         [](const auto &m) {
             EXPECT_EQ(m.at("MFiSnPrefix"), "A");
             EXPECT_EQ(m.at("MFiSerialNumber"), "12");
             EXPECT_EQ(m.at("MFiSnSuffix"), "Z");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Block k;
        c.make(k);
        c.check(k.Keys());
    }
}

TEST(MFiBlockDecoder, HeaderKeys)
{
    Block k;
    k.b[22] = 0x17;
    k.b[23] = 0x5A;
    k.b[24] = 0x04;
    k.b[25] = 0x61;
    k.b[30] = 3;
    k.b[34] = 0x10;
    k.b[35] = 0x02;
    k.b[38] = 0x01;
    k.Be(2, 5 + 9);
    k.Param(64, P_POWER, std::string(1, '\x02'));
    std::string proto = std::string("\x00\x05\x00\x00\x01", 5) + std::string("\x00\x06\x00\x01", 4) + Z("p") +
                        std::string("\x00\x05\x00\x02\x1F", 5);
    k.Be(2, 5 + 4 + static_cast<unsigned>(proto.size()));
    k.Param(69, P_PROTOCOL, proto);
    auto m = k.Keys();
    EXPECT_EQ(m.at("MFiVID"), "5A17");
    EXPECT_EQ(m.at("MFiPID"), "6104");
    EXPECT_EQ(m.at("MFiModeSel"), "3");
    EXPECT_EQ(m.at("MFiBCD"), "0210");
    EXPECT_EQ(m.at("MFiAppLaunchEnable"), "1");
    EXPECT_EQ(m.at("MFiPowerCharge"), "1");
    EXPECT_EQ(m.at("MFiProtocolName"), "p");
    EXPECT_EQ(m.at("MFiProtocolMatchAction"), "1f");

    // Without the second signature the release number is not the block's.
    k.b[33] = 0x00;
    EXPECT_EQ(k.Keys().count("MFiBCD"), 0u);
}

TEST(MFiBlockDecoder, WrongFirstSignature)
{
    std::vector<uint8_t> ff(kBlockSize, 0xFF);
    std::vector<IniKey> keys;
    EXPECT_FALSE(CollectIniKeys(ff.data(), keys));
    EXPECT_TRUE(keys.empty());
}

TEST(WriteMFiIni, KeysWrittenAndKeysLeftAlone)
{
    TempDir dir;
    auto ini = dir.Path("out.ini");
    WriteText(ini, "[MP_FEATURES]\r\nMFiAppMatchEnable=0\r\nMFiSnCountEnable=0\r\nMFiAppMatchTeamId=KEEP\r\n");
    Block k;
    k.Be(2, 13);
    k.Param(64, P_DEVICE_NAME, Z("line\r\n[MP_SETTING]\r\nBinFile=evil"), 13);
    EXPECT_EQ(CMpFeatures::WriteMFiIni(k.b.data(), ini.wstring().c_str()), 0);
    EXPECT_EQ(IniGet(ini, "MFiDeviceName"), "line");
    EXPECT_EQ(IniGet(ini, "BinFile", "MP_SETTING"), "<absent>");
    EXPECT_EQ(IniGet(ini, "MFiAppMatchEnable"), "0");
    EXPECT_EQ(IniGet(ini, "MFiAppMatchTeamId"), "KEEP");
    EXPECT_EQ(IniGet(ini, "MFiSnCountEnable"), "0");
    EXPECT_EQ(IniGet(ini, "MFiSnConverter"), "0");
    EXPECT_EQ(IniGet(ini, "MFiBundleId"), "");
}

TEST(WriteMFiIni, NoBlockWritesNothing)
{
    TempDir dir;
    auto ini = dir.Path("out.ini");
    WriteText(ini, "");
    std::vector<uint8_t> ff(kBlockSize, 0xFF);
    EXPECT_EQ(CMpFeatures::WriteMFiIni(ff.data(), ini.wstring().c_str()), 12);
    EXPECT_EQ(ReadText(ini), "");
}

}  // namespace
