// docs/virtual-camera.md is what a compatible camera is built from: its
// tables must say what the model does. Every table that can be compared
// mechanically is read from the document and held against the model's own
// tables and constants, both ways, so that a control, key, message or status
// added on one side only is caught.
#include "SimTestUtil.h"

#include "dev/FlashTable.h"
#include "sim/SimFirmware.h"
#include "sim/SimPersona.h"
#include "sim/SimStdControls.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

using namespace kiro::sim;
using namespace simtest;

namespace {

std::string ReadText(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

const std::string &Doc()
{
    static const std::string doc = ReadText(std::string(KIRO_SOURCE_DIR) + "/docs/virtual-camera.md");
    return doc;
}

std::string Trim(const std::string &s)
{
    const size_t a = s.find_first_not_of(" \t\r");
    const size_t b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The cells of a table row; an escaped bar stays in its cell.
std::vector<std::string> Cells(const std::string &line)
{
    std::vector<std::string> cells;
    std::string cur;
    for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
            cur += '|';
            ++i;
        } else if (line[i] == '|') {
            cells.push_back(Trim(cur));
            cur.clear();
        } else {
            cur += line[i];
        }
    }
    return cells;
}

struct Table {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
};

// The nth table (from 0) below the heading line `heading`, before the next
// heading of the same or a higher level. An empty table when there is none.
Table TableUnder(const std::string &heading, int nth = 0)
{
    std::istringstream in(Doc());
    std::string line;
    bool inSection = false, inTable = false;
    const size_t level = heading.find(' ');
    Table t;
    int seen = -1;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!inSection) {
            inSection = line == heading;
            continue;
        }
        if (line.rfind("#", 0) == 0 && line.find(' ') <= level && line.find_first_not_of('#') == line.find(' '))
            break;
        const bool row = line.rfind("|", 0) == 0;
        if (row && !inTable) {
            inTable = true;
            ++seen;
            if (seen == nth)
                t.header = Cells(line);
            continue;
        }
        if (!row) {
            inTable = false;
            if (seen >= nth)
                break;
            continue;
        }
        if (seen == nth && line.find("---") == std::string::npos)
            t.rows.push_back(Cells(line));
    }
    return t;
}

// The texts between backticks in a cell.
std::vector<std::string> Quoted(const std::string &cell)
{
    std::vector<std::string> out;
    for (size_t a = cell.find('`'); a != std::string::npos; a = cell.find('`', a + 1)) {
        const size_t b = cell.find('`', a + 1);
        if (b == std::string::npos)
            break;
        out.push_back(cell.substr(a + 1, b - a - 1));
        a = b;
    }
    return out;
}

long Number(const std::string &cell)
{
    return std::stol(cell, nullptr, 0);
}

// "zeros", or hexadecimal pairs between backticks.
Bytes HexCell(const std::string &cell)
{
    if (cell == "zeros")
        return {};
    const std::vector<std::string> q = Quoted(cell);
    EXPECT_EQ(q.size(), 1u) << cell;
    Bytes b;
    std::istringstream in(q.empty() ? std::string() : q[0]);
    std::string pair;
    while (in >> pair)
        b.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
    return b;
}

// NAME = value pairs of one prefix in sim/SimProtocol.h.
std::map<std::string, long> HeaderConstants(const std::string &prefix)
{
    static const std::string header = ReadText(std::string(KIRO_SOURCE_DIR) + "/sim/SimProtocol.h");
    std::map<std::string, long> out;
    const std::regex re("\\b" + prefix + "([A-Z0-9_]+) = (0x[0-9A-Fa-f]+|[0-9]+)");
    for (std::sregex_iterator it(header.begin(), header.end(), re), end; it != end; ++it)
        out[(*it)[1]] = std::stol((*it)[2], nullptr, 0);
    return out;
}

TEST(VirtualCameraDoc, IsFound)
{
    ASSERT_FALSE(Doc().empty()) << KIRO_SOURCE_DIR "/docs/virtual-camera.md";
    ASSERT_FALSE(HeaderConstants("MSG_").empty());
}

// Selector, name, length, GET_INFO and read exchange of every control, in
// the document's tables and the firmware's, and the selector constants.
TEST(VirtualCameraDoc, ControlTablesAreTheFirmwares)
{
    const struct {
        uint8_t unit;
        const char *heading;
        const char *prefix;
    } units[] = {{UNIT_VENDOR, "### Vendor-unit controls", "XU_CTRL_"},
                 {UNIT_H264, "### H.264-unit controls", "H264_CTRL_"}};
    for (const auto &u : units) {
        SCOPED_TRACE(u.heading);
        const Table t = TableUnder(u.heading);
        ASSERT_GE(t.header.size(), 5u);
        EXPECT_EQ(t.header[0], "selector");
        std::set<uint8_t> documented;
        for (const auto &r : t.rows) {
            ASSERT_GE(r.size(), 5u);
            const uint8_t sel = static_cast<uint8_t>(Number(r[0]));
            SCOPED_TRACE(r[0]);
            EXPECT_TRUE(documented.insert(sel).second) << "listed twice";
            const SimControlDef *c = CSimFirmware::FindControl(u.unit, sel);
            ASSERT_NE(c, nullptr) << "documented, but the firmware has no such control";
            EXPECT_EQ(Quoted(r[1]), std::vector<std::string>{c->name});
            EXPECT_EQ(Number(r[2]), c->length);
            EXPECT_EQ(r[3], (c->info & UVC_INFO_SET) ? "GET, SET" : "GET");
            EXPECT_EQ(r[4], c->requestReply ? "yes" : "no");
        }
        for (const SimControlDef *c : CSimFirmware::Controls())
            if (c->unit == u.unit) {
                EXPECT_TRUE(documented.count(c->selector)) << c->name << " is not documented";
            }
        for (const auto &[name, value] : HeaderConstants(u.prefix)) {
            const SimControlDef *c = CSimFirmware::FindControlByName(u.prefix + name);
            ASSERT_NE(c, nullptr) << name;
            EXPECT_EQ(c->selector, value) << name;
        }
    }
}

// The byte-exact power-up table, against fresh cameras of the personas its
// columns name, and again after each has restarted with every control that
// keeps firmware state disturbed (the flash's status register is the
// part's own and survives a restart, so it is left alone). The "zeros" entries of the control tables are checked on the
// same cameras.
TEST(VirtualCameraDoc, PowerUpAnswersAreAFreshCamerasAndARestartedOnes)
{
    const Table bytes = TableUnder("### Vendor-unit controls", 1);
    ASSERT_GE(bytes.header.size(), 3u);
    ASSERT_FALSE(bytes.rows.empty());
    const Table zeros[] = {TableUnder("### Vendor-unit controls"), TableUnder("### H.264-unit controls")};
    const uint8_t zeroUnits[] = {UNIT_VENDOR, UNIT_H264};

    for (size_t col = 1; col < bytes.header.size(); ++col) {
        const std::vector<std::string> q = Quoted(bytes.header[col]);
        ASSERT_FALSE(q.empty()) << bytes.header[col];
        SimPersona p;
        ASSERT_TRUE(BuiltinPersona(q[0], p)) << q[0];
        p.resetDelayMs = 0;
        CSimCamera cam(1, p, "X");
        Client c{cam, 1};
        const auto check = [&](const char *when) {
            SCOPED_TRACE(q[0] + " " + when);
            for (const auto &r : bytes.rows) {
                const uint8_t sel = static_cast<uint8_t>(Number(r[0]));
                const uint16_t len = cam.ControlLength(UNIT_VENDOR, sel);
                ASSERT_NE(len, 0u) << r[0];
                Bytes want = HexCell(r[col]);
                ASSERT_LE(want.size(), len) << r[0];
                want.resize(len, 0x00);
                uint8_t st = 0xFF;
                EXPECT_EQ(c.Get(sel, len, UVC_GET_CUR, &st), want) << r[0];
                EXPECT_EQ(st, ST_OK) << r[0];
            }
            for (int t = 0; t < 2; ++t)
                for (const auto &r : zeros[t].rows)
                    if (r.size() > 5 && r[5].rfind("zeros", 0) == 0) {
                        const uint8_t sel = static_cast<uint8_t>(Number(r[0]));
                        const uint16_t len = cam.ControlLength(zeroUnits[t], sel);
                        EXPECT_EQ(c.Get(sel, len, UVC_GET_CUR, nullptr, zeroUnits[t]), Bytes(len, 0x00))
                            << "unit " << int(zeroUnits[t]) << " " << r[0];
                    }
        };
        check("at power-up");

        // Leave something behind on every control that can keep anything.
        ASSERT_EQ(c.Set(XU_CTRL_EXT_ADDR, {0x01, 0x00}), ST_OK);
        for (uint8_t sel : {XU_CTRL_EXT_ROM, XU_CTRL_REG, XU_CTRL_SENSOR_REG, XU_CTRL_MCU_DATA, XU_CTRL_INT_ROM,
                            XU_CTRL_CODEC_REG})
            ASSERT_EQ(c.Set(sel, Seq(0x04, 0x0010)), ST_OK);
        ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM_TYPE, {0x21}), ST_OK);
        ASSERT_EQ(c.Set(XU_CTRL_WRITE_PROTECT, {0x01}), ST_OK);
        Bytes osd(18, 0x00);
        osd[0] = 0x01;   // enable
        osd[1] = 0x01;
        ASSERT_EQ(c.Set(XU_CTRL_OSD, osd), ST_OK);
        osd[0] = 0x81;   // and select it for the GETs
        ASSERT_EQ(c.Set(XU_CTRL_OSD, osd), ST_OK);
        ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM_WRITE_512, Seq512(0, 0, {0x55})), ST_OK);
        ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM_READ_512, Seq512(8, 0x0100)), ST_OK);
        ASSERT_EQ(c.Set(XU_CTRL_EEPROM_DETECT, {0x40, 0x00, 0xA0, 0x0A, 7, 7, 7, 7, 7, 7, 7}), ST_OK);
        ASSERT_EQ(c.Set(XU_CTRL_FLASH_INFO, Bytes(11, 0x5A)), ST_OK);
        ASSERT_EQ(c.Set(XU_CTRL_FLASH_ID, {0x9F, 0x01, 0x03, 0, 0, 0, 0, 0, 0, 0, 0}), ST_OK);
        ASSERT_EQ(c.Set(H264_CTRL_RATE_CONTROL_MODE, {1, 2, 3, 4}, UNIT_H264), ST_OK);
        ASSERT_EQ(c.Set(H264_CTRL_QP_STEPS_LAYERS, {0, 0, 2, 10, 40, 0}, UNIT_H264), ST_OK);
        int32_t v[2] = {10, STD_FLAGS_MANUAL};
        ASSERT_EQ(cam.StdControl(MSG_STD_SET, STD_TABLE_PU, 0, v), ST_OK);

        ASSERT_EQ(c.Set(XU_CTRL_DEV_RESET, {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), ST_OK);
        ASSERT_EQ(cam.Restarts(), 1u);
        ASSERT_TRUE(cam.Attached());
        c.id = 2;   // the restart left the first client with a handle of a gone device
        check("after a restart");
        int32_t now[2] = {};
        ASSERT_EQ(cam.StdControl(MSG_STD_GET, STD_TABLE_PU, 0, now), ST_OK);
        EXPECT_EQ(now[0], CSimStdControls::Find(STD_TABLE_PU, 0)->def);
    }
}

// The persona keys, against the parser's own key table; every key of that
// table is one the parser takes.
TEST(VirtualCameraDoc, PersonaKeysAreTheParsers)
{
    const Table t = TableUnder("## Personas");
    ASSERT_FALSE(t.header.empty());
    EXPECT_EQ(t.header[0], "key");
    std::set<std::string> documented;
    for (const auto &r : t.rows)
        for (const std::string &k : Quoted(r[0]))
            EXPECT_TRUE(documented.insert(k).second) << k << " listed twice";
    const std::set<std::string> model(PersonaKeys().begin(), PersonaKeys().end());
    EXPECT_EQ(documented, model);
    for (const std::string &k : model) {
        SimPersona p;
        std::string err;
        if (!ParsePersonaJson("{\"" + k + "\": null}", p, err)) {
            EXPECT_EQ(err.find("unknown key"), std::string::npos) << k << ": " << err;
        }
    }
    SimPersona p;
    std::string err;
    EXPECT_FALSE(ParsePersonaJson(R"({"noSuchKey": 1})", p, err));
    EXPECT_NE(err.find("unknown key"), std::string::npos) << err;
}

TEST(VirtualCameraDoc, StandardControlsAreTheModels)
{
    const Table t = TableUnder("### Standard controls");
    ASSERT_GE(t.header.size(), 6u);
    std::set<std::string> documented;
    const std::regex range(R"((-?\d+) \.\. (-?\d+), (\d+))");
    for (const auto &r : t.rows) {
        ASSERT_GE(r.size(), 6u);
        const std::vector<std::string> name = Quoted(r[2]);
        ASSERT_EQ(name.size(), 1u) << r[2];
        SCOPED_TRACE(name[0]);
        documented.insert(name[0]);
        const SimStdControlDef *c = CSimStdControls::FindByName(name[0]);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(Number(r[0]), c->table);
        EXPECT_EQ(Number(r[1]), c->property);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r[3], m, range)) << r[3];
        EXPECT_EQ(std::stol(m[1]), c->min);
        EXPECT_EQ(std::stol(m[2]), c->max);
        EXPECT_EQ(std::stol(m[3]), c->step);
        EXPECT_EQ(Number(r[4]), c->def);
        const int32_t caps = (r[5].find("auto") != std::string::npos ? STD_FLAGS_AUTO : 0) |
                             (r[5].find("manual") != std::string::npos ? STD_FLAGS_MANUAL : 0);
        EXPECT_EQ(caps, c->caps);
    }
    const std::vector<std::string> names = SimStdControlNames();
    EXPECT_EQ(documented, std::set<std::string>(names.begin(), names.end()));
}

// Message types and status codes of the wire protocol, against the
// constants of sim/SimProtocol.h.
TEST(VirtualCameraDoc, WireTablesAreTheProtocolHeaders)
{
    std::map<std::string, long> types;
    for (const auto &r : TableUnder("## Wire protocol", 2).rows) {
        const std::vector<std::string> q = Quoted(r[0]);
        ASSERT_EQ(q.size(), 1u) << r[0];
        EXPECT_TRUE(types.emplace(q[0], Number(r[0])).second) << q[0];
    }
    EXPECT_EQ(types, HeaderConstants("MSG_"));

    std::map<std::string, long> statuses;
    for (const auto &r : TableUnder("## Wire protocol", 1).rows) {
        const std::vector<std::string> q = Quoted(r[1]);
        ASSERT_EQ(q.size(), 1u) << r[1];
        EXPECT_TRUE(statuses.emplace(q[0], Number(r[0])).second) << q[0];
    }
    EXPECT_EQ(statuses, HeaderConstants("ST_"));
}

std::string HexByte(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", v & 0xFF);
    return b;
}

std::string SizeText(uint32_t bytes)
{
    return bytes >= 0x100000 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes >> 10) + " KiB";
}

SimPersona PersonaOf(const std::string &json)
{
    SimPersona p;
    std::string err;
    EXPECT_TRUE(ParsePersonaJson(json, p, err)) << json << ": " << err;
    return p;
}

// Every row of the library's table, in its order, and the part the model
// builds for each: the ID it answers to the row's read-ID command and its
// size.
TEST(VirtualCameraDoc, SupportedFlashTableIsTheLibrarysAndTheModelsParts)
{
    const Table t = TableUnder("### Supported flash parts");
    ASSERT_GE(t.header.size(), 8u);
    ASSERT_EQ(t.rows.size(), static_cast<size_t>(kiro::kSupportedFlashCount));
    for (size_t i = 0; i < t.rows.size(); ++i) {
        const auto &r = t.rows[i];
        ASSERT_GE(r.size(), 8u);
        SCOPED_TRACE(r[0] + " " + r[1]);
        ASSERT_EQ(Number(r[0]), static_cast<long>(i));
        const kiro::FlashInfo &f = kiro::SupportedFlashTable[i];
        const std::string name(f.szName, f.szName + std::char_traits<char16_t>::length(f.szName));
        EXPECT_EQ(Quoted(r[1]), std::vector<std::string>{name});
        EXPECT_EQ(r[2], HexByte(f.SpiReadID) + ", " + std::to_string(kiro::FlashCmdLen(f)));
        const Bytes id = {f.SpiDeviceID0, f.SpiDeviceID1, f.SpiDeviceID2};
        const size_t idLen = kiro::FlashIdLen(f);
        EXPECT_EQ(HexCell(r[3]), Bytes(id.begin(), id.begin() + idLen));
        EXPECT_EQ(r[4], SizeText(kiro::FlashChipSize(f)));
        EXPECT_EQ(r[5], f.SpiCEcmd == 0xFF ? std::string("none") : HexByte(f.SpiCEcmd));
        EXPECT_EQ(r[6], HexByte(f.SpiBEcmd));
        EXPECT_EQ(r[7], HexByte(f.SpiSEcmd));

        const SimPersona p = PersonaOf("{\"flash\": \"" + name + "\"}");
        EXPECT_EQ(p.extRomSize, kiro::FlashChipSize(f));
        CSimCamera cam(1, p, "X");
        Client c{cam, 1};
        ASSERT_EQ(c.Set(XU_CTRL_FLASH_ID, {f.SpiReadID, kiro::FlashCmdLen(f), 6, 0, 0, 0, 0, 0, 0, 0, 0}), ST_OK);
        Bytes want(11, 0x00);
        for (size_t k = 0; k < 6; ++k)
            want[k] = id[k % idLen];
        EXPECT_EQ(c.Get(XU_CTRL_FLASH_ID, 11), want);
    }
}

// The size each erase opcode erases, on a part of the model that carries
// it; and every erase opcode of the supported-flash table is in the list.
TEST(VirtualCameraDoc, EraseUnitsAreTheFlashModels)
{
    const Table t = TableUnder("### The SPI flash's commands", 1);
    ASSERT_GE(t.header.size(), 2u);
    EXPECT_EQ(t.header[0], "erase opcode");
    std::set<long> documented;
    constexpr uint32_t kSize = 0x200000, kAt = 0x19000;
    for (const auto &r : t.rows) {
        SCOPED_TRACE(r[0]);
        const uint8_t op = static_cast<uint8_t>(Number(r[0]));
        documented.insert(op);
        const bool whole = r[1] == "the whole part";
        SimFlashPart part;
        part.erasePolls = 0;
        (whole ? part.ceOpcode : part.seOpcode) = op;
        CSimMemory mem(0x00, kSize);
        CSimSpiFlash flash(part, mem);
        const uint8_t wren = 0x06, erase[4] = {op, uint8_t(kAt >> 16), uint8_t(kAt >> 8), uint8_t(kAt)};
        flash.Transact(&wren, 1, 0);
        flash.Transact(erase, sizeof erase, 0);
        uint32_t first = kSize, count = 0;
        for (uint32_t a = 0; a < kSize; ++a)
            if (mem.At(a) == 0xFF) {
                first = std::min(first, a);
                ++count;
            }
        const uint32_t unit = whole ? kSize : static_cast<uint32_t>(std::stoul(r[1])) * 1024;
        EXPECT_TRUE(whole || r[1] == std::to_string(unit / 1024) + " KiB") << r[1];
        EXPECT_EQ(count, unit);
        EXPECT_EQ(first, whole ? 0 : kAt & ~(unit - 1));
    }
    for (const kiro::FlashInfo &f : kiro::SupportedFlashTable)
        for (uint8_t op : {f.SpiCEcmd, f.SpiBEcmd, f.SpiSEcmd})
            if (op != 0xFF) {
                EXPECT_TRUE(documented.count(op)) << HexByte(op) << " is not in the erase list";
            }
}

// What each unit's descriptor advertises, for each persona of the table.
TEST(VirtualCameraDoc, AdvertisedBitmapsAreTheModels)
{
    const Table t = TableUnder("## Personas", 1);
    ASSERT_GE(t.header.size(), 3u);
    EXPECT_EQ(t.header[0], "persona");
    ASSERT_FALSE(t.rows.empty());
    for (const auto &r : t.rows) {
        const std::vector<std::string> json = Quoted(r[0]);
        ASSERT_EQ(json.size(), 1u) << r[0];
        SCOPED_TRACE(json[0]);
        CSimCamera cam(1, PersonaOf(json[0]), "X");
        const uint8_t units[] = {UNIT_VENDOR, UNIT_H264};
        for (int u = 0; u < 2; ++u) {
            const std::string &cell = r[1 + u];
            EXPECT_EQ(cam.AdvertisedControls(units[u]), cell == "none" ? Bytes{} : HexCell(cell)) << t.header[1 + u];
        }
    }
}

// How much of a busy flash's time each kind of status read uses up. Each
// row is run as the document words it, against a part busy for 1000 reads.
TEST(VirtualCameraDoc, StatusReadsCountAsTheFlashModelCountsThem)
{
    const Table t = TableUnder("### Busy parts");
    ASSERT_GE(t.header.size(), 2u);
    EXPECT_EQ(t.header[0], "status read");
    using Action = std::function<void(Client &, uint8_t n)>;
    const auto channel = [](Client &c, uint8_t control, uint8_t n) {
        ASSERT_EQ(c.Set(XU_CTRL_REG, Seq(0x81, 0x0100, {0x05})), ST_OK);
        ASSERT_EQ(c.Set(XU_CTRL_REG, Seq(0x81, 0x004A, {0x01})), ST_OK);
        ASSERT_EQ(c.Set(XU_CTRL_REG, Seq(0x81, 0x0046, {n})), ST_OK);
        ASSERT_EQ(c.Set(XU_CTRL_REG, Seq(0x81, 0x0049, {control})), ST_OK);
    };
    const std::map<std::string, Action> actions = {
        {"`GET_CUR` of `XU_CTRL_SPI_STATUS`", [](Client &c, uint8_t) { c.Get(XU_CTRL_SPI_STATUS, 35); }},
        {"`GET_CUR` of `XU_CTRL_FLASH_ID` after a SET of opcode 0x05 with n bytes to read",
         [](Client &c, uint8_t n) {
             ASSERT_EQ(c.Set(XU_CTRL_FLASH_ID, {0x05, 0x01, n, 0, 0, 0, 0, 0, 0, 0, 0}), ST_OK);
             c.Get(XU_CTRL_FLASH_ID, 11);
         }},
        {"the SPI command channel with opcode 0x05 and read length n (0x37)",
         [&](Client &c, uint8_t n) { channel(c, 0x37, n); }},
        {"the SPI command channel with opcode 0x05 and no read (0x35)",
         [&](Client &c, uint8_t n) { channel(c, 0x35, n); }},
        {"`GET_LEN`, `GET_INFO`, `GET_MIN`, `GET_MAX`, `GET_RES`, `GET_DEF` of `XU_CTRL_SPI_STATUS`, and its SETs "
         "without bit 7",
         [](Client &c, uint8_t) {
             c.Get(XU_CTRL_SPI_STATUS, 2, UVC_GET_LEN);
             c.Get(XU_CTRL_SPI_STATUS, 1, UVC_GET_INFO);
             for (uint8_t req : {UVC_GET_MIN, UVC_GET_MAX, UVC_GET_RES, UVC_GET_DEF})
                 c.Get(XU_CTRL_SPI_STATUS, 35, req);
             ASSERT_EQ(c.Set(XU_CTRL_SPI_STATUS, Bytes(35, 0x00)), ST_OK);
         }},
        {"the firmware's own wait, before a read of the flash and before each page of "
         "`XU_CTRL_EXT_ROM_WRITE_512`",
         [](Client &c, uint8_t n) {
             if (n) {
                 ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM, Seq(0x04, 0x0000)), ST_OK);
                 c.Get(XU_CTRL_EXT_ROM, 35);
             } else {
                 ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM_WRITE_512, Seq512(2, 0x0000, {0x12, 0x34})), ST_OK);
             }
         }},
    };
    constexpr uint32_t kBusy = 1000;
    std::set<std::string> seen;
    for (const auto &r : t.rows) {
        SCOPED_TRACE(r[0]);
        auto it = actions.find(r[0]);
        ASSERT_NE(it, actions.end()) << "a row the test cannot run";
        seen.insert(r[0]);
        for (uint8_t n : {uint8_t(3), uint8_t(0)}) {
            SCOPED_TRACE(int(n));
            SimPersona p;
            ASSERT_TRUE(BuiltinPersona("default", p));
            p.rom.erasePolls = kBusy;
            p.rom.programPolls = 0;
            CSimCamera cam(1, p, "X");
            Client c{cam, 1};
            ASSERT_EQ(c.Set(XU_CTRL_WRITE_PROTECT, {0x00}), ST_OK);
            ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM, Seq(0x42, 0x8000)), ST_OK);   // a sector erase starts the cycle
            it->second(c, n);
            uint32_t left = 0;
            while (left <= kBusy && cam.WithFirmware([](CSimFirmware &fw) { return fw.Flash()->Busy(); })) {
                c.Get(XU_CTRL_SPI_STATUS, 35);
                ++left;
            }
            const uint32_t used = kBusy - left;
            if (r[1].rfind("every one", 0) == 0) {
                EXPECT_EQ(left, 0u);
            } else if (r[1] == "n, and 1 when n is 0") {
                EXPECT_EQ(used, n ? n : 1u);
            } else {
                EXPECT_EQ(used, static_cast<uint32_t>(Number(r[1])));
            }
        }
    }
    EXPECT_EQ(seen.size(), actions.size()) << "a kind of status read the table leaves out";
}

// Byte 0 of an external-ROM packet: what each range does to the ROM, and
// whether it replaces the pending read request; the first and last code of
// each range are sent.
TEST(VirtualCameraDoc, ExtRomPacketCodesAreTheFirmwares)
{
    const Table t = TableUnder("### The external ROM");
    ASSERT_GE(t.header.size(), 3u);
    EXPECT_EQ(t.header[0], "byte 0");
    struct Range {
        long from, to;
        std::string effect;
        bool pending;
    };
    std::vector<Range> ranges;
    for (const auto &r : t.rows) {
        const size_t dots = r[0].find("..");
        ranges.push_back({Number(r[0].substr(0, dots)),
                          dots == std::string::npos ? Number(r[0]) : Number(r[0].substr(dots + 2)), r[1],
                          r[2] == "yes"});
    }
    const auto rowOf = [&](long code) -> const Range * {
        for (const Range &g : ranges)
            if (code >= g.from && code <= g.to)
                return &g;
        return nullptr;
    };
    for (long code = 0; code <= 0xFF; ++code)
        EXPECT_NE(rowOf(code), nullptr) << HexByte(code) << " is in no row";

    constexpr uint16_t kAddr = 0x1000;
    for (const Range &g : ranges)
        for (long code : {g.from, g.to}) {
            SCOPED_TRACE(HexByte(code));
            const Range *row = &g;
            uint8_t head = static_cast<uint8_t>(code);
            if (row->effect.rfind("as byte 0 & 0xBF", 0) == 0) {
                head &= 0xBF;
                row = rowOf(head);
                ASSERT_NE(row, nullptr);
            }
            SimPersona p;
            ASSERT_TRUE(BuiltinPersona("default", p));
            p.memory.push_back({SPACE_EXT_ROM, 0, Bytes(0x10000, 0xF0)});
            CSimCamera cam(1, p, "X");
            Client c{cam, 1};
            ASSERT_EQ(c.Set(XU_CTRL_WRITE_PROTECT, {0x00}), ST_OK);
            ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM, Seq(0x05, 0x0000)), ST_OK);
            ASSERT_EQ(c.Set(XU_CTRL_EXT_ROM, Seq(static_cast<uint8_t>(code), kAddr, Bytes(32, 0x0F))), ST_OK);
            EXPECT_EQ(c.Get(XU_CTRL_EXT_ROM, 35)[0], row->pending ? static_cast<uint8_t>(code) : 0x05);

            uint32_t first = 0x10000, erased = 0, written = 0;
            cam.WithFirmware([&](CSimFirmware &fw) {
                for (uint32_t a = 0; a < 0x10000; ++a) {
                    const uint8_t v = fw.Space(SPACE_EXT_ROM).At(a);
                    if (v != 0xF0)
                        first = std::min(first, a);
                    erased += v == 0xFF;
                    written += v == 0x00;
                }
                return 0;
            });
            const std::string &e = row->effect;
            uint32_t wantErased = 0, wantWritten = 0, wantFirst = 0x10000;
            if (e == "erases the chip") {
                wantErased = 0x10000, wantFirst = 0;
            } else if (e == "erases the block at the address") {
                wantErased = 0x8000, wantFirst = 0;   // the W25X05CL's 0x52
            } else if (e == "erases the sector at the address") {
                wantErased = 0x1000, wantFirst = kAddr;
            } else if (e == "writes 32 bytes at the address") {
                wantWritten = 32;
            } else if (e == "writes (byte 0 & 0x3F) bytes at the address") {
                wantWritten = head & 0x3F;
            } else if (e == "writes (byte 0 & 0x1F) bytes at the address") {
                wantWritten = head & 0x1F;
            } else {
                EXPECT_EQ(e, "nothing else");
            }
            if (wantWritten)
                wantFirst = kAddr;
            EXPECT_EQ(erased, wantErased) << e;
            EXPECT_EQ(written, wantWritten) << e;
            EXPECT_EQ(first, wantFirst) << e;
        }
}

}  // namespace
