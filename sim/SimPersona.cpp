/*
 * Builds a virtual camera's SimPersona from a built-in table row or from JSON, and the ROM image
 * that goes with it. Both ways start from DefaultPersona: a preset or chip row changes it, while a
 * JSON object may first replace it by a built-in base and then apply its other keys one by one.
 * Choosing a ROM part also sets size, content and friendly name, and RomStatus then brings the
 * status bytes in line, so it has to run after the changes it depends on. Parsing fills a local
 * copy, so the caller's persona changes only on success. PersonaRomImage reads the finished
 * persona without changing it.
 */
#include "sim/SimPersona.h"

#include "sim/SimFirmware.h"
#include "dev/FlashTable.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kiro::sim {

using nlohmann::json;

namespace {

// Copies the characters without the terminating zero, so the record is exactly as long as the
// text.
std::vector<uint8_t> Text(const char *s) { return std::vector<uint8_t>(s, s + std::char_traits<char>::length(s)); }

// The common start of the built-in and the JSON personas. ApplyChip relies on its record sizes:
// hwVer has 8 bytes and devStatus 11.
SimPersona DefaultPersona()
{
    SimPersona p;
    // 11 bytes, no terminator, as the control is long; "RB" with bond 0 is a
    // generation B KC9546.
    p.intFwVer = Text("RB00.03.001");
    p.setfileVer = Text("SETFILE-0001");
    p.hwVer = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // high speed, no external firmware/setfile, SPI flash, 64 KiB
    p.devStatus = {0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    p.extSensorApId = 0x5640;
    p.extFwVer = 0x0102;
    return p;
}

// A version below 0x300 is what makes RomStatus treat the persona as generation A.
void GenA(SimPersona &p)
{
    p.wXuVer = 0x0200;
    p.exMemPrefix = "";
    p.intFwVer = Text("AX00.02.001");
}

// The device status that goes with the ROM: generation B in its status
// record, generation A in MCU data 0x21 (bit 2 SPI flash, bit 3 firmware
// present) beside the byte 0x20 the chip keeps.
void RomStatus(SimPersona &p)
{
    if (!p.rom.chosen)
        return;
    if (p.wXuVer >= 0x300) {
        // Index 3 is the highest one written here, so a shorter status record is left as it is.
        if (p.devStatus.size() > 3) {
            p.devStatus[1] = p.rom.exFwHeader ? 0x01 : 0x00;
            p.devStatus[3] = p.rom.eeprom ? 0x00 : 0x01;
        }
        return;
    }
    // A flash with a firmware header gives 0x04 | 0x08 = 0x0C, an EEPROM without one 0x00.
    const uint8_t st21 = static_cast<uint8_t>((p.rom.eeprom ? 0x00 : 0x04) | (p.rom.exFwHeader ? 0x08 : 0x00));
    for (SimMemInit &m : p.memory)
        if (m.space == SPACE_MCU_DATA && m.addr == 0x20 && m.bytes.size() >= 2) {
            // Only the byte for 0x21 changes, so a chip persona keeps the 0x20 value its row gave
            // it. A "memory" entry from JSON that starts at 0x20 is changed the same way.
            m.bytes[1] = st21;
            return;
        }
    p.memory.push_back({SPACE_MCU_DATA, 0x20, {0x01, st21}});
}

// The row is not checked here; callers must pass a valid index of SupportedFlashTable. Size,
// content and friendly name are overwritten, so settings of one's own for these must come
// afterwards.
void UseFlash(SimPersona &p, int row)
{
    p.rom.chosen = true;
    p.rom.eeprom = false;
    p.rom.flashRow = row;
    p.rom.content = "firmware";
    p.extRomSize = FlashChipSize(SupportedFlashTable[row]);
    p.friendlyName = "Kiro Virtual Camera SPI";
}

// The counterpart of UseFlash with the same side effects. The size is taken as given; Parse admits
// only powers of two from 512 to 65536.
void UseEeprom(SimPersona &p, uint32_t size)
{
    p.rom.chosen = true;
    p.rom.eeprom = true;
    p.rom.eepromSize = size;
    p.rom.content = "firmware";
    p.extRomSize = size;
    p.friendlyName = "Kiro Virtual Camera I2C";
}

const std::vector<uint8_t> kRealXuControls = {0xFF, 0xFF, 0xFF};

// A tweak states only what differs from DefaultPersona. BuiltinPersona runs RomStatus after it, so
// a tweak need not set the ROM's status bytes itself.
struct Preset {
    const char *name;
    void (*tweak)(SimPersona &);
};

// clang-format off
const Preset kPresets[] = {
    {"default",   [](SimPersona &) {}},
    // generation A without extended addressing
    {"gen-a",     [](SimPersona &p) { p.wXuVer = 0x0200; p.exMemPrefix = ""; p.friendlyName = "Kiro Virtual Camera A"; p.pid = 0x0002;
                                      p.intFwVer = Text("AX00.02.001"); }},
    // generation A with extended addressing: "FF" prefix, version 1
    {"gen-a-ext", [](SimPersona &p) { p.xuPrefix = "FF"; p.wXuVer = 0x0001; p.exMemPrefix = ""; p.friendlyName = "Kiro Virtual Camera AX"; p.pid = 0x0003;
                                      p.intFwVer = Text("CG00.01.001"); }},
    // a camera of another maker: no vendor unit, nothing to identify
    {"other-webcam", [](SimPersona &p) { p.vid = 0x1234; p.pid = 0x5678; p.friendlyName = "USB Webcam"; p.hasVendorXu = false;
                                         p.hasH264Xu = false; }},
    // ROM parts with firmware in them, one flash and one EEPROM per generation
    {"flash-a",   [](SimPersona &p) { GenA(p); UseFlash(p, 35); p.pid = 0x0011; }},
    {"eeprom-a",  [](SimPersona &p) { GenA(p); UseEeprom(p, 16384); p.pid = 0x0012; }},
    {"flash-b",   [](SimPersona &p) { UseFlash(p, 23); p.pid = 0x0013; }},
    {"eeprom-b",  [](SimPersona &p) { UseEeprom(p, 8192); p.pid = 0x0014; }},
    // what cameras in the field advertise: bmControls FF FF FF, 0x01-0x18
    {"real",      [](SimPersona &p) { p.xuControls = kRealXuControls; p.hasH264Xu = false; p.pid = 0x0021;
                                      p.friendlyName = "Kiro Virtual Camera R"; }},
    {"real-a",    [](SimPersona &p) { p.wXuVer = 0x0200; p.exMemPrefix = ""; p.friendlyName = "Kiro Virtual Camera RA"; p.pid = 0x0022;
                                      p.intFwVer = Text("AX00.02.001"); p.xuControls = kRealXuControls; p.hasH264Xu = false; }},
    // every selector of the model's map, advertised
    {"full",      [](SimPersona &p) { p.xuControls.clear(); p.pid = 0x0023; p.friendlyName = "Kiro Virtual Camera F"; }},
};
// clang-format on

enum ChipGen : uint8_t { A, A_EXT, B };

// One persona per chip of the IC list, named after its part number. The MCU
// data bytes are what the chip's probes read (0x28, 0x20); 0x20 bit 0 and
// 0x21 bit 2 also say "high speed" and "SPI flash" in the generation A status.
struct ChipPreset {
    const char *name;
    uint16_t pid;
    // Selects the branch in ApplyChip and is also added into the first hwVer byte.
    ChipGen gen;
    // Each text has 11 characters, the length of the default's record.
    const char *intFwVer;
    // These separate chips whose version texts begin alike. Of the three CK rows, kc4671 has 0x21
    // at 0x20, kc5146 has 0x04 at 0x28, and kc4795 has neither. ApplyChip ignores both for
    // generation B.
    uint8_t mcu28, mcu20;
    // Used for generation B only, where it tells the four RB rows apart: 3, 1, 0 and 2.
    uint8_t bond;
    uint8_t hwVerLen;
    bool h264;
};

// clang-format off
//  name      pid     gen    intFwVer       0x28  0x20  bond hwVer h264
const ChipPreset kChips[] = {
    {"kc1475", 0x1475, A,     "AX.01.00.01", 0x00, 0x01, 0, 4, false},
    {"kc1576", 0x1576, A,     "ED.01.00.01", 0x00, 0x01, 0, 4, false},
    {"kc1697", 0x1697, A,     "ED.01.00.02", 0x04, 0x01, 0, 4, false},
    {"kc1749", 0x1749, A,     "ED.01.00.03", 0x02, 0x01, 0, 4, false},
    {"kc2457", 0x2457, A,     "AD.01.00.01", 0x00, 0x01, 0, 4, false},
    {"kc2716", 0x2716, A,     "AS.01.00.01", 0x00, 0x01, 0, 4, false},
    {"kc4519", 0x4519, A,     "PM.01.00.01", 0x00, 0x01, 0, 4, false},
    {"kc4671", 0x4671, A,     "CK.02.00.01", 0x00, 0x21, 0, 8, false},
    {"kc4795", 0x4795, A,     "CK.02.00.02", 0x00, 0x01, 0, 8, false},
    {"kc5146", 0x5146, A,     "CK.02.00.03", 0x04, 0x01, 0, 8, false},
    {"kc5497", 0x5497, A,     "K2.03.00.01", 0x00, 0x01, 0, 8, false},
    {"kc5714", 0x5714, A_EXT, "CA.04.00.01", 0x00, 0x01, 0, 8, false},
    {"kc6159", 0x6159, A_EXT, "CA.04.00.02", 0x00, 0x21, 0, 8, false},
    {"kc6475", 0x6475, A_EXT, "CG.05.00.01", 0x00, 0x01, 0, 8, false},
    {"kc6917", 0x6917, A_EXT, "CE2.07.0001", 0x00, 0x01, 0, 8, true},
    {"kc7146", 0x7146, A_EXT, "CE2.07.0002", 0x00, 0x21, 0, 8, true},
    {"kc7459", 0x7459, A_EXT, "CE.06.00.01", 0x00, 0x01, 0, 8, true},
    {"kc7695", 0x7695, A_EXT, "CE.06.00.02", 0x00, 0x21, 0, 8, true},
    {"kc9157", 0x9157, B,     "RB.08.00.01", 0x00, 0x00, 3, 8, true},
    {"kc9715", 0x9715, B,     "RB.08.00.02", 0x00, 0x00, 1, 8, true},
    {"kc9546", 0x9546, B,     "RB.08.00.03", 0x00, 0x00, 0, 8, true},
    {"kc9614", 0x9614, B,     "RB.08.00.04", 0x00, 0x00, 2, 8, true},
    {"kc9761", 0x9761, B,     "XX.09.00.01", 0x00, 0x00, 0, 8, false},
};
// clang-format on

void ApplyChip(const ChipPreset &c, SimPersona &p)
{
    // Expects a persona fresh from DefaultPersona, because hwVer[0] and devStatus[7] are written
    // without a size check.
    p.pid = c.pid;
    p.friendlyName = std::string("Kiro Virtual Camera ") + c.name;
    p.intFwVer = Text(c.intFwVer);
    p.hasH264Xu = c.h264;
    // The default record has 8 bytes, so a row with 4 cuts it to its first four.
    p.hwVer.resize(c.hwVerLen);
    // The first byte follows the generation: 0x10 for A, 0x11 for A_EXT, 0x12 for B.
    p.hwVer[0] = static_cast<uint8_t>(0x10 + c.gen);
    switch (c.gen) {
    case A:
        p.wXuVer = 0x0200;
        p.exMemPrefix = "";
        break;
    case A_EXT:
        p.xuPrefix = "FF";
        p.wXuVer = 0x0001;
        p.exMemPrefix = "";
        break;
    case B:
        // Generation B keeps the default's prefixes and version; only the bond value is written
        // into the status record.
        p.devStatus[7] = c.bond;
        break;
    }
    if (c.gen != B) {
        // The second byte lands at 0x21, where 0x04 is the SPI flash bit. If a JSON persona based
        // on this chip chooses a ROM part, RomStatus finds this entry and rewrites that byte.
        p.memory.push_back({SPACE_MCU_DATA, 0x20, {c.mcu20, 0x04}});
        p.memory.push_back({SPACE_MCU_DATA, 0x28, {c.mcu28}});
    }
}

// Numbers may be JSON integers or texts "0x1F" / "31".
bool Number(const json &v, uint64_t max, uint64_t &out)
{
    // The library's is_number_integer is true for unsigned values too, so this test comes first;
    // values above the signed 64-bit range are then not read as signed.
    if (v.is_number_unsigned()) {
        out = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
        // Must be refused before the cast, which would turn -1 into the largest 64-bit number.
        if (v.get<int64_t>() < 0)
            return false;
        out = static_cast<uint64_t>(v.get<int64_t>());
    } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        // 18 characters hold "0x" and 16 digits, the longest 64-bit hexadecimal number.
        if (s.empty() || s.size() > 18)
            return false;
        char *end = nullptr;
        // Base 0 lets the prefix decide: "0x1F" and "31" both give 31, while a leading zero means
        // octal, so "010" gives 8. A value too large for 64 bits comes back as the largest one and
        // fails the limit below.
        out = std::strtoull(s.c_str(), &end, 0);
        // Trailing characters, as in "12abc", are refused. The sign needs its own test because
        // strtoull accepts "-1" and wraps it around.
        if (*end != '\0' || s[0] == '-')
            return false;
    } else {
        return false;
    }
    // On a value above the limit, out has already been written, so callers must not use it after
    // false.
    return out <= max;
}

// Bytes: an array of numbers, or a text of hexadecimal digit pairs (spaces allowed).
bool Bytes(const json &v, size_t maxLen, std::vector<uint8_t> &out)
{
    out.clear();
    if (v.is_array()) {
        for (const json &e : v) {
            uint64_t b;
            // Elements go through Number, so an array may mix 10, "0x0A" and "10".
            if (!Number(e, 0xFF, b))
                return false;
            out.push_back(static_cast<uint8_t>(b));
        }
    } else if (v.is_string()) {
        std::string hex;
        for (char c : v.get<std::string>()) {
            // Spaces are dropped before the digits are paired, so they need not fall between
            // bytes: "1 23 4" gives 0x12 0x34.
            if (c == ' ')
                continue;
            if (!std::isxdigit(static_cast<unsigned char>(c)))
                return false;
            hex += c;
        }
        if (hex.size() % 2)
            return false;
        for (size_t i = 0; i < hex.size(); i += 2)
            out.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    } else {
        return false;
    }
    // Only the upper limit is checked, so an empty array passes with no bytes. Callers that need a
    // minimum or an exact length test for it, as "flashId" and "flashRecord" do.
    return out.size() <= maxLen;
}

bool TextField(const json &v, size_t maxLen, std::string &out)
{
    if (!v.is_string())
        return false;
    out = v.get<std::string>();
    // The limit counts bytes, not characters, so text outside ASCII reaches it sooner. A text that
    // is too long has already been stored in out when false is returned.
    return out.size() <= maxLen;
}

// A record given as text (sent as its bytes) or as bytes.
bool Record(const json &v, size_t maxLen, std::vector<uint8_t> &out)
{
    // The "hex:" prefix decides how a text is read: "5242" is stored as the four characters 35 32
    // 34 32, "hex:5242" as the two bytes 52 42.
    if (v.is_string() && v.get<std::string>().size() <= maxLen && !v.get<std::string>().empty() &&
        v.get<std::string>().rfind("hex:", 0) != 0) {
        const std::string s = v.get<std::string>();
        out.assign(s.begin(), s.end());
        return true;
    }
    if (v.is_string() && v.get<std::string>().rfind("hex:", 0) == 0)
        return Bytes(json(v.get<std::string>().substr(4)), maxLen, out);
    // Arrays arrive here, and an empty text does too, giving an empty record.
    return Bytes(v, maxLen, out);
}

// Names match exactly, including case, and s is left alone when none does.
bool SpaceByName(const std::string &n, SimSpace &s)
{
    static const std::pair<const char *, SimSpace> names[] = {
        {"ext_rom", SPACE_EXT_ROM}, {"reg", SPACE_REG},           {"sensor", SPACE_SENSOR},
        {"mcu_data", SPACE_MCU_DATA}, {"mcu_code", SPACE_MCU_CODE}, {"int_rom", SPACE_INT_ROM},
        {"codec", SPACE_CODEC},
    };
    for (auto &e : names)
        if (n == e.first) {
            s = e.second;
            return true;
        }
    return false;
}

bool DriverByName(const json &v, uint8_t &kind)
{
    static const std::pair<const char *, uint8_t> names[] = {
        {"virtual", SIM_DRV_VIRTUAL}, {"inbox-uvc", SIM_DRV_INBOXUVC}, {"no-topology", SIM_DRV_NOTOPOLOGY},
        {"avstream", SIM_DRV_AVSTREAM}, {"winusb", SIM_DRV_WINUSB},    {"bio", SIM_DRV_BIO},
    };
    if (v.is_string())
        for (auto &e : names)
            if (v.get<std::string>() == e.first) {
                kind = e.second;
                return true;
            }
    // A text that is no known name is still tried as a number, so "2" works like 2.
    // SIM_DRV_VIRTUAL serves as the highest number, so a kind above it would need a new limit here
    // and new words in Parse's message.
    uint64_t n;
    if (!Number(v, SIM_DRV_VIRTUAL, n))
        return false;
    kind = static_cast<uint8_t>(n);
    return true;
}

// bmControls reaches selector 0x20, the model's last, with 4 bytes.
constexpr size_t kMaxControlSize = 4;

// Adds to the map or replaces entries in it, so lengths from a base persona stay for controls not
// named here. On an error the entries before it are already stored, which is harmless as long as
// the persona is a scratch copy.
bool Lengths(const json &v, uint8_t unit, std::map<uint8_t, uint16_t> &out, std::string &err)
{
    if (!v.is_object()) {
        err = "control lengths must be an object";
        return false;
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
        const SimControlDef *c = CSimFirmware::FindControlByName(it.key());
        if (!c) {
            uint64_t sel;
            // A JSON key is text, so a selector number is written as "0x0A" or "10" and goes
            // through Number's text branch.
            if (Number(json(it.key()), 0xFF, sel))
                c = CSimFirmware::FindControl(unit, static_cast<uint8_t>(sel));
        }
        // The search by name is not limited to one unit, so a control of the other unit can turn
        // up here and must be refused.
        if (!c || c->unit != unit) {
            err = "unknown control \"" + it.key() + "\"";
            return false;
        }
        uint64_t len;
        if (!Number(it.value(), XU_MAX_CONTROL_LEN, len)) {
            err = "length of " + it.key() + " must be 0.." + std::to_string(XU_MAX_CONTROL_LEN);
            return false;
        }
        out[c->selector] = static_cast<uint16_t>(len);
    }
    return true;
}

// Narrows the UTF-16 name and skips its zero units, so padding in the table's array does not enter
// the comparison with a JSON text.
std::string FlashName(int row)
{
    std::string s;
    for (char16_t c : SupportedFlashTable[row].szName)
        if (c)
            s += static_cast<char>(c);
    return s;
}

// Any word other than the two fixed ones becomes a file path; Parse has checked the .bin ending
// before it calls this.
void ContentChoice(SimPersona &p, const std::string &c)
{
    if (c == "erased" || c == "firmware") {
        p.rom.content = c;
        p.rom.imagePath.clear();
    } else {
        p.rom.content = "image";
        p.rom.imagePath = c;
    }
}

// Applies a persona object to p, which must already hold the defaults. It stops at the first bad
// key with err set and leaves p partly changed, so the caller must discard p on false.
bool Parse(const json &j, SimPersona &p, std::string &err)
{
    if (!j.is_object()) {
        err = "a persona is a JSON object";
        return false;
    }
    // Goes before every other key because BuiltinPersona replaces the whole persona, the name
    // included. Only built-in names are accepted, so a file cannot lead to another file.
    if (j.contains("base")) {
        std::string base;
        if (!TextField(j["base"], 64, base) || !BuiltinPersona(base, p)) {
            err = "\"base\" must name a built-in persona";
            return false;
        }
    }
    // Returns false itself, so a branch can set the message and leave in one statement.
    auto bad = [&](const std::string &key, const char *what) {
        err = "\"" + key + "\": " + what;
        return false;
    };
    // The ROM part resets the content choice, so the part keys go first.
    std::vector<std::string> keys;
    // Part keys also overwrite the friendly name and ROM size, so handling them first lets
    // explicit "friendlyName" and "extRomSize" win. The library iterates keys in sorted order and
    // each part key goes to the front, so with both present "flash" runs first and "eeprom"
    // prevails.
    for (auto it = j.begin(); it != j.end(); ++it)
        if (it.key() == "flash" || it.key() == "eeprom")
            keys.insert(keys.begin(), it.key());
        else
            keys.push_back(it.key());
    bool devStatusGiven = false;
    for (const std::string &k : keys) {
        const json &v = j.at(k);
        uint64_t n = 0;
        // Already applied above; the empty branch keeps it from being refused as unknown.
        if (k == "base") {
        } else if (k == "name") {
            if (!TextField(v, WIRE_MAX_TEXT, p.name) || p.name.empty())
                return bad(k, "a text of 1..255 bytes");
        } else if (k == "vid" || k == "pid" || k == "bcdDevice" || k == "hub" || k == "port") {
            if (!Number(v, 0xFFFF, n))
                return bad(k, "a number 0..0xFFFF");
            // The last name in the chain is the fallback, so a key added to the condition must be
            // added here too, or its value lands in port.
            uint16_t &f = k == "vid" ? p.vid : k == "pid" ? p.pid : k == "bcdDevice" ? p.bcdDevice : k == "hub" ? p.hub : p.port;
            f = static_cast<uint16_t>(n);
        } else if (k == "friendlyName") {
            if (!TextField(v, WIRE_MAX_TEXT, p.friendlyName))
                return bad(k, "a text of at most 255 bytes");
        } else if (k == "instanceId") {
            if (!TextField(v, 64, p.instanceId) ||
                p.instanceId.find_first_of("#\\{}") != std::string::npos)
                return bad(k, "a text of at most 64 bytes without '#', '\\', '{', '}'");
        } else if (k == "driver") {
            if (!DriverByName(v, p.driverKind))
                return bad(k, "virtual, inbox-uvc, no-topology, avstream, winusb, bio or 0..6");
        } else if (k == "vendorXu" || k == "h264Xu") {
            if (!v.is_boolean())
                return bad(k, "true or false");
            (k == "vendorXu" ? p.hasVendorXu : p.hasH264Xu) = v.get<bool>();
        } else if (k == "controls") {
            // A text is the unit's bmControls; an object the control lengths.
            if (v.is_string()) {
                if (!Bytes(v, kMaxControlSize, p.xuControls))
                    return bad(k, "bmControls as hexadecimal pairs (at most 4 bytes), or control lengths");
            } else if (!Lengths(v, UNIT_VENDOR, p.vendorLengths, err)) {
                // Lengths has written its own message, so bad is not used here.
                return false;
            }
        } else if (k == "h264Controls") {
            if (!Lengths(v, UNIT_H264, p.h264Lengths, err))
                return false;
        } else if (k == "xuPrefix" || k == "exMemPrefix") {
            if (!TextField(v, 2, k == "xuPrefix" ? p.xuPrefix : p.exMemPrefix))
                return bad(k, "a text of at most 2 characters");
        } else if (k == "wXuVer" || k == "wExMemVer" || k == "h264Version" || k == "extSensorApId" ||
                   k == "extFwVer") {
            if (!Number(v, 0xFFFF, n))
                return bad(k, "a number 0..0xFFFF");
            uint16_t &f = k == "wXuVer" ? p.wXuVer : k == "wExMemVer" ? p.wExMemVer : k == "h264Version" ? p.h264Version
                          : k == "extSensorApId" ? p.extSensorApId : p.extFwVer;
            // The casts of these numbers lose nothing, because Number has already limited them to
            // 0xFFFF.
            f = static_cast<uint16_t>(n);
        } else if (k == "faults") {
            std::vector<std::string> texts;
            if (v.is_string())
                texts.push_back(v.get<std::string>());
            else if (v.is_array()) {
                for (const json &e : v) {
                    if (!e.is_string())
                        return bad(k, "a fault text or an array of them");
                    texts.push_back(e.get<std::string>());
                }
            } else
                return bad(k, "a fault text or an array of them");
            // The given faults replace those of a base persona instead of adding to them. One text
            // may yield several, and they are kept in the order given.
            p.faults.clear();
            for (const std::string &t : texts) {
                SimFaultPlan part;
                std::string why;
                if (!ParseFaultPlan(t, part, why))
                    return bad(k, why.c_str());
                p.faults.insert(p.faults.end(), part.begin(), part.end());
            }
        } else if (k == "intFwVerFailures" || k == "resetDelayMs") {
            if (!Number(v, 60000, n))
                return bad(k, "a number 0..60000");
            (k == "intFwVerFailures" ? p.intFwVerFailures : p.resetDelayMs) = static_cast<uint32_t>(n);
        } else if (k == "ctrlVerTail") {
            if (!Bytes(v, 3, p.ctrlVerTail))
                return bad(k, "at most 3 bytes");
        } else if (k == "intFwVer" || k == "setfileVer" || k == "hwVer" || k == "devStatus") {
            std::vector<uint8_t> &f = k == "intFwVer" ? p.intFwVer : k == "setfileVer" ? p.setfileVer
                                      : k == "hwVer"  ? p.hwVer    : p.devStatus;
            if (!Record(v, XU_MAX_CONTROL_LEN, f))
                return bad(k, "a text, \"hex:...\" or an array of bytes");
            // Remembered so that RomStatus does not overwrite a status the persona states itself.
            devStatusGiven = devStatusGiven || k == "devStatus";
            if (k == "hwVer" && f.size() != 4 && f.size() != 8)
                return bad(k, "4 or 8 bytes");
        } else if (k == "extRomSize") {
            // A power of two has a single bit set, so n & (n - 1) is 0: 4096 & 4095 gives 0, while
            // 5000 & 4999 gives 0x1380.
            if (!Number(v, 1u << 30, n) || n < 1024 || (n & (n - 1)))
                return bad(k, "a power of two from 1024 to 2^30");
            p.extRomSize = static_cast<uint32_t>(n);
        } else if (k == "flash") {
            int row = -1;
            if (v.is_string())
                for (int i = 0; i < kSupportedFlashCount; ++i)
                    if (v.get<std::string>() == FlashName(i))
                        row = i;
            // The name is tried first, then the row number, which may also be given as text.
            if (row < 0 && Number(v, kSupportedFlashCount - 1, n))
                row = static_cast<int>(n);
            if (row < 0)
                return bad(k, "a part name of the supported-flash table or its row 0..40");
            UseFlash(p, row);
            // UseFlash chooses "firmware", which suits the presets. A part named in JSON starts
            // erased instead, and "romContent", handled later, can still change that.
            p.rom.content = "erased";
        } else if (k == "flashId") {
            if (!Bytes(v, 3, p.rom.flashId) || p.rom.flashId.empty())
                return bad(k, "1 to 3 bytes");
        } else if (k == "flashRecord") {
            // Bytes only limits the length from above, so the second test makes it exact.
            if (!Bytes(v, kFlashRecordLen, p.rom.flashRecord) || p.rom.flashRecord.size() != kFlashRecordLen)
                return bad(k, "11 bytes");
        } else if (k == "flashProgramPolls" || k == "flashErasePolls") {
            if (!Number(v, 100000, n))
                return bad(k, "a number 0..100000");
            (k == "flashProgramPolls" ? p.rom.programPolls : p.rom.erasePolls) = static_cast<uint32_t>(n);
        } else if (k == "eeprom") {
            if (!Number(v, 65536, n) || n < 512 || (n & (n - 1)))
                return bad(k, "a power of two from 512 to 65536");
            UseEeprom(p, static_cast<uint32_t>(n));
            p.rom.content = "erased";
        } else if (k == "eepromDevAddr") {
            // Bit 0 of an I2C address byte is the read/write flag, so a device address has to be
            // even.
            if (!Number(v, 0xAE, n) || n < 0xA0 || (n & 1))
                return bad(k, "an even device address 0xA0..0xAE");
            p.rom.eepromDevAddr = static_cast<uint8_t>(n);
        } else if (k == "dacAddr") {
            // The sensor answers at its own address on the simulated bus, so the DAC may not be
            // given the same one.
            if (!Number(v, 0xFF, n) || n == kSimSensorI2cAddr)
                return bad(k, "a device address 0..0xFF other than the sensor's 0x6E");
            p.dacAddr = static_cast<uint8_t>(n);
        } else if (k == "eepromWriteCycleUs") {
            if (!Number(v, 100000, n))
                return bad(k, "a number 0..100000");
            p.rom.eepromWriteCycleUs = static_cast<uint32_t>(n);
        } else if (k == "timing") {
            std::string t, why;
            // A boolean is turned into the text form, so ParseSimTiming is the one place that
            // interprets the setting.
            if (v.is_boolean())
                t = v.get<bool>() ? "on" : "off";
            else if (!TextField(v, 256, t))
                return bad(k, "true, false or a text of key=microseconds pairs");
            if (!ParseSimTiming(t, p.timing, why))
                return bad(k, why.c_str());
        } else if (k == "romContent") {
            std::string c;
            // The length is tested first so that size() - 4 cannot wrap around; it also refuses a
            // bare ".bin" with no name before it.
            if (!TextField(v, 4096, c) ||
                (c != "erased" && c != "firmware" && (c.size() < 5 || c.compare(c.size() - 4, 4, ".bin") != 0)))
                return bad(k, "\"erased\", \"firmware\" or the path of a .bin file");
            ContentChoice(p, c);
        } else if (k == "exFwHeader") {
            if (!v.is_boolean())
                return bad(k, "true or false");
            p.rom.exFwHeader = v.get<bool>();
            // Marks the ROM as chosen even without a part key, because RomStatus does nothing
            // otherwise and the header flag would not reach the status bytes.
            p.rom.chosen = true;
        } else if (k == "romSignature") {
            if (!TextField(v, 2, p.rom.signature))
                return bad(k, "a text of at most 2 characters");
        } else if (k == "memory") {
            if (!v.is_array())
                return bad(k, "an array of {space, addr, bytes}");
            for (const json &m : v) {
                SimMemInit mi;
                // Exactly three members, with all three names present, leaves no room for a
                // misspelled or extra one.
                if (!m.is_object() || m.size() != 3 || !m.contains("space") || !m.contains("addr") ||
                    !m.contains("bytes") || !m["space"].is_string() ||
                    !SpaceByName(m["space"].get<std::string>(), mi.space) || !Number(m["addr"], 0xFFFFFFFFu, n) ||
                    !Bytes(m["bytes"], 0x10000, mi.bytes))
                    return bad(k, "each entry is {\"space\": reg|sensor|mcu_data|mcu_code|int_rom|codec|ext_rom, "
                                  "\"addr\": number, \"bytes\": up to 65536 bytes}");
                mi.addr = static_cast<uint32_t>(n);
                // The sum is formed in 64 bits, as 32 would wrap. One byte at 0xFFFFFFFF ends
                // exactly at the limit and passes; two are refused.
                if (static_cast<uint64_t>(mi.addr) + mi.bytes.size() > 0x100000000ull)
                    return bad(k, "bytes run past the end of the space");
                // Entries are appended, so those of the base persona stay in front of them.
                p.memory.push_back(std::move(mi));
            }
        } else if (k == "stdControls") {
            if (!v.is_array())
                return bad(k, "an array of control names");
            std::vector<std::string> names;
            for (const json &c : v) {
                if (!c.is_string() || !CSimStdControls::FindByName(c.get<std::string>()))
                    return bad(k, "names from: brightness, contrast, hue, saturation, sharpness, gamma, "
                                  "whiteBalance, backlightCompensation, gain, powerLineFrequency, pan, tilt, zoom, "
                                  "exposure, focus, autoExposurePriority");
                names.push_back(c.get<std::string>());
            }
            // Replaces the whole list, and only once every name has been found.
            p.stdControls = std::move(names);
        } else {
            // Unknown keys are errors, so a misspelled setting is reported instead of being
            // ignored. A new key needs a branch above and an entry in PersonaKeys.
            err = "unknown key \"" + k + "\"";
            return false;
        }
    }
    // Runs after the loop because it needs the final version, ROM part, header flag and memory
    // entries.
    if (!devStatusGiven)
        RomStatus(p);
    return true;
}

}  // namespace

// The firmware version record a host reads from an image: bytes 0x4A-0x4D
// and a 12-byte text that the header's offsets lead to. The host finds the
// text through a pointer whose place depends on the chip family's layout
// bytes (p 0x8C, 0x76 or 0x8E; q 0x49 or 0x4A), so the image carries one
// pointer for each, all to the same text.
static void PutVersionLayout(const SimPersona &p, uint8_t *img)
{
    const uint16_t a = 0x0080, b = 0x0100, d = 0x01C0;  // image offsets
    const uint8_t k = 0x10;
    // Offsets are stored high byte first and relative to 0x48: a gives 0x0038, b gives 0x00B8.
    img[0x42] = static_cast<uint8_t>((a - 0x48) >> 8), img[0x43] = static_cast<uint8_t>(a - 0x48);
    img[0x44] = static_cast<uint8_t>((b - 0x48) >> 8), img[0x45] = static_cast<uint8_t>(b - 0x48);
    img[0x4A] = static_cast<uint8_t>(p.extSensorApId >> 8), img[0x4B] = static_cast<uint8_t>(p.extSensorApId);
    img[0x4C] = static_cast<uint8_t>(p.extFwVer >> 8), img[0x4D] = static_cast<uint8_t>(p.extFwVer);
    // Both possible q values find the same k, at image offsets 0xC8 and 0xC9.
    img[a + 0x49 - 1] = k;
    img[a + 0x4A - 1] = k;
    for (uint8_t pl : {uint8_t(0x8C), uint8_t(0x76), uint8_t(0x8E)}) {
        // The three places are 0x17C, 0x166 and 0x17E. Each takes two bytes, so they do not
        // overlap, and all end before the text at 0x1C0.
        const uint16_t c = static_cast<uint16_t>(b - k + pl);
        // Each pointer holds 0x01C0 - 0x48 = 0x0178, stored as 01 78.
        img[c] = static_cast<uint8_t>((d - 0x48) >> 8);
        img[c + 1] = static_cast<uint8_t>(d - 0x48);
    }
    // A shorter text is padded with spaces and a longer one cut. The last byte is at 0x1CB, so the
    // image must reach at least that far.
    for (size_t i = 0; i < 12; ++i)
        img[d + i] = i < p.setfileVer.size() ? p.setfileVer[i] : ' ';
}

// Fills out with exactly extRomSize bytes. It fails only when an image file cannot be opened, and
// out then holds an erased ROM.
bool PersonaRomImage(const SimPersona &p, std::vector<uint8_t> &out, std::string &err)
{
    const uint32_t size = p.extRomSize;
    out.assign(size, 0xFF);
    if (p.rom.content == "image") {
        // The path is used as written, so a relative one starts from the working directory of the
        // process, not from the persona file's folder.
        std::ifstream f(p.rom.imagePath, std::ios::binary);
        if (!f) {
            err = "cannot open " + p.rom.imagePath;
            return false;
        }
        // A shorter file leaves the rest at 0xFF and a longer one is cut at the ROM size. The
        // bytes are taken unchanged: no header is written over them.
        f.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(size));
        return true;
    }
    if (p.rom.content != "firmware")
        return true;
    // Firmware-like bytes over the first 64 KiB at most; the rest is erased.
    const uint32_t used = std::min<uint32_t>(size, 0x10000) - std::min<uint32_t>(size, 0x10000) / 8;
    // Seeded from the size alone, so the same size gives the same bytes on every run. This shift
    // generator would stay at zero forever if it started there, which a power-of-two size cannot
    // cause because the constant has several bits set.
    uint32_t x = 0x2545F491u ^ size;
    // Seven eighths of the range are filled: 7168 bytes of an 8 KiB part, and 57344 of any part of
    // 64 KiB or more.
    for (uint32_t i = 0; i < used; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    // The highest header byte set below is h[22], at image offset 0x56, so a smaller image gets no
    // header.
    if (p.rom.exFwHeader && size >= 0x58) {
        uint8_t *h = out.data() + 0x40;
        std::string sig = p.rom.signature;
        // Without a signature of its own, the header takes the first two bytes of the internal
        // version, "RB" for the default persona. The minimum guards a version record shorter than
        // that.
        if (sig.empty())
            sig.assign(p.intFwVer.begin(), p.intFwVer.begin() + std::min<size_t>(2, p.intFwVer.size()));
        // Brings a one-character signature up to the two bytes read below.
        sig.resize(2, '\0');
        h[0] = static_cast<uint8_t>(sig[0]);
        h[1] = static_cast<uint8_t>(sig[1]);
        // ROM size in 512-byte units as the library addresses it: a flash is
        // 64 KiB whatever the part; 0x3F marks a 32 KiB EEPROM.
        const uint32_t romSize = p.rom.eeprom ? size : 0x10000;
        // 8 KiB gives 0x10, 16 KiB 0x20 and a flash 0x80. The limit of 0xFF keeps a larger size
        // from wrapping in the byte.
        const uint8_t units = p.rom.eeprom && size == 0x8000 ? 0x3F : static_cast<uint8_t>(std::min<uint32_t>(romSize / 512, 0xFF));
        h[6] = units;
        // The plain count without the special mark, so a 32 KiB EEPROM has 0x3F in h[6] but 0x40
        // here.
        h[22] = static_cast<uint8_t>(std::min<uint32_t>(romSize / 512, 0xFF));
        // The version layout uses offsets up to 0x1CB, so smaller images carry only the short
        // header.
        if (size >= 0x200)
            PutVersionLayout(p, out.data());
    }
    return true;
}

// Lists the presets first and then the chips, the order in which BuiltinPersona searches.
std::vector<std::string> BuiltinPersonaNames()
{
    std::vector<std::string> names;
    for (const Preset &p : kPresets)
        names.push_back(p.name);
    for (const ChipPreset &c : kChips)
        names.push_back(c.name);
    return names;
}

// Needs the exact name. A match replaces out completely, and an unknown name leaves it untouched.
bool BuiltinPersona(const std::string &name, SimPersona &out)
{
    for (const Preset &p : kPresets)
        if (name == p.name) {
            out = DefaultPersona();
            out.name = p.name;
            p.tweak(out);
            // Must follow the tweak, which decides both the generation and the ROM part.
            RomStatus(out);
            return true;
        }
    for (const ChipPreset &c : kChips)
        if (name == c.name) {
            out = DefaultPersona();
            out.name = c.name;
            // RomStatus is not needed here: ApplyChip writes the status bytes itself and chooses
            // no ROM part.
            ApplyChip(c, out);
            return true;
        }
    return false;
}

bool ParsePersonaJson(const std::string &text, SimPersona &out, std::string &err)
{
    // The last argument turns exceptions off, so bad syntax comes back as a discarded value.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) {
        err = "not valid JSON";
        return false;
    }
    // A separate copy takes the changes, so out keeps its old content if any key is refused.
    SimPersona p = DefaultPersona();
    // Stays only when neither "name" nor "base" is given, since a base brings its own name.
    p.name = "custom";
    try {
        if (!Parse(j, p, err))
            return false;
    } catch (const json::exception &e) {
        // Errors the library throws while keys are read become an ordinary failure with its
        // message.
        err = e.what();
        return false;
    }
    out = std::move(p);
    return true;
}

bool LoadPersonaFile(const std::string &path, SimPersona &out, std::string &err)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        err = "cannot open " + path;
        return false;
    }
    std::ostringstream ss;
    ss << f.rdbuf();
    // The limit is 16 MiB and is tested after the whole file has been read.
    if (ss.str().size() > (1u << 24)) {
        err = path + ": file too large for a persona";
        return false;
    }
    if (!ParsePersonaJson(ss.str(), out, err)) {
        // Puts the path before the parser's message, so the user sees which file it concerns.
        err = path + ": " + err;
        return false;
    }
    return true;
}

bool ResolvePersona(const std::string &choice, SimPersona &out, std::string &err)
{
    // The ending alone decides, in lower case only: "cam.json" is opened as a file and anything
    // else is looked up as a built-in name. The length test keeps the subtraction from wrapping.
    if (choice.size() > 5 && choice.compare(choice.size() - 5, 5, ".json") == 0)
        return LoadPersonaFile(choice, out, err);
    if (BuiltinPersona(choice, out))
        return true;
    err = "no built-in persona \"" + choice + "\"";
    return false;
}

// Parse does not consult this list, so the two must be kept in step by hand. The vector is built
// on the first call and lives until the program ends, so the reference stays valid.
const std::vector<std::string> &PersonaKeys()
{
    static const std::vector<std::string> keys = {
        "base", "name", "vid", "pid", "bcdDevice", "hub", "port", "friendlyName", "instanceId", "driver",
        "vendorXu", "h264Xu", "controls", "h264Controls", "xuPrefix", "exMemPrefix", "wXuVer", "wExMemVer",
        "ctrlVerTail", "intFwVer", "setfileVer", "hwVer", "devStatus", "h264Version", "extSensorApId",
        "extFwVer", "intFwVerFailures", "resetDelayMs", "extRomSize", "stdControls", "flash", "flashId",
        "flashRecord", "flashProgramPolls", "flashErasePolls", "eeprom", "eepromDevAddr", "dacAddr",
        "eepromWriteCycleUs", "timing", "romContent", "exFwHeader", "romSignature", "memory", "faults",
    };
    return keys;
}

}  // namespace kiro::sim
