// kirotool info, read, write, reset: one camera of the device list, through
// the identification getters and the address-space functions.
#include "Command.h"
#include "DeviceList.h"
#include "DirectPath.h"
#include "Output.h"
#include "ResultWords.h"
#include "XuControls.h"

#include "KiroSDK.h"
#include "KiroSDKEx.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <cwctype>

namespace kirotool {
namespace {

// Turns a fixed-size field into text: it stops at the first zero byte or after n bytes, so the
// field needs no terminator. A byte outside 0x20..0x7E becomes a dot; the bytes 41 31 07 00 give
// "A1.". A field that starts with zero gives an empty string, which Info uses to recognise an
// unknown part number.
std::string Text(const BYTE *p, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n && p[i]; ++i)
        s += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '.';
    return s;
}

// The digits argument is a minimum width, padded with zeros: Hex(5, 4) gives "0x0005", while a
// larger number is printed in full. Two prefix characters, at most eight digits of a 32-bit value
// and the terminator fit the 16-byte buffer.
std::string Hex(unsigned v, int digits)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%0*X", digits, v);
    return b;
}

// Characters from 0x80 up become a question mark, so the result is plain ASCII and therefore valid
// UTF-8, which the JSON library demands when it dumps a string.
std::string Narrow(const WCHAR *w)
{
    std::string s;
    for (; *w; ++w)
        s += (*w < 0x80) ? static_cast<char>(*w) : '?';
    return s;
}

// Turns a FALSE from the library into a CommandError, which ends the command. Info uses it for the
// getters it cannot do without; optional ones are tested with a plain if instead.
void Require(BOOL ok, const char *what)
{
    if (!ok)
        throw CommandError{std::string(what) + " failed"};
}

// Serves the text output alone; the JSON output carries the raw mode number, so a mode without a
// name here is still visible there.
const char *MemModeWords(BYTE m)
{
    return m == 1 ? "SPI flash" : m == 0 ? "EEPROM" : "unknown";
}

// Collects everything into one JSON object first and prints at the end, so a required getter that
// fails ends the command before any partial report appears. The text form is then built from the
// same object and the local variables.
int Info(const Options &opts)
{
    Devices devs;
    const BYTE idx = PickDevice(opts, devs);
    // Stays in scope until the function returns, so all the getters below run while it exists.
    // Being declared after devs, it is also destroyed before the device list.
    const DirectPath direct(idx, TIVEX_EX_STEP_INFO, "the device status", true);
    nlohmann::json j;
    j["device"] = idx;

    // The getters from here to the hub and port are optional: when one fails, its key is left out
    // of the object, and the text output skips keys that are absent.
    std::vector<char> name(1024, 0);
    if (TIVEX_GetFriendlyName(name.data(), idx))
        j["friendly_name"] = std::string(name.data());
    std::vector<WCHAR> path(1024, 0);
    if (TIVEX_GetDevPath(path.data(), idx))
        j["device_path"] = Narrow(path.data());
    WORD vid = 0, pid = 0, bcd = 0, hub = 0, port = 0;
    if (TIVEX_GetVidPid(&vid, &pid, idx)) {
        j["vid"] = Hex(vid, 4);
        j["pid"] = Hex(pid, 4);
    }
    if (TIVEX_GetBcdDevice(&bcd, idx))
        j["bcd_device"] = Hex(bcd, 4);
    if (TIVEX_GetHubPort(&hub, &port, idx)) {
        j["hub"] = hub;
        j["port"] = port;
    }

    BYTE family = 0;
    DWORD sigWord = 0;
    BYTE part[8] = {};
    Require(TIVEX_GetBackendInfo(&family, &sigWord, part, idx), "TIVEX_GetBackendInfo");
    BYTE sig[4];
    // Copying the word byte by byte keeps its order in memory, so on a little-endian machine the
    // lowest byte becomes the first character of the signature.
    std::memcpy(sig, &sigWord, 4);
    // An unknown part is no part number: null, not an empty text.
    const std::string partNo = Text(part, 8);
    j["chip"] = {{"family", HexId(family, 2)}, {"signature", Text(sig, 4)},
                 {"part_no", partNo.empty() ? nlohmann::json(nullptr) : nlohmann::json(partNo)}};

    BYTE fw[11] = {};
    Require(TIVEX_GetIntFwVer(fw, idx), "TIVEX_GetIntFwVer");
    j["internal_fw_version"] = Text(fw, sizeof fw);

    BYTE xu[12] = {};
    Require(TIVEX_GetXuCtrlVer(xu, idx), "TIVEX_GetXuCtrlVer");
    // Both versions are stored low byte first: the bytes 00 03 at offsets 2 and 3 give 0x0300,
    // which is the first version counted as generation B.
    const unsigned xuVer = xu[2] | (xu[3] << 8), exVer = xu[6] | (xu[7] << 8);
    const bool genB = xuVer >= 0x300;
    // Generation B implies extended addressing. A generation A camera has it only with the prefix
    // "FF" and version exactly 1; the bytes 46 46 01 00 therefore give generation A with extended
    // addressing.
    const bool extAddr = genB || (Text(xu, 2).find("FF") != std::string::npos && xuVer == 1);
    j["xu_ctrl_version"] = {{"prefix", Text(xu, 2)}, {"version", Hex(xuVer, 4)},
                            {"ex_mem_prefix", Text(xu + 4, 2)}, {"ex_mem_version", Hex(exVer, 4)}};
    j["generation"] = genB ? "B" : "A";
    j["extended_addressing"] = extAddr;

    BYTE hw[8] = {};
    DWORD fpgaValid = 0;
    Require(TIVEX_GetHwVerAll(hw, &fpgaValid, idx), "TIVEX_GetHwVerAll");
    j["hw_version"] = {{"chip", Hex(hw[0], 2)}};
    // The last four bytes hold an FPGA version only when the library sets the valid flag. Without
    // it the key is absent from the JSON and the text line ends after the chip number.
    if (fpgaValid)
        j["hw_version"]["fpga"] = {hw[4], hw[5], hw[6], hw[7]};

    WORD sensorId = 0, extFw = 0;
    BYTE setfile[12] = {};
    Require(TIVEX_GetModuleInfo(&sensorId, &extFw, setfile, idx), "TIVEX_GetModuleInfo");
    j["module"] = {{"ext_sensor_ap_id", Hex(sensorId, 4)}, {"ext_fw_version", Hex(extFw, 4)},
                   {"setfile_version", Text(setfile, sizeof setfile)}};

    BYTE fwRec[16] = {};
    Require(TIVEX_GetFwVer(fwRec, idx), "TIVEX_GetFwVer");

    // A failed read counts as a camera without an H.264 unit rather than as an error: null in the
    // JSON, "none" in the text.
    WORD h264 = 0;
    if (TIVEX_GetH264CtrlVer(&h264, idx))
        j["h264_ctrl_version"] = Hex(h264, 4);
    else
        j["h264_ctrl_version"] = nullptr;

    // Unknown (a camera that does not advertise its status) is null, not a
    // guess.
    BYTE hs = 0, mem = 0;
    const bool speedKnown = TVIEX_GetUsbSpeed(&hs, idx) != FALSE;
    const bool memKnown = TVIEX_GetAsicExtMemMode(&mem, idx) != FALSE;
    j["high_speed"] = speedKnown ? nlohmann::json(hs != 0) : nlohmann::json(nullptr);
    j["ext_mem_mode"] = memKnown ? nlohmann::json(mem) : nlohmann::json(nullptr);
    // Builds the reason that follows "unknown" in the text output. It stays empty when control
    // 0x19 is not reported missing, and otherwise brings its own leading space and parentheses, so
    // it can be appended directly.
    const auto noStatus = MissingXuControls(idx, {0x19});
    const std::string why = noStatus.empty() ? std::string() : " (" + NotAdvertisedText(noStatus) + ")";

    if (opts.json) {
        PrintJson(j);
        return kExitOk;
    }
    // Strings are taken out as they are because dump() would put them in quotes; numbers such as
    // the hub go through dump(), so 3 prints as 3.
    auto str = [&](const nlohmann::json &v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
    std::printf("device %u\n", idx);
    for (const char *k : {"friendly_name", "device_path", "vid", "pid", "bcd_device", "hub", "port"})
        if (j.contains(k))
            std::printf("  %-20s %s\n", k, str(j[k]).c_str());
    // The temporary string joined from "part unknown" and the reason lives until the end of the
    // whole printf call, so the pointer from c_str() stays valid while it is printed.
    std::printf("  %-20s %s (family %u, signature \"%s\")\n", "chip",
                partNo.empty() ? ("part unknown" + why).c_str() : partNo.c_str(), family,
                str(j["chip"]["signature"]).c_str());
    std::printf("  %-20s %s, %s extended addressing\n", "generation", genB ? "B" : "A", extAddr ? "with" : "without");
    std::printf("  %-20s \"%s\"\n", "internal firmware", str(j["internal_fw_version"]).c_str());
    std::printf("  %-20s %s %s, %s %s\n", "XU control version", str(j["xu_ctrl_version"]["prefix"]).c_str(),
                Hex(xuVer, 4).c_str(), str(j["xu_ctrl_version"]["ex_mem_prefix"]).c_str(), Hex(exVer, 4).c_str());
    std::printf("  %-20s chip 0x%02X", "hardware version", hw[0]);
    if (fpgaValid)
        std::printf(", FPGA %u.%u.%u.%u", hw[4], hw[5], hw[6], hw[7]);
    std::printf("\n");
    std::printf("  %-20s \"%s\"\n", "setfile version", str(j["module"]["setfile_version"]).c_str());
    std::printf("  %-20s sensor id 0x%04X, firmware 0x%04X\n", "external module", sensorId, extFw);
    if (j["h264_ctrl_version"].is_null())
        std::printf("  %-20s none\n", "H.264 unit");
    else
        std::printf("  %-20s version 0x%04X\n", "H.264 unit", h264);
    if (speedKnown)
        std::printf("  %-20s %s\n", "USB speed", hs ? "high speed" : "full speed");
    else
        std::printf("  %-20s unknown%s\n", "USB speed", why.c_str());
    if (memKnown)
        std::printf("  %-20s %u (%s)\n", "external memory", mem, MemModeWords(mem));
    else
        std::printf("  %-20s unknown%s\n", "external memory", why.c_str());
    return kExitOk;
}

// ---- address spaces -----------------------------------------------------------

using Read16 = BOOL (*)(WORD, DWORD, BYTE *, BYTE);
using Read32 = BOOL (*)(DWORD, DWORD, BYTE *, BYTE);

// One row per address space. A null function pointer means that the space does not support that
// direction at that address width; Plan checks this before Transfer1 makes the call.
struct Space {
    const char *name;
    Read16 read16, write16;
    Read32 read32, write32;
    BYTE code;   // for the general 32-bit functions; 0 when the pair above serves
    BYTE option;
};

// These two wrappers fix the trailing arguments of the general 32-bit functions, so that int-rom
// has the same signature as the other table entries and needs no special case in the transfer
// code.
BOOL IntRomRead(DWORD a, DWORD n, BYTE *p, BYTE i) { return TIVEX_DwAddrRead(a, n, p, i, 9, 0); }
BOOL IntRomWrite(DWORD a, DWORD n, BYTE *p, BYTE i) { return TIVEX_DwAddrWrite(a, n, p, i, 9); }

// The gaps decide what Plan allows: mcu-code has no write function, codec has 16-bit functions
// only and int-rom 32-bit ones only. Completion takes its names from this table, but the error
// text in FindSpace and the SPACE help text spell the list out, so a new space must be added there
// too.
const Space kSpaces[] = {
    {"reg", TIVEX_RegRead, TIVEX_RegWrite, TIVEX_DwRegRead, TIVEX_DwRegWrite, 0, 0},
    {"sensor", TIVEX_SensorRegRead, TIVEX_SensorRegWrite, TIVEX_DwSensorRegRead, TIVEX_DwSensorRegWrite, 0, 0},
    {"mcu", TIVEX_McuDataRead, TIVEX_McuDataWrite, TIVEX_DwMcuDataRead, TIVEX_DwMcuDataWrite, 0, 0},
    {"mcu-code", TIVEX_McuCodeRead, nullptr, TIVEX_DwMcuCodeRead, nullptr, 0, 0},
    {"codec", TIVEX_CodecRegRead, TIVEX_CodecRegWrite, nullptr, nullptr, 0, 0},
    {"int-rom", nullptr, nullptr, IntRomRead, IntRomWrite, 0, 0},
};

// Matches the exact, case-sensitive name and returns a reference into the static table, which is
// why Transfer can keep a plain pointer to the row. An unknown name is a usage error that lists
// the choices.
const Space &FindSpace(const std::string &name)
{
    for (const Space &s : kSpaces)
        if (name == s.name)
            return s;
    throw CommandError{"unknown space \"" + name + "\" (reg, sensor, mcu, mcu-code, codec, int-rom)", kExitUsage};
}

std::vector<std::string> SpaceNames()
{
    std::vector<std::string> names;
    for (const Space &s : kSpaces)
        names.push_back(s.name);
    return names;
}

// Base 0 lets the prefix choose the notation: "0x10" is 16, "10" is ten and "010" is octal 8.
// Requiring that the whole text was used refuses "12k", and the test for a leading minus is needed
// because stoull would wrap "-1" to a huge number. Empty or overflowing text makes stoull throw,
// which ends in the same usage error.
unsigned long long ParseNumber(const std::string &text, const char *what)
{
    try {
        size_t used = 0;
        unsigned long long v = std::stoull(text, &used, 0);
        if (used == text.size() && text[0] != '-')
            return v;
    } catch (const std::exception &) {
    }
    throw CommandError{std::string("bad ") + what + " \"" + text + "\"", kExitUsage};
}

// The outcome of Plan. Once returned, it has at least one byte, ends no later than 4 GiB and has a
// function for the requested direction at the chosen width; Transfer1 relies on that.
struct Transfer {
    const Space *space;
    DWORD addr;
    DWORD len;
    bool wide;   // 32-bit address
};

// 16-bit functions while the range stays inside window 0 (unless --width 32),
// the windowed 32-bit ones otherwise.
Transfer Plan(const std::string &spaceName, const std::string &addrText, unsigned long long len, int width, bool write)
{
    Transfer t{&FindSpace(spaceName), 0, 0, false};
    // Refuses only a space that has no write function of either width, such as mcu-code. A space
    // that lacks just one width is dealt with further down, once the width is known.
    if (write && !t.space->write16 && !t.space->write32)
        throw CommandError{std::string("space ") + t.space->name + " is read-only", kExitUsage};
    const unsigned long long addr = ParseNumber(addrText, "address");
    if (addr > 0xFFFFFFFFull)
        throw CommandError{"address " + addrText + " is beyond 32 bits", kExitUsage};
    if (len == 0)
        throw CommandError{"nothing to transfer", kExitUsage};
    // Bounding the address and the length separately keeps the 64-bit sum below from wrapping and
    // makes the later casts to DWORD lossless.
    if (len > 0xFFFFFFFFull)
        throw CommandError{"length " + std::to_string(len) + " is beyond 32 bits (at most 4294967295 bytes)",
                           kExitUsage};
    // The end is exclusive, so a sum of exactly 4 GiB is allowed: address 0xFFFFFFFF with length 1
    // passes, with length 2 it does not.
    if (addr + len > 0x100000000ull)
        throw CommandError{"the range ends beyond 4 GiB", kExitUsage};
    if (width == 16 && addr + len > 0x10000)
        throw CommandError{"a 16-bit address reaches 0x0000..0xFFFF only", kExitUsage};
    t.addr = static_cast<DWORD>(addr);
    t.len = static_cast<DWORD>(len);
    // A width of 0 means that none was forced. Address 0xFFF0 with 0x10 bytes ends at exactly
    // 0x10000 and stays 16-bit; one byte more makes the whole transfer 32-bit.
    t.wide = width == 32 || addr + len > 0x10000;
    const bool have = t.wide ? (write ? t.space->write32 : t.space->read32) != nullptr
                             : (write ? t.space->write16 : t.space->read16) != nullptr;
    // A low address in a space with 32-bit functions only, such as int-rom at 0x100, moves to
    // those functions. With --width 16 the choice was explicit, so it is refused. There is no move
    // the other way: codec beyond 0xFFFF ends in the error below.
    if (!have && !t.wide && (write ? t.space->write32 : t.space->read32) && width != 16)
        t.wide = true;
    else if (!have)
        throw CommandError{std::string("space ") + t.space->name + (write ? " cannot be written" : " cannot be read") +
                               (t.wide ? " with 32-bit addresses" : " with 16-bit addresses"),
                           kExitUsage};
    return t;
}

// Prints 16 bytes to a row. Missing bytes of the last row are padded with three spaces each, so
// its text column lines up: 18 bytes from 0x100 give a full row at 00000100 and one at 00000110
// with two bytes and 14 gaps.
void HexDump(DWORD base, const std::vector<BYTE> &data)
{
    for (size_t i = 0; i < data.size(); i += 16) {
        std::printf("%08X ", static_cast<unsigned>(base + i));
        std::string ascii;
        for (size_t k = 0; k < 16; ++k) {
            if (i + k < data.size()) {
                std::printf(" %02X", data[i + k]);
                ascii += std::isprint(data[i + k]) ? static_cast<char>(data[i + k]) : '.';
            } else {
                std::printf("   ");
            }
        }
        std::printf("  |%s|\n", ascii.c_str());
    }
}

// One call of the space's function for `n` bytes at `addr`.
bool Transfer1(const Transfer &t, bool write, DWORD addr, DWORD n, BYTE *p, BYTE idx)
{
    // The pointer is called without a null test because Plan has already made sure that it exists.
    // The cast to WORD below loses nothing, since a 16-bit range ends at 0x10000 at the latest.
    if (t.wide)
        return (write ? t.space->write32 : t.space->read32)(addr, n, p, idx) != FALSE;
    return (write ? t.space->write16 : t.space->read16)(static_cast<WORD>(addr), n, p, idx) != FALSE;
}

// A file is read or written in pieces of this size, so that a long range
// never has to be held in memory whole.
constexpr DWORD kPiece = 0x10000;

// Prints the address with eight digits for a 32-bit transfer and four for a 16-bit one, so the
// message also shows which kind of function failed.
std::string FailedAt(const char *verb, const Transfer &t, DWORD addr, DWORD n)
{
    return std::string(verb) + " " + Bytes(n) + " of " + t.space->name + " at " + Hex(addr, t.wide ? 8 : 4) +
           " failed";
}

int Read(const Options &opts, const std::string &space, const std::string &addr, const std::string &lenText,
         const std::string &out, int width)
{
    Transfer t = Plan(space, addr, ParseNumber(lenText, "length"), width, false);
    // The limit applies to hex dump and JSON alike, since both hold the whole range in memory. It
    // is tested before the device is opened, as are the range checks in Plan.
    if (out.empty() && t.len > kMaxHeld)
        throw CommandError{Bytes(t.len) + " is more than the " + Bytes(kMaxHeld) +
                               " (16 MiB) printed at once; with -o FILE any length is streamed to the file in pieces",
                           kExitUsage};
    Devices devs;
    const BYTE idx = PickDevice(opts, devs);
    if (!out.empty()) {
        // Opened only after the arguments were checked and a camera was picked, so a failure there
        // leaves an existing file of that name untouched; from here on its old content is gone.
        std::ofstream f(std::filesystem::path(out), std::ios::binary | std::ios::trunc);
        if (!f)
            throw CommandError{"cannot write " + out};
        std::vector<BYTE> piece(t.len < kPiece ? t.len : kPiece);
        // The last piece may be shorter: 0x18000 bytes go as 0x10000 and then 0x8000. A failure
        // ends the command but leaves the earlier pieces in the file, and the message says how
        // many bytes those are.
        for (DWORD done = 0; done < t.len;) {
            const DWORD n = t.len - done < kPiece ? t.len - done : kPiece;
            if (!Transfer1(t, false, t.addr + done, n, piece.data(), idx))
                throw CommandError{FailedAt("reading", t, t.addr + done, n) + " (" + Bytes(done) + " are in " + out +
                                   ")"};
            f.write(reinterpret_cast<const char *>(piece.data()), static_cast<std::streamsize>(n));
            if (!f)
                throw CommandError{"cannot write " + out};
            done += n;
        }
        // Closing flushes what is still buffered, so an error such as a full disk may show up only
        // now. The stream is tested again before success is reported.
        f.close();
        if (!f)
            throw CommandError{"cannot write " + out};
        Report({{"space", t.space->name}, {"address", t.addr}, {"length", t.len}, {"file", out}},
               Bytes(t.len) + " written to " + out);
        return kExitOk;
    }
    std::vector<BYTE> data(t.len);
    if (!Transfer1(t, false, t.addr, t.len, data.data(), idx))
        throw CommandError{FailedAt("reading", t, t.addr, t.len)};
    if (opts.json) {
        PrintJson({{"space", t.space->name}, {"address", t.addr}, {"length", t.len},
                   {"data", DataHex(data.data(), data.size())}});
        return kExitOk;
    }
    HexDump(t.addr, data);
    return kExitOk;
}

int Write(const Options &opts, const std::string &space, const std::string &addr,
          const std::vector<std::string> &args, int width)
{
    // @FILE is written in pieces as it is read, so its size is the only limit.
    const bool fromFile = args.size() == 1 && !args[0].empty() && args[0][0] == '@';
    std::vector<BYTE> data;
    std::ifstream f;
    unsigned long long len = 0;
    const std::string name = fromFile ? args[0].substr(1) : std::string();
    if (fromFile) {
        // The error code overload keeps file_size from throwing its own exception; a missing size
        // and a failed open then give the same message, before the returned length is used.
        std::error_code ec;
        len = std::filesystem::file_size(std::filesystem::path(name), ec);
        f.open(std::filesystem::path(name), std::ios::binary);
        if (ec || !f)
            throw CommandError{"cannot read " + name};
    } else {
        data = HexBytes(args);
        len = data.size();
    }
    // Runs before a device is picked, so a bad range never touches the camera. An empty file has
    // length 0 and is refused here as nothing to transfer.
    Transfer t = Plan(space, addr, len, width, true);
    Devices devs;
    const BYTE idx = PickDevice(opts, devs);
    if (fromFile) {
        data.resize(t.len < kPiece ? t.len : kPiece);
        for (DWORD done = 0; done < t.len;) {
            const DWORD n = t.len - done < kPiece ? t.len - done : kPiece;
            // A file that became shorter after its size was taken fails here, because a short read
            // sets the stream's fail state. Pieces already written stay in the camera; the message
            // gives their total so that the user knows where the transfer stopped.
            if (!f.read(reinterpret_cast<char *>(data.data()), static_cast<std::streamsize>(n)))
                throw CommandError{"cannot read " + name + " (" + Bytes(done) + " written)"};
            if (!Transfer1(t, true, t.addr + done, n, data.data(), idx))
                throw CommandError{FailedAt("writing", t, t.addr + done, n) + " (" + Bytes(done) +
                                   " written before)"};
            done += n;
        }
    } else if (!Transfer1(t, true, t.addr, t.len, data.data(), idx)) {
        throw CommandError{FailedAt("writing", t, t.addr, t.len)};
    }
    Report({{"space", t.space->name}, {"address", t.addr}, {"length", t.len}},
           "wrote " + Bytes(t.len) + " of " + t.space->name + " at " + Hex(t.addr, t.wide ? 8 : 4));
    return kExitOk;
}

// What the reset was seen to do: the camera's path leaving the bus, then
// arriving again.
struct ResetWatch {
    // Set before the callback is registered and not changed afterwards, which is why OnResetChange
    // may read it without taking the lock.
    std::wstring path;
    std::mutex lock;
    std::condition_variable changed;
    // Both are guarded by the lock. The second is set only after the first, so an arrival that was
    // not preceded by a removal does not count as a return.
    bool left = false, back = false;
};

// Compares without regard to case and requires both paths to end together: "usb#A1" matches
// "USB#a1", but "usb#a1" does not match "usb#a12".
bool SamePath(const WCHAR *a, const std::wstring &b)
{
    size_t i = 0;
    for (; a[i] && i < b.size(); ++i)
        if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i])))
            return false;
    return !a[i] && i == b.size();
}

// Records the events of the watched camera and wakes Reset; changes of other devices return before
// the lock is taken. It notifies while holding the lock, so Reset cannot see the flag, return and
// destroy the condition variable before notify_all has finished.
void OnResetChange(const TIVEX_EX_DEVICE_CHANGE *c, void *ctx)
{
    auto *w = static_cast<ResetWatch *>(ctx);
    if (!SamePath(c->szDevPath, w->path))
        return;
    std::lock_guard<std::mutex> g(w->lock);
    if (c->dwEvent == TIVEX_EX_DEVICE_REMOVAL)
        w->left = true;
    else if (c->dwEvent == TIVEX_EX_DEVICE_ARRIVAL && w->left)
        w->back = true;
    w->changed.notify_all();
}

// A camera restarts within a few seconds of the request.
constexpr int kResetLeaveSeconds = 5;
// Counted from the moment the camera was seen to leave, not from the request, so the two waits
// together may take up to 25 seconds.
constexpr int kResetReturnSeconds = 20;

int Reset(const Options &opts)
{
    Devices devs;
    const BYTE idx = PickDevice(opts, devs);
    const DirectPath direct(idx, TIVEX_EX_STEP_RESET, "the reset", true);
    const std::string dev = "device " + std::to_string(idx);
    ResetWatch w;
    std::vector<WCHAR> path(1024, 0);
    if (TIVEX_GetDevPath(path.data(), idx))
        w.path = path.data();
    // Watched from before the request, so that a quick restart is not missed.
    TIVEX_ExDeviceChangeRegisterCallback(OnResetChange, &w);
    // Removes the callback on every way out, including the throws below. Locals are destroyed in
    // reverse order, so the lock is released first, then the callback is removed, and only then
    // does the watch it points to go away. Keep the declarations in this order.
    struct Unregister {
        ~Unregister() { TIVEX_ExDeviceChangeRegisterCallback(nullptr, nullptr); }
    } unregister;
    if (!TIVEX_ExDeviceReset(idx)) {
        const auto missing = MissingXuControls(idx, {0x1D});
        throw CommandError{"reset not sent to " + dev +
                           (missing.empty() ? std::string(": the request was refused")
                                            : ": " + NotAdvertisedText(missing) + " (the reset control)")};
    }
    if (direct.Taken()) {
        // The camera's comings and goings are not reported while its
        // interface is away from the class driver: say only what is known.
        Report({{"device", idx}, {"reset", "sent"}, {"left_bus", nullptr}, {"returned", nullptr}},
               "reset sent to " + dev + "; it restarts (not watched while its interface was taken from the class "
                                        "driver)");
        return kExitOk;
    }
    std::unique_lock<std::mutex> g(w.lock);
    // The condition is tested before any waiting, so a removal that was recorded before the lock
    // was taken here is not lost.
    if (!w.changed.wait_for(g, std::chrono::seconds(kResetLeaveSeconds), [&] { return w.left; }))
        throw CommandError{"reset sent to " + dev + ", but the camera did not leave the bus within " +
                           std::to_string(kResetLeaveSeconds) + " s: it did not restart"};
    if (!w.changed.wait_for(g, std::chrono::seconds(kResetReturnSeconds), [&] { return w.back; }))
        throw CommandError{"reset sent to " + dev + "; the camera left the bus and has not come back within " +
                           std::to_string(kResetReturnSeconds) + " s"};
    // Released before the report is printed, so that a further device event need not wait for the
    // output.
    g.unlock();
    Report({{"device", idx}, {"reset", "sent"}, {"left_bus", true}, {"returned", true}},
           "reset sent to " + dev + "; it left the bus and came back");
    return kExitOk;
}

// Parsing runs no command: each callback stores a closure in the selected action, to be called
// later. The closures refer to the options and the action slot by reference, so both must outlive
// the parse.
RegisterCommand reg(20, [](CLI::App &app, Options &opts, Action &selected) {
    auto *info = app.add_subcommand("info", "What the library knows about one camera: chip, versions, status");
    info->callback([&opts, &selected] { selected = [&opts] { return Info(opts); }; });

    struct Args {
        std::string space, addr, len, out;
        std::vector<std::string> data;
        int width = 0;
    };
    // The options bind to members of this object, which must therefore outlive this function; the
    // closures hold shared copies of the pointer. The read and write commands use the same object,
    // and width stays 0 unless --width is given.
    auto a = std::make_shared<Args>();
    const char *spaces = "Address space: reg, sensor, mcu, mcu-code, codec, int-rom";
    auto *read = app.add_subcommand("read", "Read bytes of an address space (hex dump, or raw bytes with -o)");
    Completes(read->add_option("SPACE", a->space, spaces)->required(), SpaceNames());
    read->add_option("ADDR", a->addr, "Start address; beyond 0xFFFF the 32-bit windowed functions are used")
        ->required();
    read->add_option("LEN", a->len, "Number of bytes")->required();
    read->add_option("-o,--output", a->out, "Write the raw bytes to this file");
    read->add_option("--width", a->width, "Force 16- or 32-bit addressing")->check(CLI::IsMember({16, 32}));
    read->callback([&opts, &selected, a] {
        selected = [&opts, a] { return Read(opts, a->space, a->addr, a->len, a->out, a->width); };
    });

    auto *write = app.add_subcommand("write", "Write bytes to an address space");
    Completes(write->add_option("SPACE", a->space, spaces)->required(), SpaceNames());
    write->add_option("ADDR", a->addr, "Start address")->required();
    // Takes one or more arguments, so hex bytes may be given as separate words. Write treats the
    // data as a file name only when there is a single argument that starts with @.
    write->add_option("DATA", a->data, "Hex bytes (\"12 34\", \"0x1234\") or @FILE")->required();
    write->add_option("--width", a->width, "Force 16- or 32-bit addressing")->check(CLI::IsMember({16, 32}));
    write->callback([&opts, &selected, a] {
        selected = [&opts, a] { return Write(opts, a->space, a->addr, a->data, a->width); };
    });

    auto *reset = app.add_subcommand("reset", "Restart the camera's controller (it leaves the bus and returns)");
    reset->callback([&opts, &selected] { selected = [&opts] { return Reset(opts); }; });
});

}  // namespace
}  // namespace kirotool
