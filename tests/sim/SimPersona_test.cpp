// Personas: built-in presets, JSON files, and what a bad file is told.
#include "SimTestUtil.h"

#include "sim/SimHost.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

using namespace kiro::sim;
using namespace simtest;

namespace {

TEST(SimPersona, BuiltinsIncludeDefaultAndGenerations)
{
    auto names = BuiltinPersonaNames();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "default");
    SimPersona p;
    ASSERT_TRUE(BuiltinPersona("gen-a", p));
    EXPECT_LT(p.wXuVer, 0x300);
    ASSERT_TRUE(BuiltinPersona("default", p));
    EXPECT_GE(p.wXuVer, 0x300);
    EXPECT_EQ(p.intFwVer.size(), 11u);
    EXPECT_FALSE(BuiltinPersona("no-such", p));
}

TEST(SimPersona, IdentityKeysAndChipPresets)
{
    SimPersona p;
    std::string err;
    ASSERT_TRUE(ParsePersonaJson(
        R"({"hwVer": "hex:01020304", "extSensorApId": "0x1234", "extFwVer": 5, "intFwVerFailures": 3,
            "resetDelayMs": 50})", p, err)) << err;
    EXPECT_EQ(p.hwVer.size(), 4u);
    EXPECT_EQ(p.extSensorApId, 0x1234);
    EXPECT_EQ(p.extFwVer, 5);
    EXPECT_EQ(p.intFwVerFailures, 3u);
    EXPECT_EQ(p.resetDelayMs, 50u);
    // A hardware version of four bytes makes the control four bytes long.
    CSimCamera cam(1, p, "X");
    EXPECT_EQ(cam.ControlLength(UNIT_VENDOR, XU_CTRL_HW_VER), 4);

    auto names = BuiltinPersonaNames();
    for (const char *chip : {"kc1475", "kc6917", "kc9614", "kc9761", "other-webcam"})
        EXPECT_NE(std::find(names.begin(), names.end(), chip), names.end()) << chip;
    ASSERT_TRUE(BuiltinPersona("kc9614", p));
    EXPECT_EQ(p.devStatus[7], 2);
    EXPECT_GE(p.wXuVer, 0x300);
    ASSERT_TRUE(BuiltinPersona("other-webcam", p));
    EXPECT_FALSE(p.hasVendorXu);
}

TEST(SimPersona, JsonSetsEveryField)
{
    const char *text = R"({
        "base": "gen-a",
        "name": "bench-7",
        "vid": "0x0C45", "pid": 25, "bcdDevice": "0x0203", "hub": 3, "port": 4,
        "friendlyName": "Bench cam",
        "instanceId": "6&ABCDEF&0&0002",
        "driver": "avstream",
        "h264Xu": false,
        "controls": {"XU_CTRL_REG": 19, "0x18": 0},
        "h264Controls": {"H264_CTRL_VERSION": 3},
        "xuPrefix": "FF", "wXuVer": 1, "exMemPrefix": "EM", "wExMemVer": "0x0102",
        "ctrlVerTail": "0a0b0c",
        "intFwVer": "ABCDEFGHIJK",
        "hwVer": [1, 2, 3, 4, 5, 6, 7, 8],
        "devStatus": "hex:01 00 01 01 00 02 00 05 00 00 00",
        "extRomSize": 131072,
        "dacAddr": "0x4C",
        "memory": [{"space": "mcu_data", "addr": 32, "bytes": "0102"}]
    })";
    SimPersona p;
    std::string err;
    ASSERT_TRUE(ParsePersonaJson(text, p, err)) << err;
    EXPECT_EQ(p.name, "bench-7");
    EXPECT_EQ(p.vid, 0x0C45);
    EXPECT_EQ(p.pid, 25);
    EXPECT_EQ(p.bcdDevice, 0x0203);
    EXPECT_EQ(p.hub, 3);
    EXPECT_EQ(p.port, 4);
    EXPECT_EQ(p.friendlyName, "Bench cam");
    EXPECT_EQ(p.driverKind, SIM_DRV_AVSTREAM);
    EXPECT_FALSE(p.hasH264Xu);
    EXPECT_EQ(p.vendorLengths.at(XU_CTRL_REG), 19);
    EXPECT_EQ(p.vendorLengths.at(XU_CTRL_EXT_ROM_READ_512), 0);
    EXPECT_EQ(p.h264Lengths.at(H264_CTRL_VERSION), 3);
    EXPECT_EQ(p.xuPrefix, "FF");
    EXPECT_EQ(p.wXuVer, 1);
    EXPECT_EQ(p.wExMemVer, 0x0102);
    EXPECT_EQ(p.ctrlVerTail, (Bytes{0x0A, 0x0B, 0x0C}));
    EXPECT_EQ(p.intFwVer, (Bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K'}));
    EXPECT_EQ(p.hwVer, Ramp(8, 1));
    EXPECT_EQ(p.devStatus.size(), 11u);
    EXPECT_EQ(p.devStatus[7], 5);
    EXPECT_EQ(p.extRomSize, 131072u);
    EXPECT_EQ(p.dacAddr, 0x4C);
    ASSERT_EQ(p.memory.size(), 1u);
    EXPECT_EQ(p.memory[0].space, SPACE_MCU_DATA);
    EXPECT_EQ(p.memory[0].addr, 32u);
    EXPECT_EQ(p.setfileVer.size(), 12u) << "kept from the base";
}

TEST(SimPersona, BadJsonIsRefusedWithTheReason)
{
    struct Case {
        const char *json;
        const char *mention;
    };
    const Case cases[] = {
        {"{", "JSON"},
        {"[1, 2]", "object"},
        {R"({"vidd": 1})", "vidd"},
        {R"({"vid": 65536})", "vid"},
        {R"({"vid": -1})", "vid"},
        {R"({"pid": "0x12G"})", "pid"},
        {R"({"controls": {"XU_CTRL_NOPE": 35}})", "XU_CTRL_NOPE"},
        {R"({"controls": {"XU_CTRL_REG": 5000}})", "XU_CTRL_REG"},
        {R"({"controls": {"H264_CTRL_VERSION": 2}})", "H264_CTRL_VERSION"},
        {R"({"xuPrefix": "XUX"})", "xuPrefix"},
        {R"({"extRomSize": 3000})", "extRomSize"},
        {R"({"driver": "usb3"})", "driver"},
        {R"({"memory": [{"space": "dram", "addr": 0, "bytes": "00"}]})", "memory"},
        {R"({"memory": [{"space": "reg", "addr": 4294967295, "bytes": "0000"}]})", "memory"},
        {R"({"hwVer": "hex:0g"})", "hwVer"},
        {R"({"hwVer": [1, 2, 3, 4, 5]})", "hwVer"},
        {R"({"extFwVer": 65536})", "extFwVer"},
        {R"({"resetDelayMs": 60001})", "resetDelayMs"},
        {R"({"instanceId": "a#b"})", "instanceId"},
        {R"({"base": "nope"})", "base"},
        {R"({"h264Xu": 1})", "h264Xu"},
        {R"({"dacAddr": "0x6E"})", "dacAddr"},   // the sensor's
        {R"({"dacAddr": 256})", "dacAddr"},
    };
    for (const Case &c : cases) {
        SimPersona p;
        p.name = "untouched";
        std::string err;
        EXPECT_FALSE(ParsePersonaJson(c.json, p, err)) << c.json;
        EXPECT_NE(err.find(c.mention), std::string::npos) << c.json << " -> " << err;
        EXPECT_EQ(p.name, "untouched") << "a refused file changes nothing";
    }
}

TEST(SimPersona, FilesLoadByPathAndMissingOnesFail)
{
    auto path = TempPath("persona").string() + ".json";
    {
        std::ofstream f(path);
        f << R"({"name": "from-file", "pid": 7})";
    }
    SimPersona p;
    std::string err;
    ASSERT_TRUE(ResolvePersona(path, p, err)) << err;
    EXPECT_EQ(p.name, "from-file");
    EXPECT_EQ(p.pid, 7);
    std::filesystem::remove(path);
    EXPECT_FALSE(ResolvePersona(path, p, err));
    EXPECT_NE(err.find(path), std::string::npos);
    EXPECT_FALSE(ResolvePersona("missing-preset", p, err));
}

TEST(SimPersona, DevicePathsHaveTheWindowsFormAndAreUniqueAndStable)
{
    CSimHost h1, h2;
    SimPersona p;
    BuiltinPersona("default", p);
    p.vid = 0xabcd;
    auto a = h1.AddCamera(p), b = h1.AddCamera(p);
    auto again = h2.AddCamera(p);
    const std::regex form(R"(\\\\\?\\USB#VID_ABCD&PID_0001&MI_00#[0-9A-F&]+#\{6994AD05-93EF-11D0-A3CC-00A0C9223196\}\\GLOBAL)");
    EXPECT_TRUE(std::regex_match(a->DevicePath(), form)) << a->DevicePath();
    EXPECT_TRUE(std::regex_match(b->DevicePath(), form)) << b->DevicePath();
    EXPECT_NE(a->DevicePath(), b->DevicePath());
    EXPECT_EQ(a->DevicePath(), again->DevicePath());

    p.instanceId = "6&1a2b&0&0000";
    auto c = h1.AddCamera(p), d = h1.AddCamera(p);
    EXPECT_NE(c->DevicePath().find("#6&1A2B&0&0000#"), std::string::npos) << c->DevicePath();
    EXPECT_NE(c->DevicePath(), d->DevicePath());
    EXPECT_EQ(h1.FindByPath(c->DevicePath())->Id(), c->Id());
}

}  // namespace
