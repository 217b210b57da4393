// The fitted part's geometry as the bound of every ROM path: EEPROM sizes
// and flash sizes of both generations, each read and write form at and past
// the part's end, upgrades whose image does not fit, and what a call needs
// decided before its first destructive command.
#include "image/Upgrade.h"

#include "KiroSDK.h"
#include "KiroSDKEx.h"
#include "SimDevice.h"
#include "common/TestFiles.h"
#include "common/TraceTail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kiro;
using kirotest::SimDevice;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int kRowW25X05CL = 35;     // 64 KiB, chip erase, 32 KiB blocks
constexpr int kRowPm25LD025C = 14;   // 32 KiB
constexpr int kRowW25X10CL = 36;     // 128 KiB, chip erase, 32 KiB blocks
constexpr int kRowMX25L1006E = 24;   // 128 KiB, chip erase, 64 KiB blocks

sim::SimPersona Flash(const char *base, int row)
{
    sim::SimPersona p;
    EXPECT_TRUE(sim::BuiltinPersona(base, p));
    p.rom.eeprom = false;
    p.rom.flashRow = row;
    p.extRomSize = FlashChipSize(SupportedFlashTable[row]);
    p.rom.content = "firmware";
    p.rom.chosen = true;
    // Page programs busy for no status read: the plain upgrade's 3 ms sleep
    // per busy 32-byte run would cost seconds per case.
    p.rom.programPolls = 0;
    return p;
}

sim::SimPersona Eeprom(const char *base, uint32_t size)
{
    sim::SimPersona p;
    EXPECT_TRUE(sim::BuiltinPersona(base, p));
    p.rom.eeprom = true;
    p.rom.eepromSize = size;
    p.extRomSize = size;
    p.rom.eepromWriteCycleUs = 0;
    p.rom.content = "firmware";
    p.rom.chosen = true;
    return p;
}

BYTE IndexOf(const SimDevice &d)
{
    for (int i = 0; i < Ctrl().m_nDevCount; ++i)
        if (Ctrl().m_oDevs[i] == d.dev.get())
            return static_cast<BYTE>(i);
    return 0xFF;
}

// Identified and listed; the ROM decided by the query as a host runs it.
::testing::AssertionResult Ready(SimDevice &d, const sim::SimPersona &p, bool query = true)
{
    auto r = d.Open(p);
    if (!r)
        return r;
    if (!d.dev->DevQueryBackendInfo() || !d.dev->DevQueryKiroParams())
        return ::testing::AssertionFailure() << "not identified";
    d.dev->m_wWriteCycleTime = 0;
    d.List();
    if (query && !TIVEX_ExQueryExtRomType(IndexOf(d)))
        return ::testing::AssertionFailure() << "ROM query failed";
    d.camera->ClearRecords();
    return ::testing::AssertionSuccess();
}

Bytes WholeRom(SimDevice &d) { return d.Peek(sim::SPACE_EXT_ROM, 0, d.camera->Persona().extRomSize); }

Bytes Image(DWORD used, BYTE seed)
{
    Bytes img(kUpgradeImageSize, 0xFF);
    for (DWORD i = 0; i < used; ++i)
        img[i] = static_cast<BYTE>(seed + i * 7 + (i >> 8));
    return img;
}

// ---- part sizes x write forms x generations -----------------------------

struct Form {
    const char *name;
    // The call at or across the part's end `size`.
    BOOL (*call)(DWORD size, BYTE *buf, BYTE idx);
};

const Form kWriteForms[] = {
    {"ExtRomWrite across the end", [](DWORD s, BYTE *b, BYTE i) { return TIVEX_ExtRomWrite(static_cast<WORD>(s - 2), 4, b, i); }},
    {"ExtRomWrite512 across the end",
     [](DWORD s, BYTE *b, BYTE i) { return TIVEX_ExtRomWrite512(static_cast<WORD>(s - 2), 4, b, i); }},
    {"DwExtRomWrite at the end", [](DWORD s, BYTE *b, BYTE i) { return TIVEX_DwExtRomWrite(s, 4, b, i); }},
    {"DwExtRomWrite512 at the end", [](DWORD s, BYTE *b, BYTE i) { return TIVEX_DwExtRomWrite512(s, 4, b, i); }},
    {"DwAddrWrite space 3 at the end", [](DWORD s, BYTE *b, BYTE i) { return TIVEX_DwAddrWrite(s, 4, b, i, 3); }},
    {"DwAddrWrite space 0x17 at the end", [](DWORD s, BYTE *b, BYTE i) { return TIVEX_DwAddrWrite(s, 4, b, i, 0x17); }},
};

const Form kReadForms[] = {
    {"ExtRomRead across the end", [](DWORD s, BYTE *b, BYTE i) { return TIVEX_ExtRomRead(static_cast<WORD>(s - 2), 4, b, i); }},
    {"ExtRomRead512 across the end",
     [](DWORD s, BYTE *b, BYTE i) { return TIVEX_ExtRomRead512(static_cast<WORD>(s - 2), 4, b, i); }},
    {"DwExtRomRead at the end", [](DWORD s, BYTE *b, BYTE i) { return TIVEX_DwExtRomRead(s, 4, b, i); }},
    {"DwExtRomRead512 at the end", [](DWORD s, BYTE *b, BYTE i) { return TIVEX_DwExtRomRead512(s, 4, b, i); }},
    {"DwExtRomRead512Fast at the end", [](DWORD s, BYTE *b, BYTE i) { return TIVEX_DwExtRomRead512Fast(s, 4, b, i); }},
    {"DwAddrRead space 3 at the end", [](DWORD s, BYTE *b, BYTE i) { return TIVEX_DwAddrRead(s, 4, b, i, 3, 0); }},
    {"DwAddrRead space 0x18 at the end", [](DWORD s, BYTE *b, BYTE i) { return TIVEX_DwAddrRead(s, 4, b, i, 0x18, 1); }},
};

struct Part {
    const char *what;
    bool eeprom;
    uint32_t size;   // EEPROM size; flash: the table row's
    int row;
};

const Part kParts[] = {
    {"4 KiB EEPROM", true, 0x1000, 0},   {"8 KiB EEPROM", true, 0x2000, 0},
    {"16 KiB EEPROM", true, 0x4000, 0},  {"32 KiB EEPROM", true, 0x8000, 0},
    {"32 KiB flash", false, 0x8000, kRowPm25LD025C}, {"64 KiB flash", false, 0x10000, kRowW25X05CL},
};

sim::SimPersona PartPersona(const char *base, const Part &part)
{
    return part.eeprom ? Eeprom(base, part.size) : Flash(base, part.row);
}

// Past the end a part's address counter wraps onto the firmware at its
// start, and a read-back there reads the same wrapped bytes: no form may
// reach it, whatever the part.
TEST(RomGeometry, NoWriteReachesPastThePart)
{
    for (const char *base : {"default", "gen-a"})
        for (const Part &part : kParts)
            for (const Form &form : kWriteForms) {
                SCOPED_TRACE(std::string(base) + ", " + part.what + ", " + form.name);
                SimDevice d;
                ASSERT_TRUE(Ready(d, PartPersona(base, part)));
                ASSERT_EQ(d.dev->m_dwFlashSize, part.size);
                const Bytes before = WholeRom(d);
                BYTE buf[4] = {0x11, 0x22, 0x33, 0x44};
                EXPECT_FALSE(form.call(part.size, buf, IndexOf(d)));
                EXPECT_EQ(WholeRom(d), before);
            }
}

TEST(RomGeometry, NoReadAnswersPastThePart)
{
    for (const char *base : {"default", "gen-a"})
        for (const Part &part : kParts)
            for (const Form &form : kReadForms) {
                SCOPED_TRACE(std::string(base) + ", " + part.what + ", " + form.name);
                SimDevice d;
                ASSERT_TRUE(Ready(d, PartPersona(base, part)));
                BYTE buf[4] = {};
                EXPECT_FALSE(form.call(part.size, buf, IndexOf(d)));
            }
}

// The last bytes of each part are reachable by every form.
TEST(RomGeometry, TheLastBytesOfThePartAreReachable)
{
    for (const char *base : {"default", "gen-a"})
        for (const Part &part : {kParts[1], kParts[4]}) {
            SCOPED_TRACE(std::string(base) + ", " + part.what);
            SimDevice d;
            ASSERT_TRUE(Ready(d, PartPersona(base, part)));
            d.Poke(sim::SPACE_EXT_ROM, part.size - 0x100, Bytes(0x100, 0xFF));
            ASSERT_TRUE(TIVEX_ExtRomWriteEnable(TRUE, IndexOf(d)));
            BYTE w[4] = {0x12, 0x34, 0x56, 0x78};
            EXPECT_TRUE(TIVEX_DwExtRomWrite(part.size - 4, 4, w, IndexOf(d)));
            BYTE r[4] = {};
            EXPECT_TRUE(TIVEX_DwExtRomRead(part.size - 4, 4, r, IndexOf(d)));
            EXPECT_EQ(Bytes(r, r + 4), Bytes(w, w + 4));
            EXPECT_TRUE(TIVEX_ExtRomRead(static_cast<WORD>(part.size - 4), 4, r, IndexOf(d)));
            EXPECT_EQ(Bytes(r, r + 4), Bytes(w, w + 4));
        }
}

// The user-area read past a 64 KiB part answers the firmware's first bytes
// through the part's wrap.
TEST(RomGeometry, UserAreaReadPastA64KiBPartIsRefused)
{
    SimDevice d;
    ASSERT_TRUE(Ready(d, Flash("default", kRowW25X05CL)));
    BYTE b[16] = {};
    EXPECT_FALSE(TIVEX_ZtExtRomRead(0x10000, sizeof b, b, IndexOf(d)));
}

// ---- upgrades ----------------------------------------------------------------

using UpgradeCall = BOOL (*)(SimDevice &d, const Bytes &img, BYTE idx);

BOOL PlainUpgrade(SimDevice &, const Bytes &img, BYTE idx)
{
    Bytes copy = img;
    return TIVEX_Upgrade(copy.data(), idx);
}

BOOL FastUpgrade(SimDevice &, const Bytes &img, BYTE idx)
{
    return TIVEX_ExUpgradeWithProgress(img.data(), kUpgradeImageSize, nullptr, nullptr, idx);
}

BOOL PathUpgrade(SimDevice &, const Bytes &img, BYTE idx)
{
    kirotest::TempDir dir;
    Bytes file = img;
    size_t n = file.size();
    while (n > 0x200 && file[n - 1] == 0xFF)
        --n;
    file.resize((n + 511) / 512 * 512);
    kirotest::WriteBytes(dir.Path("fw.bin"), file);
    return TIVEX_UpgradeByPath(dir.Path("fw.bin").wstring().c_str(), idx);
}

struct UpgradeForm {
    const char *name;
    UpgradeCall call;
};
const UpgradeForm kUpgrades[] = {{"Upgrade", PlainUpgrade}, {"ExUpgradeWithProgress", FastUpgrade},
                                 {"UpgradeByPath", PathUpgrade}};

// The camera's signature at 0x40, as the path form checks it.
Bytes SignedImage(SimDevice &d, DWORD used)
{
    Bytes img = Image(used, 5);
    img[0x40] = static_cast<BYTE>(d.dev->m_Backend.szSignature[0]);
    img[0x41] = static_cast<BYTE>(d.dev->m_Backend.szSignature[1]);
    return img;
}

// An image whose data reach past a 32 KiB flash would be programmed over
// its first half once the part was erased: it is refused before anything
// is sent.
TEST(RomGeometry, AnImageLargerThanThePartIsRefusedBeforeTheErase)
{
    for (const char *base : {"default", "gen-a"})
        for (const UpgradeForm &u : kUpgrades) {
            SCOPED_TRACE(std::string(base) + ", " + u.name);
            SimDevice d;
            ASSERT_TRUE(Ready(d, Flash(base, kRowPm25LD025C)));
            const Bytes before = WholeRom(d);
            EXPECT_FALSE(u.call(d, SignedImage(d, 0x9000), IndexOf(d)));
            EXPECT_EQ(WholeRom(d), before);
            for (const auto &set : d.Sets(XU_CTRL_EXT_ROM))
                EXPECT_EQ(set[0] & 0xC0, 0) << "an erase or write reached the camera";
        }
}

// Without the ROM query the library does not know what it would erase, nor
// how it would be written: every upgrade path refuses before it sends
// anything, on either kind of part.
TEST(RomGeometry, AnUpgradeWithoutTheRomQueryRefusesBeforeTheErase)
{
    for (const char *base : {"default", "gen-a"})
        for (bool eeprom : {false, true})
            for (const UpgradeForm &u : kUpgrades) {
                SCOPED_TRACE(std::string(base) + (eeprom ? ", EEPROM, " : ", flash, ") + u.name);
                SimDevice d;
                ASSERT_TRUE(Ready(d, eeprom ? Eeprom(base, 0x8000) : Flash(base, kRowW25X05CL), false));
                const Bytes before = WholeRom(d);
                EXPECT_FALSE(u.call(d, SignedImage(d, 0x4000), IndexOf(d)));
                EXPECT_EQ(WholeRom(d), before);
                EXPECT_TRUE(d.Sets(XU_CTRL_EXT_ROM).empty());
                EXPECT_TRUE(d.Sets(XU_CTRL_EXT_ROM_WRITE_512).empty());
            }
}

// ---- the user area -------------------------------------------------------------

// The firmware takes the first 64 KiB of a larger part; the rest is the
// board's user area, which no upgrade or whole-ROM erase touches.
TEST(RomGeometry, UpgradesAndTheWholeRomEraseKeepTheUserArea)
{
    struct Call {
        const char *name;
        BOOL (*call)(SimDevice &, BYTE);
        bool upgrade;
    };
    const Call calls[] = {
        {"EraseAll", [](SimDevice &, BYTE i) { return TIVEX_EraseAll(i); }, false},
        {"Upgrade", [](SimDevice &d, BYTE i) { return PlainUpgrade(d, SignedImage(d, 0x5000), i); }, true},
        {"ExUpgradeWithProgress", [](SimDevice &d, BYTE i) { return FastUpgrade(d, SignedImage(d, 0x5000), i); }, true},
        {"UpgradeByPath", [](SimDevice &d, BYTE i) { return PathUpgrade(d, SignedImage(d, 0x5000), i); }, true},
    };
    for (const char *base : {"default", "gen-a"})
        for (int row : {kRowW25X10CL, kRowMX25L1006E})
            for (const Call &c : calls) {
                SCOPED_TRACE(std::string(base) + ", row " + std::to_string(row) + ", " + c.name);
                SimDevice d;
                ASSERT_TRUE(Ready(d, Flash(base, row)));
                if (d.dev->HasExMemEm()) {
                    ASSERT_TRUE(TIVEX_ExtRomWriteEnable(TRUE, IndexOf(d)));
                }
                const uint32_t size = d.camera->Persona().extRomSize;
                Bytes user(size - 0x10000);
                for (size_t i = 0; i < user.size(); ++i)
                    user[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
                d.Poke(sim::SPACE_EXT_ROM, 0x10000, user);
                kirotest::TraceTail trace(0x10);
                const BOOL ok = c.call(d, IndexOf(d));
                if (!ok)
                    for (const auto &l : trace.Lines())
                        ADD_FAILURE() << l;
                ASSERT_TRUE(ok);
                EXPECT_EQ(d.Peek(sim::SPACE_EXT_ROM, 0x10000, size - 0x10000), user);
                const Bytes low = d.Peek(sim::SPACE_EXT_ROM, 0, 0x10000);
                if (c.upgrade)
                    EXPECT_EQ(low, SignedImage(d, 0x5000));
                else
                    EXPECT_EQ(low, Bytes(0x10000, 0xFF));
            }
}

}  // namespace

// ---- erase exports x erase-unit geometries of the flash table ----------------

namespace {

struct EraseExport {
    const char *name;
    BOOL (*call)(BYTE idx);
    DWORD first, len;   // the unit the call asks for
    bool bigPart;       // reaches past 64 KiB
};

const EraseExport kEraseExports[] = {
    {"SectorEraseById(3)", [](BYTE i) { return TIVEX_SpiCmdSectorEraseById(3, i); }, 0x3000, 0x1000, false},
    {"SectorEraseByAddr(0x5123)", [](BYTE i) { return TIVEX_SpiCmdSectorEraseByAddr(0x5123, i); }, 0x5000, 0x1000, false},
    {"BlockEraseById(1)", [](BYTE i) { return TIVEX_SpiCmdBlockEraseById(1, i); }, 0x8000, 0x8000, false},
    {"BlockEraseByAddr(0x0100)", [](BYTE i) { return TIVEX_SpiCmdBlockEraseByAddr(0x0100, i); }, 0, 0x8000, false},
    {"SectorEraseDwById(14)", [](BYTE i) { return TIVEX_SpiCmdSectorEraseDwById(14, i); }, 0xE000, 0x1000, false},
    {"SectorEraseDwByAddr(0x9FFF)", [](BYTE i) { return TIVEX_SpiCmdSectorEraseDwByAddr(0x9FFF, i); }, 0x9000, 0x1000, false},
    {"BlockEraseDwById(1)", [](BYTE i) { return TIVEX_SpiCmdBlockEraseDwById(1, i); }, 0x8000, 0x8000, false},
    {"BlockEraseDwByAddr(0x8000)", [](BYTE i) { return TIVEX_SpiCmdBlockEraseDwByAddr(0x8000, i); }, 0x8000, 0x8000, false},
    {"BlockEraseDwById(3)", [](BYTE i) { return TIVEX_SpiCmdBlockEraseDwById(3, i); }, 0x18000, 0x8000, true},
    {"ZtSectorEraseDwById(17)", [](BYTE i) { return TIVEX_ZtSpiCmdSectorEraseDwById(17, i); }, 0x11000, 0x1000, true},
    {"ZtSectorEraseDwByAddr(0x12345)", [](BYTE i) { return TIVEX_ZtSpiCmdSectorEraseDwByAddr(0x12345, i); }, 0x12000,
     0x1000, true},
};

struct Geometry {
    const char *what;
    int row;
};

// Every pair of sector and block opcodes of the table, on parts of 64 KiB
// and larger.
const Geometry kGeometries[] = {
    {"4 KiB sectors, 32 KiB blocks (W25X05CL)", 35},
    {"4 KiB sectors, 64 KiB blocks (MX25L512C)", 23},
    {"32 KiB sector and block (AT25F512A)", 37},
    {"0xD7 sectors, 64 KiB blocks (Pm25LV512A)", 38},
    {"4 KiB sectors, 32 KiB blocks, 128 KiB (W25X10CL)", 36},
    {"4 KiB sectors, 64 KiB blocks, 2 MiB (MX25L1606E)", 27},
};

Bytes Pattern(size_t n)
{
    Bytes v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(0x3C ^ (i * 13) ^ (i >> 8));
    return v;
}

}  // namespace

// An erase export clears the unit it asks for and nothing else: where the
// part's command clears more, the bytes around the unit survive it.
TEST(RomGeometry, EraseExportsClearTheAskedUnitOnly)
{
    for (const char *base : {"default", "gen-a"})
        for (const Geometry &g : kGeometries)
            for (const EraseExport &e : kEraseExports) {
                const uint32_t size = FlashChipSize(SupportedFlashTable[g.row]);
                if (e.bigPart && size <= 0x10000)
                    continue;
                SCOPED_TRACE(std::string(base) + ", " + g.what + ", " + e.name);
                SimDevice d;
                ASSERT_TRUE(Ready(d, Flash(base, g.row)));
                const uint32_t span = size < 0x40000 ? size : 0x40000;
                Bytes rom = Pattern(span);
                d.Poke(sim::SPACE_EXT_ROM, 0, rom);
                // Opened where the firmware's switch guards the writes ("EM");
                // without it every write lifts the switch itself (and the
                // opening's status writes would cost each case 400 ms).
                if (d.dev->HasExMemEm()) {
                    ASSERT_TRUE(TIVEX_ExtRomWriteEnable(TRUE, IndexOf(d)));
                }
                // Without windows nothing past 64 KiB can be written back.
                const bool reachable = !e.bigPart || d.dev->HasAddressWindows();
                kirotest::TraceTail trace(0x10);
                const BOOL ok = e.call(IndexOf(d));
                if (!ok && reachable)
                    for (const auto &l : trace.Lines())
                        ADD_FAILURE() << l;
                const Bytes now = d.Peek(sim::SPACE_EXT_ROM, 0, span);
                if (ok) {
                    std::fill(rom.begin() + e.first, rom.begin() + e.first + e.len, 0xFF);
                    size_t at = 0;
                    while (at < span && now[at] == rom[at])
                        ++at;
                    EXPECT_EQ(at, span) << "TRUE with the ROM wrong at 0x" << std::hex << at;
                } else {
                    EXPECT_FALSE(reachable) << "refused";
                    EXPECT_EQ(now, rom) << "FALSE with the ROM changed";
                }
            }
}

// ---- EEPROM acknowledge, open sizes, the ROM type after a failed query -------

namespace {

sim::SimFaultPlan Faults(const char *text)
{
    sim::SimFaultPlan p;
    std::string err;
    EXPECT_TRUE(sim::ParseFaultPlan(text, p, err)) << err;
    return p;
}

const Form kSmallReads[] = {
    {"ExtRomRead", [](DWORD a, BYTE *b, BYTE i) { return TIVEX_ExtRomRead(static_cast<WORD>(a), 16, b, i); }},
    {"ExtRomRead512", [](DWORD a, BYTE *b, BYTE i) { return TIVEX_ExtRomRead512(static_cast<WORD>(a), 16, b, i); }},
    {"DwExtRomRead", [](DWORD a, BYTE *b, BYTE i) { return TIVEX_DwExtRomRead(a, 16, b, i); }},
    {"DwExtRomRead512", [](DWORD a, BYTE *b, BYTE i) { return TIVEX_DwExtRomRead512(a, 16, b, i); }},
    {"DwExtRomRead512Fast", [](DWORD a, BYTE *b, BYTE i) { return TIVEX_DwExtRomRead512Fast(a, 16, b, i); }},
    {"DwAddrRead space 3", [](DWORD a, BYTE *b, BYTE i) { return TIVEX_DwAddrRead(a, 16, b, i, 3, 0); }},
};

}  // namespace

// A read no EEPROM acknowledged answers the controller's 8-byte read cache;
// the bus status register (0x0048) shows it. Every read form fails then, and
// reads the part once it answers again.
TEST(RomGeometry, EepromReadsNobodyAcknowledgedFail)
{
    for (const char *base : {"default", "gen-a"})
        for (const Form &form : kSmallReads) {
            SCOPED_TRACE(std::string(base) + ", " + form.name);
            SimDevice d;
            ASSERT_TRUE(Ready(d, Eeprom(base, 0x2000)));
            d.camera->SetFaults(Faults("eeprom-nak"));
            BYTE b[16] = {};
            EXPECT_FALSE(form.call(0x100, b, IndexOf(d)));
            d.camera->SetFaults({});
            ASSERT_TRUE(form.call(0x100, b, IndexOf(d)));
            EXPECT_EQ(Bytes(b, b + 16), d.Peek(sim::SPACE_EXT_ROM, 0x100, 16));
        }
}

// After a blank read the read cache holds 0xFF: a part that then stops
// answering, or one whose write cycle outlasts the host's delay, must not
// let an erase or a write of 0xFF pass on the cache's bytes.
TEST(RomGeometry, EepromReadBacksReadThePartNotTheCache)
{
    struct Case {
        const char *what;
        const char *fault;
        uint32_t cycleUs;   // the part's write cycle; the host waits 3000 us
    };
    const Case cases[] = {{"stops answering", "eeprom-nak", 0}, {"8 ms write cycle", "", 8000},
                          {"20 ms write cycle", "", 20000}};
    for (const char *base : {"default", "gen-a"})
        for (const Case &c : cases)
            for (bool erase : {true, false}) {
                SCOPED_TRACE(std::string(base) + ", " + c.what + (erase ? ", EraseAll" : ", ExtRomWrite of 0xFF"));
                SimDevice d;
                auto p = Eeprom(base, 0x1000);
                p.rom.eepromWriteCycleUs = c.cycleUs;
                // The probe's own writes given the part's time; the
                // transfers after it the usual 3 ms.
                ASSERT_TRUE(Ready(d, p, false));
                d.dev->m_wWriteCycleTime = 25000;
                ASSERT_TRUE(TIVEX_ExQueryExtRomType(IndexOf(d)));
                d.dev->m_wWriteCycleTime = 3000;
                ASSERT_TRUE(TIVEX_ExtRomWriteEnable(TRUE, IndexOf(d)));
                d.Poke(sim::SPACE_EXT_ROM, 0x0F00, Bytes(0x100, 0xFF));
                BYTE blank[8] = {};
                ASSERT_TRUE(TIVEX_ExtRomRead(0x0F00, sizeof blank, blank, IndexOf(d)));
                if (*c.fault)
                    d.camera->SetFaults(Faults(c.fault));
                Bytes ff(0x100, 0xFF);
                const BOOL ok = erase ? TIVEX_EraseAll(IndexOf(d)) : TIVEX_ExtRomWrite(0x0040, 0x100, ff.data(), IndexOf(d));
                d.camera->SetFaults({});
                const Bytes now = erase ? WholeRom(d) : d.Peek(sim::SPACE_EXT_ROM, 0x0040, 0x100);
                if (ok) {
                    EXPECT_EQ(now, Bytes(now.size(), 0xFF)) << "TRUE with bytes not erased";
                }
                if (*c.fault) {
                    EXPECT_FALSE(ok);
                }
            }
}

TEST(RomGeometry, SpiWaitBusReadyAnswersAtOnceOnAnEeprom)
{
    for (const char *base : {"default", "gen-a"}) {
        SCOPED_TRACE(base);
        SimDevice d;
        ASSERT_TRUE(Ready(d, Eeprom(base, 0x2000)));
        EXPECT_TRUE(TIVEX_SpiWaitBusReady(200, IndexOf(d)));
        EXPECT_TRUE(TIVEX_SpiWaitBusReady(0, IndexOf(d)));
    }
}

// An EEPROM larger than the probe can tell (64 KiB, taken as 32 KiB) is
// erased over all that two address bytes reach, also by an upgrade.
TEST(RomGeometry, AnEepromOfOpenSizeIsErasedWhole)
{
    for (const char *base : {"default", "gen-a"})
        for (int call = 0; call < 3; ++call) {
            SCOPED_TRACE(std::string(base) + ", " + (call == 0 ? "EraseAll" : call == 1 ? "Upgrade" : "fast upgrade"));
            SimDevice d;
            ASSERT_TRUE(Ready(d, Eeprom(base, 0x10000)));
            ASSERT_EQ(d.dev->m_dwRomSize, 0x8000u);
            d.Poke(sim::SPACE_EXT_ROM, 0, Pattern(0x10000));
            ASSERT_TRUE(TIVEX_ExtRomWriteEnable(TRUE, IndexOf(d)));
            Bytes img = SignedImage(d, 0x5000);
            const BOOL ok = call == 0 ? TIVEX_EraseAll(IndexOf(d))
                            : call == 1 ? PlainUpgrade(d, img, IndexOf(d))
                                        : FastUpgrade(d, img, IndexOf(d));
            ASSERT_TRUE(ok);
            Bytes want(0x10000, 0xFF);
            if (call)
                std::copy(img.begin(), img.begin() + 0x5000, want.begin());
            EXPECT_EQ(WholeRom(d), want);
        }
}

// A query that cannot decide the ROM leaves the camera on the ROM type it
// had, and the library with nothing it would erase or write by a guess.
TEST(RomGeometry, AFailedQueryLeavesTheRomTypeAsItWas)
{
    struct Case {
        const char *what;
        const char *base;
        const char *fault;
    };
    const Case cases[] = {
        {"0x1A and 0x1B not advertised", "real", ""},
        {"flash record read fails", "default", "fail,sel=0x1B,req=get"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimDevice d;
        ASSERT_TRUE(Ready(d, Flash(c.base, kRowW25X05CL), false));
        const auto type = [&] { return d.camera->WithFirmware([](sim::CSimFirmware &fw) { return fw.ExtRomType(); }); };
        ASSERT_EQ(type(), 0xFF);
        if (*c.fault)
            d.camera->SetFaults(Faults(c.fault));
        EXPECT_FALSE(TIVEX_ExQueryExtRomType(IndexOf(d)));
        d.camera->SetFaults({});
        EXPECT_EQ(type(), 0xFF);
        const Bytes before = WholeRom(d);
        BYTE b[16] = {};
        ASSERT_TRUE(TIVEX_ExtRomRead(0x0100, sizeof b, b, IndexOf(d)));
        EXPECT_EQ(Bytes(b, b + 16), d.Peek(sim::SPACE_EXT_ROM, 0x100, 16));
        d.camera->ClearRecords();
        EXPECT_FALSE(TIVEX_ExtRomWriteEnable(1, IndexOf(d)));
        EXPECT_TRUE(d.camera->Records().empty()) << "the ROM was opened by a guess at its kind";
        TIVEX_ExSetRomVerify(FALSE);
        EXPECT_FALSE(TIVEX_SpiCmdSectorEraseById(2, IndexOf(d)));
        EXPECT_FALSE(TIVEX_EraseAll(IndexOf(d)));
        TIVEX_ExSetRomVerify(TRUE);
        EXPECT_EQ(WholeRom(d), before);
    }
}

// The generation A probe writes its patterns into the EEPROM that holds the
// firmware. Whatever request fails or hangs, the query leaves the part's
// bytes as they were (a removal leaves nobody to write them back). Once
// the part's addressing is known the bytes go back even when no size was
// found.
TEST(RomGeometry, TheEepromProbePutsTheFirmwareBackAtEveryFaultPoint)
{
    for (uint32_t size : {0x400u, 0x2000u, 0x4000u}) {
        SimDevice d;
        ASSERT_TRUE(Ready(d, Eeprom("gen-a", size), false));
        const Bytes before = WholeRom(d);
        std::vector<std::string> plans;
        for (int n = 1; n <= 90; ++n)
            plans.push_back("fail,nth=" + std::to_string(n));
        // A hang among the pattern writes (each costs the transport's 2 s).
        if (size == 0x2000)
            plans.push_back("hang,nth=23,ms=2100");
        for (const std::string &plan : plans) {
            SCOPED_TRACE(std::to_string(size) + " bytes, " + plan);
            // The probe alone: the query's flash detection after a failed
            // probe only waits out an EEPROM's status.
            d.camera->SetFaults(Faults(plan.c_str()));
            d.dev->EEPROMDetect();
            d.camera->SetFaults({});
            const Bytes now = WholeRom(d);
            size_t at = 0;
            while (at < now.size() && now[at] == before[at])
                ++at;
            ASSERT_EQ(at, now.size()) << "the probe left the part changed at 0x" << std::hex << at;
        }
    }
}

// A camera that acknowledges window selections but stays on window 0 would
// take a write or erase meant for 0x20000 onto the firmware: every
// destructive form outside window 0 looks at the window first.
TEST(RomGeometry, DestructiveCallsOutsideWindowZeroCheckTheWindow)
{
    const EraseExport calls[] = {
        {"DwExtRomWrite", [](BYTE i) { BYTE b[16] = {}; return TIVEX_DwExtRomWrite(0x20000, sizeof b, b, i); }, 0, 0, true},
        {"DwExtRomWrite512", [](BYTE i) { BYTE b[16] = {}; return TIVEX_DwExtRomWrite512(0x20000, sizeof b, b, i); }, 0, 0, true},
        {"DwAddrWrite space 3", [](BYTE i) { BYTE b[16] = {}; return TIVEX_DwAddrWrite(0x20000, sizeof b, b, i, 3); }, 0, 0, true},
        {"ZtExtRomWrite", [](BYTE i) { BYTE b[16] = {}; return TIVEX_ZtExtRomWrite(0x20000, sizeof b, b, i); }, 0, 0, true},
        {"SectorEraseDwByAddr", [](BYTE i) { return TIVEX_SpiCmdSectorEraseDwByAddr(0x20000, i); }, 0, 0, true},
        {"BlockEraseDwById(4)", [](BYTE i) { return TIVEX_SpiCmdBlockEraseDwById(4, i); }, 0, 0, true},
        {"ZtSectorEraseDwByAddr", [](BYTE i) { return TIVEX_ZtSpiCmdSectorEraseDwByAddr(0x20000, i); }, 0, 0, true},
    };
    for (const EraseExport &c : calls) {
        SCOPED_TRACE(c.name);
        SimDevice d;
        ASSERT_TRUE(Ready(d, Flash("default", 27)));
        ASSERT_TRUE(TIVEX_ExtRomWriteEnable(TRUE, IndexOf(d)));
        d.Poke(sim::SPACE_EXT_ROM, 0x20000, Bytes(0x10000, 0xFF));
        const Bytes before = WholeRom(d);
        d.camera->SetFaults(Faults("window-stuck"));
        EXPECT_FALSE(c.call(IndexOf(d)));
        d.camera->SetFaults({});
        EXPECT_EQ(WholeRom(d), before);
        // Once the camera follows its windows again the call goes through.
        EXPECT_TRUE(c.call(IndexOf(d)));
    }
}
