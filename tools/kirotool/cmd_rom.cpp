// kirotool rom detect | read | dump | write: the external ROM of one camera
// through the public C API.
#include "History.h"
#include "Sha256.h"
#include "Command.h"
#include "DeviceList.h"
#include "DirectPath.h"
#include "LibraryPath.h"
#include "Output.h"
#include "ResultWords.h"
#include "Progress.h"
#include "RomParts.h"
#include "Terminal.h"
#include "XuControls.h"

#include "KiroSDK.h"
#include "KiroSDKEx.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace kirotool {
namespace {

// The camera list for one command; freed on the way out.
struct RomInfo {
    // False means an I2C EEPROM; a mode other than 1 ends up here too.
    bool flash = false;
    std::string name;
    DWORD size = 0;      // the addressed size the library reports (64 KiB for every flash)
    DWORD partSize = 0;  // what the part holds; 0 when the part is not in the library's list
    BYTE supFlag = 0;
    BYTE ckTable[6] = {};
};

// What the getters say of a camera whose ROM has been decided.
RomInfo Describe(BYTE dev)
{
    // The getters' return values are not looked at, so a field keeps its zero or empty start value
    // where a getter stores nothing.
    RomInfo r;
    BYTE mode = 0;
    TVIEX_GetAsicExtMemMode(&mode, dev);
    r.flash = mode == 1;
    WCHAR name[33] = {};
    TIVEX_GetFlashName(name, dev);
    r.name = ToConsole(name);
    TIVEX_GetFlashSize(&r.size, dev);
    r.partSize = PartSize(dev);
    TIVEX_GetFWFlashSupFlag(&r.supFlag, dev);
    TIVEX_GetCKFlashTable(r.ckTable, dev);
    return r;
}

// Why identifying the ROM did not work, as far as a host can tell: the
// camera left, or it does not advertise the controls generation B
// identifies its ROM with.
std::string Unidentified(BYTE dev)
{
    if (CameraGone(dev))
        return "camera removed";
    if (GenerationB(dev)) {
        const auto missing = MissingXuControls(dev, {0x1A, 0x1B, 0x1C});
        if (!missing.empty())
            return NotAdvertisedText(missing) + ", which identifying the external ROM needs";
    }
    return "the external ROM could not be identified";
}

RomInfo Detect(BYTE dev)
{
    if (!TIVEX_ExQueryExtRomType(dev))
        throw CommandError{Unidentified(dev)};
    return Describe(dev);
}

// For a read: the ROM identified, or, where the camera cannot identify it
// but can read it (the ROM read controls advertised), nothing, with a note
// saying why the range is not checked against the part.
bool DetectForRead(BYTE dev, RomInfo &r)
{
    if (TIVEX_ExQueryExtRomType(dev)) {
        r = Describe(dev);
        return true;
    }
    const std::string why = Unidentified(dev);
    const bool cannotIdentify = why.rfind("the camera does not advertise", 0) == 0;
    if (!cannotIdentify || !MissingXuControls(dev, {0x03, 0x18}).empty())
        throw CommandError{why};
    Note(why + "; reading without the part's size");
    return false;
}

// Reads the ROM in the largest pieces the camera takes: the streamed
// 512-byte read where it has it, the 32-byte read otherwise. Each piece
// costs a window selection and a new stream besides its data, so the
// pieces are large; the progress display still moves four times per 64 KiB.
bool ReadRom(BYTE dev, DWORD addr, DWORD len, BYTE *out, ProgressBar *progress)
{
    constexpr DWORD kStep = 0x4000;
    bool fast = true;
    for (DWORD done = 0; done < len;) {
        // A read is safe to leave at any piece: under an InterruptGuard a
        // stop ends it there (the bar stays where it got to).
        if (StopRequested())
            return false;
        const DWORD n = len - done < kStep ? len - done : kStep;
        bool ok = fast && TIVEX_DwExtRomRead512Fast(addr + done, n, out + done, dev);
        if (!ok) {
            fast = false;
            ok = TIVEX_DwExtRomRead(addr + done, n, out + done, dev) != FALSE;
        }
        if (!ok)
            return false;
        done += n;
        if (progress)
            progress->Update(done);
    }
    return true;
}

// The bytes a range may reach: the part's own size, else the addressed size.
DWORD Bound(const RomInfo &r) { return r.partSize ? r.partSize : r.size; }

// A range past the fitted part would wrap onto its first bytes, the firmware.
void CheckRange(const RomInfo &r, unsigned long long addr, unsigned long long len)
{
    // A bound of 0 means that neither size is known, and then the range is not checked. Otherwise
    // a part of 0x20000 bytes refuses 0x20 bytes at 0x1FFF0, since they end at 0x20010. The sum is
    // 64 bits wide, so it does not wrap at 4 GiB. Callers must pass a length of at least 1,
    // because the message prints the last address.
    const DWORD bound = Bound(r);
    if (bound && addr + len > bound)
        throw CommandError{"the range " + HexId(addr, 8) + ".." + HexId(addr + len - 1, 8) + " runs past the ROM's " +
                               Bytes(bound) + (r.partSize ? "" : " (addressed; the part's own size is not known)") +
                               " (kirotool rom detect)",
                           kExitUsage};
}

// Unknown values become null: an EEPROM has no part name, and a part size of 0 would look like a
// measurement.
nlohmann::json RomJson(BYTE dev, const RomInfo &r)
{
    return nlohmann::json{{"device", dev},
                         {"kind", r.flash ? "spi-flash" : "eeprom"},
                         {"part", r.flash ? nlohmann::json(r.name) : nlohmann::json()},
                         {"size", r.size},
                         {"part_size", r.partSize ? nlohmann::json(r.partSize) : nlohmann::json()},
                         {"support_flag", r.supFlag},
                         {"ck_table", {{"data", DataHex(r.ckTable, 6)}}}};
}

void PrintRom(const Options &opts, BYTE dev, const RomInfo &r)
{
    if (opts.json) {
        PrintJson(RomJson(dev, r));
    } else {
        std::string size = Bytes(r.size);
        // Tells the addressed size from the capacity of the part, because the two can differ and
        // range checks prefer the capacity.
        if (r.flash && !r.partSize)
            size += " addressed (the part's own size is not known)";
        else if (r.partSize != r.size)
            size += " addressed (the part holds " + Bytes(r.partSize) + ")";
        std::printf("#%u  %s\n", dev, r.flash ? "SPI flash" : "I2C EEPROM");
        std::printf("  part           %s\n", r.flash ? r.name.c_str() : "-");
        std::printf("  size           %s\n", size.c_str());
        std::printf("  support flag   %u\n", r.supFlag);
        std::printf("  CK table       %s\n", HexText(r.ckTable, 6).c_str());
    }
}

int CmdDetect(const Options &opts, bool all)
{
    Devices devs;
    if (!all) {
        const BYTE dev = PickDevice(opts, devs);
        const DirectPath direct(dev, TIVEX_EX_STEP_ROM, "ROM detection", true);
        PrintRom(opts, dev, Detect(dev));
        return kExitOk;
    }
    if (devs.count == 0)
        throw CommandError{"no camera found"};
    // The background query: every camera on a worker of its own.
    const BOOL ok = TIVEX_QueryExtRom();
    // Under --json one document: the list, or the error alone.
    nlohmann::json roms = nlohmann::json::array();
    for (BYTE dev = 0; ok && opts.json && dev < devs.count; ++dev)
        roms.push_back(RomJson(dev, Describe(dev)));
    for (BYTE dev = 0; !opts.json && dev < devs.count; ++dev)
        PrintRom(opts, dev, Describe(dev));
    if (!ok)
        throw CommandError{"the external ROM of at least one camera could not be identified"};
    if (opts.json)
        PrintJson({{"devices", roms}});
    return kExitOk;
}

void WriteOut(const std::string &file, const std::vector<BYTE> &data)
{
    std::ofstream f(std::filesystem::path(file), std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!f)
        throw CommandError{"cannot write " + file};
}

int CmdRead(const Options &opts, const std::string &addrText, const std::string &lenText, const std::string &file)
{
    const unsigned long long addr = ParseNumber(addrText, "address");
    const unsigned long long len = ParseNumber(lenText, "length");
    if (len == 0 || addr > 0xFFFFFFFFul || len > kMaxHeld || addr + len > 0x100000000ull)
        throw CommandError{"the range must be 1 byte to 16 MiB inside 32-bit addresses", kExitUsage};
    Devices devs;
    const BYTE dev = PickDevice(opts, devs);
    const DirectPath direct(dev, TIVEX_EX_STEP_ROM, "ROM detection", true);
    RomInfo r;
    if (DetectForRead(dev, r))
        CheckRange(r, addr, len);
    std::vector<BYTE> data(len);
    ProgressBar bar("read");
    bar.Phase("read", len);
    if (!ReadRom(dev, static_cast<DWORD>(addr), static_cast<DWORD>(len), data.data(), &bar))
        throw CommandError{CameraGone(dev) ? "camera removed" : "the read failed"};
    bar.Finish(len);
    if (!file.empty()) {
        WriteOut(file, data);
        Report({{"address", addr}, {"length", len}, {"file", file}}, Bytes(len) + " written to " + file);
        return kExitOk;
    }
    if (opts.json) {
        PrintJson({{"address", addr}, {"length", len}, {"data", DataHex(data.data(), data.size())}});
        return kExitOk;
    }
    PrintRows(addr, data);
    return kExitOk;
}

// What a dump reads of a ROM that cannot be identified and no --size names:
// the firmware area every part has.
constexpr DWORD kDumpDefaultSize = 0x10000;

int CmdDump(const Options &opts, const std::string &file, const std::string &sizeText)
{
    DWORD asked = 0;
    if (!sizeText.empty()) {
        const unsigned long long n = ParseNumber(sizeText, "size");
        if (n == 0 || n > kMaxHeld)
            throw CommandError{"the size must be 1 byte to 16 MiB", kExitUsage};
        asked = static_cast<DWORD>(n);
    }
    Devices devs;
    const BYTE dev = PickDevice(opts, devs);
    const DirectPath direct(dev, TIVEX_EX_STEP_ROM, "ROM detection", true);
    RomInfo r;
    DWORD size = 0;
    if (DetectForRead(dev, r)) {
        if (asked)
            CheckRange(r, 0, asked);
        // The whole part, beyond the 64 KiB every part is addressed as.
        size = asked ? asked : Bound(r);
    } else {
        size = asked ? asked : kDumpDefaultSize;
    }
    if (!size)
        throw CommandError{"the ROM size is not known"};
    std::vector<BYTE> data(size);
    ProgressBar bar("dump");
    bar.Phase("dump", size);
    if (!ReadRom(dev, 0, size, data.data(), &bar))
        throw CommandError{CameraGone(dev) ? "camera removed" : "the read failed"};
    bar.Finish(size);
    WriteOut(file, data);
    Report({{"file", file}, {"size", size}}, Bytes(size) + " written to " + file);
    return kExitOk;
}

const char kWriteForced[] =
    "kirotool: forced exit during a ROM write: the range may hold a partial write; run the same rom write again\n";

int CmdWrite(const Options &opts, const std::string &addrText, const std::string &source)
{
    const unsigned long addr = ParseNumber(addrText, "address");
    if (source.size() < 2 || source[0] != '@')
        throw CommandError{"the data is @FILE", kExitUsage};
    std::vector<unsigned char> data;
    if (!ReadFileBytes(source.substr(1), data))
        throw CommandError{"cannot read " + source.substr(1)};
    if (data.empty() || addr > 0xFFFFFFFFul || addr + data.size() > 0x100000000ull)
        throw CommandError{"nothing to write, or the range leaves 32-bit addresses", kExitUsage};
    // Written in pieces, so that the bar moves and Ctrl-C stops between
    // two of them with every piece before it whole.
    InterruptGuard guard(kWriteForced);
    Devices devs;
    const BYTE dev = PickDevice(opts, devs);
    const DirectPath direct(dev, TIVEX_EX_STEP_ROM, "ROM detection");
    CheckRange(Detect(dev), addr, data.size());
    if (StopRequested())
        throw CommandError{"interrupted before the write: nothing was written"};
    HistoryOp record("rom-write", dev, Sha256Hex(data.data(), data.size()));
    ProgressBar bar("write");
    bar.Phase("write", data.size());
    if (!TIVEX_ExtRomWriteEnable(1, dev))
        throw CommandError{"the ROM could not be opened for writing"};
    constexpr size_t kPiece = 0x1000;
    size_t done = 0;
    bool written = true;
    while (written && done < data.size() && !StopRequested()) {
        const size_t n = std::min(kPiece, data.size() - done);
        written = TIVEX_DwExtRomWrite(static_cast<DWORD>(addr + done), static_cast<DWORD>(n), data.data() + done,
                                      dev) != FALSE;
        if (written)
            bar.Update(done += n);
    }
    const bool closed = TIVEX_ExtRomWriteEnable(0, dev) != FALSE;
    if (!written || done < data.size())
        record.Done(written ? "interrupted" : "failed", written ? "interrupted" : "the write failed");
    bar.Close();
    if (!written)
        throw CommandError{"the write failed"};
    if (done < data.size()) {
        char at[16];
        std::snprintf(at, sizeof at, "0x%08lX", static_cast<unsigned long>(addr + done));
        throw CommandError{"write interrupted after " + std::to_string(done) + " of " + std::to_string(data.size()) +
                           " bytes: the ROM holds the new bytes below " + at +
                           " and the old ones from there on; run the same rom write again"};
    }
    if (StopRequested())
        throw CommandError{"write interrupted after all " + std::to_string(done) +
                           " bytes were written, before the read-back: run kirotool rom read " + addrText + " " +
                           std::to_string(done) + " to check them"};
    // Read back what was written: a flash that was not erased there keeps
    // bits the write could not set.
    std::vector<BYTE> back(data.size());
    bar.Phase("verify", back.size());
    if (!ReadRom(dev, static_cast<DWORD>(addr), static_cast<DWORD>(back.size()), back.data(), &bar)) {
        const std::string why = StopRequested() ? "write interrupted during the read-back: all " + std::to_string(done) +
                                                      " bytes were written but not verified; run kirotool rom read " +
                                                      addrText + " " + std::to_string(done) + " to check them"
                                                : std::string("the read-back failed");
        record.Done("failed", why);
        throw CommandError{why};
    }
    bar.Finish(data.size());
    size_t bad = 0;
    for (size_t i = 0; i < back.size(); ++i)
        bad += back[i] != data[i];
    record.Done(bad ? "failed" : "passed", bad ? "the read-back differs in " + Bytes(bad) : "");
    // One report: a failed read-back is the command's error, not a result.
    if (bad)
        throw CommandError{Bytes(data.size()) + " written at " + HexId(addr, 8) + ", but the read-back differs in " +
                           Bytes(bad) + " (not erased?)"};
    if (!closed)
        throw CommandError{"written, but the ROM could not be closed for writing again"};
    Report({{"address", addr}, {"length", data.size()}, {"mismatches", bad}, {"closed", closed}},
           Bytes(data.size()) + " written at " + HexId(addr, 8) + ", 0 differ on read-back");
    return kExitOk;
}

RegisterCommand reg(40, [](CLI::App &app, Options &opts, Action &selected) {
    auto *rom = app.add_subcommand("rom", "The external ROM: detect, read, dump, write");
    rom->require_subcommand(1);

    auto *detect = rom->add_subcommand("detect", "Identify the external ROM (kind, part, size, support flag)");
    static bool detectAll = false;
    detect->add_flag("--all", detectAll, "Query every listed camera at once, each on a worker of its own");
    detect->callback([&opts, &selected]() { selected = [&opts]() { return CmdDetect(opts, detectAll); }; });

    auto *read = rom->add_subcommand("read", "Read LEN bytes at ADDR");
    static std::string rAddr, rLen, rFile;
    read->add_option("ADDR", rAddr, "ROM address")->required();
    read->add_option("LEN", rLen, "number of bytes")->required();
    read->add_option("-o,--output", rFile, "write the bytes to this file");
    read->callback([&opts, &selected]() { selected = [&opts]() { return CmdRead(opts, rAddr, rLen, rFile); }; });

    auto *dump = rom->add_subcommand("dump", "Read the whole ROM (the fitted part, every byte) into a file");
    static std::string dFile, dSize;
    dump->add_option("-o,--output", dFile, "output file")->required();
    dump->add_option("--size", dSize,
                     "bytes to read from address 0 (default: the fitted part's size; 64 KiB where the part cannot be identified)");
    dump->callback([&opts, &selected]() { selected = [&opts]() { return CmdDump(opts, dFile, dSize); }; });

    auto *write = rom->add_subcommand("write", "Write the bytes of FILE at ADDR and read them back");
    AddHistoryOption(write);
    static std::string wAddr, wSource;
    write->add_option("ADDR", wAddr, "ROM address")->required();
    write->add_option("@FILE", wSource, "the data, as @FILE")->required();
    write->callback([&opts, &selected]() { selected = [&opts]() { return CmdWrite(opts, wAddr, wSource); }; });
});

}  // namespace
}  // namespace kirotool
