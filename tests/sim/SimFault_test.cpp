// Fault texts as personas, kirotool and the FAULT message give them, and what
// a plan does to the requests of one camera.
#include "SimTestUtil.h"

#include "sim/SimFault.h"
#include "sim/SimPersona.h"

#include <gtest/gtest.h>

using namespace kiro::sim;
using namespace simtest;

namespace {

TEST(SimFault, TextsParseAndRefuseWithTheirReason)
{
    struct {
        const char *text;
        const char *error;   // null: parses, and prints back as `canonical`
        const char *canonical;
    } cases[] = {
        {"fail", nullptr, "fail"},
        {"fail,sel=0x06,req=get,nth=3", nullptr, "fail,sel=6,req=get,nth=3,count=1"},
        {"hang,unit=h264,ms=10,nth=2,count=0", nullptr, "hang,unit=h264,nth=2,count=0,ms=10"},
        {"garbage,sel=27,at=3,bytes=a5ff", nullptr, "garbage,sel=27,at=3,bytes=a5ff"},
        {"flip-bit,bit=7", nullptr, "flip-bit,bit=7"},
        {"eeprom-nak", nullptr, "eeprom-nak"},
        {"explode", "unknown fault \"explode\"", nullptr},
        {"fail,sel=256", "bad value in \"sel=256\"", nullptr},
        {"fail,nth=0", "bad value in \"nth=0\"", nullptr},
        {"short,ms=3", "\"ms\" does not apply to short", nullptr},
        {"flash-busy,sel=3", "\"sel\" does not apply to flash-busy", nullptr},
        {"flip-bit,bit=8", "bad value in \"bit=8\"", nullptr},
        {"garbage,bytes=abc", "bad value in \"bytes=abc\"", nullptr},
        {"fail,req=put", "bad value in \"req=put\"", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        SimFault f;
        std::string err;
        const bool ok = ParseFault(c.text, f, err);
        if (c.error) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(err, c.error);
        } else {
            ASSERT_TRUE(ok) << err;
            EXPECT_EQ(FaultText(f), c.canonical);
        }
    }
    SimFaultPlan plan;
    std::string err;
    ASSERT_TRUE(ParseFaultPlan("fail,sel=6;;remove,nth=4", plan, err));
    EXPECT_EQ(plan.size(), 2u);
    EXPECT_FALSE(ParseFaultPlan("fail;nope", plan, err));
}

TEST(SimFault, PersonaKeyTakesATextOrAnArray)
{
    SimPersona p;
    std::string err;
    ASSERT_TRUE(ParsePersonaJson(R"({"faults": "spi-stuck;fail,sel=0x12"})", p, err)) << err;
    EXPECT_EQ(p.faults.size(), 2u);
    ASSERT_TRUE(ParsePersonaJson(R"({"faults": ["flash-busy", "hang,nth=1"]})", p, err)) << err;
    ASSERT_EQ(p.faults.size(), 2u);
    EXPECT_EQ(p.faults[1].kind, SimFaultKind::Hang);
    EXPECT_FALSE(ParsePersonaJson(R"({"faults": [3]})", p, err));
    EXPECT_FALSE(ParsePersonaJson(R"({"faults": "boom"})", p, err));
    EXPECT_NE(err.find("unknown fault"), std::string::npos) << err;
}

TEST(SimFault, PlanCountsMatchingRequestsAndLiftingRestoresTheCamera)
{
    SimPersona p;
    ASSERT_TRUE(BuiltinPersona("default", p));
    CSimCamera cam(1, p, "cam");
    Client c{cam, 1};
    SimFaultPlan plan;
    std::string err;
    // The second and third register GETs stall; other selectors and SETs do
    // not count.
    ASSERT_TRUE(ParseFaultPlan("fail,sel=0x06,req=get,nth=2,count=2", plan, err));
    cam.SetFaults(plan);
    uint8_t st = 0xEE;
    const Bytes req = Seq(0x04, 0x0010);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(c.Set(XU_CTRL_REG, req), ST_OK);
        c.Get(XU_CTRL_CTRL_VER, 11, UVC_GET_CUR, &st);
        ASSERT_EQ(st, ST_OK);
        c.Get(XU_CTRL_REG, 35, UVC_GET_CUR, &st);
        EXPECT_EQ(st, (i == 1 || i == 2) ? ST_STALL : ST_OK) << "request " << i + 1;
    }
    EXPECT_EQ(cam.FaultsHit(), 2u);

    // Short and garbled answers, then a removal that lifting undoes.
    ASSERT_TRUE(ParseFaultPlan("short,sel=0x16,cut=4;garbage,sel=0x16,at=8,bytes=ee", plan, err));
    cam.SetFaults(plan);
    Bytes v = c.Get(XU_CTRL_CTRL_VER, 11);
    ASSERT_EQ(v.size(), 7u);   // the garbage would start past the shortened answer
    ASSERT_TRUE(ParseFaultPlan("garbage,sel=0x16,at=8,bytes=ee", plan, err));
    cam.SetFaults(plan);
    v = c.Get(XU_CTRL_CTRL_VER, 11);
    ASSERT_EQ(v.size(), 11u);
    EXPECT_EQ(Slice(v, 8, 3), (Bytes{0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(Slice(v, 0, 2), (Bytes{'X', 'U'}));

    ASSERT_TRUE(ParseFaultPlan("remove,nth=1", plan, err));
    cam.SetFaults(plan);
    c.Get(XU_CTRL_CTRL_VER, 11, UVC_GET_CUR, &st);
    EXPECT_EQ(st, ST_GONE);
    EXPECT_FALSE(cam.Attached());
    cam.SetFaults({});
    EXPECT_TRUE(cam.Attached());
    c.Get(XU_CTRL_CTRL_VER, 11, UVC_GET_CUR, &st);
    EXPECT_EQ(st, ST_OK);

    // Part faults act on the parts and go with the plan.
    ASSERT_TRUE(ParseFaultPlan("flash-busy", plan, err));
    cam.SetFaults(plan);
    EXPECT_TRUE(cam.WithFirmware([](CSimFirmware &fw) { return fw.Flash()->Busy(); }));
    cam.SetFaults({});
    EXPECT_FALSE(cam.WithFirmware([](CSimFirmware &fw) { return fw.Flash()->Busy(); }));
}

}  // namespace
