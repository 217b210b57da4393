#include "sim/SimFault.h"

#include "sim/SimProtocol.h"

#include <cstdlib>

namespace kiro::sim {

namespace {

struct KindName {
    SimFaultKind kind;
    const char *name;
};
constexpr KindName kKinds[] = {
    {SimFaultKind::Fail, "fail"},
    {SimFaultKind::Hang, "hang"},
    {SimFaultKind::Remove, "remove"},
    {SimFaultKind::Short, "short"},
    {SimFaultKind::Garbage, "garbage"},
    {SimFaultKind::FlashBusy, "flash-busy"},
    {SimFaultKind::ProgramDead, "program-dead"},
    {SimFaultKind::EraseDead, "erase-dead"},
    {SimFaultKind::FlipBit, "flip-bit"},
    {SimFaultKind::EepromNak, "eeprom-nak"},
    {SimFaultKind::SpiStuck, "spi-stuck"},
    {SimFaultKind::WindowStuck, "window-stuck"},
};

bool Number(const std::string &s, uint32_t max, uint32_t &out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (*end || v > max || s[0] == '-' || s[0] == '+')
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool HexBytes(const std::string &s, std::vector<uint8_t> &out)
{
    out.clear();
    if (s.empty() || s.size() % 2 || s.size() / 2 > XU_MAX_CONTROL_LEN)
        return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        uint32_t v = 0;
        if (!Number("0x" + s.substr(i, 2), 0xFF, v))
            return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

}  // namespace

bool ParseFault(const std::string &text, SimFault &out, std::string &err)
{
    out = SimFault{};
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        parts.push_back(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        pos = comma == std::string::npos ? text.size() + 1 : comma + 1;
    }
    bool known = false;
    for (const KindName &k : kKinds)
        if (parts[0] == k.name) {
            out.kind = k.kind;
            known = true;
        }
    if (!known) {
        err = "unknown fault \"" + parts[0] + "\"";
        return false;
    }
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string &kv = parts[i];
        const size_t eq = kv.find('=');
        const std::string key = kv.substr(0, eq);
        const std::string val = eq == std::string::npos ? std::string() : kv.substr(eq + 1);
        uint32_t n = 0;
        bool ok = true;
        const bool filter = key == "unit" || key == "sel" || key == "req" || key == "nth" || key == "count";
        if (filter && !out.PerRequest()) {
            err = "\"" + key + "\" does not apply to " + parts[0];
            return false;
        } else if (key == "unit") {
            ok = val == "vendor" || val == "h264";
            out.unit = val == "h264" ? UNIT_H264 : UNIT_VENDOR;
        } else if (key == "sel") {
            ok = Number(val, 0xFF, n);
            out.selector = static_cast<int>(n);
        } else if (key == "req") {
            ok = val == "get" || val == "set";
            out.request = val == "set" ? UVC_SET_CUR : UVC_GET_CUR;
        } else if (key == "nth") {
            ok = Number(val, 0xFFFFFFFFu, n) && n > 0;
            out.nth = n;
        } else if (key == "count") {
            ok = Number(val, 0xFFFFFFFFu, out.count);
        } else if (key == "ms" && out.kind == SimFaultKind::Hang) {
            ok = Number(val, 60000, out.ms);
        } else if (key == "cut" && out.kind == SimFaultKind::Short) {
            ok = Number(val, XU_MAX_CONTROL_LEN, out.cut);
        } else if (key == "at" && out.kind == SimFaultKind::Garbage) {
            ok = Number(val, XU_MAX_CONTROL_LEN, out.at);
        } else if (key == "bytes" && out.kind == SimFaultKind::Garbage) {
            ok = HexBytes(val, out.bytes);
        } else if (key == "bit" && out.kind == SimFaultKind::FlipBit) {
            ok = Number(val, 7, n);
            out.bit = static_cast<int>(n);
        } else {
            err = "\"" + key + "\" does not apply to " + parts[0];
            return false;
        }
        if (!ok) {
            err = "bad value in \"" + kv + "\"";
            return false;
        }
    }
    return true;
}

bool ParseFaultPlan(const std::string &text, SimFaultPlan &out, std::string &err)
{
    out.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t semi = text.find(';', pos);
        std::string one = text.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
        pos = semi == std::string::npos ? text.size() : semi + 1;
        if (one.empty())
            continue;
        SimFault f;
        if (!ParseFault(one, f, err))
            return false;
        out.push_back(f);
    }
    return true;
}

std::string FaultText(const SimFault &f)
{
    std::string s;
    for (const KindName &k : kKinds)
        if (k.kind == f.kind)
            s = k.name;
    auto add = [&](const char *key, const std::string &v) { s += std::string(",") + key + "=" + v; };
    if (f.unit >= 0)
        add("unit", f.unit == UNIT_H264 ? "h264" : "vendor");
    if (f.selector >= 0)
        add("sel", std::to_string(f.selector));
    if (f.request >= 0)
        add("req", f.request == UVC_SET_CUR ? "set" : "get");
    if (f.nth) {
        add("nth", std::to_string(f.nth));
        add("count", std::to_string(f.count));
    }
    if (f.kind == SimFaultKind::Hang)
        add("ms", std::to_string(f.ms));
    if (f.kind == SimFaultKind::Short && f.cut)
        add("cut", std::to_string(f.cut));
    if (f.kind == SimFaultKind::Garbage) {
        if (f.at)
            add("at", std::to_string(f.at));
        if (!f.bytes.empty()) {
            static const char hex[] = "0123456789abcdef";
            std::string h;
            for (uint8_t b : f.bytes) {
                h += hex[b >> 4];
                h += hex[b & 15];
            }
            add("bytes", h);
        }
    }
    if (f.kind == SimFaultKind::FlipBit)
        add("bit", std::to_string(f.bit));
    return s;
}

}  // namespace kiro::sim
