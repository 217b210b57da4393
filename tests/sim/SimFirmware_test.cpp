// The firmware model seen through one camera: what the sequence controls,
// the window and the version controls answer.
#include "SimTestUtil.h"

#include <gtest/gtest.h>

using namespace kiro::sim;
using namespace simtest;

namespace {

struct FirmwareTest : ::testing::Test {
    SimPersona persona;
    std::unique_ptr<CSimCamera> cam;
    void Make()
    {
        cam = std::make_unique<CSimCamera>(1, persona, "\\\\?\\USB#VID_1209&PID_0001&MI_00#X#{G}\\GLOBAL");
    }
    void SetUp() override
    {
        ASSERT_TRUE(BuiltinPersona("default", persona));
        persona.memory.push_back({SPACE_REG, 0x0000, Ramp(0x200)});
        persona.memory.push_back({SPACE_REG, 0x10000, Ramp(0x100, 0x80)});
        persona.memory.push_back({SPACE_REG, 0x1FFF0, Ramp(16, 0xE0)});
        persona.memory.push_back({SPACE_MCU_DATA, 0x0020, {0xD1, 0xD2}});
        persona.memory.push_back({SPACE_MCU_CODE, 0x0020, {0xC1, 0xC2}});
        persona.memory.push_back({SPACE_EXT_ROM, 0x0000, Ramp(2048, 0x11)});
        Make();
    }
    Client C(uint32_t id = 1) { return Client{*cam, id}; }
};

// A read of 40 bytes at 0x00F0 over XU_CTRL_REG with a 32-byte payload: two
// exchanges with headers 20 00 F0 and 08 01 10.
TEST_F(FirmwareTest, SequenceReadAnswersThePreviousRequest)
{
    Client c = C();
    ASSERT_EQ(c.Set(XU_CTRL_REG, Seq(0x20, 0x00F0)), ST_OK);
    Bytes a = c.Get(XU_CTRL_REG, 35);
    ASSERT_EQ(a.size(), 35u);
    EXPECT_EQ(Slice(a, 0, 3), (Bytes{0x20, 0x00, 0xF0}));
    EXPECT_EQ(Slice(a, 3, 32), Ramp(32, 0xF0));

    ASSERT_EQ(c.Set(XU_CTRL_REG, Seq(0x08, 0x0110)), ST_OK);
    a = c.Get(XU_CTRL_REG, 35);
    EXPECT_EQ(Slice(a, 0, 3), (Bytes{0x08, 0x01, 0x10}));
    EXPECT_EQ(Slice(a, 3, 8), Ramp(8, 0x10));
    EXPECT_EQ(Slice(a, 11, 24), Bytes(24, 0)) << "bytes past the count carry nothing";
}

TEST_F(FirmwareTest, WritePacketStoresOnlyItsCountedBytes)
{
    Client c = C();
    ASSERT_EQ(c.Set(XU_CTRL_SENSOR_REG, Seq(0x80 | 4, 0x1234, {1, 2, 3, 4, 5, 6})), ST_OK);
    ASSERT_EQ(c.Set(XU_CTRL_SENSOR_REG, Seq(6, 0x1234)), ST_OK);
    EXPECT_EQ(Slice(c.Get(XU_CTRL_SENSOR_REG, 35), 3, 6), (Bytes{1, 2, 3, 4, 0, 0}));
}

TEST_F(FirmwareTest, McuCodeFlagSelectsTheCodeSpace)
{
    Client c = C();
    ASSERT_EQ(c.Set(XU_CTRL_MCU_DATA, Seq(0x40 | 2, 0x0020)), ST_OK);
    Bytes a = c.Get(XU_CTRL_MCU_DATA, 35);
    EXPECT_EQ(a[0], 0x42);
    EXPECT_EQ(Slice(a, 3, 2), (Bytes{0xC1, 0xC2}));
    ASSERT_EQ(c.Set(XU_CTRL_MCU_DATA, Seq(2, 0x0020)), ST_OK);
    EXPECT_EQ(Slice(c.Get(XU_CTRL_MCU_DATA, 35), 3, 2), (Bytes{0xD1, 0xD2}));
}

TEST_F(FirmwareTest, WindowSelectsTheUpperAddressAndWrapsInside)
{
    Client c = C();
    ASSERT_EQ(c.Set(XU_CTRL_EXT_ADDR, {0x01, 0x00}), ST_OK);
    EXPECT_EQ(c.Get(XU_CTRL_EXT_ADDR, 2), (Bytes{0x01, 0x00}));

    ASSERT_EQ(c.Set(XU_CTRL_REG, Seq(4, 0x0010)), ST_OK);
    EXPECT_EQ(Slice(c.Get(XU_CTRL_REG, 35), 3, 4), Ramp(4, 0x90)) << "linear address 0x10010";

    // 32 bytes at 0xFFF0 of window 1: 0x1FFF0..0x1FFFF, then 0x10000.. of the same window.
    ASSERT_EQ(c.Set(XU_CTRL_REG, Seq(0x20, 0xFFF0)), ST_OK);
    Bytes a = c.Get(XU_CTRL_REG, 35);
    EXPECT_EQ(Slice(a, 3, 16), Ramp(16, 0xE0));
    EXPECT_EQ(Slice(a, 19, 16), Ramp(16, 0x80));

    // The pending request keeps no window: its next GET reads window 0.
    ASSERT_EQ(c.Set(XU_CTRL_EXT_ADDR, {0x00, 0x00}), ST_OK);
    a = c.Get(XU_CTRL_REG, 35);
    EXPECT_EQ(Slice(a, 3, 16), Bytes(16, 0x00));
    EXPECT_EQ(Slice(a, 19, 16), Ramp(16, 0x00));
}

// One request, then each further GET continues where the last one stopped.
TEST_F(FirmwareTest, StreamedRead512ContinuesFromItsOneRequest)
{
    Client c = C();
    ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM_READ_512, Seq512(512, 0x0000)), ST_OK);
    Bytes rom = Ramp(2048, 0x11);
    for (uint16_t chunk = 0; chunk < 3; ++chunk) {
        Bytes a = c.Get(XU_CTRL_EXT_ROM_READ_512, 516);
        ASSERT_EQ(a.size(), 516u);
        uint16_t addr = static_cast<uint16_t>(chunk * 512);
        EXPECT_EQ(Slice(a, 0, 4), (Bytes{0x02, 0x00, static_cast<uint8_t>(addr >> 8), 0x00})) << chunk;
        EXPECT_EQ(Slice(a, 4, 512), Slice(rom, addr, 512)) << chunk;
    }
}

// The firmware's ROM reads wait for a busy flash, as its 512-byte writes
// do: they answer the array, and the part is idle after them. A part that
// never gets ready answers nothing: 0xFF.
TEST_F(FirmwareTest, RomReadsWaitForABusyFlash)
{
    persona.rom.erasePolls = 1000;
    Make();
    Client c = C();
    const auto status = [&] { return c.Get(XU_CTRL_SPI_STATUS, 35)[3]; };
    const auto busy = [&] {
        ASSERT_EQ(c.Set(XU_CTRL_WRITE_PROTECT, {0x00}), ST_OK);
        ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM, Seq(0x42, 0x1000)), ST_OK);   // erase the second sector
        ASSERT_EQ(status() & 0x01, 0x01);
    };
    busy();
    ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM, Seq(0x04, 0x0000)), ST_OK);
    EXPECT_EQ(Slice(c.Get(XU_CTRL_EXT_ROM, 35), 3, 4), Slice(Ramp(2048, 0x11), 0, 4));
    EXPECT_EQ(status(), 0x00);

    busy();
    ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM_READ_512, Seq512(4, 0x0000)), ST_OK);
    EXPECT_EQ(Slice(c.Get(XU_CTRL_EXT_ROM_READ_512, 516), 4, 4), Slice(Ramp(2048, 0x11), 0, 4));
    EXPECT_EQ(status(), 0x00);

    cam->WithFirmware([](CSimFirmware &fw) {
        fw.Flash()->SetStuckBusy(true);
        return 0;
    });
    ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM, Seq(0x04, 0x0000)), ST_OK);
    EXPECT_EQ(Slice(c.Get(XU_CTRL_EXT_ROM, 35), 3, 4), Bytes(4, 0xFF));
    ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM_READ_512, Seq512(4, 0x0000)), ST_OK);
    EXPECT_EQ(Slice(c.Get(XU_CTRL_EXT_ROM_READ_512, 516), 4, 4), Bytes(4, 0xFF));
}

// Answers at the edges the document names: a 512-byte write's count above
// 512; a ROM read nobody acknowledged, longer than the 8-byte read cache,
// and a write nobody acknowledged, which does not raise the bus flag;
// pieces gathered for a page whose program piece meets a busy part.
TEST_F(FirmwareTest, EdgesTheDocumentNames)
{
    Client c = C();
    Bytes big = Seq512(0x0300, 0x4000, Bytes(512, 0x00));
    ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM_WRITE_512, big), ST_OK);
    cam->WithFirmware([](CSimFirmware &fw) {
        EXPECT_EQ(fw.Space(SPACE_EXT_ROM).At(0x41FF), 0x00);
        EXPECT_EQ(fw.Space(SPACE_EXT_ROM).At(0x4200), 0xFF);
        return 0;
    });
    EXPECT_EQ(c.Get(XU_CTRL_EXT_ROM_WRITE_512, 516), big);

    // EEPROM type on a camera with a flash: nobody acknowledges.
    const auto busFlag = [&] {
        EXPECT_EQ(c.Set(XU_CTRL_REG, Seq(0x01, 0x0048)), ST_OK);
        return c.Get(XU_CTRL_REG, 35)[3] & 0x01;
    };
    ASSERT_EQ(c.Set(XU_CTRL_REG, Seq(0x88, 0x08C0, Ramp(8, 0xC0))), ST_OK);
    ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM_TYPE, {0x40}), ST_OK);
    ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM, Seq(0x14, 0x0000)), ST_OK);
    Bytes a = c.Get(XU_CTRL_EXT_ROM, 35);
    EXPECT_EQ(Slice(a, 3, 8), Ramp(8, 0xC0));
    EXPECT_EQ(Slice(a, 11, 8), Ramp(8, 0xC0));
    EXPECT_EQ(Slice(a, 19, 4), Ramp(4, 0xC0));
    EXPECT_EQ(busFlag(), 0x01);
    ASSERT_EQ(c.Set(XU_CTRL_REG, Seq(0x81, 0x0048, {0x01})), ST_OK);
    ASSERT_EQ(busFlag(), 0x00);
    ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM, Seq(0x84, 0x0000, {1, 2, 3, 4})), ST_OK);
    EXPECT_EQ(busFlag(), 0x00);

    // Without "EM": the program piece for a busy part is dropped, and the
    // pieces gathered before it with it.
    ASSERT_TRUE(BuiltinPersona("gen-a", persona));
    persona.rom.erasePolls = 1000;
    Make();
    Client g = C();
    ASSERT_EQ(g.Set(XU_CTRL_WRITE_PROTECT, {0x00}), ST_OK);
    ASSERT_EQ(g.Set(XU_CTRL_EXT_ROM, Seq(0x42, 0x1000)), ST_OK);
    ASSERT_EQ(g.Set(XU_CTRL_EXT_ROM, Seq(0x88, 0x0000, Bytes(8, 0x11))), ST_OK);
    ASSERT_EQ(g.Set(XU_CTRL_EXT_ROM, Seq(0x88, 0x0000, Bytes(8, 0x22))), ST_OK);
    ASSERT_EQ(g.Set(XU_CTRL_EXT_ROM, Seq(0xA8, 0x0000, Bytes(8, 0x33))), ST_OK);
    for (int i = 0; i < 2000 && (g.Get(XU_CTRL_SPI_STATUS, 35)[3] & 0x01); ++i) {
    }
    ASSERT_EQ(g.Set(XU_CTRL_EXT_ROM, Seq(0xA4, 0x0000, Bytes(4, 0x44))), ST_OK);
    cam->WithFirmware([](CSimFirmware &fw) {
        EXPECT_EQ(fw.Space(SPACE_EXT_ROM).At(0x0000), 0x44);
        EXPECT_EQ(fw.Space(SPACE_EXT_ROM).At(0x0003), 0x44);
        EXPECT_EQ(fw.Space(SPACE_EXT_ROM).At(0x0004), 0xFF) << "nothing gathered before the dropped piece";
        return 0;
    });
}

TEST_F(FirmwareTest, Write512ThenRead512RoundTrips)
{
    Client c = C();
    Bytes data = Ramp(300, 0x40);
    // Above the seeded bytes: the flash programs only where it is erased.
    ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM_WRITE_512, Seq512(300, 0x0900, data)), ST_OK);
    ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM_READ_512, Seq512(300, 0x0900)), ST_OK);
    EXPECT_EQ(Slice(c.Get(XU_CTRL_EXT_ROM_READ_512, 516), 4, 300), data);
    cam->WithFirmware([](CSimFirmware &fw) { EXPECT_EQ(fw.Space(SPACE_EXT_ROM).At(0x0900 + 299), 0x40 + 299 % 256); });
}

TEST_F(FirmwareTest, ExtRomProgramPieceCountsLowFiveBits)
{
    // Two programs back to back: a flash that is ready again at once.
    persona.rom.programPolls = 0;
    Make();
    Client c = C();
    // 0xA0 | 8: eight bytes and the program flag; 0xA0 alone is a 32-byte write.
    ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM, Seq(0xA8, 0x0C00, Bytes(32, 0x5A))), ST_OK);
    ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM, Seq(0xA0, 0x0D00, Bytes(32, 0x6B))), ST_OK);
    cam->WithFirmware([](CSimFirmware &fw) {
        EXPECT_EQ(fw.Space(SPACE_EXT_ROM).At(0x0C07), 0x5A);
        EXPECT_EQ(fw.Space(SPACE_EXT_ROM).At(0x0C08), 0xFF);
        EXPECT_EQ(fw.Space(SPACE_EXT_ROM).At(0x0D1F), 0x6B);
    });
}

TEST_F(FirmwareTest, ExtRomAddressesWrapAtThePartSize)
{
    persona.extRomSize = 1024;
    Make();
    cam->WithFirmware([](CSimFirmware &fw) {
        uint8_t v = 0x77;
        fw.Space(SPACE_EXT_ROM).Write(1024 + 5, &v, 1);
        EXPECT_EQ(fw.Space(SPACE_EXT_ROM).At(5), 0x77);
    });
}

TEST_F(FirmwareTest, VersionRecordsComeFromThePersona)
{
    Client c = C();
    EXPECT_EQ(c.Get(XU_CTRL_CTRL_VER, 11), (Bytes{'X', 'U', 0x03, 0x00, 'E', 'M', 0x01, 0x00, 0, 0, 0}));
    Bytes fw = c.Get(XU_CTRL_INT_FW_VER, 11);
    EXPECT_EQ(std::string(fw.begin(), fw.end()), "RB00.03.001");

    ASSERT_TRUE(BuiltinPersona("gen-a-ext", persona));
    Make();
    EXPECT_EQ(C().Get(XU_CTRL_CTRL_VER, 11), (Bytes{'F', 'F', 0x00, 0x01, 0, 0, 0x01, 0x00, 0, 0, 0}));
    EXPECT_EQ(C().Get(H264_CTRL_VERSION, 2, UVC_GET_CUR, nullptr, UNIT_H264), (Bytes{0x01, 0x00}));
}

TEST_F(FirmwareTest, StoredControlsAnswerWhatWasSet)
{
    Client c = C();
    Bytes info = Ramp(11, 3);
    ASSERT_EQ(c.Set(XU_CTRL_FLASH_INFO, info), ST_OK);
    EXPECT_EQ(c.Get(XU_CTRL_FLASH_INFO, 11), info);
    Bytes qp{0, 0, 2, 10, 40, 0};
    ASSERT_EQ(c.Set(H264_CTRL_QP_STEPS_LAYERS, qp, UNIT_H264), ST_OK);
    EXPECT_EQ(c.Get(H264_CTRL_QP_STEPS_LAYERS, 6, UVC_GET_CUR, nullptr, UNIT_H264), qp);
}

TEST_F(FirmwareTest, OsdReadModesAnswerWhatWasWritten)
{
    Client c = C();
    auto block = [](std::initializer_list<uint8_t> head) {
        Bytes b(18, 0);
        std::copy(head.begin(), head.end(), b.begin());
        return b;
    };
    ASSERT_EQ(c.Set(XU_CTRL_OSD, block({0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA})), ST_OK);
    ASSERT_EQ(c.Set(XU_CTRL_OSD, block({0x08, 3, 0x12, 0x34, 'x'})), ST_OK);
    ASSERT_EQ(c.Set(XU_CTRL_OSD, block({0x90})), ST_OK);
    EXPECT_EQ(c.Get(XU_CTRL_OSD, 18), block({1, 2, 3, 4, 5, 6, 7, 8, 9})) << "nine window bytes only";
    ASSERT_EQ(c.Set(XU_CTRL_OSD, block({0x88, 3})), ST_OK);
    EXPECT_EQ(c.Get(XU_CTRL_OSD, 18), block({0x12, 0x34, 'x'}));
    ASSERT_EQ(c.Set(XU_CTRL_OSD, block({0x02})), ST_OK);
    ASSERT_EQ(c.Set(XU_CTRL_OSD, block({0x90})), ST_OK);
    EXPECT_EQ(c.Get(XU_CTRL_OSD, 18), block({})) << "reset cleared the window";
}

}  // namespace
