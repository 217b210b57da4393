// The external ROM on the virtual camera: the SPI command channel, ROM reads
// and writes with their page cutting, and the detection of flash and EEPROM
// parts, checked against what the camera's ROM holds and what it was sent.
#include "SimDevice.h"

#include "KiroSDKEx.h"
#include "common/TraceTail.h"
#include "port/port.h"
#include "sim/SimFault.h"
#include "sim/SimPersona.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

using namespace kiro;
using kirotest::SimDevice;
using Bytes = std::vector<uint8_t>;

namespace {

sim::SimPersona Persona(const std::string &json)
{
    sim::SimPersona p;
    std::string err;
    EXPECT_TRUE(sim::ParsePersonaJson(json, p, err)) << err;
    return p;
}

::testing::AssertionResult Identified(SimDevice &s, const sim::SimPersona &p)
{
    auto r = s.Open(p);
    if (!r)
        return r;
    if (!s.dev->DevQueryBackendInfo() || !s.dev->DevQueryKiroParams())
        return ::testing::AssertionFailure() << p.name << " not identified";
    s.camera->ClearRecords();
    return ::testing::AssertionSuccess();
}

std::string Name(const FlashInfo &f)
{
    std::string s;
    for (char16_t c : f.szName)
        if (c)
            s += static_cast<char>(c);
    return s;
}

Bytes WholeRom(SimDevice &s)
{
    return s.Peek(sim::SPACE_EXT_ROM, 0, s.camera->Persona().extRomSize);
}

Bytes Ramp(size_t n, uint8_t from)
{
    Bytes v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

// Header byte 0 and address of each SET on XU_CTRL_EXT_ROM.
std::vector<std::pair<int, int>> RomHeads(const SimDevice &s)
{
    std::vector<std::pair<int, int>> out;
    for (const Bytes &b : s.Sets(XU_CTRL_EXT_ROM))
        out.emplace_back(b[0], (b[1] << 8) | b[2]);
    return out;
}

// ---- the supported-flash table --------------------------------------------

TEST(FlashTable, RowsAreWellFormed)
{
    for (int i = 0; i < kSupportedFlashCount; ++i) {
        const FlashInfo &r = SupportedFlashTable[i];
        SCOPED_TRACE(Name(r));
        EXPECT_EQ(r.bLengths & 0x80, 0);
        EXPECT_GE(FlashCmdLen(r), 1);
        EXPECT_GE(FlashIdLen(r), 2);
        EXPECT_EQ(r.bParam10, 0x64);
        EXPECT_LT(r.wWriteDelay, 256);
        EXPECT_FALSE(Name(r).empty());
        // A row that an earlier row with the same command and ID would shadow
        // could never be found.
        for (int j = 0; j < i; ++j) {
            const FlashInfo &e = SupportedFlashTable[j];
            const uint8_t a[3] = {e.SpiDeviceID0, e.SpiDeviceID1, e.SpiDeviceID2};
            const uint8_t b[3] = {r.SpiDeviceID0, r.SpiDeviceID1, r.SpiDeviceID2};
            EXPECT_FALSE(e.SpiReadID == r.SpiReadID && FlashIdLen(e) <= FlashIdLen(r) &&
                         std::memcmp(a, b, FlashIdLen(e)) == 0)
                << "behind " << Name(e);
        }
    }
    EXPECT_EQ(Name(SupportedFlashTable[kFlashRowNotApproved]), "Not Approved Flash");
}

// Every part of the table fitted to a camera of either generation is found
// as its own row.
TEST(FlashDetect, EveryRowIsFoundOnItsPart)
{
    for (const char *base : {"kc9546", "kc1475"}) {
        for (int row = 0; row < kSupportedFlashCount; ++row) {
            SCOPED_TRACE(std::string(base) + " " + Name(SupportedFlashTable[row]));
            SimDevice s;
            ASSERT_TRUE(Identified(s, Persona(R"({"base": ")" + std::string(base) + R"(", "flash": )" +
                                              std::to_string(row) + "}")));
            EXPECT_TRUE(s.dev->SpiFlashDetect());
            EXPECT_EQ(Name(s.dev->m_FlashInfo), Name(SupportedFlashTable[row]));
            EXPECT_EQ(std::memcmp(&s.dev->m_FlashInfo, &SupportedFlashTable[row], sizeof(FlashInfo)), 0);
        }
    }
}

TEST(FlashDetect, W25X10CLIsFoundWithItsSizeAndDelay)
{
    SimDevice s;
    ASSERT_TRUE(Identified(s, Persona(R"({"flash": "WINBOND W25X10CL"})")));
    kirotest::TraceTail trace;
    ASSERT_TRUE(s.dev->QueryExtRomType());
    EXPECT_EQ(Name(s.dev->m_FlashInfo), "WINBOND W25X10CL");
    EXPECT_EQ(s.dev->m_FlashInfo.bSizeCode, 2);
    EXPECT_EQ(s.dev->m_FlashInfo.wWriteDelay, 15);
    EXPECT_EQ(s.dev->m_dwFlashSize, 131072u);
    EXPECT_EQ(s.dev->m_dwRomSize, 65536u);
    EXPECT_EQ(s.dev->m_wExtRomType, 0x00FF);
    EXPECT_EQ(s.dev->m_bExtMemMode, 1);
    EXPECT_TRUE(trace.Has("SpiFlashDetect() Success, Set SPI Flash CMD."));
    // The chosen description went to the firmware's record.
    Bytes rec(11);
    s.camera->WithFirmware([&](sim::CSimFirmware &fw) {
        BYTE r[11];
        DWORD n = 0;
        (void)n;
        fw.Get(*sim::CSimFirmware::FindControl(sim::UNIT_VENDOR, sim::XU_CTRL_FLASH_INFO), r, 11);
        rec.assign(r, r + 11);
        return 0;
    });
    EXPECT_EQ(std::memcmp(rec.data(), &SupportedFlashTable[36], 8), 0);
}

TEST(FlashDetect, UnknownAndZeroIdsFallBackToTheDefaultRow)
{
    struct Case {
        const char *id;
        bool detected;
    } cases[] = {{"12 34 56", false}, {"00 00 00", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        SimDevice s;
        ASSERT_TRUE(Identified(s, Persona(std::string(R"({"flashId": ")") + c.id + R"("})")));
        EXPECT_EQ(s.dev->SpiFlashDetect() != FALSE, c.detected);
        EXPECT_EQ(std::memcmp(&s.dev->m_FlashInfo, &SupportedFlashTable[kFlashRowNotApproved], sizeof(FlashInfo)),
                  0);
        ASSERT_TRUE(s.dev->QueryExtRomType());
        EXPECT_EQ(s.dev->m_dwRomSize, 65536u);
        EXPECT_EQ(Name(s.dev->m_FlashInfo), "Not Approved Flash");
    }
}

// Detection waits 200 ms for an idle part before it reads the ID. A status
// read that outlasts the wait (a loaded host, a slow link) but shows the
// part idle still leads to the ID; a part that stays busy has no ID to
// judge, and the query fails instead of taking it for an unsupported part
// with the default command set.
TEST(FlashDetect, ASlowStatusReadIsNoBusyPartAndABusyOneFailsTheQuery)
{
    {
        SimDevice s;
        ASSERT_TRUE(Identified(s, Persona(R"({"flash": "WINBOND W25X10CL"})")));
        sim::SimFaultPlan plan;
        std::string err;
        ASSERT_TRUE(sim::ParseFaultPlan("hang,ms=300,sel=0x12,req=get,nth=1", plan, err)) << err;
        s.camera->SetFaults(plan);
        EXPECT_TRUE(s.dev->SpiFlashDetect());
        EXPECT_EQ(Name(s.dev->m_FlashInfo), "WINBOND W25X10CL");
    }
    for (const char *base : {"kc9546", "kc1475"}) {
        SCOPED_TRACE(base);
        SimDevice s;
        ASSERT_TRUE(Identified(s, Persona(std::string(R"({"base": ")") + base + R"(", "flash": "WINBOND W25X10CL"})")));
        s.camera->WithFirmware([](sim::CSimFirmware &fw) {
            fw.Flash()->SetStuckBusy(true);
            return 0;
        });
        kirotest::TraceTail trace;
        EXPECT_FALSE(s.dev->QueryExtRomType());
        EXPECT_FALSE(trace.Has("SpiFlashDetect() FAILED, Not support, Set defult SPI Flash CMD.XXXXXXXXXX"));
        EXPECT_EQ(s.dev->m_dwFlashSize, 0u);
    }
}

TEST(FlashDetect, CkChipGetsItsCommandTable)
{
    SimDevice s;
    ASSERT_TRUE(Identified(s, Persona(R"({"base": "kc4671", "flashId": "12 34 56"})")));
    ASSERT_TRUE(s.dev->QueryExtRomType());
    const Bytes want = {0x00, 0x9F, 0xC7, 0xD8, 0x05, 0x44};
    EXPECT_EQ(Bytes(s.dev->m_FlashCmdTable, s.dev->m_FlashCmdTable + 6), want);
    EXPECT_EQ(s.Peek(sim::SPACE_REG, 0x0A27, 3), (Bytes{0x01, 0xC7, 0xD8}));
    EXPECT_EQ(s.Peek(sim::SPACE_REG, 0x0A0A, 1), (Bytes{0x05}));
}

// ---- EEPROMs --------------------------------------------------------------

// Every probed size on both generations; the generation A probe writes its
// patterns into the part and must leave the firmware in it as it was.
TEST(EepromDetect, EverySizeIsFoundAndTheContentKept)
{
    struct Case {
        uint32_t size;
        uint32_t found;
        WORD typeA;
    } cases[] = {{512, 512, 0x04},     {1024, 1024, 0x08},   {2048, 2048, 0x10},   {4096, 4096, 0x20},
                 {8192, 8192, 0x40},   {16384, 16384, 0x80}, {32768, 32768, 0x80}, {65536, 32768, 0x80}};
    for (const char *base : {"kc1475", "kc9546"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(base) + " " + std::to_string(c.size));
            SimDevice s;
            ASSERT_TRUE(Identified(s, Persona(R"({"base": ")" + std::string(base) + R"(", "eeprom": )" +
                                              std::to_string(c.size) + R"(, "romContent": "firmware"})")));
            const Bytes before = WholeRom(s);
            ASSERT_NE(before, Bytes(before.size(), 0xFF));
            kirotest::TraceTail trace;
            ASSERT_TRUE(s.dev->QueryExtRomType());
            EXPECT_EQ(s.dev->m_dwRomSize, c.found);
            EXPECT_EQ(s.dev->m_bExtMemMode, 0);
            const bool genB = std::string(base) == "kc9546";
            if (!genB) {
                EXPECT_EQ(s.dev->m_wExtRomType, c.typeA);
                EXPECT_EQ(trace.Has("m_dwRomSize is over 32k bytes"), c.size > 32768);
            }
            EXPECT_EQ(WholeRom(s), before);
            // The ROM reads back through the library as it is.
            Bytes got(64);
            ASSERT_TRUE(s.dev->XuExtRomRead(0, 64, got.data()));
            EXPECT_EQ(got, Bytes(before.begin(), before.begin() + 64));
        }
    }
}

TEST(EepromDetect, HeaderDecidesA32kEepromOnFamily2)
{
    SimDevice s;
    ASSERT_TRUE(Identified(s, Persona(R"({"base": "kc4795", "eeprom": 32768, "romContent": "firmware",
                                          "exFwHeader": true, "romSignature": "CK"})")));
    ASSERT_EQ(s.Peek(sim::SPACE_EXT_ROM, 0x46, 1), Bytes{0x3F});
    ASSERT_EQ(s.dev->m_bExtFwPresent, 1u);
    ASSERT_TRUE(s.dev->QueryExtRomType());
    EXPECT_EQ(s.dev->m_dwRomSize, 32768u);
    EXPECT_EQ(s.dev->m_wExtRomType, 0x0100);
    // Decided by the header alone: no probe pattern was written.
    EXPECT_TRUE(s.Sets(XU_CTRL_EXT_ROM_TYPE).empty());
}

TEST(EepromDetect, NoEepromOnTheBusEndsTheProbeAtOnce)
{
    SimDevice s;
    ASSERT_TRUE(Identified(s, Persona(R"({"base": "kc1475"})")));
    kirotest::TraceTail trace;
    EXPECT_FALSE(s.dev->EEPROMDetect());
    EXPECT_TRUE(trace.Has("EEPROM doesn't exist"));
    for (const Bytes &b : s.Sets(XU_CTRL_EXT_ROM))
        EXPECT_EQ(b[0] & 0x80, 0) << "a write went out";
}

// ---- the SPI command channel ----------------------------------------------

TEST(SpiChannel, AChannelThatStaysBusyTimesOut)
{
    SimDevice s;
    ASSERT_TRUE(Identified(s, Persona(R"({"base": "kc1475"})")));
    s.camera->WithFirmware([](sim::CSimFirmware &fw) {
        fw.SetSpiChannelStuck(true);
        return 0;
    });
    kirotest::TraceTail trace;
    BYTE cmd[8] = {0x9F};
    const DWORD t0 = port::TickCount();
    EXPECT_FALSE(s.dev->SpiCmdGet(cmd, 3, 1));
    EXPECT_GT(port::TickCount() - t0, 500u);
    EXPECT_TRUE(trace.Has("SpiCmdGet Time Out.XXXXXXXXXX"));
    EXPECT_TRUE(trace.Has("SpiCmdGet FAILED.XXXXXXXXXX"));
}

TEST(SpiChannel, RawCommandsReachTheFlash)
{
    SimDevice s;
    ASSERT_TRUE(Identified(s, Persona(R"({"base": "kc1475", "flash": "MXIC MX25L512C"})")));
    BYTE cmd[8] = {0x9F};
    ASSERT_TRUE(s.dev->SpiCmdGet(cmd, 3, 1));
    EXPECT_EQ(Bytes(cmd, cmd + 3), (Bytes{0xC2, 0x20, 0x10}));
    // The channel is released after the transaction.
    EXPECT_EQ(s.Peek(sim::SPACE_REG, 0x0049, 1), Bytes{0x00});
}

TEST(SpiChannel, WaitBusReadyGivesUpAtItsTimeOut)
{
    for (const char *base : {"kc9546", "kc1475"}) {
        SCOPED_TRACE(base);
        SimDevice s;
        ASSERT_TRUE(Identified(s, Persona(R"({"base": ")" + std::string(base) + R"("})")));
        s.camera->WithFirmware([](sim::CSimFirmware &fw) {
            fw.Flash()->SetBusyForMs(250);
            return 0;
        });
        kirotest::TraceTail trace;
        EXPECT_FALSE(s.dev->SpiWaitBusReady(200));
        bool timeoutLine = false;
        for (const std::string &l : trace.Lines())
            timeoutLine = timeoutLine || l.rfind("SpiWaitBusReady TIMEOUT!!!:", 0) == 0;
        EXPECT_TRUE(timeoutLine);
        // Family 1 asks the flash with the raw command, the others the firmware.
        const bool family1 = std::string(base) == "kc1475";
        EXPECT_EQ(s.Sets(XU_CTRL_SPI_STATUS).empty(), family1);
        // Without a limit it waits until the flash is ready.
        s.camera->WithFirmware([](sim::CSimFirmware &fw) {
            fw.Flash()->SetBusyForMs(100);
            return 0;
        });
        EXPECT_TRUE(s.dev->SpiWaitBusReady(0));
    }
}

TEST(SpiChannel, BlockProtectOnAnEepromSendsNothing)
{
    SimDevice s;
    ASSERT_TRUE(Identified(s, Persona(R"({"base": "kc1475", "eeprom": 4096})")));
    s.dev->m_wExtRomType = 0x0020;
    EXPECT_TRUE(s.dev->SpiBlockProtect(1));
    EXPECT_TRUE(s.camera->Records().empty());
}

TEST(SpiChannel, BlockProtectSetsAndClearsTheFlashBits)
{
    SimDevice s;
    ASSERT_TRUE(Identified(s, Persona(R"({"base": "kc1475"})")));
    s.dev->m_wExtRomType = 0x00FF;
    auto status = [&] {
        return s.camera->WithFirmware([](sim::CSimFirmware &fw) { return fw.Flash()->Status(); });
    };
    ASSERT_TRUE(s.dev->SpiBlockProtect(1));
    EXPECT_EQ(status() & 0x8C, 0x8C);
    ASSERT_TRUE(s.dev->SpiBlockProtect(0));
    EXPECT_EQ(status() & 0x8C, 0x00);
    // It ends with the write-enable latch set.
    EXPECT_EQ(status() & 0x02, 0x02);
}

TEST(SpiChannel, WriteEnableModeTwoDoesNothing)
{
    SimDevice s;
    ASSERT_TRUE(Identified(s, Persona(R"({})")));
    s.List();
    EXPECT_TRUE(TIVEX_ExtRomWriteEnable(2, 0));
    EXPECT_TRUE(s.camera->Records().empty());
}

// ---- reads and writes -------------------------------------------------------

TEST(ExtRomWrite, ChunksAtThe32BytePagesWithEm)
{
    SimDevice s;
    ASSERT_TRUE(Identified(s, Persona(R"({})")));
    ASSERT_TRUE(s.dev->QueryExtRomType());
    ASSERT_TRUE(s.dev->SetExtRomType());
    ASSERT_TRUE(s.dev->ExtRomWriteEnable(TRUE));
    s.camera->ClearRecords();
    const Bytes data = Ramp(40, 0x10);
    Bytes buf = data;
    ASSERT_TRUE(s.dev->XuExtRomWrite(0x001C, 40, buf.data()));
    EXPECT_EQ(RomHeads(s), (std::vector<std::pair<int, int>>{{0x84, 0x1C}, {0xA0, 0x20}, {0x84, 0x40}}));
    EXPECT_EQ(s.Peek(sim::SPACE_EXT_ROM, 0x1C, 40), data);
    EXPECT_TRUE(s.dev->XuExtRomWrite(0, 0, nullptr));
}

TEST(ExtRomWrite, WithoutEmEachChunkGoesInPiecesToItsStart)
{
    SimDevice s;
    ASSERT_TRUE(Identified(s, Persona(R"({"base": "kc1475"})")));
    ASSERT_TRUE(s.dev->QueryExtRomType());
    ASSERT_TRUE(s.dev->SetExtRomType());
    s.camera->ClearRecords();
    const Bytes data = Ramp(32, 0x40);
    Bytes buf = data;
    ASSERT_TRUE(s.dev->XuExtRomWrite(0x0040, 32, buf.data()));
    EXPECT_EQ(RomHeads(s), (std::vector<std::pair<int, int>>{{0x88, 0x40}, {0x88, 0x40}, {0x88, 0x40}, {0xA8, 0x40}}));
    EXPECT_EQ(s.Peek(sim::SPACE_EXT_ROM, 0x40, 32), data);
    // The firmware protection was lifted for it.
    EXPECT_EQ(s.Sets(XU_CTRL_WRITE_PROTECT), (std::vector<Bytes>{{0x00}}));
}

TEST(ExtRomWrite, Write512ChunksAtThe256BytePages)
{
    SimDevice s;
    ASSERT_TRUE(Identified(s, Persona(R"({})")));
    const Bytes data = Ramp(1024, 0x01);
    Bytes buf = data;
    ASSERT_TRUE(s.dev->XuExtRomWrite512(0x0080, 1024, buf.data()));
    std::vector<std::pair<int, int>> got;
    for (const Bytes &b : s.Sets(XU_CTRL_EXT_ROM_WRITE_512))
        got.emplace_back((b[0] << 8) | b[1], (b[2] << 8) | b[3]);
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{128, 0x0080}, {512, 0x0100}, {384, 0x0300}}));
    EXPECT_EQ(s.Peek(sim::SPACE_EXT_ROM, 0x80, 1024), data);
}

TEST(ExtRomWrite, AFlashThatStaysBusyFailsBeforeTheFirstChunk)
{
    SimDevice s;
    ASSERT_TRUE(Identified(s, Persona(R"({})")));
    ASSERT_TRUE(s.dev->QueryExtRomType());
    s.camera->WithFirmware([](sim::CSimFirmware &fw) {
        fw.Flash()->SetStuckBusy(true);
        return 0;
    });
    s.camera->ClearRecords();
    kirotest::TraceTail trace;
    BYTE b[4] = {};
    EXPECT_FALSE(s.dev->XuExtRomWrite(0, 4, b));
    EXPECT_TRUE(RomHeads(s).empty());
    EXPECT_TRUE(trace.Has("XuExtRomWrite FAILED.XXXXXXXXXX"));
}

TEST(ExtRomRead, Read512NeedsThe512Control)
{
    auto p = Persona(R"({"controls": {"XU_CTRL_EXT_ROM_READ_512": 0}})");
    SimDevice s;
    ASSERT_TRUE(Identified(s, p));
    s.dev->XuGetCtrlLen();
    s.camera->ClearRecords();
    kirotest::TraceTail trace;
    BYTE b[8];
    EXPECT_FALSE(s.dev->XuExtRomRead512(0, 8, b));
    EXPECT_TRUE(trace.Has("XuExtRomRead512 m_XuCtrl[XU_CTRL_EXT_ROM_READ_512_NUM].xXuSupport XXXXXXXXXX"));
    EXPECT_TRUE(s.camera->Records().empty());
}

// ---- exports ----------------------------------------------------------------

TEST(ExtRomExports, FlashNameAndSizeByRomKind)
{
    struct Case {
        const char *json;
        const wchar_t *name;
        DWORD size;
    } cases[] = {{R"({"flash": "MXIC MX25L1006E"})", L"MXIC MX25L1006E", 65536},
                 {R"({"eeprom": 8192})", L"Null", 8192}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        SimDevice s;
        ASSERT_TRUE(Identified(s, Persona(c.json)));
        s.List();
        ASSERT_TRUE(TIVEX_ExQueryExtRomType(0));
        WCHAR name[32];
        std::fill(std::begin(name), std::end(name), L'#');
        ASSERT_TRUE(TIVEX_GetFlashName(name, 0));
        EXPECT_EQ(std::wstring(name), c.name);
        DWORD size = 0;
        ASSERT_TRUE(TIVEX_GetFlashSize(&size, 0));
        EXPECT_EQ(size, c.size);
        BYTE zero[1] = {};
        EXPECT_FALSE(TIVEX_ExtRomRead(0, 0, zero, 0));
        EXPECT_FALSE(TIVEX_GetFlashSize(&size, 1));
    }
}

TEST(ExtRomExports, WriteEnableWriteAndReadBackOnEveryKind)
{
    for (const char *base : {"flash-a", "flash-b", "eeprom-a", "eeprom-b"}) {
        SCOPED_TRACE(base);
        SimDevice s;
        ASSERT_TRUE(Identified(s, Persona(R"({"base": ")" + std::string(base) + R"("})")));
        s.List();
        ASSERT_TRUE(TIVEX_ExQueryExtRomType(0));
        const Bytes data = Ramp(100, 0x30);
        // A flash programs only what is erased.
        if (s.dev->m_wExtRomType == 0x00FF)
            s.camera->WithFirmware([](sim::CSimFirmware &fw) {
                const Bytes ff(256, 0xFF);
                fw.Space(sim::SPACE_EXT_ROM).Write(0x1F00, ff.data(), ff.size());
                return 0;
            });
        Bytes buf = data;
        ASSERT_TRUE(TIVEX_ExtRomWriteEnable(1, 0));
        ASSERT_TRUE(TIVEX_DwExtRomWrite(0x1F10, 100, buf.data(), 0));
        ASSERT_TRUE(TIVEX_ExtRomWriteEnable(0, 0));
        Bytes got(100);
        ASSERT_TRUE(TIVEX_DwExtRomRead512Fast(0x1F10, 100, got.data(), 0));
        EXPECT_EQ(got, data);
        // Closed again: the firmware refuses a write.
        Bytes other(8, 0x00);
        TIVEX_ExtRomWrite(0x1F10, 8, other.data(), 0);
        ASSERT_TRUE(TIVEX_ExtRomRead(0x1F10, 100, got.data(), 0));
        EXPECT_EQ(got, data);
    }
}

}  // namespace
