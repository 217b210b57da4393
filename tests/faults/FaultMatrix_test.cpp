// Every export family against the faults a camera can throw at it: the
// export's failure value (or the result it is documented to tolerate the
// fault with), an answer within its bound, its failure trace line, and a
// device that works again once the fault is lifted. An upgrade under any
// fault returns FALSE or leaves a ROM equal to its image.
#include "KiroSDK.h"
#include "KiroSDKEx.h"
#include "common/TestFiles.h"
#include "common/TraceTail.h"
#include "unit/SimDevice.h"
#include "sim/SimFault.h"
#include "uvc/SimLink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace kiro;
using kirotest::SimDevice;

namespace {

using Bytes = std::vector<uint8_t>;

// What a row runs on: a listed, identified camera whose ROM was decided,
// or (identification rows) nothing yet.
struct Ctx {
    SimDevice d;
    BYTE idx = 0;
    Bytes image;   // upgrade rows: what was written
    kirotest::TempDir dir;
    bool lifted = false;
};

using Call = std::function<BOOL(Ctx &)>;

enum class Expect {
    Fails,       // FALSE
    Tolerated,   // TRUE: the fault is one the export is documented to survive
    Upgrade,     // FALSE, or TRUE with the ROM equal to the image
};

struct Row {
    const char *family;
    const char *fault;
    const char *persona;   // JSON
    const char *plan;      // the fault plan (sim/SimFault.h)
    Call call;
    Expect expect;
    const char *trace;     // a failure line (level 4) that must appear; null: none required
    uint32_t boundMs;      // the export's documented waits plus a margin
    bool identification = false;   // runs through TIVEX_EnumDevs with the plan in the persona
    void (*tolerated)(Ctx &) = nullptr;   // checks the documented result of a tolerated fault
};

// MFi file I/O: the faults are in the files; lifting them gives the call a
// good image and a folder it can write into.
struct MfiFiles {
    static std::string Bin(Ctx &c) { return c.dir.Narrow("fw.bin"); }
    // A plain image, or (stamped) one that carries an MFi block.
    static void Good(Ctx &c, bool stamped = false)
    {
        std::error_code ec;
        std::filesystem::remove_all(c.dir.Path("fw.bin"), ec);
        kirotest::WriteBytes(c.dir.Path("fw.bin"), kirotest::Image(0x1000));
        kirotest::WriteText(c.dir.Path("mfi.ini"), "");
        std::filesystem::create_directories(c.dir.Path("out"));
        if (!stamped)
            return;
        Bytes out(0x10000);
        DWORD len = 0;
        ASSERT_EQ(TIVEX_GenerateMFiFirmware(Bin(c).c_str(), c.dir.Narrow("mfi.ini").c_str(), out.data(), &len), 0);
        out.resize(len);
        kirotest::WriteBytes(c.dir.Path("fw.bin"), out);
    }
};

// The image path names a folder: nothing can be read.
BYTE MfiGenerate(Ctx &c)
{
    if (!c.lifted) {
        kirotest::WriteText(c.dir.Path("mfi.ini"), "");
        std::filesystem::create_directories(c.dir.Path("fw.bin"));
    } else {
        MfiFiles::Good(c);
    }
    Bytes out(0x10000, 0xA5), before = out;
    DWORD len = 0x12345678;
    const BYTE code = TIVEX_GenerateMFiFirmware(MfiFiles::Bin(c).c_str(), c.dir.Narrow("mfi.ini").c_str(), out.data(), &len);
    if (code) {
        EXPECT_EQ(out, before) << "a failed generation touched the caller's buffer";
        EXPECT_EQ(len, 0x12345678u);
    }
    return code;
}

// The INI file is missing: nothing is read or generated.
BYTE MfiGenerateNoIni(Ctx &c)
{
    MfiFiles::Good(c);
    if (!c.lifted)
        std::filesystem::remove(c.dir.Path("mfi.ini"));
    Bytes out(0x10000);
    DWORD len = 0;
    return TIVEX_GenerateMFiFirmware(MfiFiles::Bin(c).c_str(), c.dir.Narrow("mfi.ini").c_str(), out.data(), &len);
}

// An image whose length is no multiple of 512 is refused by the loader.
BYTE MfiRecoverOddImage(Ctx &c)
{
    if (!c.lifted)
        kirotest::WriteBytes(c.dir.Path("fw.bin"), kirotest::Image(1000));
    else
        MfiFiles::Good(c, true);
    return TIVEX_GenerateMFiIniFromBin(MfiFiles::Bin(c).c_str(), c.dir.Narrow("out/new.ini").c_str());
}

// The INI's folder does not exist.
BYTE MfiRecoverNoFolder(Ctx &c)
{
    MfiFiles::Good(c, true);
    if (!c.lifted)
        std::filesystem::remove_all(c.dir.Path("out"));
    return TIVEX_GenerateMFiIniFromBin(MfiFiles::Bin(c).c_str(), c.dir.Narrow("out/new.ini").c_str());
}

struct MfiRow {
    const char *fault;
    BYTE (*call)(Ctx &);
    BYTE code;   // the documented result code
    const char *trace;   // a line the failure writes; null where none is documented
};

BYTE IndexOf(const SimDevice &d)
{
    for (int i = 0; i < Ctrl().m_nDevCount; ++i)
        if (Ctrl().m_oDevs[i] == d.dev.get())
            return static_cast<BYTE>(i);
    return 0xFF;
}

sim::SimFaultPlan Plan(const char *text)
{
    sim::SimFaultPlan p;
    std::string err;
    EXPECT_TRUE(sim::ParseFaultPlan(text, p, err)) << text << ": " << err;
    return p;
}

sim::SimPersona PersonaOf(const char *json)
{
    sim::SimPersona p;
    std::string err;
    EXPECT_TRUE(sim::ParsePersonaJson(json, p, err)) << err;
    p.rom.eepromWriteCycleUs = 0;
    return p;
}

Bytes UpgradeImage(DWORD used)
{
    Bytes img(0x10000, 0xFF);
    for (DWORD i = 0; i < used; ++i)
        img[i] = static_cast<uint8_t>(0x5A + i * 13 + (i >> 9));
    return img;
}

bool RomEquals(SimDevice &d, const Bytes &img)
{
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(img.size(), d.camera->Persona().extRomSize));
    return d.Peek(sim::SPACE_EXT_ROM, 0, n) == Bytes(img.begin(), img.begin() + n);
}

// ---- the calls --------------------------------------------------------------

BOOL RegRead(Ctx &c)
{
    BYTE b[2] = {};
    return TIVEX_RegRead(0x0020, 2, b, c.idx);
}

BOOL DwRegRead(Ctx &c)
{
    BYTE b[48] = {};
    return TIVEX_DwRegRead(0x0001FFF0, sizeof b, b, c.idx);
}

BOOL RegWrite(Ctx &c)
{
    BYTE b[2] = {0x12, 0x34};
    return TIVEX_RegWrite(0x0100, 2, b, c.idx);
}

BOOL WriteEnable(Ctx &c) { return TIVEX_ExtRomWriteEnable(TRUE, c.idx); }
BOOL BusReady(Ctx &c) { return TIVEX_SpiWaitBusReady(300, c.idx); }

BOOL RomRead(Ctx &c)
{
    BYTE b[64] = {};
    return TIVEX_ExtRomRead(0x0100, sizeof b, b, c.idx);
}

BOOL RomRead512(Ctx &c)
{
    BYTE b[1024] = {};
    return TIVEX_ExtRomRead512(0x0000, sizeof b, b, c.idx);
}

BOOL RomWrite(Ctx &c)
{
    // Into erased bytes: a write onto old data cannot reach the state it
    // asks for and is refused by its own read-back.
    c.d.Poke(sim::SPACE_EXT_ROM, 0x2000, Bytes(64, 0xFF));
    BYTE b[40];
    for (int i = 0; i < 40; ++i)
        b[i] = static_cast<BYTE>(i);
    return TIVEX_ExtRomWrite(0x2000, sizeof b, b, c.idx);
}

BOOL Detect(Ctx &c) { return TIVEX_ExQueryExtRomType(c.idx); }
BOOL EraseAll(Ctx &c) { return TIVEX_EraseAll(c.idx); }
BOOL SectorErase(Ctx &c) { return TIVEX_SpiCmdSectorEraseById(2, c.idx); }

BOOL Upgrade(Ctx &c)
{
    c.image = UpgradeImage(0x3000);
    return TIVEX_Upgrade(c.image.data(), c.idx);
}

BOOL OsdGet(Ctx &c)
{
    BYTE on = 0x55;
    return TIVEX_OsdEnableGet(&on, c.idx);
}

BOOL OsdSet(Ctx &c) { return TIVEX_OsdEnableSet(1, c.idx); }

BOOL H264Rate(Ctx &c)
{
    TIVEX_H264_BIT_RATE r;
    std::memset(&r, 0xA5, sizeof r);
    TIVEX_H264_BIT_RATE before = r;
    BOOL ok = TIVEX_H264BitRateTargetGet(&r, c.idx);
    // A failed read leaves the caller's record as it was.
    if (!ok) {
        EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
    }
    return ok;
}

BOOL H264Mode(Ctx &c)
{
    TIVEX_H264_RATE_CTRL m{};
    return TIVEX_H264RateCtrlModeGet(&m, c.idx);
}

BOOL Led(Ctx &c) { return TIVEX_ZtLedControl(TRUE, 1, c.idx); }

BOOL I2cRead(Ctx &c)
{
    BYTE b[2] = {};
    return TIVEX_ZtI2CRead(0x18, 0x0000, 2, b, c.idx);
}

BOOL UserAreaRead(Ctx &c)
{
    BYTE b[32] = {};
    return TIVEX_ZtExtRomRead(0x1FFF00, sizeof b, b, c.idx);
}

// A flash that cannot be identified is described as the table's
// "Not Approved Flash" row.
void NotApprovedFlash(Ctx &c)
{
    WCHAR name[64] = {};
    ASSERT_TRUE(TIVEX_GetFlashName(name, c.idx));
    EXPECT_EQ(std::wstring(name), L"Not Approved Flash");
}

// Identification: the camera must (not) be listed after an enumeration.
BOOL Enumerate(Ctx &)
{
    TIVEX_FreeDevs();
    if (!TIVEX_EnumDevs())
        return FALSE;
    BYTE n = 0;
    TIVEX_GetDevCount(&n);
    return n == 1;
}

// ---- the table --------------------------------------------------------------

constexpr const char *kFlash = R"({"base": "default", "romContent": "firmware"})";
constexpr const char *kGenA = R"({"base": "gen-a", "romContent": "firmware"})";
constexpr const char *kEeprom = R"({"base": "default", "eeprom": 16384})";
// A part with a user area past the firmware's 64 KiB.
constexpr const char *kBigFlash = R"({"base": "default", "romContent": "firmware", "flash": "MXIC MX25L1606E"})";

// Transport: 2000 ms per request. Margin on every bound: 1500 ms, for a
// loaded machine.
constexpr uint32_t kMargin = 1500;
constexpr uint32_t kRequest = 2000;
// Enumeration waits about 5 s for its workers.
constexpr uint32_t kEnum = 5000;
// Erases and upgrades are long chains of requests, each with its own bound
// (and busy waits of up to 3 s and 5 s); this is a bound against hanging
// that a slow machine or Wine still meets, not a speed goal.
constexpr uint32_t kChain = 60000;

const Row kRows[] = {
    // identification: version and status reads fail the identification, the
    // XU control version alone does not.
    {"identification", "int-fw-ver fails", kFlash, "fail,sel=0x0D", Enumerate, Expect::Fails, "XuGetIntFwVer FAILED.", kEnum + kMargin, true},
    {"identification", "ctrl-ver fails", kFlash, "fail,sel=0x16", Enumerate, Expect::Tolerated, nullptr, kEnum + kMargin, true},
    {"identification", "ctrl-ver garbage", kFlash, "garbage,sel=0x16", Enumerate, Expect::Tolerated, nullptr, kEnum + kMargin, true},
    {"identification", "hw-ver fails", kFlash, "fail,unit=vendor,sel=0x0A", Enumerate, Expect::Fails, "XuGetHwVerAll FAILED.", kEnum + kMargin, true},
    {"identification", "hw-ver garbage", kFlash, "garbage,unit=vendor,sel=0x0A", Enumerate, Expect::Tolerated, nullptr, kEnum + kMargin, true},
    {"identification", "dev-status garbage", kFlash, "garbage,sel=0x19", Enumerate, Expect::Tolerated, nullptr, kEnum + kMargin, true},
    {"identification", "dev-status short", kFlash, "short,sel=0x19", Enumerate, Expect::Fails, "XuGetDeviceStatus(0x19) short reply", kEnum + kMargin, true},
    // The internal firmware version is read again after a failed attempt,
    // so a request that hangs once costs its 2 s and the camera is listed.
    {"identification", "int-fw-ver hangs once", kFlash, "hang,sel=0x0D,req=get,nth=1", Enumerate, Expect::Tolerated, nullptr, kEnum + kMargin, true},
    {"identification", "removed", kFlash, "remove,nth=4", Enumerate, Expect::Fails, "XXXXXXXXXX", kEnum + kMargin, true},

    // address spaces
    {"address spaces", "GET fails", kFlash, "fail,sel=0x06,req=get", RegRead, Expect::Fails, "XuRegRead FAILED.", kMargin},
    {"address spaces", "SET fails", kFlash, "fail,sel=0x06,req=set", RegWrite, Expect::Fails, "XuRegWrite FAILED.", kMargin},
    {"address spaces", "short answer", kFlash, "short,sel=0x06,cut=32", RegRead, Expect::Fails, "XuGetSeqWrapper(0x06) short reply", kMargin},
    {"address spaces", "hang", kFlash, "hang,sel=0x06,nth=2", RegRead, Expect::Fails, "Timeout!!! ", kRequest + kMargin},
    {"address spaces", "removed", kFlash, "remove,sel=0x06", RegRead, Expect::Fails, "XuRegRead FAILED.", kMargin},
    {"address spaces", "window select fails", kFlash, "fail,sel=0x02,nth=2", DwRegRead, Expect::Fails, "XuExtendAddrWrite FAILED.", kMargin},
    {"address spaces", "32-bit chunk fails", kFlash, "fail,sel=0x06,req=get,nth=2", DwRegRead, Expect::Fails, "XuRegRead FAILED.", kMargin},

    // SPI channel: the command channel's 500 ms budget, SpiWaitBusReady's own time-out.
    {"SPI channel", "channel stuck", kGenA, "spi-stuck", WriteEnable, Expect::Fails, "SpiCmdSet Time Out.", 500 + kMargin},
    {"SPI channel", "flash busy", kFlash, "flash-busy", BusReady, Expect::Fails, "SpiWaitBusReady TIMEOUT!!!", 300 + kMargin},
    {"SPI channel", "status read hangs", kFlash, "hang,sel=0x12,req=get,nth=1", BusReady, Expect::Fails, "Timeout!!! ", kRequest + kMargin},
    {"SPI channel", "status read fails", kFlash, "fail,sel=0x12", BusReady, Expect::Fails, "XuGetSpiStatus FAILED.", 300 + kMargin},

    // ROM read/write
    {"ROM read/write", "read fails", kFlash, "fail,sel=0x03,req=get,nth=2", RomRead, Expect::Fails, "XuExtRomRead FAILED.", kMargin},
    {"ROM read/write", "read short", kFlash, "short,sel=0x03", RomRead, Expect::Fails, "XuGetSeqWrapper(0x03) short reply", kMargin},
    {"ROM read/write", "512 read short", kFlash, "short,sel=0x18,cut=500", RomRead512, Expect::Fails, "XuGetSeqWrapper512(0x18) short reply", kMargin},
    {"ROM read/write", "512 read fails", kFlash, "fail,sel=0x18,req=get", RomRead512, Expect::Fails, "XuExtRomRead512 FAILED.", kMargin},
    {"ROM read/write", "write fails", kFlash, "fail,sel=0x03,req=set,nth=2", RomWrite, Expect::Fails, "XuExtRomWrite FAILED.", kMargin},
    {"ROM read/write", "flash busy", kFlash, "flash-busy", RomWrite, Expect::Fails, "SpiWaitBusReady TIMEOUT!!!", 3000 + kMargin},
    // An EEPROM read nobody acknowledged answers the controller's read cache;
    // the bus status register tells.
    {"ROM read/write", "EEPROM no acknowledge", kEeprom, "eeprom-nak", RomRead, Expect::Fails, "EEPROM read not acknowledged", kMargin},
    {"ROM read/write", "removed", kFlash, "remove,sel=0x03,nth=3", RomRead, Expect::Fails, "XuExtRomRead FAILED.", kMargin},

    // detection: a flash that cannot be identified is "Not Approved Flash"
    // and the query succeeds; an EEPROM that does not answer falls through to
    // flash detection.
    {"detection", "flash ID garbage", kFlash, "garbage,sel=0x1C", Detect, Expect::Tolerated, nullptr, kMargin, false, NotApprovedFlash},
    {"detection", "flash record garbage", kFlash, "garbage,sel=0x1B", Detect, Expect::Tolerated, nullptr, kMargin},
    {"detection", "EX_FW_HEADER garbage", kGenA, "garbage,sel=0x03,at=3", Detect, Expect::Tolerated, nullptr, kMargin},
    {"detection", "EEPROM no acknowledge", kEeprom, "eeprom-nak", Detect, Expect::Tolerated, nullptr, kMargin},
    {"detection", "ROM type SET fails", kFlash, "fail,sel=0x0B,req=set", Detect, Expect::Fails, "SetExtRomType FAILED.", kMargin},
    {"detection", "flash ID hangs", kFlash, "hang,sel=0x1C,req=get", Detect, Expect::Fails, "the flash ID could not be read", 2 * kRequest + kMargin},
    {"detection", "removed", kFlash, "remove,nth=3", Detect, Expect::Fails, "XXXXXXXXXX", kMargin},

    // erase
    {"erase", "erase leaves bits", kFlash, "erase-dead", EraseAll, Expect::Fails, "Erase Flash Fail", kChain},
    {"erase", "flash busy", kFlash, "flash-busy", EraseAll, Expect::Fails, "SpiWaitBusReady TIMEOUT!!!", kChain},
    {"erase", "command fails", kFlash, "fail,sel=0x03,req=set", SectorErase, Expect::Fails, "XuExtRomSectorErase FAILED.", kMargin},
    {"erase", "EEPROM no acknowledge", kEeprom, "eeprom-nak", EraseAll, Expect::Fails, "EEPROM read not acknowledged", kChain},
    {"erase", "removed", kFlash, "remove,nth=5", SectorErase, Expect::Fails, "XXXXXXXXXX", kMargin},

    // upgrade: never TRUE with a ROM that differs from the image
    {"upgrade", "program leaves bits", kFlash, "program-dead", Upgrade, Expect::Upgrade, "Upgrade verify FAILED at", kChain},
    {"upgrade", "erase leaves bits", kFlash, "erase-dead", Upgrade, Expect::Upgrade, "Erase Flash Fail", kChain},
    {"upgrade", "flipped bit", kFlash, "flip-bit,bit=5", Upgrade, Expect::Upgrade, "Upgrade verify FAILED at", kChain},
    {"upgrade", "flash busy", kFlash, "flash-busy", Upgrade, Expect::Upgrade, "SpiWaitBusReady TIMEOUT!!!", kChain},
    {"upgrade", "write SET fails", kFlash, "fail,sel=0x03,req=set,nth=150", Upgrade, Expect::Upgrade, "XuExtRomWrite FAILED.", kChain},
    {"upgrade", "read-back fails", kFlash, "fail,sel=0x18,req=get,nth=3", Upgrade, Expect::Upgrade, "XuExtRomRead512Fast FAILED.", kChain},
    {"upgrade", "read-back short", kFlash, "short,sel=0x18,nth=2", Upgrade, Expect::Upgrade, "XuSeqContextRead512Fast(0x18) short reply", kChain},
    {"upgrade", "read-back garbage", kFlash, "garbage,sel=0x18,nth=4", Upgrade, Expect::Upgrade, "Upgrade verify FAILED at", kChain},
    {"upgrade", "removed", kFlash, "remove,nth=400", Upgrade, Expect::Upgrade, "XXXXXXXXXX", kChain},
    {"upgrade", "hang", kFlash, "hang,sel=0x03,nth=300", Upgrade, Expect::Upgrade, "Timeout!!! ", kChain},
    {"upgrade", "EEPROM no acknowledge", kEeprom, "eeprom-nak", Upgrade, Expect::Upgrade, "EEPROM read not acknowledged", kChain},
    {"upgrade", "status garbage", kFlash, "garbage,sel=0x12", Upgrade, Expect::Upgrade, "XXXXXXXXXX", kChain},
    {"upgrade", "status short", kFlash, "short,sel=0x12", Upgrade, Expect::Upgrade, "XXXXXXXXXX", kChain},
    {"upgrade", "write protect SET fails", kFlash, "fail,sel=0x0E,req=set", Upgrade, Expect::Upgrade, "XXXXXXXXXX", kChain},
    {"upgrade", "removed in read-back", kFlash, "remove,sel=0x18,nth=5", Upgrade, Expect::Upgrade, "XXXXXXXXXX", kChain},
    {"upgrade", "gen A status garbage", kGenA, "garbage,sel=0x06,nth=40,count=20", Upgrade, Expect::Upgrade, "XXXXXXXXXX", kChain},
    {"upgrade", "gen A program leaves bits", kGenA, "program-dead", Upgrade, Expect::Upgrade, "Upgrade verify FAILED at", kChain},

    // OSD
    {"OSD", "GET fails", kFlash, "fail,sel=0x13,req=get", OsdGet, Expect::Fails, "OSD can't not set", kMargin},
    {"OSD", "SET fails", kFlash, "fail,sel=0x13,req=set", OsdSet, Expect::Fails, "SET_CUR FAILED.", kMargin},
    {"OSD", "short answer", kFlash, "short,sel=0x13", OsdGet, Expect::Fails, "XuGetOsdCtrl(0x13) short reply", kMargin},
    {"OSD", "hang", kFlash, "hang,sel=0x13", OsdGet, Expect::Fails, "Timeout!!! ", 2 * kRequest + kMargin},

    // H.264
    {"H.264", "GET fails", kFlash, "fail,unit=h264,req=get", H264Rate, Expect::Fails, "XuGetH264BitRateTarget FAILED.", kMargin},
    {"H.264", "short answer", kFlash, "short,unit=h264", H264Rate, Expect::Fails, "XuGetH264BitRateTarget(0x0E) short reply", kMargin},
    {"H.264", "removed", kFlash, "remove,unit=h264", H264Mode, Expect::Fails, "XuGetH264RateCtrlMode FAILED.", kMargin},

    // board
    {"board", "LED register fails", kFlash, "fail,sel=0x06,nth=2", Led, Expect::Fails, "XuRegRead FAILED.", kMargin},
    {"board", "I2C read fails", kFlash, "fail,sel=0x07,req=get", I2cRead, Expect::Fails, "XuSensorRegRead FAILED.", kMargin},
    {"board", "user area read short", kBigFlash, "short,sel=0x18,cut=500", UserAreaRead, Expect::Fails, "XuSeqContextRead512Fast(0x18) short reply", kMargin},
};

const MfiRow kMfiRows[] = {
    {"image unreadable", MfiGenerate, 2, "XXXXXXXXXX"},
    {"INI missing", MfiGenerateNoIni, 11, "Ini file path is not valid."},
    {"image not a multiple of 512 bytes", MfiRecoverOddImage, 3, "XXXXXXXXXX"},
    {"INI folder missing", MfiRecoverNoFolder, 11, nullptr},
};

std::string RowName(const ::testing::TestParamInfo<size_t> &info)
{
    std::string s = std::string(kRows[info.param].family) + "_" + kRows[info.param].fault;
    for (char &ch : s)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return s;
}

class FaultMatrix : public ::testing::TestWithParam<size_t> {
protected:
    void TearDown() override
    {
        TIVEX_FreeDevs();
        kirotest::SetEnv("KIRO_SIM", nullptr);
    }
};

std::shared_ptr<sim::CSimCamera> OnlyBuiltinCamera()
{
    auto host = SimLink::Builtin();
    if (!host || host->AllCameras().size() != 1)
        return nullptr;
    return host->AllCameras()[0];
}

TEST_P(FaultMatrix, Row)
{
    const Row &row = kRows[GetParam()];
    SCOPED_TRACE(std::string(row.family) + " / " + row.fault);
    Ctx c;
    std::shared_ptr<sim::CSimCamera> cam;
    if (row.identification) {
        // The plan comes with the persona: the fault is there from power-up.
        std::string json = row.persona;
        static int serial = 0;
        // Its own device path, and with it its own lock slots, in every test
        // program that runs beside this one.
        json.insert(json.size() - 1, std::string(R"(, "faults": [")") + row.plan + R"("], "instanceId": "FM-)" +
                                         std::to_string(port::CurrentProcessId()) + "-" + std::to_string(serial + 1) +
                                         "\"");
        const std::string file = c.dir.Narrow("ident" + std::to_string(++serial) + ".json");
        kirotest::WriteText(std::filesystem::path(file), json);
        kirotest::SetEnv("KIRO_SIM", ("builtin:" + file).c_str());
        cam = OnlyBuiltinCamera();
        ASSERT_TRUE(cam);
        ASSERT_EQ(cam->Faults().size(), 1u);
    } else {
        sim::SimPersona p = PersonaOf(row.persona);
        p.rom.chosen = true;
        ASSERT_TRUE(c.d.Open(p));
        ASSERT_TRUE(c.d.dev->DevQueryBackendInfo() && c.d.dev->DevQueryKiroParams() && c.d.dev->QueryExtRomType() &&
                    c.d.dev->SetExtRomType());
        c.d.List();
        c.idx = IndexOf(c.d);
        ASSERT_TRUE(TIVEX_ExtRomWriteEnable(TRUE, c.idx));
        cam = c.d.camera;
        cam->SetFaults(Plan(row.plan));
    }

    BOOL result;
    uint64_t ms;
    std::vector<std::string> lines;
    {
        kirotest::TraceTail trace;
        const auto t0 = std::chrono::steady_clock::now();
        result = row.call(c);
        ms = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
        lines = trace.Lines();
    }
    const sim::SimFaultPlan plan = Plan(row.plan);
    if (plan[0].PerRequest()) {
        EXPECT_GT(cam->FaultsHit(), 0u) << "the fault never reached the camera";
    }
    EXPECT_LE(ms, row.boundMs) << "took " << ms << " ms";
    switch (row.expect) {
    case Expect::Fails:
        EXPECT_FALSE(result);
        break;
    case Expect::Tolerated:
        EXPECT_TRUE(result);
        if (result && row.tolerated)
            row.tolerated(c);
        break;
    case Expect::Upgrade:
        if (result) {
            EXPECT_TRUE(RomEquals(c.d, c.image)) << "upgrade reported success with a ROM unlike the image";
        }
        break;
    }
    if (!result && row.trace) {
        bool found = false;
        for (const std::string &l : lines)
            found = found || (l.find(row.trace) != std::string::npos &&
                              l.size() >= 10 && l.compare(l.size() - 10, 10, "XXXXXXXXXX") == 0);
        EXPECT_TRUE(found) << "no failure line containing \"" << row.trace << "\"";
    }

    // Lifted: the same call on the same device succeeds.
    cam->SetFaults({});
    // A failed erase or upgrade may leave the ROM's protection as its last
    // step left it; ExtRomWriteEnable restores a defined state, as a host does
    // before it erases or programs again.
    const std::string family = row.family;
    if (family == "erase" || family == "upgrade") {
        ASSERT_TRUE(TIVEX_ExtRomWriteEnable(TRUE, c.idx));
    }
    const BOOL again = row.call(c);
    EXPECT_TRUE(again) << "the device is not usable after the fault was lifted";
    if (row.expect == Expect::Upgrade && again) {
        EXPECT_TRUE(RomEquals(c.d, c.image));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::Range<size_t>(0, sizeof kRows / sizeof kRows[0]), RowName);

// ---- destructive exports: no TRUE while the ROM differs ----------------------
//
// Every export that changes the ROM, under every fault that can keep the ROM
// from the state the call asks for, on ROMs that start blank, with old
// firmware, and blank below 0x4000 with old data above. A TRUE result must
// leave exactly the requested bytes in the call's range; without a fault the
// call must succeed wherever its state can be reached (a write onto bytes a
// program cannot turn into its data fails).

enum class Start { Blank, OldFirmware, BlankLow };

// The range a call must leave, when it returns TRUE.
struct Want {
    DWORD addr = 0;
    Bytes bytes;
};

struct DestructiveCall {
    const char *name;
    BOOL (*call)(Ctx &, Want &);
    bool bigPart;   // needs a part with a user area beyond 64 KiB
};

Bytes Data(size_t n, uint8_t seed)
{
    Bytes v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 29 + (i >> 7));
    return v;
}

template <BOOL (*Write)(DWORD, DWORD, BYTE *, BYTE), DWORD Addr, DWORD Len>
BOOL WriteCall(Ctx &c, Want &w)
{
    w = {Addr, Data(Len, 0x21)};
    Bytes buf = w.bytes;
    return Write(Addr, Len, buf.data(), c.idx);
}

template <BOOL (*Write)(WORD, DWORD, BYTE *, BYTE), WORD Addr, DWORD Len>
BOOL Write16Call(Ctx &c, Want &w)
{
    w = {Addr, Data(Len, 0x43)};
    Bytes buf = w.bytes;
    return Write(Addr, Len, buf.data(), c.idx);
}

// The part of these rows: W25X05CL, block opcode 0x52 (32 KiB blocks).
constexpr DWORD kBlock = 0x8000;

template <class N, BOOL (*Erase)(N, BYTE), DWORD N_, DWORD First, DWORD Len>
BOOL EraseCall(Ctx &c, Want &w)
{
    w = {First, Bytes(Len, 0xFF)};
    return Erase(static_cast<N>(N_), c.idx);
}

BOOL EraseAllCall(Ctx &c, Want &w)
{
    w = {0, Bytes(0x10000, 0xFF)};
    return TIVEX_EraseAll(c.idx);
}

// The upgrades' image: 12 KiB, the camera's signature at 0x40.
Bytes SignedImage(Ctx &c)
{
    Bytes img = UpgradeImage(0x3000);
    img[0x40] = static_cast<uint8_t>(c.d.dev->m_Backend.szSignature[0]);
    img[0x41] = static_cast<uint8_t>(c.d.dev->m_Backend.szSignature[1]);
    return img;
}

BOOL UpgradeCall(Ctx &c, Want &w)
{
    w = {0, SignedImage(c)};
    Bytes img = w.bytes;
    return TIVEX_Upgrade(img.data(), c.idx);
}

BOOL FastUpgradeCall(Ctx &c, Want &w)
{
    w = {0, SignedImage(c)};
    return TIVEX_ExUpgradeWithProgress(w.bytes.data(), 0x3000, nullptr, nullptr, c.idx);
}

BOOL UpgradeByPathCall(Ctx &c, Want &w)
{
    w = {0, SignedImage(c)};
    const std::wstring path = c.dir.Path("fw.bin").wstring();
    kirotest::WriteBytes(c.dir.Path("fw.bin"), Bytes(w.bytes.begin(), w.bytes.begin() + 0x3000));
    return TIVEX_UpgradeByPath(path.c_str(), c.idx);
}

const DestructiveCall kDestructive[] = {
    {"ExtRomWrite", Write16Call<TIVEX_ExtRomWrite, 0x201C, 72>, false},
    {"ExtRomWrite512", Write16Call<TIVEX_ExtRomWrite512, 0x2080, 700>, false},
    {"DwExtRomWrite", WriteCall<TIVEX_DwExtRomWrite, 0x3010, 64>, false},
    {"DwExtRomWrite512", WriteCall<TIVEX_DwExtRomWrite512, 0x3100, 1024>, false},
    {"SectorEraseById", EraseCall<BYTE, TIVEX_SpiCmdSectorEraseById, 2, 0x2000, 0x1000>, false},
    {"SectorEraseByAddr", EraseCall<WORD, TIVEX_SpiCmdSectorEraseByAddr, 0x5123, 0x5000, 0x1000>, false},
    {"BlockEraseById", EraseCall<BYTE, TIVEX_SpiCmdBlockEraseById, 1, kBlock, kBlock>, false},
    {"BlockEraseByAddr", EraseCall<WORD, TIVEX_SpiCmdBlockEraseByAddr, 0x8100, kBlock, kBlock>, false},
    {"SectorEraseDwById", EraseCall<WORD, TIVEX_SpiCmdSectorEraseDwById, 3, 0x3000, 0x1000>, false},
    {"SectorEraseDwByAddr", EraseCall<DWORD, TIVEX_SpiCmdSectorEraseDwByAddr, 0x4FFF, 0x4000, 0x1000>, false},
    {"BlockEraseDwById", EraseCall<BYTE, TIVEX_SpiCmdBlockEraseDwById, 0, 0, kBlock>, false},
    {"BlockEraseDwByAddr", EraseCall<DWORD, TIVEX_SpiCmdBlockEraseDwByAddr, 0x8000, kBlock, kBlock>, false},
    {"EraseAll", EraseAllCall, false},
    {"Upgrade", UpgradeCall, false},
    {"ExUpgradeWithProgress", FastUpgradeCall, false},
    {"UpgradeByPath", UpgradeByPathCall, false},
    // The user area of a 2 MiB part (MX25L1606E: 64 KiB blocks, no chip erase).
    {"ZtExtRomWrite", WriteCall<TIVEX_ZtExtRomWrite, 0x10100, 600>, true},
    {"ZtSectorEraseDwById", EraseCall<WORD, TIVEX_ZtSpiCmdSectorEraseDwById, 17, 0x11000, 0x1000>, true},
    {"ZtSectorEraseDwByAddr", EraseCall<DWORD, TIVEX_ZtSpiCmdSectorEraseDwByAddr, 0x12345, 0x12000, 0x1000>, true},
};

struct DestructiveFault {
    const char *name;
    const char *plan;     // empty: none
    unsigned starts;      // bit per Start the fault runs on
    const char *base;     // null: both generations
};

constexpr unsigned kAllStarts = 7, kBlankOnly = 1, kOldOnly = 2;

// What is left in the ROM matters where the fault keeps bytes (no fault, a
// dead erase); a dead or flipped program and the faults that stop the call
// show on a blank ROM, or on any.
const DestructiveFault kDestructiveFaults[] = {
    {"none", "", kAllStarts, nullptr},
    {"erase-dead", "erase-dead", kAllStarts, nullptr},
    {"program-dead", "program-dead", kBlankOnly, nullptr},
    {"flip-bit", "flip-bit,bit=3", kBlankOnly, nullptr},
    {"flash-busy", "flash-busy", kOldOnly, "default"},
    {"hang", "hang,req=set,nth=3", kOldOnly, "default"},
    {"spi-stuck", "spi-stuck", kOldOnly, "gen-a"},
    {"removed", "remove,req=set,nth=4", kOldOnly, nullptr},
};

struct DestructiveCase {
    size_t call, fault;
    Start start;
    const char *base;
};

std::vector<DestructiveCase> DestructiveCases()
{
    std::vector<DestructiveCase> out;
    for (size_t f = 0; f < sizeof kDestructiveFaults / sizeof kDestructiveFaults[0]; ++f)
        for (size_t k = 0; k < sizeof kDestructive / sizeof kDestructive[0]; ++k)
            for (const char *base : {"default", "gen-a"}) {
                const DestructiveFault &fault = kDestructiveFaults[f];
                // The user area needs windows above 64 KiB.
                if ((fault.base && std::strcmp(fault.base, base) != 0) ||
                    (kDestructive[k].bigPart && std::strcmp(base, "default") != 0))
                    continue;
                for (Start st : {Start::Blank, Start::OldFirmware, Start::BlankLow})
                    if (fault.starts & (1u << static_cast<unsigned>(st)))
                        out.push_back({k, f, st, base});
            }
    return out;
}

const std::vector<DestructiveCase> kDestructiveCases = DestructiveCases();

class DestructiveMatrix : public ::testing::TestWithParam<size_t> {
protected:
    void TearDown() override { TIVEX_FreeDevs(); }
};

TEST_P(DestructiveMatrix, NoTrueWhileTheRomDiffers)
{
    const DestructiveCase &dc = kDestructiveCases[GetParam()];
    const DestructiveCall &call = kDestructive[dc.call];
    const DestructiveFault &fault = kDestructiveFaults[dc.fault];
    Ctx c;
    sim::SimPersona p;
    ASSERT_TRUE(sim::BuiltinPersona(dc.base, p));
    p.rom.eeprom = false;
    p.rom.flashRow = call.bigPart ? 27 : 35;   // MX25L1606E 2 MiB / W25X05CL 64 KiB
    p.extRomSize = call.bigPart ? 0x200000 : 0x10000;
    p.rom.chosen = true;
    // A page program busy for no status read: the plain sequence's 3 ms
    // sleep per 32-byte run would cost each upgrade 1.5 s. The waits before
    // erases are proved elsewhere, with the part still busy.
    p.rom.programPolls = 0;
    ASSERT_TRUE(c.d.Open(p));
    const uint32_t size = p.extRomSize;
    Bytes rom(size, 0xFF);
    if (dc.start != Start::Blank) {
        const Bytes old = Data(size, 0x99);
        std::copy(old.begin() + (dc.start == Start::BlankLow ? 0x4000 : 0), old.end(),
                  rom.begin() + (dc.start == Start::BlankLow ? 0x4000 : 0));
    }
    c.d.Poke(sim::SPACE_EXT_ROM, 0, rom);
    ASSERT_TRUE(c.d.dev->DevQueryBackendInfo() && c.d.dev->DevQueryKiroParams() && c.d.dev->QueryExtRomType() &&
                c.d.dev->SetExtRomType());
    c.d.List();
    c.idx = IndexOf(c.d);
    // Opened for writing as a host does where the firmware's switch guards
    // the 512-byte path ("EM"); without "EM" every write path lifts the switch
    // itself, and the opening's status writes would cost each case 400 ms.
    if (c.d.dev->HasExMemEm()) {
        ASSERT_TRUE(TIVEX_ExtRomWriteEnable(TRUE, c.idx));
    }
    if (*fault.plan)
        c.d.camera->SetFaults(Plan(fault.plan));

    Want want;
    const BOOL result = call.call(c, want);
    ASSERT_FALSE(want.bytes.empty());
    const Bytes now = c.d.Peek(sim::SPACE_EXT_ROM, want.addr, want.bytes.size());
    if (result) {
        size_t at = 0;
        while (at < now.size() && now[at] == want.bytes[at])
            ++at;
        EXPECT_EQ(at, now.size()) << "TRUE while the ROM differs at 0x" << std::hex << want.addr + at;
    }
    if (!*fault.plan) {
        // Without a fault: the state is reachable unless the call programs
        // bits its start state has already cleared.
        bool reachable = true;
        for (size_t i = 0; i < want.bytes.size(); ++i)
            reachable = reachable && (rom[want.addr + i] & want.bytes[i]) == want.bytes[i];
        const std::string n = call.name;
        if (n.find("Write") == std::string::npos)
            reachable = true;
        EXPECT_EQ(result, reachable ? TRUE : FALSE);
    }
}

std::string DestructiveName(const ::testing::TestParamInfo<size_t> &info)
{
    const DestructiveCase &dc = kDestructiveCases[info.param];
    static const char *const starts[] = {"blank", "old_firmware", "blank_low"};
    std::string s = std::string(kDestructive[dc.call].name) + "_" + kDestructiveFaults[dc.fault].name + "_" +
                    starts[static_cast<int>(dc.start)] + "_" + dc.base;
    for (char &ch : s)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(Cases, DestructiveMatrix, ::testing::Range<size_t>(0, kDestructiveCases.size()),
                         DestructiveName);

// ---- the same calls on other geometries -------------------------------------
//
// A 32 KiB flash, a 128 KiB flash (a user area past the firmware's 64 KiB), a
// part whose smallest erase (32 KiB) exceeds the asked sector, an EEPROM:
// each call either leaves exactly what it asks for, in the part and nothing
// else changed, or fails with nothing changed where it asks for what the
// part cannot give (past its end, an erase on an EEPROM, an image larger
// than the part).

struct GeometryPart {
    const char *name;
    bool eeprom;
    uint32_t size;
    int row;   // flash: the table row
};

const GeometryPart kGeometryParts[] = {
    {"flash_32KiB", false, 0x8000, 14},          // Pm25LD025C
    {"flash_128KiB", false, 0x20000, 36},        // W25X10CL
    {"sectors_of_32KiB", false, 0x10000, 37},    // AT25F512A
    {"EEPROM_8KiB", true, 0x2000, 0},
};

struct GeometryCase {
    size_t call, part;
    bool eraseDead;
    const char *base;
};

std::vector<GeometryCase> GeometryCases()
{
    std::vector<GeometryCase> out;
    for (size_t g = 0; g < sizeof kGeometryParts / sizeof kGeometryParts[0]; ++g)
        for (size_t k = 0; k < sizeof kDestructive / sizeof kDestructive[0]; ++k)
            for (const char *base : {"default", "gen-a"})
                for (bool dead : {false, true}) {
                    const std::string n = kDestructive[k].name;
                    // A dead erase matters where the call erases.
                    if (dead && (kGeometryParts[g].eeprom || n.find("Write") != std::string::npos))
                        continue;
                    out.push_back({k, g, dead, base});
                }
    return out;
}

const std::vector<GeometryCase> kGeometryCases = GeometryCases();

class GeometryMatrix : public ::testing::TestWithParam<size_t> {
protected:
    void TearDown() override { TIVEX_FreeDevs(); }
};

TEST_P(GeometryMatrix, WhatIsAskedOrNothing)
{
    const GeometryCase &gc = kGeometryCases[GetParam()];
    const DestructiveCall &call = kDestructive[gc.call];
    const GeometryPart &part = kGeometryParts[gc.part];
    Ctx c;
    sim::SimPersona p;
    ASSERT_TRUE(sim::BuiltinPersona(gc.base, p));
    p.rom.eeprom = part.eeprom;
    if (part.eeprom) {
        p.rom.eepromSize = part.size;
        p.rom.eepromWriteCycleUs = 0;
    } else {
        p.rom.flashRow = part.row;
    }
    p.extRomSize = part.size;
    p.rom.chosen = true;
    p.rom.programPolls = 0;
    ASSERT_TRUE(c.d.Open(p));
    // Old data, blank where the write calls program (a flash program
    // cannot set bits).
    Bytes rom = Data(part.size, 0x99);
    for (const auto &blank : {std::pair<uint32_t, uint32_t>{0x2000, 0x4000}, {0x10000, 0x10400}})
        for (uint32_t a = blank.first; a < blank.second && a < part.size; ++a)
            rom[a] = 0xFF;
    c.d.Poke(sim::SPACE_EXT_ROM, 0, rom);
    ASSERT_TRUE(c.d.dev->DevQueryBackendInfo() && c.d.dev->DevQueryKiroParams() && c.d.dev->QueryExtRomType() &&
                c.d.dev->SetExtRomType());
    c.d.dev->m_wWriteCycleTime = 0;
    c.d.List();
    c.idx = IndexOf(c.d);
    // An EEPROM's writes are guarded by the firmware's switch alone.
    if (c.d.dev->HasExMemEm() || part.eeprom) {
        ASSERT_TRUE(TIVEX_ExtRomWriteEnable(TRUE, c.idx));
    }
    if (gc.eraseDead)
        c.d.camera->SetFaults(Plan("erase-dead"));

    Want want;
    const BOOL result = call.call(c, want);
    ASSERT_FALSE(want.bytes.empty());
    const Bytes now = c.d.Peek(sim::SPACE_EXT_ROM, 0, part.size);
    const std::string n = call.name;
    const bool write = n.find("Write") != std::string::npos;
    const bool upgrade = n.find("pgrade") != std::string::npos;
    // What the part must hold after a TRUE: the asked bytes inside it; an
    // upgrade's or whole erase's 0xFF past a smaller part is no request.
    Bytes expect = rom;
    bool fits = want.addr < part.size;
    for (size_t i = 0; i < want.bytes.size(); ++i) {
        const size_t at = want.addr + i;
        if (at < part.size)
            expect[at] = want.bytes[i];
        else if (!(upgrade || n == "EraseAll") || want.bytes[i] != 0xFF)
            fits = false;
    }
    if (result) {
        size_t at = 0;
        while (at < now.size() && now[at] == expect[at])
            ++at;
        EXPECT_EQ(at, now.size()) << "TRUE while the ROM differs at 0x" << std::hex << at;
    } else if (!fits || (part.eeprom && !write && !upgrade && n != "EraseAll")) {
        EXPECT_EQ(now, rom) << "a refused call changed the ROM";
    }
    if (!gc.eraseDead) {
        bool reachable = fits && !(part.eeprom && !write && !upgrade && n != "EraseAll");
        // A flash program cannot set bits the old data has cleared.
        if (write && !part.eeprom)
            for (size_t i = 0; reachable && i < want.bytes.size(); ++i)
                reachable = (rom[want.addr + i] & want.bytes[i]) == want.bytes[i];
        // Past 64 KiB without windows no write can be reached (the raw
        // erase of generation A can).
        if (write && want.addr >= 0x10000 && !c.d.dev->HasAddressWindows())
            reachable = false;
        EXPECT_EQ(result, reachable ? TRUE : FALSE);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GeometryMatrix, ::testing::Range<size_t>(0, kGeometryCases.size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             const GeometryCase &gc = kGeometryCases[info.param];
                             std::string s = std::string(kDestructive[gc.call].name) + "_" +
                                             kGeometryParts[gc.part].name + (gc.eraseDead ? "_erase_dead_" : "_") +
                                             gc.base;
                             for (char &ch : s)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return s;
                         });

// The MFi exports touch no camera; their faults are in the files they read
// and write, and their failure values are result codes.
class MfiFaultMatrix : public ::testing::TestWithParam<size_t> {};

TEST_P(MfiFaultMatrix, Row)
{
    const MfiRow &row = kMfiRows[GetParam()];
    SCOPED_TRACE(std::string("MFi file I/O / ") + row.fault);
    Ctx c;
    BYTE code;
    uint64_t ms;
    std::vector<std::string> lines;
    {
        kirotest::TraceTail trace;
        const auto t0 = std::chrono::steady_clock::now();
        code = row.call(c);
        ms = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
        lines = trace.Lines();
    }
    EXPECT_EQ(code, row.code);
    EXPECT_LE(ms, kMargin);
    if (row.trace) {
        bool found = false;
        for (const std::string &l : lines)
            found = found || l.find(row.trace) != std::string::npos;
        EXPECT_TRUE(found) << "no line containing \"" << row.trace << "\"";
    }
    c.lifted = true;
    EXPECT_EQ(row.call(c), 0) << "the call fails with good files";
}

INSTANTIATE_TEST_SUITE_P(Rows, MfiFaultMatrix, ::testing::Range<size_t>(0, sizeof kMfiRows / sizeof kMfiRows[0]),
                         [](const ::testing::TestParamInfo<size_t> &i) {
                             std::string s = kMfiRows[i.param].fault;
                             for (char &ch : s)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return s;
                         });

}  // namespace
