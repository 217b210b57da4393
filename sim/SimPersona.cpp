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

std::vector<uint8_t> Text(const char *s) { return std::vector<uint8_t>(s, s + std::char_traits<char>::length(s)); }

SimPersona DefaultPersona()
{
    SimPersona p;
    p.intFwVer = Text("KV00.03.001");   // 11 bytes, no terminator, as the control is long
    p.setfileVer = Text("SETFILE-0001");
    p.hwVer = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // high speed, no external firmware/setfile, SPI flash, 64 KiB
    p.devStatus = {0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    return p;
}

void GenA(SimPersona &p)
{
    p.wXuVer = 0x0200;
    p.exMemPrefix = "";
}

void UseFlash(SimPersona &p, int row)
{
    p.rom.eeprom = false;
    p.rom.flashRow = row;
    p.rom.content = "firmware";
    p.extRomSize = FlashChipSize(SupportedFlashTable[row]);
    p.friendlyName = "Kiro Virtual Camera SPI";
    p.devStatus[3] = 0x01;
}

void UseEeprom(SimPersona &p, uint32_t size)
{
    p.rom.eeprom = true;
    p.rom.eepromSize = size;
    p.rom.content = "firmware";
    p.extRomSize = size;
    p.friendlyName = "Kiro Virtual Camera I2C";
    p.devStatus[3] = 0x00;
}

struct Preset {
    const char *name;
    void (*tweak)(SimPersona &);
};

// clang-format off
const Preset kPresets[] = {
    {"default",   [](SimPersona &) {}},
    // generation A without extended addressing
    {"gen-a",     [](SimPersona &p) { p.wXuVer = 0x0200; p.exMemPrefix = ""; p.friendlyName = "Kiro Virtual Camera A"; p.pid = 0x0002; }},
    // generation A with extended addressing: "FF" prefix, version 1
    {"gen-a-ext", [](SimPersona &p) { p.xuPrefix = "FF"; p.wXuVer = 0x0001; p.exMemPrefix = ""; p.friendlyName = "Kiro Virtual Camera AX"; p.pid = 0x0003; }},
    // ROM parts with firmware in them, one flash and one EEPROM per generation
    {"flash-a",   [](SimPersona &p) { GenA(p); UseFlash(p, 36); p.pid = 0x0011; }},
    {"eeprom-a",  [](SimPersona &p) { GenA(p); UseEeprom(p, 16384); p.pid = 0x0012; }},
    {"flash-b",   [](SimPersona &p) { UseFlash(p, 23); p.pid = 0x0013; }},
    {"eeprom-b",  [](SimPersona &p) { UseEeprom(p, 8192); p.pid = 0x0014; }},
};
// clang-format on

// Numbers may be JSON integers or texts "0x1F" / "31".
bool Number(const json &v, uint64_t max, uint64_t &out)
{
    if (v.is_number_unsigned()) {
        out = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
        if (v.get<int64_t>() < 0)
            return false;
        out = static_cast<uint64_t>(v.get<int64_t>());
    } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        if (s.empty() || s.size() > 18)
            return false;
        char *end = nullptr;
        out = std::strtoull(s.c_str(), &end, 0);
        if (*end != '\0' || s[0] == '-')
            return false;
    } else {
        return false;
    }
    return out <= max;
}

// Bytes: an array of numbers, or a text of hexadecimal digit pairs (spaces allowed).
bool Bytes(const json &v, size_t maxLen, std::vector<uint8_t> &out)
{
    out.clear();
    if (v.is_array()) {
        for (const json &e : v) {
            uint64_t b;
            if (!Number(e, 0xFF, b))
                return false;
            out.push_back(static_cast<uint8_t>(b));
        }
    } else if (v.is_string()) {
        std::string hex;
        for (char c : v.get<std::string>()) {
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
    return out.size() <= maxLen;
}

bool TextField(const json &v, size_t maxLen, std::string &out)
{
    if (!v.is_string())
        return false;
    out = v.get<std::string>();
    return out.size() <= maxLen;
}

// A record given as text (sent as its bytes) or as bytes.
bool Record(const json &v, size_t maxLen, std::vector<uint8_t> &out)
{
    if (v.is_string() && v.get<std::string>().size() <= maxLen && !v.get<std::string>().empty() &&
        v.get<std::string>().rfind("hex:", 0) != 0) {
        const std::string s = v.get<std::string>();
        out.assign(s.begin(), s.end());
        return true;
    }
    if (v.is_string() && v.get<std::string>().rfind("hex:", 0) == 0)
        return Bytes(json(v.get<std::string>().substr(4)), maxLen, out);
    return Bytes(v, maxLen, out);
}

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
    uint64_t n;
    if (!Number(v, SIM_DRV_VIRTUAL, n))
        return false;
    kind = static_cast<uint8_t>(n);
    return true;
}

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
            if (Number(json(it.key()), 0xFF, sel))
                c = CSimFirmware::FindControl(unit, static_cast<uint8_t>(sel));
        }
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

std::string FlashName(int row)
{
    std::string s;
    for (char16_t c : SupportedFlashTable[row].szName)
        if (c)
            s += static_cast<char>(c);
    return s;
}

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

bool Parse(const json &j, SimPersona &p, std::string &err)
{
    if (!j.is_object()) {
        err = "a persona is a JSON object";
        return false;
    }
    if (j.contains("base")) {
        std::string base;
        if (!TextField(j["base"], 64, base) || !BuiltinPersona(base, p)) {
            err = "\"base\" must name a built-in persona";
            return false;
        }
    }
    auto bad = [&](const std::string &key, const char *what) {
        err = "\"" + key + "\": " + what;
        return false;
    };
    // The ROM part resets the content choice, so the part keys go first.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        if (it.key() == "flash" || it.key() == "eeprom")
            keys.insert(keys.begin(), it.key());
        else
            keys.push_back(it.key());
    bool devStatusGiven = false;
    for (const std::string &k : keys) {
        const json &v = j.at(k);
        uint64_t n = 0;
        if (k == "base") {
        } else if (k == "name") {
            if (!TextField(v, WIRE_MAX_TEXT, p.name) || p.name.empty())
                return bad(k, "a text of 1..255 bytes");
        } else if (k == "vid" || k == "pid" || k == "bcdDevice" || k == "hub" || k == "port") {
            if (!Number(v, 0xFFFF, n))
                return bad(k, "a number 0..0xFFFF");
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
            if (!Lengths(v, UNIT_VENDOR, p.vendorLengths, err))
                return false;
        } else if (k == "h264Controls") {
            if (!Lengths(v, UNIT_H264, p.h264Lengths, err))
                return false;
        } else if (k == "xuPrefix" || k == "exMemPrefix") {
            if (!TextField(v, 2, k == "xuPrefix" ? p.xuPrefix : p.exMemPrefix))
                return bad(k, "a text of at most 2 characters");
        } else if (k == "wXuVer" || k == "wExMemVer" || k == "h264Version") {
            if (!Number(v, 0xFFFF, n))
                return bad(k, "a number 0..0xFFFF");
            (k == "wXuVer" ? p.wXuVer : k == "wExMemVer" ? p.wExMemVer : p.h264Version) = static_cast<uint16_t>(n);
        } else if (k == "ctrlVerTail") {
            if (!Bytes(v, 3, p.ctrlVerTail))
                return bad(k, "at most 3 bytes");
        } else if (k == "intFwVer" || k == "setfileVer" || k == "hwVer" || k == "devStatus") {
            std::vector<uint8_t> &f = k == "intFwVer" ? p.intFwVer : k == "setfileVer" ? p.setfileVer
                                      : k == "hwVer"  ? p.hwVer    : p.devStatus;
            if (!Record(v, XU_MAX_CONTROL_LEN, f))
                return bad(k, "a text, \"hex:...\" or an array of bytes");
            devStatusGiven = devStatusGiven || k == "devStatus";
        } else if (k == "extRomSize") {
            if (!Number(v, 1u << 30, n) || n < 1024 || (n & (n - 1)))
                return bad(k, "a power of two from 1024 to 2^30");
            p.extRomSize = static_cast<uint32_t>(n);
        } else if (k == "flash") {
            int row = -1;
            if (v.is_string())
                for (int i = 0; i < kSupportedFlashCount; ++i)
                    if (v.get<std::string>() == FlashName(i))
                        row = i;
            if (row < 0 && Number(v, kSupportedFlashCount - 1, n))
                row = static_cast<int>(n);
            if (row < 0)
                return bad(k, "a part name of the supported-flash table or its row 0..40");
            UseFlash(p, row);
            p.rom.content = "erased";
        } else if (k == "flashId") {
            if (!Bytes(v, 3, p.rom.flashId) || p.rom.flashId.empty())
                return bad(k, "1 to 3 bytes");
        } else if (k == "flashRecord") {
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
            if (!Number(v, 0xAE, n) || n < 0xA0 || (n & 1))
                return bad(k, "an even device address 0xA0..0xAE");
            p.rom.eepromDevAddr = static_cast<uint8_t>(n);
        } else if (k == "eepromWriteCycleUs") {
            if (!Number(v, 100000, n))
                return bad(k, "a number 0..100000");
            p.rom.eepromWriteCycleUs = static_cast<uint32_t>(n);
        } else if (k == "romContent") {
            std::string c;
            if (!TextField(v, 4096, c) ||
                (c != "erased" && c != "firmware" && (c.size() < 5 || c.compare(c.size() - 4, 4, ".bin") != 0)))
                return bad(k, "\"erased\", \"firmware\" or the path of a .bin file");
            ContentChoice(p, c);
        } else if (k == "exFwHeader") {
            if (!v.is_boolean())
                return bad(k, "true or false");
            p.rom.exFwHeader = v.get<bool>();
        } else if (k == "romSignature") {
            if (!TextField(v, 2, p.rom.signature))
                return bad(k, "a text of at most 2 characters");
        } else if (k == "memory") {
            if (!v.is_array())
                return bad(k, "an array of {space, addr, bytes}");
            for (const json &m : v) {
                SimMemInit mi;
                if (!m.is_object() || m.size() != 3 || !m.contains("space") || !m.contains("addr") ||
                    !m.contains("bytes") || !m["space"].is_string() ||
                    !SpaceByName(m["space"].get<std::string>(), mi.space) || !Number(m["addr"], 0xFFFFFFFFu, n) ||
                    !Bytes(m["bytes"], 0x10000, mi.bytes))
                    return bad(k, "each entry is {\"space\": reg|sensor|mcu_data|mcu_code|int_rom|codec|ext_rom, "
                                  "\"addr\": number, \"bytes\": up to 65536 bytes}");
                mi.addr = static_cast<uint32_t>(n);
                if (static_cast<uint64_t>(mi.addr) + mi.bytes.size() > 0x100000000ull)
                    return bad(k, "bytes run past the end of the space");
                p.memory.push_back(std::move(mi));
            }
        } else {
            err = "unknown key \"" + k + "\"";
            return false;
        }
    }
    if (!devStatusGiven && p.devStatus.size() > 1)
        p.devStatus[1] = p.rom.exFwHeader ? 0x01 : 0x00;
    return true;
}

}  // namespace

bool PersonaRomImage(const SimPersona &p, std::vector<uint8_t> &out, std::string &err)
{
    const uint32_t size = p.extRomSize;
    out.assign(size, 0xFF);
    if (p.rom.content == "image") {
        std::ifstream f(p.rom.imagePath, std::ios::binary);
        if (!f) {
            err = "cannot open " + p.rom.imagePath;
            return false;
        }
        f.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(size));
        return true;
    }
    if (p.rom.content != "firmware")
        return true;
    // Firmware-like bytes over the first 64 KiB at most; the rest is erased.
    const uint32_t used = std::min<uint32_t>(size, 0x10000) - std::min<uint32_t>(size, 0x10000) / 8;
    uint32_t x = 0x2545F491u ^ size;
    for (uint32_t i = 0; i < used; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    if (p.rom.exFwHeader && size >= 0x58) {
        uint8_t *h = out.data() + 0x40;
        std::string sig = p.rom.signature;
        if (sig.empty())
            sig.assign(p.intFwVer.begin(), p.intFwVer.begin() + std::min<size_t>(2, p.intFwVer.size()));
        sig.resize(2, '\0');
        h[0] = static_cast<uint8_t>(sig[0]);
        h[1] = static_cast<uint8_t>(sig[1]);
        // ROM size in 512-byte units as the library addresses it: a flash is
        // 64 KiB whatever the part; 0x3F marks a 32 KiB EEPROM.
        const uint32_t romSize = p.rom.eeprom ? size : 0x10000;
        const uint8_t units = p.rom.eeprom && size == 0x8000 ? 0x3F : static_cast<uint8_t>(std::min<uint32_t>(romSize / 512, 0xFF));
        h[6] = units;
        h[22] = units;
    }
    return true;
}

std::vector<std::string> BuiltinPersonaNames()
{
    std::vector<std::string> names;
    for (const Preset &p : kPresets)
        names.push_back(p.name);
    return names;
}

bool BuiltinPersona(const std::string &name, SimPersona &out)
{
    for (const Preset &p : kPresets)
        if (name == p.name) {
            out = DefaultPersona();
            out.name = p.name;
            p.tweak(out);
            return true;
        }
    return false;
}

bool ParsePersonaJson(const std::string &text, SimPersona &out, std::string &err)
{
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) {
        err = "not valid JSON";
        return false;
    }
    SimPersona p = DefaultPersona();
    p.name = "custom";
    try {
        if (!Parse(j, p, err))
            return false;
    } catch (const json::exception &e) {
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
    if (ss.str().size() > (1u << 24)) {
        err = path + ": file too large for a persona";
        return false;
    }
    if (!ParsePersonaJson(ss.str(), out, err)) {
        err = path + ": " + err;
        return false;
    }
    return true;
}

bool ResolvePersona(const std::string &choice, SimPersona &out, std::string &err)
{
    if (choice.size() > 5 && choice.compare(choice.size() - 5, 5, ".json") == 0)
        return LoadPersonaFile(choice, out, err);
    if (BuiltinPersona(choice, out))
        return true;
    err = "no built-in persona \"" + choice + "\"";
    return false;
}

}  // namespace kiro::sim
