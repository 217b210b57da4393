// Identification against the virtual camera: the chip table, the generation
// binding, the device status and the device parameters.
#include "SimDevice.h"

#include "common/TraceTail.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

using namespace kiro;
using kirotest::SimDevice;

namespace {

// Passes the field's size as the limit, so that the text is taken from the field alone even if it
// fills it without a terminator.
std::string PartNo(const CKiroDev &d) { return BoundedText(d.m_Backend.szPartNo, sizeof d.m_Backend.szPartNo); }

// Checks the table by itself, with no camera open. A row that breaks one of these rules could be
// unreachable or ambiguous in every identification, which the tests on personas would report far
// less directly.
TEST(IcList, RowsAreWellFormed)
{
    std::set<std::string> parts;
    for (int i = 0; i < kIcListCount; ++i) {
        const IC_LIST_ENTRY &r = kIcList[i];
        // The terminator must lie inside the field, because the checks below hand both texts to
        // functions that read up to a zero.
        EXPECT_NE(std::memchr(r.szSignature, 0, sizeof r.szSignature), nullptr) << i;
        EXPECT_NE(std::memchr(r.szPartNo, 0, sizeof r.szPartNo), nullptr) << i;
        EXPECT_TRUE(parts.insert(r.szPartNo).second) << "part number twice: " << r.szPartNo;
        EXPECT_EQ(r.abReserved[0] | r.abReserved[1], 0) << i;
        // A second probe needs a first.
        EXPECT_FALSE(r.abProbeAddr[0] == 0 && r.abProbeAddr[1] != 0) << i;
        // A probe value may have bits only where its mask has them. With mask 0x04 and value 0x20,
        // for example, the masked byte is 0x00 or 0x04 and can never equal 0x20.
        for (int k = 0; k < 2; ++k)
            EXPECT_EQ(r.abProbeValue[k] & ~r.abProbeMask[k], 0) << "row " << i << " can never match";
        // A row whose signature contains an earlier row's would be shadowed.
        for (int j = 1; j < i; ++j) {
            // Rows with the same signature are allowed, since the probes or the bond index tell
            // them apart. For differing ones the order counts: "CE" ahead of "CE2" would fail
            // here, because "CE2.07" contains both and the shorter one would be found first. Row 0
            // is left out of the comparison.
            if (std::strcmp(kIcList[j].szSignature, r.szSignature) != 0) {
                EXPECT_EQ(std::strstr(r.szSignature, kIcList[j].szSignature), nullptr) << i << " behind " << j;
            }
        }
    }
    // Two rows may carry one chip id: the id names the chip, while the part number, checked above
    // to be unique, names the row.
    EXPECT_EQ(kIcList[19].dwId, kIcList[22].dwId);
}

// Every chip persona of the virtual camera is identified as its own row.
TEST(DevIdent, EveryChipPersonaFindsItsRow)
{
    // Starts at 1 because row 0 stands for a chip that was not found and has no persona.
    for (int row = 1; row < kIcListCount; ++row) {
        // A persona is looked up by its row's part number in lower case, so KC9546 opens "kc9546".
        // A new row therefore needs a persona of that name. The cast to unsigned char keeps
        // std::tolower defined for negative characters.
        std::string name = kIcList[row].szPartNo;
        for (char &c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        SCOPED_TRACE(name);
        SimDevice s;
        ASSERT_TRUE(s.Open(name));
        EXPECT_TRUE(s.dev->DevQueryBackendInfo());
        EXPECT_EQ(PartNo(*s.dev), kIcList[row].szPartNo);
        // The braces copy each field into a temporary, since EXPECT_EQ takes its arguments by
        // reference and would otherwise bind to the field itself.
        EXPECT_EQ(DWORD{s.dev->m_Backend.dwFamily}, DWORD{kIcList[row].dwFamily});
        EXPECT_EQ(s.dev->m_bBackendValid, 1u);
        // Compares two truth values: the generation worked out from the control version must be B
        // exactly for the rows of family 8 and above.
        EXPECT_EQ(GenerationOf(s.dev->m_XuCtrlVer) == GEN_B, kIcList[row].dwFamily >= 8);
        EXPECT_TRUE(s.dev->DevQueryKiroParams());
    }
}

// One camera to build and the part number expected of it. The byte for 0x28 comes before the one
// for 0x20, the reverse of the order in which the test adds them to the memory.
struct ProbeCase {
    const char *text;
    uint8_t mcu28, mcu20;
    const char *part;
};

// Generation A chips prove themselves by MCU data 0x28 and 0x20.
TEST(DevIdent, ProbesPickTheRow)
{
    // The "ED" cases run through all four settings of bits 1 and 2 of 0x28. The "CK" cases add bit
    // 5 of 0x20: with 0x28 at zero, 0x20 gives KC4671 and 0x00 gives KC4795, while bit 2 of 0x28
    // together with 0x20 gives KC5146.
    const ProbeCase cases[] = {
        {"ED.01", 0x00, 0x00, "KC1576"},  // bits 1 and 2 of 0x28 clear
        {"ED.01", 0x04, 0x00, "KC1697"},  // bit 2 set
        {"ED.01", 0x02, 0x00, "KC1749"},  // bit 1 set: row 4 whatever bit 2 says
        {"ED.01", 0x06, 0x00, "KC1749"},
        {"CK.02", 0x00, 0x20, "KC4671"},
        {"CK.02", 0x00, 0x00, "KC4795"},
        {"CK.02", 0x04, 0x20, "KC5146"},
        {"CE2.07", 0x00, 0x00, "KC6917"},  // never the "CE" rows behind it
        {"CE2.07", 0x00, 0x20, "KC7146"},
        {"CE.06", 0x00, 0x20, "KC7695"},
        {"xCA.4", 0x00, 0x20, "KC6159"},   // a substring anywhere in the text
    };
    for (const ProbeCase &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " -> " + c.part);
        sim::SimPersona p;
        ASSERT_TRUE(sim::BuiltinPersona("gen-a", p));
        // Copies the characters without the terminating zero, so "ED.01" becomes exactly five
        // bytes.
        p.intFwVer.assign(c.text, c.text + std::strlen(c.text));
        // Both probe bytes are stated even when they are zero, so a case does not lean on what the
        // base persona holds there.
        p.memory.push_back({sim::SPACE_MCU_DATA, 0x20, {c.mcu20}});
        p.memory.push_back({sim::SPACE_MCU_DATA, 0x28, {c.mcu28}});
        SimDevice s;
        ASSERT_TRUE(s.Open(p));
        EXPECT_TRUE(s.dev->DevQueryBackendInfo());
        EXPECT_EQ(PartNo(*s.dev), c.part);
    }
}

TEST(DevIdent, GenerationBChoosesByBondIndex)
{
    // 0 to 3 have a row each, 4 is the first index past them, and 255 is the largest value the
    // status byte can hold.
    for (int bond : {0, 1, 2, 3, 4, 5, 255}) {
        SCOPED_TRACE(bond);
        sim::SimPersona p;
        ASSERT_TRUE(sim::BuiltinPersona("default", p));
        // Byte 7 of the status record is the bond index; the rest of the default persona stays as
        // it is.
        p.devStatus[7] = static_cast<uint8_t>(bond);
        SimDevice s;
        ASSERT_TRUE(s.Open(p));
        kirotest::TraceTail trace;
        const bool found = s.dev->DevQueryBackendInfo() != FALSE;
        const char *expect[] = {"KC9546", "KC9715", "KC9614", "KC9157"};
        if (bond < 4) {
            EXPECT_TRUE(found);
            EXPECT_EQ(PartNo(*s.dev), expect[bond]);
        } else {
            // The chip is known, its part is not: no row's part number.
            EXPECT_FALSE(found);
            EXPECT_EQ(s.dev->m_bBackendValid, 0u);
            EXPECT_EQ(PartNo(*s.dev), "");
            EXPECT_EQ(DWORD{s.dev->m_Backend.dwFamily}, 8u);
            EXPECT_EQ(DWORD{s.dev->m_Backend.dwId}, 19u);
            // One line for each of the four rows that share this chip's signature: every one is
            // tried and refuses the index.
            EXPECT_EQ(trace.Count("Not Match, please refer next info index."), 4u);
            EXPECT_TRUE(trace.Has("Can not match the SIGNATURE with IC list.XXXXXXXXXX"));
        }
    }
}

// Cameras in the field advertise selectors 0x01-0x18. Generation B is then
// identified without its device status: chip id and family from the text,
// the part (which only the bond index tells) left empty; generation A reads
// its status from MCU data and is identified whole. Nothing above 0x18 is
// ever sent.
TEST(DevIdent, AdvertisingOnlyTheFirst24Selectors)
{
    struct Case {
        const char *persona;
        DWORD id, family;
        const char *partNo;
    } cases[] = {
        {"real", 19, 8, ""},
        {"real-a", 1, 1, "KC1475"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.persona);
        SimDevice s;
        ASSERT_TRUE(s.Open(c.persona));
        kirotest::TraceTail trace;
        ASSERT_TRUE(s.dev->DevQueryBackendInfo());
        // The backend counts as valid even where the part number is empty, unlike in the test
        // above, where a status was read but fitted no row. A valid flag alone therefore does not
        // promise a part number.
        EXPECT_EQ(s.dev->m_bBackendValid, 1u);
        EXPECT_EQ(DWORD{s.dev->m_Backend.dwId}, c.id);
        EXPECT_EQ(DWORD{s.dev->m_Backend.dwFamily}, c.family);
        EXPECT_EQ(PartNo(*s.dev), c.partNo);
        EXPECT_TRUE(s.dev->DevQueryKiroParams());
        for (const sim::SimExchange &e : s.camera->Records())
            EXPECT_TRUE(e.unit == sim::UNIT_VENDOR && e.selector <= 0x18)
                << "unit " << int(e.unit) << " selector " << int(e.selector);
        // Tests both directions: the line must appear for the persona with id 19 and must be
        // absent for the other, which does not need that selector.
        EXPECT_EQ(trace.Has("XU_CTRL_DEV_STATUS not advertised: bond index, run speed and ROM kind unknown."),
                  c.id == 19);
    }
}

TEST(DevIdent, UnknownTextKeepsRowZero)
{
    sim::SimPersona p;
    ASSERT_TRUE(sim::BuiltinPersona("default", p));
    p.intFwVer = {'Q', 'Z', '0', '1'};
    SimDevice s;
    ASSERT_TRUE(s.Open(p));
    kirotest::TraceTail trace;
    EXPECT_FALSE(s.dev->DevQueryBackendInfo());
    // Family 0 and the text "N/A" are row 0's own values. They tell an unknown chip from a known
    // chip with an unknown part, whose part number is empty.
    EXPECT_EQ(DWORD{s.dev->m_Backend.dwFamily}, 0u);
    EXPECT_EQ(PartNo(*s.dev), "N/A");
    EXPECT_TRUE(trace.Has("Can not match the SIGNATURE with IC list.XXXXXXXXXX"));
}

// Being identified and being of a known family are separate answers: the query succeeds for this
// row, yet IsKnownFamily refuses its family. Callers that depend on the family have to ask both.
TEST(DevIdent, CatchAllRowIsFamilyNine)
{
    SimDevice s;
    ASSERT_TRUE(s.Open("kc9761"));
    EXPECT_TRUE(s.dev->DevQueryBackendInfo());
    EXPECT_EQ(DWORD{s.dev->m_Backend.dwFamily}, 9u);
    EXPECT_FALSE(IsKnownFamily(s.dev->m_Backend.dwFamily));
}

// The signature test reads no further than the field, which need not be
// terminated: a signature split across its end does not match.
TEST(DevIdent, TextIsBoundedByItsField)
{
    sim::SimPersona p;
    ASSERT_TRUE(sim::BuiltinPersona("default", p));
    // Ten digits and 'R' make eleven bytes, as many as the last check compares, and the 'B' added
    // below is the twelfth. Read together they would contain "RB", the start of the default
    // camera's RB00.03.001, so a search going one byte too far would find a chip.
    p.intFwVer = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'R'};
    p.vendorLengths[0x0D] = 12;   // the firmware would say "B" next
    p.intFwVer.push_back('B');
    SimDevice s;
    ASSERT_TRUE(s.Open(p));
    EXPECT_FALSE(s.dev->DevQueryBackendInfo());
    EXPECT_EQ(std::memcmp(s.dev->m_szIntFwVer, "0123456789R", 11), 0);
}

TEST(DevIdent, FirmwareVersionOnTheLastAttempt)
{
    // The version is requested at most 31 times. After 30 failures the 31st request answers and
    // identification goes on; after 31 it gives up. Both cases thus send the same number of
    // requests and differ in the outcome.
    for (uint32_t failures : {30u, 31u}) {
        SCOPED_TRACE(failures);
        sim::SimPersona p;
        ASSERT_TRUE(sim::BuiltinPersona("default", p));
        p.intFwVerFailures = failures;
        SimDevice s;
        ASSERT_TRUE(s.Open(p));
        kirotest::TraceTail trace;
        const BOOL ok = s.dev->DevQueryBackendInfo();
        // Expected in both cases, even when the last request succeeds, so this trace line does not
        // by itself mean that identification failed.
        EXPECT_TRUE(trace.Has("XuGetIntFwVer TimeOut.XXXXXXXXXX"));
        EXPECT_EQ(s.Records(kirotest::kGetCur, 0x0D).size(), 31u);
        if (failures == 30) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(PartNo(*s.dev), "KC9546");
        } else {
            EXPECT_FALSE(ok);
            // Nothing after the version was asked.
            EXPECT_TRUE(s.Records(kirotest::kGetCur, 0x16).empty());
        }
    }
}

TEST(DevIdent, GenerationRuleBindsTheSlots)
{
    struct Case {
        const char *prefix;
        WORD ver;
        KiroGeneration gen;
    };
    // 0x2FF and 0x300 lie on either side of the limit for generation B, which holds for both
    // prefixes. Below it, "FF" with version 1 gets the extended address kind, while "FF" with 2,
    // "XU" with 1 and an all-zero record are plain generation A.
    const Case cases[] = {
        {"FF", 1, GEN_A_EXT_ADDR}, {"FF", 2, GEN_A}, {"XU", 1, GEN_A},     {"XU", 0x2FF, GEN_A},
        {"XU", 0x300, GEN_B},      {"FF", 0x300, GEN_B}, {"\0\0", 0, GEN_A},
    };
    for (const Case &c : cases) {
        CKiroDev d;
        // Copies exactly two bytes, because a string copy would stop at once on the "\0\0" case.
        std::memcpy(d.m_XuCtrlVer.sXuPrefix, c.prefix, 2);
        d.m_XuCtrlVer.wXuVer = c.ver;
        EXPECT_EQ(GenerationOf(d.m_XuCtrlVer), c.gen) << c.prefix << " " << c.ver;
        // Chooses the functions from m_XuCtrlVer, so the version has to be filled in first. No
        // camera is needed, as the pointers are compared and not called.
        d.SetFuncPointer();
        const bool b = c.gen == GEN_B;
        EXPECT_TRUE(d.pGetPartNo == (b ? &CKiroDev::GetPartNo2 : &CKiroDev::GetPartNo));
        EXPECT_TRUE(d.pGetDeviceStatus == (b ? &CKiroDev::XuGetDeviceStatus : &CKiroDev::GetDeviceStatus));
        EXPECT_TRUE(d.pDevReset == (b ? &CKiroDev::XuDevReset : &CKiroDev::DevReset));
        // This slot splits at a different place from the three above: GEN_A_EXT_ADDR shares
        // generation A's functions there but has the real window write, as generation B does.
        EXPECT_TRUE(d.pExtendAddrWrite ==
                    (c.gen == GEN_A ? &CKiroDev::NoExtendAddr : &CKiroDev::XuExtendAddrWrite));
    }
}

TEST(DevIdent, FailedControlVersionMeansGenerationAWithoutWindows)
{
    sim::SimPersona p;
    ASSERT_TRUE(sim::BuiltinPersona("gen-a", p));
    // A length of zero makes the control version request fail. Identification still succeeds, with
    // the version left at 0 and the slots bound as for plain generation A.
    p.vendorLengths[0x16] = 0;
    SimDevice s;
    ASSERT_TRUE(s.Open(p));
    EXPECT_TRUE(s.dev->DevQueryBackendInfo());
    EXPECT_EQ(WORD{s.dev->m_XuCtrlVer.wXuVer}, 0);
    EXPECT_TRUE(s.dev->pExtendAddrWrite == &CKiroDev::NoExtendAddr);
    EXPECT_EQ(s.dev->m_bH264Support, 0u);
}

TEST(DevIdent, GenerationAStatusFlags)
{
    sim::SimPersona p;
    ASSERT_TRUE(sim::BuiltinPersona("gen-a", p));
    p.memory.push_back({sim::SPACE_MCU_DATA, 0x20, {0x81, 0x0C}});   // flag 0, 7, 10, 11
    SimDevice s;
    ASSERT_TRUE(s.Open(p));
    ASSERT_TRUE(s.dev->DevQueryBackendInfo());
    // The two bytes give sixteen flags, lowest bit first. 0x81 sets flags 0 and 7; bits 2 and 3 of
    // 0x0C, in the second byte, become 8 + 2 = 10 and 8 + 3 = 11.
    const DWORD expect[16] = {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0};
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(s.dev->m_adwStatusBits[k], expect[k]) << k;
    EXPECT_EQ(s.dev->m_bExtMemMode, 1);
    EXPECT_EQ(s.dev->m_bExtFwPresent, 1u);
    EXPECT_TRUE(s.dev->HighSpeed());
}

TEST(DevIdent, GenerationBStatusRecord)
{
    sim::SimPersona p;
    ASSERT_TRUE(sim::BuiltinPersona("default", p));
    // Differing values show which byte ends up where: byte 0 is the run speed, byte 3 arrives in
    // m_bExtMemMode, and byte 5 is traced in hex as bMemSizeHi. Byte 7 stays 0, a bond index that
    // has a row, so identification succeeds.
    p.devStatus = {0x02, 0x00, 0x01, 0x07, 0x10, 0x20, 0x00, 0x00, 0, 0, 0};
    SimDevice s;
    ASSERT_TRUE(s.Open(p));
    kirotest::TraceTail trace;
    ASSERT_TRUE(s.dev->DevQueryBackendInfo());
    EXPECT_EQ(s.dev->m_bExtMemMode, 7);
    EXPECT_EQ(s.dev->m_bExtFwPresent, 1u);
    EXPECT_FALSE(s.dev->HighSpeed());   // bDevRunSpeed 2 is not high speed
    EXPECT_TRUE(trace.Has("bMemSizeHi = 20"));
}

// The "AS" chip's memory control is set only when the device object already
// knows it is that chip (a second identification).
TEST(DevIdent, RowSixMemoryControlOnReidentification)
{
    SimDevice s;
    ASSERT_TRUE(s.Open("kc2716"));
    // A marker that differs from the 0xAC expected at the end. Finding it unchanged after the
    // first call shows that the register was not set then, as the object learns its chip during
    // that call.
    s.Poke(sim::SPACE_REG, kRegMemCtrl, {0x5C});
    ASSERT_TRUE(s.dev->DevQueryBackendInfo());
    EXPECT_EQ(s.Peek(sim::SPACE_REG, kRegMemCtrl, 1)[0], 0x5C);
    ASSERT_TRUE(s.dev->DevQueryBackendInfo());
    EXPECT_EQ(s.Peek(sim::SPACE_REG, kRegMemCtrl, 1)[0], 0xAC);
}

TEST(DevIdent, H264VersionOnlyWithTheUnit)
{
    {
        SimDevice s;
        ASSERT_TRUE(s.Open("kc9546"));
        ASSERT_TRUE(s.dev->DevQueryBackendInfo());
        EXPECT_EQ(s.dev->m_bH264Support, 1u);
        EXPECT_EQ(s.dev->m_wH264CtrlVer, 0x0100);
    }
    {
        sim::SimPersona p;
        ASSERT_TRUE(sim::BuiltinPersona("default", p));
        p.hasH264Xu = false;
        SimDevice s;
        ASSERT_TRUE(s.Open(p));
        kirotest::TraceTail trace;
        // A missing H.264 unit does not fail identification; it leaves the support flag at 0 and a
        // line in the trace.
        ASSERT_TRUE(s.dev->DevQueryBackendInfo());
        EXPECT_EQ(s.dev->m_bH264Support, 0u);
        EXPECT_TRUE(trace.Has("XuGetH264CtrlVer FAILED.XXXXXXXXXX"));
    }
}

TEST(DevIdent, ParametersOfAnEightByteHardwareVersion)
{
    sim::SimPersona p;
    ASSERT_TRUE(sim::BuiltinPersona("default", p));
    // Byte 0 is the chip version and the last four bytes are the FPGA version, so index 3 there is
    // the eighth byte, 0x04. The 0xEE bytes between them are filler that would show up if the
    // offsets were wrong.
    p.hwVer = {0x21, 0xEE, 0xEE, 0xEE, 0x01, 0x02, 0x03, 0x04};
    p.extSensorApId = 0xA1B2;
    p.extFwVer = 0x0C0D;
    SimDevice s;
    ASSERT_TRUE(s.Open(p));
    ASSERT_TRUE(s.dev->DevQueryBackendInfo());
    kirotest::TraceTail trace;
    ASSERT_TRUE(s.dev->DevQueryKiroParams());
    EXPECT_EQ(s.dev->m_bFpgaVerValid, 1u);
    EXPECT_EQ(s.dev->m_sHwVer.ChipVer, 0x21);
    EXPECT_EQ(s.dev->m_sHwVer.FpgaBitFileVer[3], 0x04);
    EXPECT_EQ(s.dev->m_wExtSensorApId, 0xA1B2);
    EXPECT_EQ(s.dev->m_wExtFwVer, 0x0C0D);
    // Takes exactly twelve characters, the length of the expected text, without relying on a
    // terminator after them.
    EXPECT_EQ(std::string(s.dev->m_szSetfileVer, 12), "SETFILE-0001");
    EXPECT_TRUE(trace.Has("*pHwVer->FpgaBitFileVer[3] = 0x04"));
    // The id read is one 4-byte sensor register read at 0xFFFF in window 0.
    auto sets = s.Sets(0x07);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(sets[0].begin(), sets[0].begin() + 3), (std::vector<uint8_t>{0x04, 0xFF, 0xFF}));
    s.dev->DevPrintKiroParams();
    EXPECT_TRUE(trace.Has("\tm_sHwVer.FpgaVer[0] = 0x01"));
    EXPECT_TRUE(trace.Has("    m_szIntFwVer = RB00.03.001"));
    EXPECT_TRUE(trace.Has("    m_wExtFwVer = 0x0C0D"));
}

TEST(DevIdent, FourByteHardwareVersionOmitsTheFpgaLines)
{
    SimDevice s;
    ASSERT_TRUE(s.Open("kc1475"));
    ASSERT_TRUE(s.dev->DevQueryBackendInfo());
    kirotest::TraceTail trace;
    ASSERT_TRUE(s.dev->DevQueryKiroParams());
    // This flag governs the printout: with it at 0 the FPGA line and the m_szIntFwVer line are
    // both absent, while the part number is still printed.
    EXPECT_EQ(s.dev->m_bFpgaVerValid, 0u);
    EXPECT_TRUE(trace.Has("*HwVer.ChipVer = 0x10"));
    s.dev->DevPrintKiroParams();
    EXPECT_FALSE(trace.Has("\tm_sHwVer.FpgaVer[0] = 0x00"));
    EXPECT_FALSE(trace.Has("    m_szIntFwVer = AX.01.00.01"));
    EXPECT_TRUE(trace.Has("    m_Backend.szPartNo = KC1475"));
}

TEST(DevIdent, ParameterFailuresStopAtTheFirst)
{
    sim::SimPersona p;
    ASSERT_TRUE(sim::BuiltinPersona("default", p));
    p.vendorLengths[0x0C] = 0;   // no setfile version
    SimDevice s;
    ASSERT_TRUE(s.Open(p));
    ASSERT_TRUE(s.dev->DevQueryBackendInfo());
    // Drops the exchanges made by identification, so the empty list at the end speaks for the
    // parameter query alone: it stopped at the setfile version and did not go on to the sensor
    // read on selector 0x07.
    s.camera->ClearRecords();
    kirotest::TraceTail trace;
    EXPECT_FALSE(s.dev->DevQueryKiroParams());
    EXPECT_TRUE(trace.Has("XuGetSetfileVer FAILED.XXXXXXXXXX"));
    EXPECT_TRUE(trace.Has("DevQueryKiroParams FAILED.XXXXXXXXXX"));
    EXPECT_TRUE(s.Sets(0x07).empty());
}

TEST(DevIdent, AnotherMakersWebcamIsRejected)
{
    SimDevice s;
    ASSERT_TRUE(s.Open("other-webcam"));
    EXPECT_FALSE(s.dev->DevQueryBackendInfo());
    // Family 0 is row 0's, so a rejected camera looks the same here as one whose version text
    // matches no signature.
    EXPECT_EQ(DWORD{s.dev->m_Backend.dwFamily}, 0u);
}

}  // namespace
