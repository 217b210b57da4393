// The processing-unit and camera-terminal tables: the index mapping, the
// refusals, and the controls of the virtual camera reached through them.
#include "SimDevFixture.h"

#include <cstring>

using kirotest::SimDevTest;

namespace {

using SetRecord = kiro::sim::CSimStdControls::SetRecord;

// Tests the cached tables of 13 processing-unit and 8 camera-terminal controls, and the exports
// that read and change them by index. QueryUvcControls fills the tables from the camera, and until
// then every entry is unavailable. A set goes to the camera and is also noted in the entry, while
// a get asks the camera, so the two can differ after a refusal. StdSets shows what the camera
// accepted, and Page shows what the tables hold.
class UvcCtrlTest : public SimDevTest {
protected:
    std::vector<SetRecord> StdSets()
    {
        return camera->WithFirmware([](kiro::sim::CSimFirmware &fw) { return fw.Std().Sets(); });
    }

    struct Tables {
        UVC_CTRL_ENTRY pu[13], ct[8];
    };
    // The 0xEE fill makes any entry the export leaves unwritten stand out. The export takes plain
    // byte pointers, so both arrays must have room for their full tables.
    Tables Page()
    {
        Tables t;
        std::memset(&t, 0xEE, sizeof t);
        EXPECT_TRUE(TIVEX_GetPropPageCurVal(reinterpret_cast<BYTE *>(t.pu), reinterpret_cast<BYTE *>(t.ct), 0));
        return t;
    }
};

TEST(UvcCtrlFresh, AFreshDeviceOffersNothing)
{
    CKiroDev dev;
    // The device is put into the list by hand, without enumeration, and the index must be updated
    // before an export can find it.
    kiro::Ctrl().m_oDevs.push_back(&dev);
    kiro::Ctrl().DevsIndexUpdate();
    for (BYTE i = 0; i < 13; ++i) {
        DWORD range[6] = {9, 9, 9, 9, 9, 9};
        // A range call on an unavailable control still succeeds and reports 0 in the first field.
        // Getting or setting its value fails, and the caller's value stays as it was.
        EXPECT_TRUE(TIVEX_GetProcessingUnitRange(range, i, 0));
        EXPECT_EQ(range[0], 0u) << int(i);
        TIVEX_PROP_VALUE v = {1, 2};
        EXPECT_FALSE(TIVEX_GetProcessingUnit(&v, i, 0));
        EXPECT_FALSE(TIVEX_SetProcessingUnit(v, i, 0));
        EXPECT_EQ(v.lValue, 1);
    }
    for (BYTE i = 0; i < 8; ++i) {
        DWORD range[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_TRUE(TIVEX_GetCameraTerminalRange(range, i, 0));
        EXPECT_EQ(range[0], 0u) << int(i);
        TIVEX_PROP_VALUE v = {};
        EXPECT_FALSE(TIVEX_GetCameraTerminal(&v, i, 0));
        EXPECT_FALSE(TIVEX_SetCameraTerminal(v, i, 0));
    }
    // At 32 bytes an entry, 13 entries take 416 bytes and 8 take 256. The first four bytes of each
    // are the availability.
    BYTE pu[416], ct[256];
    std::memset(pu, 0xEE, sizeof pu);
    std::memset(ct, 0xEE, sizeof ct);
    EXPECT_TRUE(TIVEX_GetPropPageCurVal(pu, ct, 0));
    for (int e = 0; e < 13; ++e)
        EXPECT_EQ(0, std::memcmp(pu + 32 * e, "\0\0\0\0", 4)) << e;
    for (int e = 0; e < 8; ++e)
        EXPECT_EQ(0, std::memcmp(ct + 32 * e, "\0\0\0\0", 4)) << e;
    // The list holds a pointer to a local object, so it must be emptied before that object goes
    // out of scope.
    kiro::Ctrl().m_oDevs.clear();
    kiro::Ctrl().DevsIndexUpdate();
}

TEST_F(UvcCtrlTest, TablesFillFromTheCameraWithTheMappedProperties)
{
    ASSERT_TRUE(dev->QueryUvcControls());
    // The six fields are availability, minimum, maximum, step, default and flags. In the flags 1
    // means automatic and 2 manual, so 3 offers both.
    DWORD range[6];
    ASSERT_TRUE(TIVEX_GetProcessingUnitRange(range, 10, 0));
    // Power-line frequency (property 13): 0..2 step 1, default 1, manual.
    EXPECT_EQ(std::vector<DWORD>(range, range + 6), (std::vector<DWORD>{1, 0, 2, 1, 1, 2}));
    ASSERT_TRUE(TIVEX_GetCameraTerminalRange(range, 4, 0));
    EXPECT_EQ(std::vector<DWORD>(range, range + 6),
              (std::vector<DWORD>{1, static_cast<DWORD>(-13), static_cast<DWORD>(-1), 1, static_cast<DWORD>(-6), 3}));
    // Colour enable (6), roll (2) and the two the camera lacks stay unavailable.
    for (BYTE i : {6, 11, 12}) {
        ASSERT_TRUE(TIVEX_GetProcessingUnitRange(range, i, 0));
        EXPECT_EQ(range[0], 0u) << int(i);
    }
    ASSERT_TRUE(TIVEX_GetCameraTerminalRange(range, 2, 0));
    EXPECT_EQ(range[0], 0u);
    // Current values came along: contrast's default.
    EXPECT_EQ(Page().pu[1].w[UVC_CTRL_VALUE], 32u);
}

TEST_F(UvcCtrlTest, IndexTenSetsPowerLineFrequencyAndIndexSevenReadsAePriority)
{
    ASSERT_TRUE(dev->QueryUvcControls());
    ASSERT_TRUE(TIVEX_SetProcessingUnit(TIVEX_PROP_VALUE{2, 2}, 10, 0));
    ASSERT_TRUE(TIVEX_SetCameraTerminal(TIVEX_PROP_VALUE{1, 2}, 7, 0));
    auto sets = StdSets();
    ASSERT_EQ(sets.size(), 2u);
    // The table number tells the units apart, 0 for processing and 1 for terminal. The index is
    // not the property number: 10 maps to property 13, and 7 in the terminal table to 19.
    EXPECT_EQ(sets[0].table, 0);
    EXPECT_EQ(sets[0].property, 13);
    EXPECT_EQ(sets[0].value, 2);
    EXPECT_EQ(sets[1].table, 1);
    EXPECT_EQ(sets[1].property, 19);

    TIVEX_PROP_VALUE v = {};
    ASSERT_TRUE(TIVEX_GetCameraTerminal(&v, 7, 0));
    EXPECT_EQ(v.lValue, 1);
    EXPECT_EQ(v.lFlags, 2);
    ASSERT_TRUE(TIVEX_GetProcessingUnit(&v, 10, 0));
    EXPECT_EQ(v.lValue, 2);
    auto page = Page();
    EXPECT_EQ(page.pu[10].w[UVC_CTRL_VALUE], 2u);
    EXPECT_EQ(page.ct[7].w[UVC_CTRL_VALUE], 1u);
    EXPECT_EQ(page.ct[7].w[UVC_CTRL_FLAGS], 2u);
}

TEST_F(UvcCtrlTest, AutoFlagsReachTheCamera)
{
    ASSERT_TRUE(dev->QueryUvcControls());
    // Manual mode is set first, so the flag read back afterwards proves a change and not the
    // camera's starting state. The value -8 lies inside the control's range of -13 to -1.
    ASSERT_TRUE(TIVEX_SetCameraTerminal(TIVEX_PROP_VALUE{-8, 2}, 4, 0));
    ASSERT_TRUE(TIVEX_SetCameraTerminal(TIVEX_PROP_VALUE{-8, 1}, 4, 0));
    TIVEX_PROP_VALUE v = {};
    ASSERT_TRUE(TIVEX_GetCameraTerminal(&v, 4, 0));
    EXPECT_EQ(v.lFlags, 1);
    // Gain has no automatic mode: the camera refuses, and the result says so.
    EXPECT_FALSE(TIVEX_SetProcessingUnit(TIVEX_PROP_VALUE{10, 1}, 9, 0));
}

TEST_F(UvcCtrlTest, ARefusedSetReportsFalseButTheEntryShowsTheRequest)
{
    ASSERT_TRUE(dev->QueryUvcControls());
    EXPECT_FALSE(TIVEX_SetProcessingUnit(TIVEX_PROP_VALUE{1000, 2}, 0, 0));  // brightness is -64..64
    // The entry takes the requested 1000 although the camera refused it, and no set is logged. The
    // later get goes to the camera and returns 0, so a maintainer must not take the page for the
    // camera's real state.
    auto page = Page();
    EXPECT_EQ(page.pu[0].w[UVC_CTRL_VALUE], 1000u);
    EXPECT_EQ(page.pu[0].w[UVC_CTRL_FLAGS], 2u);
    EXPECT_TRUE(StdSets().empty());
    TIVEX_PROP_VALUE v = {};
    ASSERT_TRUE(TIVEX_GetProcessingUnit(&v, 0, 0));
    EXPECT_EQ(v.lValue, 0) << "the camera kept its value";
}

TEST_F(UvcCtrlTest, IndicesPastTheTablesAreRefused)
{
    // The tables are filled first, so the refusals below come from the index and not from
    // unavailable entries. 13 and 8 are the first indices past each table.
    ASSERT_TRUE(dev->QueryUvcControls());
    DWORD range[6] = {7, 7, 7, 7, 7, 7};
    TIVEX_PROP_VALUE v = {5, 5};
    EXPECT_FALSE(TIVEX_GetProcessingUnitRange(range, 13, 0));
    EXPECT_FALSE(TIVEX_GetCameraTerminalRange(range, 8, 0));
    EXPECT_FALSE(TIVEX_GetProcessingUnit(&v, 13, 0));
    EXPECT_FALSE(TIVEX_SetProcessingUnit(v, 13, 0));
    EXPECT_FALSE(TIVEX_GetCameraTerminal(&v, 8, 0));
    EXPECT_FALSE(TIVEX_SetCameraTerminal(v, 8, 0));
    EXPECT_EQ(range[0], 7u);
    EXPECT_EQ(v.lValue, 5);
    EXPECT_TRUE(StdSets().empty());
}

class UvcCtrlGainOnly : public UvcCtrlTest {
protected:
    // The fixture builds its camera from this persona, so the override limits what
    // QueryUvcControls can find without changing the tests' setup.
    kiro::sim::SimPersona Persona() const override
    {
        kiro::sim::SimPersona p = SimDevTest::Persona();
        p.stdControls = {"gain"};
        return p;
    }
};

TEST_F(UvcCtrlGainOnly, OnlyTheOfferedControlsBecomeAvailable)
{
    ASSERT_TRUE(dev->QueryUvcControls());
    auto page = Page();
    // Gain sits at index 9 of the processing table. Every other entry in both tables must stay at
    // 0, so a failed query for one control must not mark it available.
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(page.pu[i].w[UVC_CTRL_AVAILABLE], i == 9 ? 1u : 0u) << i;
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(page.ct[i].w[UVC_CTRL_AVAILABLE], 0u) << i;
    TIVEX_PROP_VALUE v = {};
    // The query succeeded as a whole, yet brightness is still refused, because availability is
    // decided entry by entry.
    EXPECT_FALSE(TIVEX_GetProcessingUnit(&v, 0, 0));
    EXPECT_TRUE(TIVEX_SetProcessingUnit(TIVEX_PROP_VALUE{200, 2}, 9, 0));
}

}  // namespace
