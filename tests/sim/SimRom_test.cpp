// The ROM part models on their own: what a real SPI flash and I2C EEPROM
// do with the commands a controller sends them.
#include "sim/SimEeprom.h"
#include "sim/SimFlash.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace kiro::sim;
using Bytes = std::vector<uint8_t>;

namespace {

struct Flash {
    explicit Flash(uint32_t size = 65536) : mem(0xFF, size), flash(Part(), mem) {}
    static SimFlashPart Part()
    {
        SimFlashPart p;
        p.id[0] = 0xEF, p.id[1] = 0x30, p.id[2] = 0x10;
        p.ceOpcode = 0xC7, p.beOpcode = 0x52, p.seOpcode = 0x20;
        p.programPolls = 2;
        p.erasePolls = 2;
        return p;
    }
    void Cmd(Bytes b) { flash.Transact(b.data(), b.size(), 0); }
    void Ready()
    {
        while (flash.ReadStatus() & CSimSpiFlash::SR_WIP) {
        }
    }
    CSimMemory mem;
    CSimSpiFlash flash;
};

TEST(SimFlash, AnswersItsIdAndNothingElse)
{
    Flash f;
    const uint8_t rdid = 0x9F, rems = 0x90;
    EXPECT_EQ(f.flash.Transact(&rdid, 1, 3), (Bytes{0xEF, 0x30, 0x10}));
    EXPECT_EQ(f.flash.Transact(&rems, 1, 3), (Bytes{0xFF, 0xFF, 0xFF}));
}

TEST(SimFlash, ProgramNeedsWelClearsBitsOnlyAndWrapsInItsPage)
{
    Flash f;
    f.Cmd({0x02, 0x00, 0x00, 0x10, 0x00});   // no WEL: refused
    EXPECT_EQ(f.mem.At(0x10), 0xFF);
    f.Cmd({0x06});
    f.Cmd({0x02, 0x00, 0x00, 0xFE, 0xF0, 0x0F, 0x55});   // 0xFE, 0xFF, then wraps to 0x00
    EXPECT_EQ(f.mem.At(0xFE), 0xF0);
    EXPECT_EQ(f.mem.At(0xFF), 0x0F);
    EXPECT_EQ(f.mem.At(0x00), 0x55);
    EXPECT_EQ(f.mem.At(0x100), 0xFF);
    EXPECT_TRUE(f.flash.Busy());
    f.Cmd({0x06});   // ignored while busy
    f.Ready();
    EXPECT_EQ(f.flash.Status() & CSimSpiFlash::SR_WEL, 0);
    f.Cmd({0x06});
    f.Cmd({0x02, 0x00, 0x00, 0xFE, 0xFF});   // a 1 cannot come back
    f.Ready();
    EXPECT_EQ(f.mem.At(0xFE), 0xF0);
}

// The latch that enabled a cycle reads 1 until the cycle ends (the
// datasheets' "after the cycle has finished, WEL is cleared"); a cycle the
// latch did not enable (a status write after 0x50) shows WIP alone.
TEST(SimFlash, WelStaysSetUntilItsCycleEnds)
{
    Flash f;
    f.Cmd({0x06});
    f.Cmd({0x02, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(f.flash.ReadStatus(), 0x03);
    EXPECT_EQ(f.flash.ReadStatus(), 0x03);
    EXPECT_EQ(f.flash.ReadStatus(), 0x00);
    f.Cmd({0x06});
    f.Cmd({0x20, 0x00, 0x00, 0x00});
    EXPECT_EQ(f.flash.Status(), 0x03);
    f.Ready();
    EXPECT_EQ(f.flash.Status(), 0x00);
    f.Cmd({0x50});
    f.Cmd({0x01, 0x00});
    EXPECT_EQ(f.flash.Status(), 0x01);
    f.Ready();
    EXPECT_EQ(f.flash.Status(), 0x00);
}

// Command bytes past the address (0x0B: past its dummy byte) clock array
// bytes out that the host loses: the bytes clocked in start that much later.
TEST(SimFlash, ReadCommandBytesPastTheAddressAreDataTheHostLoses)
{
    Flash f;
    const Bytes ramp = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    f.mem.Write(0x100, ramp.data(), ramp.size());
    const struct {
        Bytes cmd;
        Bytes in;
    } cases[] = {
        {{0x03, 0x00, 0x01}, {0xFF, 0xFF}},               // no whole address
        {{0x03, 0x00, 0x01, 0x00}, {0x10, 0x11}},
        {{0x03, 0x00, 0x01, 0x00, 0x00, 0x00}, {0x12, 0x13}},
        {{0x0B, 0x00, 0x01, 0x00}, {0xFF, 0x10}},         // the dummy byte clocked in
        {{0x0B, 0x00, 0x01, 0x00, 0x00}, {0x10, 0x11}},
        {{0x0B, 0x00, 0x01, 0x00, 0x00, 0x00}, {0x11, 0x12}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd.size());
        EXPECT_EQ(f.flash.Transact(c.cmd.data(), c.cmd.size(), 2), c.in);
    }
}

TEST(SimFlash, ErasesWithItsOwnOpcodesOnly)
{
    Flash f;
    const Bytes zeros(16, 0);
    f.mem.Write(0x1000, zeros.data(), zeros.size());
    f.mem.Write(0x8000, zeros.data(), zeros.size());
    f.Cmd({0x06});
    f.Cmd({0xD8, 0x00, 0x10, 0x00});   // not this part's block erase
    EXPECT_EQ(f.mem.At(0x1000), 0x00);
    f.Cmd({0x06});
    f.Cmd({0x20, 0x00, 0x10, 0x05});   // the sector holding 0x1005
    f.Ready();
    EXPECT_EQ(f.mem.At(0x1000), 0xFF);
    EXPECT_EQ(f.mem.At(0x8000), 0x00);
    f.Cmd({0x06});
    f.Cmd({0x52, 0x00, 0x80, 0x00});
    f.Ready();
    EXPECT_EQ(f.mem.At(0x8000), 0xFF);
    EXPECT_EQ(f.flash.EraseCount(), 2u);
}

TEST(SimFlash, StatusRegisterProtection)
{
    Flash f;
    f.Cmd({0x01, 0x8C});   // neither WEL nor EWSR
    EXPECT_EQ(f.flash.Status(), 0x00);
    f.Cmd({0x50});
    f.Cmd({0x01, 0x8C});
    f.Ready();
    EXPECT_EQ(f.flash.Status(), 0x8C);
    // Protected: programs are refused.
    f.Cmd({0x06});
    f.Cmd({0x02, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(f.mem.At(0), 0xFF);
    // SRWD with WP# low locks the status register.
    f.flash.SetWpPin(false);
    f.Cmd({0x50});
    f.Cmd({0x01, 0x00});
    EXPECT_EQ(f.flash.Status() & 0x8C, 0x8C);
    f.flash.SetWpPin(true);
    f.Cmd({0x50});
    f.Cmd({0x01, 0x00});
    f.Ready();
    EXPECT_EQ(f.flash.Status() & 0x8C, 0x00);
}

TEST(SimEeprom, WrapsAtItsSizeAndDecodesItsAddressing)
{
    struct Case {
        uint32_t size;
        bool twoByte;
        uint32_t addr;
        bool acked;
        uint32_t lands;   // where the byte goes, when it does
    } cases[] = {
        {512, false, 0x100, true, 0x100},  {512, false, 0x200, false, 0},   {2048, false, 0x7FF, true, 0x7FF},
        {2048, false, 0x800, false, 0},    {4096, true, 0x1000, true, 0},   {8192, true, 0x1000, true, 0x1000},
        {65536, true, 0x8000, true, 0x8000}, {2048, true, 0x10, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " @" + std::to_string(c.addr));
        CSimMemory mem(0xFF, c.size);
        CSimEeprom e(mem, 0xA0, 0);
        const uint8_t v = 0x5A;
        EXPECT_EQ(e.Write(c.twoByte, c.addr, &v, 1), c.acked);
        if (c.acked) {
            EXPECT_EQ(mem.At(c.lands), 0x5A);
        }
    }
}

// A two-byte part sent one address byte takes it as the high address byte
// and the first data byte as the low one; a read, whose address never
// completes, answers from where the last access left the address counter.
TEST(SimEeprom, OneAddressByteOnATwoBytePart)
{
    CSimMemory mem(0xFF, 4096);
    for (uint32_t i = 0; i < 4096; ++i)
        mem.Write(i, std::vector<uint8_t>{static_cast<uint8_t>(i * 7)}.data(), 1);
    CSimEeprom e(mem, 0xA0, 0);
    const Bytes data = {0x55, 0xAA, 0xBB, 0xCC};
    ASSERT_TRUE(e.Write(false, 0x0003, data.data(), data.size()));
    EXPECT_EQ(mem.At(0x0003), static_cast<uint8_t>(3 * 7)) << "stored at the address byte";
    EXPECT_EQ((Bytes{mem.At(0x0355), mem.At(0x0356), mem.At(0x0357)}), (Bytes{0xAA, 0xBB, 0xCC}));
    // The counter stands after the last byte written.
    uint8_t r[2] = {};
    ASSERT_TRUE(e.Read(false, 0x0010, r, 2));
    EXPECT_EQ((Bytes{r[0], r[1]}), (Bytes{mem.At(0x0358), mem.At(0x0359)}));
    // Address bits 8-10 ride in the device address: only the part's own pins answer.
    EXPECT_FALSE(e.Write(false, 0x0203, data.data(), data.size()));
    EXPECT_EQ(mem.At(0x0355), 0xAA);
}

TEST(SimEeprom, NothingIsAcknowledgedDuringTheWriteCycle)
{
    CSimMemory mem(0xFF, 8192);
    CSimEeprom e(mem, 0xA0, 20000);
    const Bytes page = {1, 2, 3};
    uint8_t r[3];
    ASSERT_TRUE(e.Write(true, 0x20, page.data(), page.size()));
    EXPECT_FALSE(e.Read(true, 0x20, r, 3));
    EXPECT_FALSE(e.Write(true, 0x40, page.data(), page.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(e.Read(true, 0x20, r, 3));
    EXPECT_EQ(Bytes(r, r + 3), page);
    EXPECT_EQ(mem.At(0x40), 0xFF);
}

}  // namespace
