// Erase and upgrade on virtual cameras with SPI flash and EEPROM parts of
// both generations: what reaches the camera and what its ROM holds after.
#include "image/Upgrade.h"

#include "KiroSDK.h"
#include "KiroSDKEx.h"
#include "common/TraceTail.h"
#include "SimDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace kiro;
using kirotest::SimDevice;

namespace {

constexpr int kRowW25X05CL = 35;     // 64 KiB, chip erase 0xC7
constexpr int kRowMX25L1606E = 27;   // 2 MiB, no chip erase (0xFF), block erase 0xD8
constexpr int kRowPm25LD025C = 14;   // 32 KiB
constexpr int kRowMX25L512C = 23;    // 64 KiB, chip erase 0xC7, block erase 0xD8 (64 KiB)
constexpr int kRowMX25L1006E = 24;   // 128 KiB, the same opcodes

sim::SimPersona Persona(const char *base, bool eeprom, int flashRow = kRowW25X05CL, uint32_t eepromSize = 8192)
{
    sim::SimPersona p;
    EXPECT_TRUE(sim::BuiltinPersona(base, p));
    p.rom.eeprom = eeprom;
    p.rom.flashRow = flashRow;
    p.rom.eepromSize = eepromSize;
    p.rom.eepromWriteCycleUs = 0;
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

// Identified, its ROM decided and listed, as the host sees it after
// enumeration and the ROM query.
::testing::AssertionResult Ready(SimDevice &d, const sim::SimPersona &p)
{
    auto r = d.Open(p);
    if (!r)
        return r;
    if (!d.dev->DevQueryBackendInfo() || !d.dev->DevQueryKiroParams() || !d.dev->QueryExtRomType() ||
        !d.dev->SetExtRomType())
        return ::testing::AssertionFailure() << "not identified";
    d.List();
    // As a host does before it erases or programs.
    if (!TIVEX_ExtRomWriteEnable(TRUE, IndexOf(d)))
        return ::testing::AssertionFailure() << "ROM not opened for writing";
    d.camera->ClearRecords();
    return ::testing::AssertionSuccess();
}

std::vector<BYTE> Image(DWORD used, BYTE seed)
{
    std::vector<BYTE> img(kUpgradeImageSize, 0xFF);
    for (DWORD i = 0; i < used; ++i)
        img[i] = static_cast<BYTE>(seed + i * 7 + (i >> 8));
    return img;
}

TEST(UpgradeLength, LastMeaningfulByteRoundedToRuns)
{
    struct {
        int lastNonFF;  // -1: none from 0x4000 on
        DWORD expect;
    } cases[] = {{-1, 0x4000}, {0x7FE0, 0x8000}, {0x7FDF, 0x7FE0}, {0xFFFF, 0x10000}, {0x4000, 0x4020}};
    for (const auto &c : cases) {
        std::vector<BYTE> img(kUpgradeImageSize, 0xFF);
        img[0x10] = 0;  // bytes below 0x4000 never shorten it
        if (c.lastNonFF >= 0)
            img[c.lastNonFF] = 0x12;
        EXPECT_EQ(UpgradeWrittenLength(img.data()), c.expect) << c.lastNonFF;
    }
}

TEST(FwVerFromImage, FollowsTheOffsetsOfTheChipLayout)
{
    std::vector<BYTE> img(kUpgradeImageSize, 0xFF);
    // A chip of family 4-8 ("RB" is a generation B signature): p 0x8E, q 0x4A.
    img[0x40] = 'R';
    img[0x41] = 'B';
    img[0x42] = 0x00, img[0x43] = 0x10;  // A = 0x0058
    img[0x44] = 0x00, img[0x45] = 0x20;  // B = 0x0068
    img[0x4A] = 0x56, img[0x4B] = 0x40, img[0x4C] = 0x01, img[0x4D] = 0x02;
    const WORD a = 0x58;
    img[a + 0x4A - 1] = 0x10;                   // C = 0x68 - 0x10 + 0x8E = 0xE6
    img[0xE6] = 0x01, img[0xE7] = 0x00;         // D = 0x0100 + 0x48 = 0x0148
    const char text[] = "SETFILE-V123";
    std::copy(text, text + 12, img.begin() + 0x148);
    BYTE rec[16] = {};
    ASSERT_EQ(FwVerFromImage(img.data(), rec), 0);
    EXPECT_EQ(std::vector<BYTE>(rec, rec + 4), (std::vector<BYTE>{0x56, 0x40, 0x01, 0x02}));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rec + 4), 12), "SETFILE-V123");

    auto unknown = img;
    unknown[0x40] = 'Q', unknown[0x41] = 'Q';
    EXPECT_EQ(FwVerFromImage(unknown.data(), rec), kFwVerNoLayout);
    auto outside = img;
    outside[0xE6] = 0xFF, outside[0xE7] = 0xF0;  // D = 0x0038 after the wrap... then moved past the end
    outside[0xE6] = 0xFF, outside[0xE7] = 0xB0;  // D = 0xFFF8: 12 bytes would pass the end
    EXPECT_EQ(FwVerFromImage(outside.data(), rec), kFwVerNoLayout);
}

TEST(FwVerFromBin, MissingFileLeavesTheRecord)
{
    BYTE rec[16];
    std::fill(rec, rec + 16, 0xAA);
    EXPECT_EQ(TIVEX_GetFwVerFromBin("no-such-image.bin", rec), 2);
    EXPECT_TRUE(std::all_of(rec, rec + 16, [](BYTE b) { return b == 0xAA; }));
}

struct EraseCase {
    const char *what;
    BOOL (*call)(BYTE index);
    BYTE command;   // on XU_CTRL_EXT_ROM
    WORD lower;
    WORD window;    // selected before the command
};

TEST(Erase, GenerationBCommandsWithTheirWindows)
{
    const EraseCase cases[] = {
        {"sector 3", [](BYTE i) { return TIVEX_SpiCmdSectorEraseById(3, i); }, 0x42, 0x3000, 0},
        {"Dw sector 0x13", [](BYTE i) { return TIVEX_SpiCmdSectorEraseDwById(0x13, i); }, 0x42, 0x3000, 1},
        {"block 1", [](BYTE i) { return TIVEX_SpiCmdBlockEraseById(1, i); }, 0x41, 0x8000, 0},
        {"Dw block 5", [](BYTE i) { return TIVEX_SpiCmdBlockEraseDwById(5, i); }, 0x41, 0x8000, 2},
        {"Dw sector at 0x12345", [](BYTE i) { return TIVEX_SpiCmdSectorEraseDwByAddr(0x12345, i); }, 0x42, 0x2345, 1},
    };
    for (const auto &c : cases) {
        SimDevice d;
        ASSERT_TRUE(Ready(d, Persona("default", false, kRowMX25L1606E)));
        ASSERT_TRUE(c.call(IndexOf(d))) << c.what;
        auto sets = d.Sets(XU_CTRL_EXT_ROM);
        auto cmd = std::find_if(sets.begin(), sets.end(), [&](const std::vector<uint8_t> &s) { return s[0] == c.command; });
        ASSERT_NE(cmd, sets.end()) << c.what;
        EXPECT_EQ(((*cmd)[1] << 8) | (*cmd)[2], c.lower) << c.what;
        auto windows = d.Sets(XU_CTRL_EXT_ADDR);
        ASSERT_GE(windows.size(), 2u) << c.what;
        EXPECT_EQ(windows[windows.size() - 2][0] | (windows[windows.size() - 2][1] << 8), c.window) << c.what;
        EXPECT_EQ(windows.back()[0] | (windows.back()[1] << 8), 0) << c.what;  // window 0 again
    }
}

TEST(Erase, NumbersThatWouldWrapAreRefusedWithoutIo)
{
    SimDevice d;
    ASSERT_TRUE(Ready(d, Persona("default", false, kRowMX25L1606E)));
    const BYTE i = IndexOf(d);
    EXPECT_FALSE(TIVEX_SpiCmdSectorEraseById(16, i));
    EXPECT_FALSE(TIVEX_SpiCmdBlockEraseById(2, i));
    EXPECT_FALSE(TIVEX_SpiCmdSectorEraseDwById(4096, i));
    EXPECT_FALSE(TIVEX_SpiCmdSectorEraseDwByAddr(0x200000, i));  // the 2 MiB part ends there
    EXPECT_TRUE(d.Sets(XU_CTRL_EXT_ROM).empty());
    EXPECT_TRUE(TIVEX_SpiCmdSectorEraseById(15, i));
}

TEST(Erase, SixteenBitFormsWarnOnGenerationB)
{
    SimDevice d;
    ASSERT_TRUE(Ready(d, Persona("default", false)));
    kirotest::TraceTail trace;
    EXPECT_TRUE(TIVEX_SpiCmdSectorEraseByAddr(0x1234, IndexOf(d)));
    EXPECT_TRUE(trace.Has(
        "Warnging: This api only support to erase address 0~64K, please use new api (SpiCmdSectorEraseDw)"));
}

TEST(Erase, GenerationARawEraseChecksThePartSize)
{
    SimDevice d;
    ASSERT_TRUE(Ready(d, Persona("gen-a", false, kRowPm25LD025C)));
    ASSERT_EQ(d.dev->m_dwFlashSize, 0x8000u);
    kirotest::TraceTail trace;
    EXPECT_FALSE(TIVEX_SpiCmdBlockEraseById(1, IndexOf(d)));
    EXPECT_TRUE(trace.Has("CKiroDev::SpiCmdBlockErase(0x8000) beyond the part (0x8000 bytes).XXXXXXXXXX"));
    // The raw erase keeps its own check for callers below the exports.
    EXPECT_FALSE(d.dev->SpiCmdErase(0, 0x8000, 0x20));
    EXPECT_TRUE(trace.Has("SpiCmdErase FAILED.XXXXXXXXXX"));
    EXPECT_TRUE(TIVEX_SpiCmdSectorEraseById(7, IndexOf(d)));
}

TEST(Erase, EraseAllOfAPartWithoutChipEraseTakesBlockZero)
{
    SimDevice d;
    auto p = Persona("gen-a", false, kRowMX25L1606E);
    p.extRomSize = 0x200000;
    ASSERT_TRUE(Ready(d, p));
    d.Poke(sim::SPACE_EXT_ROM, 0, std::vector<uint8_t>(0x100, 0x00));
    d.Poke(sim::SPACE_EXT_ROM, 0x20000, std::vector<uint8_t>(16, 0x5A));
    ASSERT_TRUE(TIVEX_EraseAll(IndexOf(d)));
    EXPECT_EQ(d.Peek(sim::SPACE_EXT_ROM, 0, 0x100), std::vector<uint8_t>(0x100, 0xFF));
    EXPECT_EQ(d.Peek(sim::SPACE_EXT_ROM, 0x20000, 16), std::vector<uint8_t>(16, 0x5A));  // beyond block 0
}

TEST(Erase, EraseAllOfAnEepromWritesItFull)
{
    SimDevice d;
    auto p = Persona("gen-a", true, 0, 8192);
    p.extRomSize = 8192;
    ASSERT_TRUE(Ready(d, p));
    ASSERT_EQ(d.dev->m_dwRomSize, 8192u);
    d.Poke(sim::SPACE_EXT_ROM, 0, std::vector<uint8_t>(8192, 0x11));
    d.camera->ClearRecords();
    ASSERT_TRUE(TIVEX_EraseAll(IndexOf(d)));
    EXPECT_EQ(d.Peek(sim::SPACE_EXT_ROM, 0, 8192), std::vector<uint8_t>(8192, 0xFF));
    size_t writes = 0;
    for (const auto &set : d.Sets(XU_CTRL_EXT_ROM))
        writes += (set[0] & 0x80) != 0;
    EXPECT_EQ(writes, 256u * 4);  // 256 runs of 32 bytes, each in four 8-byte pieces
}

TEST(Erase, AReadBackThatIsNotErasedFailsTheWholeErase)
{
    for (const char *base : {"default", "gen-a"}) {
        SimDevice d;
        ASSERT_TRUE(Ready(d, Persona(base, false)));
        d.Poke(sim::SPACE_EXT_ROM, 0x40, std::vector<uint8_t>(8, 0x12));
        // The part's protect bits keep the whole array: the erase does nothing.
        d.camera->WithFirmware([](sim::CSimFirmware &fw) { return fw.Flash()->WriteStatus(0x0C); });
        kirotest::TraceTail trace;
        EXPECT_FALSE(TIVEX_EraseAll(IndexOf(d))) << base;
        EXPECT_TRUE(trace.Has("Erase Flash Fail XXXXXXXXXX")) << base;
    }
}

// Every index: a junk or empty file on the second camera would erase it.
TEST(Upgrade, ByPathValidatesAgainstTheCameraItPrograms)
{
    SimDevice a, b;
    ASSERT_TRUE(Ready(a, Persona("default", false)));
    ASSERT_TRUE(Ready(b, Persona("default", false)));
    const std::wstring path = kirotest::SelfDir() + L"kiro-upgrade-bypath.bin";
    b.Poke(sim::SPACE_EXT_ROM, 0, std::vector<uint8_t>(0x100, 0x33));
    auto junk = Image(1024, 9);
    junk[0x40] = 'Z';
    junk[0x41] = 'Z';
    struct {
        const char *what;
        std::string bytes;
    } refused[] = {
        {"odd size", std::string(1000, '\x5A')},
        {"empty", std::string()},
        {"foreign signature", std::string(junk.begin(), junk.begin() + 1024)},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(kirotest::WriteText(path, c.bytes));
        EXPECT_FALSE(TIVEX_UpgradeByPath(path.c_str(), IndexOf(a)));
        EXPECT_FALSE(TIVEX_UpgradeByPath(path.c_str(), IndexOf(b)));
        EXPECT_EQ(b.Peek(sim::SPACE_EXT_ROM, 0, 0x100), std::vector<uint8_t>(0x100, 0x33)) << "erased anyway";
    }
    char sig[4] = {};
    std::memcpy(sig, b.dev->m_Backend.szSignature, 3);
    auto good = Image(1024, 9);
    good[0x40] = static_cast<BYTE>(sig[0]);
    good[0x41] = static_cast<BYTE>(sig[1]);
    ASSERT_TRUE(kirotest::WriteText(path, std::string(good.begin(), good.begin() + 1024)));
    EXPECT_TRUE(TIVEX_UpgradeByPath(path.c_str(), IndexOf(b)));
    EXPECT_EQ(b.Peek(sim::SPACE_EXT_ROM, 0, 0x4000), std::vector<uint8_t>(good.begin(), good.begin() + 0x4000));
    kirotest::RemoveFile(path);
}

struct UpgradeCase {
    const char *base;
    bool eeprom;
    DWORD used;  // image bytes before the 0xFF fill
    DWORD eepromSize;
};

TEST(Upgrade, WholeUpgradeReadsBackEqualOnEveryKind)
{
    const UpgradeCase cases[] = {
        {"default", false, 0x4400, 0}, {"gen-a", false, 0x4400, 0},
        // An EEPROM smaller than the 16 KiB the upgrade writes at least.
        {"default", true, 0x1F00, 0x2000}, {"gen-a", true, 0x1F00, 0x2000}};
    for (const auto &c : cases) {
        SimDevice d;
        auto p = Persona(c.base, c.eeprom, kRowW25X05CL, c.eepromSize);
        if (c.eeprom)
            p.extRomSize = c.eepromSize;
        ASSERT_TRUE(Ready(d, p));
        auto img = Image(c.used, 3);
        ASSERT_TRUE(TIVEX_Upgrade(img.data(), IndexOf(d))) << c.base << (c.eeprom ? " eeprom" : " flash");
        const DWORD rom = c.eeprom ? c.eepromSize : 0x10000;
        auto back = d.Peek(sim::SPACE_EXT_ROM, 0, rom);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), img.begin())) << c.base << (c.eeprom ? " eeprom" : " flash");
    }
}

TEST(Upgrade, ImageLargerThanTheEepromIsRefused)
{
    SimDevice d;
    auto p = Persona("gen-a", true, 0, 0x2000);
    p.extRomSize = 0x2000;
    ASSERT_TRUE(Ready(d, p));
    d.camera->ClearRecords();
    auto img = Image(0x3000, 2);
    EXPECT_FALSE(TIVEX_Upgrade(img.data(), IndexOf(d)));
    EXPECT_TRUE(d.Sets(XU_CTRL_EXT_ROM).empty());  // nothing erased or written
}

TEST(Upgrade, VerificationCatchesADroppedWrite)
{
    SimDevice d;
    ASSERT_TRUE(Ready(d, Persona("default", false)));
    // The part programs one page with a bit it was not asked to clear.
    d.camera->WithFirmware([](sim::CSimFirmware &fw) {
        fw.Flash()->FlipBitOnNextProgram(3);
        return 0;
    });
    kirotest::TraceTail trace;
    auto img = Image(0x5000, 9);
    EXPECT_FALSE(TIVEX_Upgrade(img.data(), IndexOf(d)));
    bool verifyLine = false;
    for (const auto &l : trace.Lines())
        verifyLine = verifyLine || l.rfind("Upgrade verify FAILED at 0x", 0) == 0;
    EXPECT_TRUE(verifyLine);
}

TEST(Upgrade, ProgressReportsEveryPhaseAndCanStop)
{
    SimDevice d;
    ASSERT_TRUE(Ready(d, Persona("default", false)));
    struct Seen {
        DWORD lastWrite = 0, writeTotal = 0, lastVerify = 0, phases = 0;
        DWORD stopAt = 0;
    } seen;
    auto cb = [](DWORD phase, DWORD done, DWORD total, void *ctx) -> BOOL {
        auto *s = static_cast<Seen *>(ctx);
        s->phases |= 1u << phase;
        if (phase == TIVEX_EX_PHASE_WRITE) {
            s->lastWrite = done;
            s->writeTotal = total;
        }
        if (phase == TIVEX_EX_PHASE_VERIFY)
            s->lastVerify = done;
        return !(s->stopAt && phase == TIVEX_EX_PHASE_WRITE && done >= s->stopAt);
    };
    auto img = Image(0x4800, 5);
    ASSERT_TRUE(TIVEX_ExUpgradeWithProgress(img.data(), 0x4800, cb, &seen, IndexOf(d)));
    EXPECT_EQ(seen.phases, (1u << 1) | (1u << 2) | (1u << 3));
    EXPECT_EQ(seen.writeTotal, 0x4800u);
    EXPECT_EQ(seen.lastWrite, 0x4800u);
    // The read-back covers the whole range the erase cleared, not only the
    // bytes written.
    EXPECT_EQ(seen.lastVerify, 0x10000u);

    Seen stop;
    stop.stopAt = 0x1000;
    EXPECT_FALSE(TIVEX_ExUpgradeWithProgress(img.data(), 0x4800, cb, &stop, IndexOf(d)));
    EXPECT_EQ(stop.lastWrite, 0x1000u);
    EXPECT_FALSE(TIVEX_ExUpgradeWithProgress(img.data(), 0x10001, cb, &stop, IndexOf(d)));
}

TEST(Upgrade, RemovalInTheMiddleFailsWithoutHanging)
{
    SimDevice d;
    ASSERT_TRUE(Ready(d, Persona("default", false)));
    auto cam = d.camera;
    auto cb = [](DWORD phase, DWORD done, DWORD, void *ctx) -> BOOL {
        if (phase == TIVEX_EX_PHASE_WRITE && done == 0x800)
            static_cast<sim::CSimCamera *>(ctx)->SetAttached(false);
        return TRUE;
    };
    auto img = Image(0x6000, 1);
    EXPECT_FALSE(TIVEX_ExUpgradeWithProgress(img.data(), 0x6000, cb, cam.get(), IndexOf(d)));
}

}  // namespace

namespace {

struct PathCase {
    const char *base;      // built-in persona: generation and ROM kind
    int flashRow;          // -1: the persona's own part
    DWORD used;            // image bytes
    bool no512;            // the camera lacks the 512-byte controls
    uint32_t eepromSize;   // 0: the persona's
};

sim::SimPersona PathPersona(const PathCase &c)
{
    sim::SimPersona p;
    EXPECT_TRUE(sim::BuiltinPersona(c.base, p));
    if (c.flashRow >= 0) {
        p.rom.flashRow = c.flashRow;
        p.extRomSize = FlashChipSize(SupportedFlashTable[c.flashRow]);
    }
    // Busy times that cost the plain upgrade no sleeps, so that the case
    // runs at memory speed; the part's busy time is not what is compared.
    if (c.eepromSize) {
        p.rom.eepromSize = c.eepromSize;
        p.extRomSize = c.eepromSize;
    }
    p.rom.eepromWriteCycleUs = 0;
    p.rom.programPolls = 0;
    if (c.no512) {
        p.vendorLengths[XU_CTRL_EXT_ROM_WRITE_512] = 0;
        p.vendorLengths[XU_CTRL_EXT_ROM_READ_512] = 0;
    }
    return p;
}

}  // namespace

// The fast path of TIVEX_ExUpgradeWithProgress must leave every byte of the
// ROM as TIVEX_Upgrade leaves it: the image, 0xFF over the rest of what the
// plain upgrade erases, the old contents beyond it. Both cameras start with
// the persona's old firmware in their ROM.
TEST(Upgrade, FastPathLeavesTheRomThePlainUpgradeLeaves)
{
    const PathCase cases[] = {
        {"flash-a", -1, 0x9F20, false, 0},  {"flash-b", -1, 0x9F20, false, 0},
        {"eeprom-a", -1, 0x3E00, false, 0}, {"eeprom-b", -1, 0x1F00, false, 0},
        // an EEPROM larger than the written length: 0xFF over its old
        // firmware beyond the image
        {"eeprom-a", -1, 0x4400, false, 0x8000}, {"eeprom-b", -1, 0x4400, false, 0x8000},
        // no chip erase: only block 0 is erased, the rest of the part keeps
        // its contents on both paths
        {"flash-b", kRowMX25L1606E, 0xC000, false, 0},
        // without the 512-byte controls the fast path keeps the 32-byte runs
        {"flash-a", -1, 0x5000, true, 0},   {"eeprom-b", -1, 0x1F00, true, 0},
        // one 64 KiB block erase covers the part
        {"flash-b", kRowMX25L512C, 0x7000, false, 0}, {"flash-a", kRowMX25L512C, 0x7000, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.base) + (c.flashRow >= 0 ? " row " + std::to_string(c.flashRow) : "") +
                     (c.no512 ? " without 512" : ""));
        const auto p = PathPersona(c);
        SimDevice plain, fast;
        ASSERT_TRUE(Ready(plain, p));
        ASSERT_TRUE(Ready(fast, p));
        plain.dev->m_wWriteCycleTime = 0;
        fast.dev->m_wWriteCycleTime = 0;
        // Old contents beyond the first block show what each path leaves
        // outside its erase.
        const std::vector<BYTE> old(0x100, 0x5A);
        if (p.extRomSize > 0x10000) {
            plain.camera->WithFirmware([&](sim::CSimFirmware &fw) {
                fw.Space(sim::SPACE_EXT_ROM).Write(0x18000, old.data(), old.size());
                return 0;
            });
            fast.camera->WithFirmware([&](sim::CSimFirmware &fw) {
                fw.Space(sim::SPACE_EXT_ROM).Write(0x18000, old.data(), old.size());
                return 0;
            });
        }
        auto img = Image(c.used, 11);
        if (c.eepromSize) {
            // the old firmware reaches past the image
            const auto before = fast.Peek(sim::SPACE_EXT_ROM, UpgradeWrittenLength(img.data()), 0x100);
            EXPECT_TRUE(std::any_of(before.begin(), before.end(), [](BYTE v) { return v != 0xFF; }));
        }
        ASSERT_TRUE(TIVEX_Upgrade(img.data(), IndexOf(plain)));
        ASSERT_TRUE(TIVEX_ExUpgradeWithProgress(img.data(), c.used, nullptr, nullptr, IndexOf(fast)));
        const auto a = plain.Peek(sim::SPACE_EXT_ROM, 0, p.extRomSize);
        const auto b = fast.Peek(sim::SPACE_EXT_ROM, 0, p.extRomSize);
        ASSERT_EQ(a.size(), b.size());
        const auto diff = std::mismatch(a.begin(), a.end(), b.begin());
        EXPECT_TRUE(diff.first == a.end()) << "first difference at 0x" << std::hex << (diff.first - a.begin());
        EXPECT_TRUE(std::equal(img.begin(), img.begin() + c.used, b.begin()));
        if (p.extRomSize > 0x10000) {
            EXPECT_TRUE(std::equal(old.begin(), old.end(), b.begin() + 0x18000));
        }
        EXPECT_EQ(fast.Sets(XU_CTRL_EXT_ROM_WRITE_512).empty(), c.no512);
    }
}

namespace {

struct VerifyOff {
    VerifyOff() { TIVEX_ExSetRomVerify(FALSE); }
    ~VerifyOff() { TIVEX_ExSetRomVerify(TRUE); }
};

std::vector<BYTE> Bytes(size_t n, BYTE v) { return std::vector<BYTE>(n, v); }

}  // namespace

// The erase after a write: the last page may still be programming, and a
// busy part ignores the erase command. Verification off, so that only the
// wait before the erase stands between the write and a dropped erase.
TEST(RomProof, AnEraseWaitsForTheWriteBeforeIt)
{
    VerifyOff off;
    for (const char *base : {"default", "gen-a"}) {
        SCOPED_TRACE(base);
        SimDevice d;
        ASSERT_TRUE(Ready(d, Persona(base, false)));
        const BYTE i = IndexOf(d);
        d.Poke(sim::SPACE_EXT_ROM, 0x2000, Bytes(0x1000, 0xFF));
        auto low = Bytes(64, 0x0F), high = Bytes(64, 0xF0);
        ASSERT_TRUE(TIVEX_ExtRomWrite(0x2000, 64, low.data(), i));
        ASSERT_TRUE(TIVEX_SpiCmdSectorEraseByAddr(0x2000, i));
        ASSERT_TRUE(TIVEX_ExtRomWrite(0x2000, 64, high.data(), i));
        EXPECT_EQ(d.Peek(sim::SPACE_EXT_ROM, 0x2000, 64), high);
    }
}

// On by default, per process; off gives the plain result of a write the
// part dropped.
TEST(RomProof, TheSwitchDecidesWhetherADroppedWriteIsSeen)
{
    EXPECT_TRUE(TIVEX_ExGetRomVerify());
    SimDevice d;
    ASSERT_TRUE(Ready(d, Persona("default", false)));
    const BYTE i = IndexOf(d);
    d.Poke(sim::SPACE_EXT_ROM, 0x2000, Bytes(0x200, 0xFF));
    d.camera->WithFirmware([](sim::CSimFirmware &fw) {
        fw.Flash()->SetProgramDead(true);
        return 0;
    });
    auto data = Bytes(0x100, 0x12);
    kirotest::TraceTail trace;
    EXPECT_FALSE(TIVEX_ExtRomWrite(0x2000, 0x100, data.data(), i));
    EXPECT_FALSE(TIVEX_DwExtRomWrite512(0x2000, 0x100, data.data(), i));
    EXPECT_TRUE(trace.Has("ExtRomWrite verify FAILED at 0x002000.XXXXXXXXXX"));
    {
        VerifyOff off;
        EXPECT_FALSE(TIVEX_ExGetRomVerify());
        d.camera->ClearRecords();
        EXPECT_TRUE(TIVEX_ExtRomWrite(0x2000, 0x100, data.data(), i));
        EXPECT_TRUE(d.Sets(XU_CTRL_EXT_ROM_READ_512).empty()) << "read back with verification off";
    }
    EXPECT_TRUE(TIVEX_ExGetRomVerify());
}

// Every erase switches the firmware's write protection on again, which the
// 512-byte path does not get through; it lifts the protection itself.
TEST(RomProof, Writes512AfterAnErase)
{
    for (const char *base : {"gen-a", "default"}) {
    SCOPED_TRACE(base);
    SimDevice d;
    ASSERT_TRUE(Ready(d, Persona(base, false)));
    const BYTE i = IndexOf(d);
    auto img = Image(0x400, 3);
    ASSERT_TRUE(TIVEX_EraseAll(i));
    ASSERT_TRUE(TIVEX_ExtRomWriteEnable(1, i));
    EXPECT_TRUE(TIVEX_DwExtRomWrite512(0, 0x200, img.data(), i));
    ASSERT_TRUE(TIVEX_EraseAll(i));
    ASSERT_TRUE(TIVEX_ExtRomWriteEnable(1, i));
    EXPECT_TRUE(TIVEX_ExtRomWrite512(0x200, 0x200, img.data() + 0x200, i));
    EXPECT_EQ(d.Peek(sim::SPACE_EXT_ROM, 0x200, 0x200), std::vector<BYTE>(img.begin() + 0x200, img.begin() + 0x400));
    ASSERT_TRUE(TIVEX_SpiCmdSectorEraseDwByAddr(0x1000, i));
    EXPECT_TRUE(TIVEX_DwExtRomWrite512(0x1000, 0x200, img.data(), i));
    EXPECT_EQ(d.Peek(sim::SPACE_EXT_ROM, 0x1000, 0x200), std::vector<BYTE>(img.begin(), img.begin() + 0x200));
    }
}

// No form reaches past the fitted part, where the part's own address
// wrap would land on the firmware at its start; with the size unknown the
// first 64 KiB are the bound.
TEST(RomProof, AddressesPastTheFittedPartAreRefused)
{
    struct Case {
        const char *what;
        const char *base;
        int row;
        bool unknownSize;
        BOOL (*call)(BYTE);
    } cases[] = {
        {"sector 16 of 64 KiB", "default", kRowW25X05CL, false, [](BYTE i) { return TIVEX_SpiCmdSectorEraseDwById(16, i); }},
        {"user sector 16 of 64 KiB", "default", kRowW25X05CL, false,
         [](BYTE i) { return TIVEX_ZtSpiCmdSectorEraseDwById(16, i); }},
        {"0x8000 of 32 KiB", "default", kRowPm25LD025C, false, [](BYTE i) { return TIVEX_SpiCmdSectorEraseByAddr(0x8000, i); }},
        {"sector 0x90 of 512 KiB", "default", 25, false, [](BYTE i) { return TIVEX_SpiCmdSectorEraseDwById(0x90, i); }},
        {"block 16 of 512 KiB", "default", 25, false, [](BYTE i) { return TIVEX_SpiCmdBlockEraseDwById(16, i); }},
        {"user area write on 64 KiB", "default", kRowW25X05CL, false,
         [](BYTE i) {
             BYTE b[256] = {};
             return TIVEX_ZtExtRomWrite(0x10000, sizeof b, b, i);
         }},
        {"write across the end of 64 KiB", "default", kRowW25X05CL, false,
         [](BYTE i) {
             BYTE b[8] = {};
             return TIVEX_DwExtRomWrite(0xFFFC, sizeof b, b, i);
         }},
        {"16-bit write across 64 KiB", "default", kRowMX25L1006E, false,
         [](BYTE i) {
             BYTE b[8] = {};
             return TIVEX_ExtRomWrite(0xFFFC, sizeof b, b, i);
         }},
        {"write past 64 KiB without windows", "gen-a", kRowMX25L1006E, false,
         [](BYTE i) {
             BYTE b[4] = {};
             return TIVEX_DwExtRomWrite512(0x10000, sizeof b, b, i);
         }},
        {"erase past 64 KiB, size unknown", "default", kRowMX25L1006E, true,
         [](BYTE i) { return TIVEX_SpiCmdSectorEraseDwByAddr(0x10000, i); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimDevice d;
        auto p = Persona(c.base, false, c.row);
        p.extRomSize = FlashChipSize(SupportedFlashTable[c.row]);
        p.rom.content = "firmware";
        ASSERT_TRUE(Ready(d, p));
        if (c.unknownSize)
            d.dev->m_dwFlashSize = 0;
        const auto before = d.Peek(sim::SPACE_EXT_ROM, 0, 0x10000);
        ASSERT_NE(before, Bytes(0x10000, 0xFF));
        d.camera->ClearRecords();
        EXPECT_FALSE(c.call(IndexOf(d)));
        EXPECT_EQ(d.Peek(sim::SPACE_EXT_ROM, 0, 0x10000), before);
        for (const auto &set : d.Sets(XU_CTRL_EXT_ROM))
            EXPECT_EQ(set[0] & 0x80, 0) << "a write reached the camera";
    }
}

// The fast upgrade's quickest erase on the camera: one 64 KiB block erase
// where one covers the part, two where two do (both far quicker than the
// chip erase, whatever the link costs here), each in its own window.
// A small image costs what it holds: after the erase the fast path leaves
// out the pieces that are all 0xFF inside the erased range (the tail up to
// the 16 KiB minimum, a hole), while the read-back still covers the whole
// erased range: a stale byte there fails the upgrade.
TEST(Upgrade, FastPathSkipsErasedPiecesAndStillReadsBackTheErasedRange)
{
    for (const char *base : {"flash-a", "flash-b"})
        for (bool no512 : {false, true}) {
            SCOPED_TRACE(std::string(base) + (no512 ? " without 512" : ""));
            const PathCase c{base, -1, 0x3200, no512, 0};
            const auto p = PathPersona(c);
            auto img = Image(0x1000, 3);
            const auto tail = Image(0x200, 5);
            std::copy(tail.begin(), tail.begin() + 0x200, img.begin() + 0x3000);
            for (bool stale : {false, true}) {
                SCOPED_TRACE(stale ? "a stale byte in a skipped piece" : "clean erase");
                SimDevice d;
                ASSERT_TRUE(Ready(d, p));
                d.dev->m_wWriteCycleTime = 0;
                // Planted once the erase is done, where nothing is written.
                auto plant = [&](DWORD phase, DWORD, DWORD) {
                    if (stale && phase == TIVEX_EX_PHASE_WRITE)
                        d.Poke(sim::SPACE_EXT_ROM, 0x2345, std::vector<uint8_t>(1, 0x00));
                    return true;
                };
                using Plant = decltype(plant);
                auto cb = [](DWORD phase, DWORD done, DWORD total, void *ctx) -> BOOL {
                    return (*static_cast<Plant *>(ctx))(phase, done, total) ? TRUE : FALSE;
                };
                const BOOL ok = TIVEX_ExUpgradeWithProgress(img.data(), 0x3200, cb, &plant, IndexOf(d));
                if (stale) {
                    EXPECT_FALSE(ok);
                    continue;
                }
                ASSERT_TRUE(ok);
                EXPECT_EQ(d.Peek(sim::SPACE_EXT_ROM, 0, 0x10000), img);
                // Every address a write went to, from its packet.
                std::vector<bool> written(0x10000, false);
                if (!no512) {
                    for (const auto &set : d.Sets(XU_CTRL_EXT_ROM_WRITE_512)) {
                        const unsigned n = set[0] << 8 | set[1], at = set[2] << 8 | set[3];
                        for (unsigned i = 0; i < n && at + i < written.size(); ++i)
                            written[at + i] = true;
                    }
                } else {
                    for (const auto &set : d.Sets(XU_CTRL_EXT_ROM))
                        if (set[0] & 0x80)
                            for (unsigned i = 0, at = set[1] << 8 | set[2]; i < 32; ++i)
                                written[at + i] = true;
                }
                for (unsigned a = 0; a < 0x10000; ++a) {
                    const bool want = a < 0x1000 || (a >= 0x3000 && a < 0x3200);
                    ASSERT_EQ(written[a], want) << "address 0x" << std::hex << a;
                }
            }
        }
}

TEST(Upgrade, FastPathErasesWithTheQuickestCommands)
{
    for (int row : {kRowMX25L512C, kRowMX25L1006E}) {
        SCOPED_TRACE(row);
        SimDevice d;
        auto p = Persona("default", false, row);
        p.extRomSize = FlashChipSize(SupportedFlashTable[row]);
        p.rom.content = "firmware";
        ASSERT_TRUE(Ready(d, p));
        // Old bytes in the second block, where one exists: the plain
        // upgrade's chip erase clears them too.
        if (p.extRomSize > 0x10000)
            d.Poke(sim::SPACE_EXT_ROM, 0x18000, Bytes(0x100, 0x5A));
        auto img = Image(0x5000, 7);
        ASSERT_TRUE(TIVEX_ExUpgradeWithProgress(img.data(), 0x5000, nullptr, nullptr, IndexOf(d)));
        EXPECT_EQ(d.Peek(sim::SPACE_EXT_ROM, 0, 0x10000), img);
        EXPECT_EQ(d.Peek(sim::SPACE_EXT_ROM, 0x10000, p.extRomSize - 0x10000),
                  Bytes(p.extRomSize - 0x10000, 0xFF));
        int chip = 0, blocks = 0;
        for (const auto &set : d.Sets(XU_CTRL_EXT_ROM)) {
            chip += set[0] == 0x40;
            blocks += set[0] == 0x41;
        }
        EXPECT_EQ(chip, 0);
        EXPECT_EQ(blocks, row == kRowMX25L512C ? 1 : 2);
    }
}

// The choice itself, by what a status read and a transfer cost: at a host's
// 1 ms per transfer generation A's command channel (nine transfers a status
// read, fourteen to send a raw erase) makes two 32 KiB blocks dearer than the
// chip erase they would replace; on the bus alone they are quicker.
TEST(Upgrade, QuickestEraseCountsEachCommandsCost)
{
    struct Case {
        const char *what;
        int row;
        DWORD part, readUs, transferUs;
        bool rawSpi;
        QuickEraseKind kind;
        DWORD span, count;
    };
    const Case cases[] = {
        {"gen A, 1 ms link", kRowW25X05CL, 0x10000, 9045, 1005, true, QUICK_ERASE_CHIP, 0x10000, 1},
        {"gen A, bus alone", kRowW25X05CL, 0x10000, 1125, 125, true, QUICK_ERASE_BLOCKS, 0x8000, 2},
        {"gen B, bus alone", kRowW25X05CL, 0x10000, 250, 125, false, QUICK_ERASE_BLOCKS, 0x8000, 2},
        {"one 64 KiB block covers the part", kRowMX25L512C, 0x10000, 9045, 1005, true, QUICK_ERASE_BLOCKS, 0x10000, 1},
        {"two 64 KiB blocks, gen A 1 ms", kRowMX25L1006E, 0x20000, 9045, 1005, true, QUICK_ERASE_BLOCKS, 0x10000, 2},
        {"no chip erase: block 0 of 2 MiB", kRowMX25L1606E, 0x200000, 2010, 1005, false, QUICK_ERASE_BLOCKS, 0x10000, 1},
        {"size unknown: the chip", kRowW25X05CL, 0, 1125, 125, true, QUICK_ERASE_CHIP, 0, 1},
        {"32 KiB part: chip in proportion", kRowPm25LD025C, 0x8000, 2010, 1005, false, QUICK_ERASE_CHIP, 0x8000, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QuickErasePlan plan =
            PlanQuickErase(SupportedFlashTable[c.row], c.part, c.readUs, c.transferUs, c.rawSpi);
        EXPECT_EQ(plan.kind, c.kind);
        EXPECT_EQ(plan.span, c.span);
        EXPECT_EQ(plan.count, c.count);
    }
}

// A ROM that cannot be closed again is not a finished upgrade: the part's
// status register is locked (SRWD set, WP# low) once the image is proved,
// so the closing status write never shows the protect bits.
TEST(Upgrade, FastPathFailsWhenTheRomStaysOpen)
{
    for (const char *base : {"default", "gen-a"}) {
        SCOPED_TRACE(base);
        SimDevice d;
        ASSERT_TRUE(Ready(d, Persona(base, false)));
        auto img = Image(0x4800, 5);
        bool locked = false;
        UpgradeProgress lockAfterVerify = [&](DWORD phase, DWORD done, DWORD total) {
            if (phase == UPGRADE_VERIFY && done == total && !locked)
                locked = d.camera->WithFirmware([](sim::CSimFirmware &fw) {
                    sim::CSimSpiFlash *flash = fw.Flash();
                    flash->WriteEnable(true);
                    const bool written = flash->WriteStatus(0x80);
                    flash->SetWpPin(false);
                    return written;
                });
            return true;
        };
        EXPECT_FALSE(RunUpgradeFast(img.data(), IndexOf(d), &lockAfterVerify));
        EXPECT_TRUE(locked);
        // The image itself is in place; only the protection is missing.
        EXPECT_EQ(d.Peek(sim::SPACE_EXT_ROM, 0, 0x4800), std::vector<uint8_t>(img.begin(), img.begin() + 0x4800));
        const auto status = d.camera->WithFirmware([](sim::CSimFirmware &fw) { return fw.Flash()->Status(); });
        EXPECT_EQ(status & 0x0C, 0);
    }
}

// A stop asked for while the ROM is being erased closes it again, as a stop
// at the later steps does: protect bits and switch back on. (The ROM is
// open before the upgrade, as Ready leaves it.)
TEST(Upgrade, AStopDuringTheEraseClosesTheRom)
{
    struct Case {
        const char *base;
        bool eeprom, fast;
    };
    const Case cases[] = {
        {"default", false, false}, {"gen-a", false, false}, {"default", true, false},
        {"default", false, true},  {"gen-a", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.base) + (c.eeprom ? " EEPROM" : " flash") + (c.fast ? " fast" : " plain"));
        SimDevice d;
        ASSERT_TRUE(Ready(d, Persona(c.base, c.eeprom)));
        d.dev->m_wWriteCycleTime = 0;
        auto img = Image(0x4800, 3);
        DWORD erases = 0, writes = 0;
        UpgradeProgress stopAtErase = [&](DWORD phase, DWORD, DWORD) {
            erases += phase == UPGRADE_ERASE;
            writes += phase == UPGRADE_WRITE;
            return phase != UPGRADE_ERASE;
        };
        const BOOL ok = c.fast ? RunUpgradeFast(img.data(), IndexOf(d), &stopAtErase)
                               : RunUpgrade(img.data(), IndexOf(d), &stopAtErase);
        EXPECT_FALSE(ok);
        EXPECT_EQ(erases, 1u);
        EXPECT_EQ(writes, 0u);
        const auto closed = d.camera->WithFirmware([&](sim::CSimFirmware &fw) {
            if (c.eeprom)
                return fw.WriteProtected();
            return (fw.Flash()->Status() & 0x0D) == 0x0C;
        });
        EXPECT_TRUE(closed);
    }
}
