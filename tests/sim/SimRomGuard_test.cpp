// What guards the external ROM, as a host sees it through the controls:
// the firmware's write-protect switch, the flash's own block-protect bits
// and a busy part, and the answers of the status, flash-ID, EEPROM-probe and
// flash-record controls. A refused write completes and stores nothing.
#include "SimTestUtil.h"

#include "sim/SimFirmware.h"

#include <gtest/gtest.h>

using namespace kiro::sim;
using namespace simtest;

namespace {

constexpr uint16_t kWriteAt = 0x0200;    // 0x03 and 0x17 writes go here
constexpr uint16_t kEraseAt = 0x1000;    // a sector with content

struct Rom {
    std::unique_ptr<CSimCamera> cam;

    explicit Rom(const char *persona, uint32_t programPolls = 1)
    {
        SimPersona p;
        EXPECT_TRUE(BuiltinPersona(persona, p)) << persona;
        p.rom.eepromWriteCycleUs = 0;
        p.rom.programPolls = programPolls;
        p.memory.push_back({SPACE_EXT_ROM, kEraseAt, Bytes(16, 0x3C)});
        cam = std::make_unique<CSimCamera>(1, p, "X");
    }
    Client C() { return Client{*cam, 1}; }
    Bytes At(uint32_t addr, size_t n)
    {
        return cam->WithFirmware([&](CSimFirmware &f) {
            Bytes b(n);
            f.Space(SPACE_EXT_ROM).Read(addr, b.data(), n);
            return b;
        });
    }
    uint8_t Status()
    {
        const Bytes r = C().Get(XU_CTRL_SPI_STATUS, 35);
        return r.size() > 3 ? r[3] : 0xEE;
    }
    void WaitIdle()
    {
        for (int i = 0; i < 100 && (Status() & 0x01); ++i) {
        }
    }
    // A whole 32-byte write packet: the same on firmware with and without "EM".
    bool WritePacket(uint8_t fill)
    {
        EXPECT_EQ(C().Set(XU_CTRL_EXT_ROM, Seq(0xA0, kWriteAt, Bytes(32, fill))), ST_OK);
        return At(kWriteAt, 32) == Bytes(32, fill);
    }
    bool Write512(uint8_t fill)
    {
        EXPECT_EQ(C().Set(XU_CTRL_EXT_ROM_WRITE_512, Seq512(4, kWriteAt + 0x100, Bytes(4, fill))), ST_OK);
        return At(kWriteAt + 0x100, 4) == Bytes(4, fill);
    }
    bool EraseSector()
    {
        EXPECT_EQ(C().Set(XU_CTRL_EXT_ROM, Seq(0x42, kEraseAt)), ST_OK);
        return At(kEraseAt, 16) == Bytes(16, 0xFF);
    }
};

// The document's write-protection table, row by row: which writes the
// switch stops. "EM" firmware guards a flash's write packets by the
// part's block-protect bits only (the upgrade writes after the erase has
// set the switch again); everything else obeys the switch.
TEST(SimRomGuard, TheSwitchStopsWhatTheDocumentSays)
{
    const struct {
        const char *persona;
        bool packet, write512, erase;   // carried out with the switch set
        bool eraseOpen;                 // an erase with the switch lifted
    } cases[] = {
        {"default", true, false, false, true},    // SPI flash, "EM"
        {"gen-a", false, false, false, true},     // SPI flash, no "EM"
        {"eeprom-b", false, false, false, false}, // EEPROM, "EM": no erase at all
        {"eeprom-a", false, false, false, false}, // EEPROM, no "EM"
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.persona);
        Rom r(k.persona);
        ASSERT_EQ(r.C().Set(XU_CTRL_WRITE_PROTECT, {0x01}), ST_OK);
        EXPECT_EQ(r.WritePacket(0x11), k.packet);
        r.WaitIdle();
        EXPECT_EQ(r.Write512(0x22), k.write512);
        r.WaitIdle();
        EXPECT_EQ(r.EraseSector(), k.erase);
        EXPECT_EQ(r.C().Get(XU_CTRL_WRITE_PROTECT, 1), Bytes{0x01});

        ASSERT_EQ(r.C().Set(XU_CTRL_WRITE_PROTECT, {0x00}), ST_OK);
        r.WaitIdle();
        EXPECT_TRUE(r.WritePacket(0x01));   // 0x11 & 0x01 is 0x01 on a flash as well
        r.WaitIdle();
        EXPECT_TRUE(r.Write512(0x02));
        r.WaitIdle();
        EXPECT_EQ(r.EraseSector(), k.eraseOpen);
    }
}

// On "EM" firmware the flash's block-protect bits, set through the status
// control without any write-enable latch, are what refuse: with the switch
// lifted, every write path and the erase are dropped once BP1:BP0 cover
// the array, and carried out again once the status is 0.
TEST(SimRomGuard, EmFlashIsGuardedByItsStatusBits)
{
    Rom r("default");
    ASSERT_EQ(r.C().Set(XU_CTRL_SPI_STATUS, Seq(0x80, 0, {0x8C})), ST_OK);
    r.WaitIdle();
    EXPECT_EQ(r.Status(), 0x8C);
    EXPECT_FALSE(r.WritePacket(0x11));
    EXPECT_FALSE(r.Write512(0x22));
    EXPECT_FALSE(r.EraseSector());

    ASSERT_EQ(r.C().Set(XU_CTRL_SPI_STATUS, Seq(0x80, 0, {0x00})), ST_OK);
    r.WaitIdle();
    EXPECT_EQ(r.Status(), 0x00);
    EXPECT_TRUE(r.WritePacket(0x11));
    r.WaitIdle();
    EXPECT_TRUE(r.Write512(0x22));
    r.WaitIdle();
    EXPECT_TRUE(r.EraseSector());
}

// A busy flash drops write packets, erases and status writes; the 512-byte
// write waits for the part itself before each page.
TEST(SimRomGuard, BusyFlashDropsWhatDoesNotWait)
{
    Rom r("default", 50);
    ASSERT_EQ(r.C().Set(XU_CTRL_EXT_ROM, Seq(0xA0, 0x0000, Bytes(32, 0x5A))), ST_OK);
    ASSERT_EQ(r.Status() & 0x01, 0x01);
    EXPECT_FALSE(r.WritePacket(0x11));
    EXPECT_FALSE(r.EraseSector());
    ASSERT_EQ(r.C().Set(XU_CTRL_SPI_STATUS, Seq(0x80, 0, {0x0C})), ST_OK);
    EXPECT_EQ(r.Status() & 0x0C, 0x00);
    EXPECT_TRUE(r.Write512(0x22));
    EXPECT_EQ(r.Status() & 0x01, 0x01);   // busy after its own last page
    r.WaitIdle();
    EXPECT_EQ(r.Status(), 0x00);
    EXPECT_TRUE(r.WritePacket(0x11));
    EXPECT_EQ(r.At(0, 32), Bytes(32, 0x5A));
}

// A status GET answers the status in byte 3 and zeros around it, whatever
// its SET carried; on an EEPROM camera byte 3 is 0xFF and a status write
// does nothing.
TEST(SimRomGuard, StatusReplyLayout)
{
    Rom r("default");
    Bytes req = Seq(0x00, 0x1234, Bytes(32, 0x77));
    ASSERT_EQ(r.C().Set(XU_CTRL_SPI_STATUS, req), ST_OK);
    Bytes want(35, 0x00);
    EXPECT_EQ(r.C().Get(XU_CTRL_SPI_STATUS, 35), want);
    ASSERT_EQ(r.C().Set(XU_CTRL_SPI_STATUS, Seq(0x80, 0, {0x04})), ST_OK);
    r.WaitIdle();
    want[3] = 0x04;
    EXPECT_EQ(r.C().Get(XU_CTRL_SPI_STATUS, 35), want);

    Rom e("eeprom-b");
    ASSERT_EQ(e.C().Set(XU_CTRL_SPI_STATUS, Seq(0x80, 0, {0x00})), ST_OK);
    want[3] = 0xFF;
    EXPECT_EQ(e.C().Get(XU_CTRL_SPI_STATUS, 35), want);
}

// The flash-ID control runs its command on the flash as it is: the part's
// own read-ID opcode answers its ID (repeated), other opcodes what the part
// does with them.
TEST(SimRomGuard, FlashIdAnswersWhatThePartClocksOut)
{
    const auto req = [](uint8_t op, uint8_t cmdLen, uint8_t n) {
        Bytes b(11, 0x00);
        b[0] = op;
        b[1] = cmdLen;
        b[2] = n;
        return b;
    };
    const auto pad = [](Bytes b) {
        b.resize(11, 0x00);
        return b;
    };
    Rom r("default");   // WINBOND W25X05CL: 0x9F, EF 30 10
    ASSERT_EQ(r.C().Set(XU_CTRL_EXT_ROM, Seq(0xA0, 0x0000, Ramp(32, 0x40))), ST_OK);
    r.WaitIdle();
    const struct {
        uint8_t op, cmdLen, n;
        Bytes answer;
    } cases[] = {
        {0x9F, 1, 3, {0xEF, 0x30, 0x10}},
        {0x9F, 1, 5, {0xEF, 0x30, 0x10, 0xEF, 0x30}},
        {0x90, 4, 2, {0xFF, 0xFF}},                    // another maker's ID opcode
        {0xAB, 4, 1, {0xFF}},
        {0x05, 1, 2, {0x00, 0x00}},                    // the status, twice
        {0x03, 4, 3, {0x40, 0x41, 0x42}},              // a read of the array at 0
        {0x0B, 5, 3, {0x40, 0x41, 0x42}},              // fast read, dummy byte sent
        {0x0B, 4, 3, {0xFF, 0x40, 0x41}},              // fast read, dummy byte clocked in
        {0x00, 0, 0, {}},                              // the empty request
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "opcode " << int(k.op) << " n " << int(k.n));
        ASSERT_EQ(r.C().Set(XU_CTRL_FLASH_ID, req(k.op, k.cmdLen, k.n)), ST_OK);
        EXPECT_EQ(r.C().Get(XU_CTRL_FLASH_ID, 11), pad(k.answer));
    }
    // While a program runs, the own opcode meets a busy part.
    Rom busy("default", 50);
    ASSERT_EQ(busy.C().Set(XU_CTRL_EXT_ROM, Seq(0xA0, 0x0000, Bytes(32, 0x00))), ST_OK);
    ASSERT_EQ(busy.C().Set(XU_CTRL_FLASH_ID, req(0x9F, 1, 3)), ST_OK);
    EXPECT_EQ(busy.C().Get(XU_CTRL_FLASH_ID, 11), pad({0xFF, 0xFF, 0xFF}));

    Rom e("eeprom-b");
    ASSERT_EQ(e.C().Set(XU_CTRL_FLASH_ID, req(0x9F, 1, 3)), ST_OK);
    EXPECT_EQ(e.C().Get(XU_CTRL_FLASH_ID, 11), pad({0xFF, 0xFF, 0xFF}));
}

// The EEPROM probe echoes bytes 1-10 of its request and answers byte 0;
// a found size becomes the ROM type, a miss leaves it.
TEST(SimRomGuard, EepromProbeEchoesItsRequest)
{
    Rom r("eeprom-b");   // 8 KiB at 0xA0: type code 0x0040
    ASSERT_EQ(r.C().Set(XU_CTRL_EXT_ROM_TYPE, {0x04}), ST_OK);
    const Bytes miss = {0x80, 0x00, 0xA0, 0x0A, 1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(r.C().Set(XU_CTRL_EEPROM_DETECT, miss), ST_OK);
    Bytes want = miss;
    want[0] = 0x01;
    EXPECT_EQ(r.C().Get(XU_CTRL_EEPROM_DETECT, 11), want);
    EXPECT_EQ(r.C().Get(XU_CTRL_EXT_ROM_TYPE, 1), Bytes{0x04});

    const Bytes wrongAddr = {0x40, 0x00, 0xA8, 0x0A, 0, 0, 0, 0, 0, 0, 9};
    ASSERT_EQ(r.C().Set(XU_CTRL_EEPROM_DETECT, wrongAddr), ST_OK);
    EXPECT_EQ(r.C().Get(XU_CTRL_EEPROM_DETECT, 11)[0], 0x01);

    const Bytes hit = {0x40, 0x00, 0xA0, 0x0A, 9, 8, 7, 6, 5, 4, 3};
    ASSERT_EQ(r.C().Set(XU_CTRL_EEPROM_DETECT, hit), ST_OK);
    want = hit;
    want[0] = 0x00;
    EXPECT_EQ(r.C().Get(XU_CTRL_EEPROM_DETECT, 11), want);
    EXPECT_EQ(r.C().Get(XU_CTRL_EXT_ROM_TYPE, 1), Bytes{0x40});
}

// Generation A keeps the flash record in registers 0x0A27..: the record
// control and the register path are the same eleven bytes, and erase
// commands use the opcodes found there.
TEST(SimRomGuard, GenerationAFlashRecordIsItsRegisters)
{
    Rom r("gen-a");
    const Bytes rec = {0x31, 0xC7, 0xD8, 0xD7, 0x9F, 1, 2, 3, 4, 5, 6};
    ASSERT_EQ(r.C().Set(XU_CTRL_FLASH_INFO, rec), ST_OK);
    ASSERT_EQ(r.C().Set(XU_CTRL_REG, Seq(11, 0x0A27)), ST_OK);
    EXPECT_EQ(Slice(r.C().Get(XU_CTRL_REG, 35), 3, 11), rec);

    Bytes viaRegs = rec;
    viaRegs[3] = 0xFF;   // no sector erase
    ASSERT_EQ(r.C().Set(XU_CTRL_REG, Seq(0x80 | 11, 0x0A27, viaRegs)), ST_OK);
    EXPECT_EQ(r.C().Get(XU_CTRL_FLASH_INFO, 11), viaRegs);
    EXPECT_FALSE(r.EraseSector());
}

}  // namespace
