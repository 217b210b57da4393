// kirotool led, i2c, dac, user-area, window: the board around the camera
// controller, through the TIVEX_Zt functions.
#include "Command.h"
#include "DeviceList.h"
#include "Output.h"
#include "ResultWords.h"
#include "RomParts.h"

#include "KiroSDK.h"
#include "KiroSDKEx.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace kirotool {
namespace {

void Done(const Options &, const nlohmann::json &j, const std::string &text)
{
    Report(j, text);
}

// The flash user area: the first 64 KiB hold the firmware.
constexpr unsigned long kUserFirst = 0x10000, kUserEnd = 0x200000;

// The bounds on `addr` are tested first, so the sum is formed from a small address. The end is
// exclusive: 0x1FFFFF with length 1 reaches 0x200000 and passes, with length 2 it is refused.
void UserRange(unsigned long addr, unsigned long long len)
{
    if (addr < kUserFirst || addr >= kUserEnd || len == 0 || addr + len > kUserEnd)
        throw CommandError{"the user area is 0x10000 to 0x1FFFFF, at least one byte", kExitUsage};
}

// The library learns the ROM's kind here, which it needs to open the ROM for
// writing; the user area lives only on an SPI flash, and only as far as the
// fitted part reaches: past it, addresses wrap onto the firmware.
void CheckFlash(BYTE dev, unsigned long addr, unsigned long long len)
{
    BYTE mode = 0;
    // The order matters: the query decides the ROM's kind, and the mode is read only if that
    // succeeded. `mode` starts at 0, and any value but 1 is refused.
    if (!TIVEX_ExQueryExtRomType(dev) || !TVIEX_GetAsicExtMemMode(&mode, dev) || mode != 1)
        throw CommandError{"the camera has no SPI flash for a user area"};
    // PartSize gives 0 for a part that is not in the list, and the range is then not checked
    // against the part. With a 512 KiB part, 0x7F000 plus 0x1000 ends exactly at 0x80000 and
    // passes; one byte more is refused.
    const DWORD part = PartSize(dev);
    if (part && addr + len > part)
        throw CommandError{"the range " + HexId(addr, 8) + ".." + HexId(addr + len - 1, 8) +
                               " runs past the flash's " + Bytes(part) + " (kirotool rom detect)",
                           kExitUsage};
}

// The range is checked first, so a refused one never opens the ROM. After a successful return the
// caller must close it again with TIVEX_ExtRomWriteEnable(FALSE), and must not throw before it has
// done so.
void OpenForWriting(BYTE dev, unsigned long addr, unsigned long long len)
{
    CheckFlash(dev, addr, len);
    if (!TIVEX_ExtRomWriteEnable(TRUE, dev))
        throw CommandError{"the ROM could not be opened for writing"};
}

// Both arguments are checked before a device is picked, so a usage error touches no camera. The
// other commands here keep the same order.
int CmdLed(const Options &opts, const std::string &ledText, const std::string &state)
{
    const unsigned long led = ParseNumber(ledText, "LED number (0 to 2)", 2);
    // Only the exact words "on" and "off" pass, so the comparison with "on" further down is enough
    // to tell the two apart.
    if (state != "on" && state != "off")
        throw CommandError{"the LED state is on or off", kExitUsage};
    Devices devs;
    const BYTE dev = PickDevice(opts, devs);
    if (!TIVEX_ZtLedControl(state == "on", static_cast<BYTE>(led), dev))
        throw CommandError{"the LED could not be set"};
    Done(opts, {{"led", led}, {"on", state == "on"}}, "LED " + std::to_string(led) + " " + state);
    return kExitOk;
}

int CmdI2cRead(const Options &opts, const std::string &slaveText, const std::string &regText, const std::string &lenText)
{
    // The limits given to ParseNumber match the types cast to, 0xFF for a BYTE and 0xFFFF for a
    // WORD, so the casts drop nothing.
    const auto slave = static_cast<BYTE>(ParseNumber(slaveText, "device address", 0xFF));
    const auto reg = static_cast<WORD>(ParseNumber(regText, "register", 0xFFFF));
    const unsigned long len = ParseNumber(lenText, "length", 0x10000);
    // A length of 0 is refused here, before the buffer is made and the camera asked.
    if (len == 0)
        throw CommandError{"nothing to read", kExitUsage};
    Devices devs;
    const BYTE dev = PickDevice(opts, devs);
    std::vector<BYTE> data(len);
    if (!TIVEX_ZtI2CRead(slave, reg, static_cast<DWORD>(len), data.data(), dev))
        throw CommandError{"the I2C read failed (the sensor path may still point at that device)"};
    if (opts.json)
        PrintJson({{"i2c_address", slave}, {"register", reg}, {"length", len}, {"data", DataHex(data.data(), data.size())}});
    else
        PrintRows(reg, data);
    return kExitOk;
}

// Success here is the library's word alone: unlike the user-area write, nothing is read back and
// compared.
int CmdI2cWrite(const Options &opts, const std::string &slaveText, const std::string &regText,
                const std::vector<std::string> &hex)
{
    const auto slave = static_cast<BYTE>(ParseNumber(slaveText, "device address", 0xFF));
    const auto reg = static_cast<WORD>(ParseNumber(regText, "register", 0xFFFF));
    std::vector<BYTE> data = HexBytes(hex);
    if (data.empty())
        throw CommandError{"nothing to write", kExitUsage};
    Devices devs;
    const BYTE dev = PickDevice(opts, devs);
    if (!TIVEX_ZtI2CWrite(slave, reg, static_cast<DWORD>(data.size()), data.data(), dev))
        throw CommandError{"the I2C write failed (the sensor path may still point at that device)"};
    Done(opts, {{"i2c_address", slave}, {"register", reg}, {"length", data.size()}}, Bytes(data.size()) + " written");
    return kExitOk;
}

int CmdDac(const Options &opts, const std::string &addrText, const std::vector<std::string> &hex)
{
    const auto addr = static_cast<BYTE>(ParseNumber(addrText, "DAC address", 0xFF));
    std::vector<BYTE> data = HexBytes(hex);
    // The first byte is the DAC register, so two bytes are the least that carry a value. "03 12
    // 34" sends 3 bytes and is reported as 2 bytes written to register 3.
    if (data.size() < 2)
        throw CommandError{"give the DAC register and at least one value byte", kExitUsage};
    // The library takes the count as a BYTE, and a longer list would be cut by the cast. The limit
    // includes the register byte, which leaves 254 value bytes.
    if (data.size() > 0xFF)
        throw CommandError{"at most 255 bytes", kExitUsage};
    Devices devs;
    const BYTE dev = PickDevice(opts, devs);
    if (!TIVEX_ZtDacWrite(addr, static_cast<BYTE>(data.size()), data.data(), dev))
        throw CommandError{"the DAC write failed (the sensor path may still point at the DAC)"};
    Done(opts, {{"dac_address", addr}, {"register", data[0]}, {"length", data.size() - 1}},
         Bytes(data.size() - 1) + " written to DAC register " + std::to_string(data[0]));
    return kExitOk;
}

int CmdUserRead(const Options &opts, const std::string &addrText, const std::string &lenText, const std::string &file)
{
    // The address may be any 32-bit number at this point, so that one outside the user area gets
    // UserRange's message, which names the bounds.
    const unsigned long addr = ParseNumber(addrText, "address", 0xFFFFFFFFul);
    const unsigned long len = ParseNumber(lenText, "length", kUserEnd);
    UserRange(addr, len);
    Devices devs;
    const BYTE dev = PickDevice(opts, devs);
    // Reading needs the range check but not the opening for writing, so this calls CheckFlash
    // directly.
    CheckFlash(dev, addr, len);
    std::vector<BYTE> data(len);
    if (!TIVEX_ZtExtRomRead(static_cast<DWORD>(addr), static_cast<DWORD>(len), data.data(), dev))
        throw CommandError{"the user-area read failed"};
    // A file name takes precedence over JSON output: the bytes go to the file and the report
    // carries its name instead of the data. The file is opened after the camera has been read, so
    // a failed read does not truncate an existing one.
    if (!file.empty()) {
        std::ofstream f(std::filesystem::path(file), std::ios::binary);
        f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
        // One test covers both a failed open and a failed write, because a stream that did not
        // open stays in its failed state through the write.
        if (!f)
            throw CommandError{"cannot write " + file};
        Done(opts, {{"address", addr}, {"length", len}, {"file", file}}, Bytes(len) + " written to " + file);
    } else if (opts.json) {
        PrintJson({{"address", addr}, {"length", len}, {"data", DataHex(data.data(), data.size())}});
    } else {
        PrintRows(addr, data);
    }
    return kExitOk;
}

int CmdUserWrite(const Options &opts, const std::string &addrText, const std::vector<std::string> &args)
{
    const unsigned long addr = ParseNumber(addrText, "address", 0xFFFFFFFFul);
    std::vector<BYTE> data;
    // A lone argument starting with @ names a file: "@data.bin" reads data.bin. With more than one
    // argument all of them go to HexBytes, even if the first starts with @.
    if (args.size() == 1 && !args[0].empty() && args[0][0] == '@') {
        std::vector<unsigned char> bytes;
        if (!ReadFileBytes(args[0].substr(1), bytes))
            throw CommandError{"cannot read " + args[0].substr(1)};
        data.assign(bytes.begin(), bytes.end());
    } else {
        data = HexBytes(args);
    }
    // The length is known only once the data has been gathered, so the range is checked here; an
    // empty file or an empty list is refused as a length of 0.
    UserRange(addr, data.size());
    Devices devs;
    const BYTE dev = PickDevice(opts, devs);
    OpenForWriting(dev, addr, data.size());
    const bool written =
        TIVEX_ZtExtRomWrite(static_cast<DWORD>(addr), static_cast<DWORD>(data.size()), data.data(), dev) != FALSE;
    // Closes before the result of the write is looked at, so that a failed write does not leave
    // the ROM open for writing. Both results are kept and judged afterwards.
    const bool closed = TIVEX_ExtRomWriteEnable(FALSE, dev) != FALSE;
    if (!written)
        throw CommandError{"the user-area write failed"};
    // A flash keeps the bits a program could not set: read back to tell.
    std::vector<BYTE> back(data.size());
    // The ROM is closed again by now; reading works without opening it, as in CmdUserRead.
    if (!TIVEX_ZtExtRomRead(static_cast<DWORD>(addr), static_cast<DWORD>(back.size()), back.data(), dev))
        throw CommandError{"the read-back failed"};
    // Counts differing bytes, not bits. If a byte still holds 0x0F when 0xF0 is programmed, a
    // flash can only clear bits and ends at 0x00, which counts as one.
    size_t bad = 0;
    for (size_t i = 0; i < back.size(); ++i)
        bad += back[i] != data[i];
    // One report: a failed read-back is the command's error, not a result.
    if (bad)
        throw CommandError{Bytes(data.size()) + " written, but the read-back differs in " + Bytes(bad) +
                           " (not erased?)"};
    // Comes after the comparison, so a mismatch is reported ahead of a failed close.
    if (!closed)
        throw CommandError{"written, but the ROM could not be closed for writing again"};
    // Reached only with `bad` at 0 and `closed` true, so these two members have the same values in
    // every successful report.
    Done(opts, {{"address", addr}, {"length", data.size()}, {"mismatches", bad}, {"closed", closed}},
         Bytes(data.size()) + " written, 0 differ on read-back");
    return kExitOk;
}

int CmdUserErase(const Options &opts, const std::string &addrText, const std::string &sectorText)
{
    // The two emptiness tests are equal when both are missing or both are given, so this one
    // comparison demands exactly one.
    if (addrText.empty() == sectorText.empty())
        throw CommandError{"give an address or --sector, not both", kExitUsage};
    unsigned long addr = 0, sector = 0;
    if (!sectorText.empty()) {
        sector = ParseNumber(sectorText, "sector", 0xFFFF);
        // These are the user area's bounds in 4 KiB sectors: 16 * 0x1000 is 0x10000, and sector
        // 511 starts at 0x1FF000 and ends at 0x200000.
        if (sector < 16 || sector > 511)
            throw CommandError{"the user area is sectors 16 to 511", kExitUsage};
    } else {
        addr = ParseNumber(addrText, "address", 0xFFFFFFFFul);
        // Checking one byte is enough: both bounds of the user area are multiples of 0x1000, so
        // the sector around an address inside it lies wholly inside too.
        UserRange(addr, 1);
    }
    Devices devs;
    const BYTE dev = PickDevice(opts, devs);
    // The whole sector is checked against the fitted part, not just the address given. For 0x12345
    // the mask gives 0x12000, so the range is 0x12000 to 0x12FFF.
    OpenForWriting(dev, sectorText.empty() ? addr & ~0xFFFul : sector * 0x1000, 0x1000);
    const bool erased = (!sectorText.empty() ? TIVEX_ZtSpiCmdSectorEraseDwById(static_cast<WORD>(sector), dev)
                                             : TIVEX_ZtSpiCmdSectorEraseDwByAddr(static_cast<DWORD>(addr), dev)) != FALSE;
    // As in CmdUserWrite, the ROM is closed before a failed erase is reported.
    const bool closed = TIVEX_ExtRomWriteEnable(FALSE, dev) != FALSE;
    if (!erased)
        throw CommandError{"the erase failed"};
    // The report names the sector whichever way it was chosen: 0x12345 gives sector 18, and the
    // address reported is its start, 0x12000.
    if (sectorText.empty())
        sector = addr / 0x1000;
    if (!closed)
        throw CommandError{"erased, but the ROM could not be closed for writing again"};
    Done(opts, {{"sector", sector}, {"address", sector * 0x1000}, {"closed", closed}},
         "sector " + std::to_string(sector) + " erased");
    return kExitOk;
}

// Passes the two values on as given; nothing but the 16-bit limit is checked here.
int CmdWindow(const Options &opts, const std::string &wText, const std::string &hText)
{
    const auto w = static_cast<WORD>(ParseNumber(wText, "first value", 0xFFFF));
    const auto h = static_cast<WORD>(ParseNumber(hText, "second value", 0xFFFF));
    Devices devs;
    const BYTE dev = PickDevice(opts, devs);
    if (!TIVEX_ZtConfigureWindow(w, h, dev))
        throw CommandError{"the window could not be configured"};
    Done(opts, {{"first", w}, {"second", h}}, "window " + std::to_string(w) + " x " + std::to_string(h));
    return kExitOk;
}

// Works in two stages: parsing fills the option strings and a callback stores the command in
// `selected`, which is run later. The strings are static because the parser keeps references to
// them after this lambda has returned, and the stored action reads them later still. `opts` and
// `selected` are held by reference, so they must outlive the parse and the run.
RegisterCommand reg(60, [](CLI::App &app, Options &opts, Action &selected) {
    auto *led = app.add_subcommand("led", "Switch board LED N (0 to 2) on or off");
    static std::string ledN, ledState;
    led->add_option("N", ledN, "LED number")->required();
    Completes(led->add_option("STATE", ledState, "on or off")->required(), {"on", "off"});
    led->callback([&opts, &selected]() { selected = [&opts]() { return CmdLed(opts, ledN, ledState); }; });

    auto *i2c = app.add_subcommand("i2c", "Read or write a device on the sensor's I2C bus");
    // Exactly one of read and write must follow, so "i2c" alone is a parse error; user-area below
    // has the same rule.
    i2c->require_subcommand(1);
    auto *ir = i2c->add_subcommand("read", "Read LEN bytes at register REG of device ADDR");
    static std::string irAddr, irReg, irLen;
    ir->add_option("ADDR", irAddr, "device address")->required();
    ir->add_option("REG", irReg, "register")->required();
    ir->add_option("LEN", irLen, "number of bytes")->required();
    ir->callback([&opts, &selected]() { selected = [&opts]() { return CmdI2cRead(opts, irAddr, irReg, irLen); }; });
    auto *iw = i2c->add_subcommand("write", "Write hex bytes at register REG of device ADDR");
    static std::string iwAddr, iwReg;
    // A vector lets the option take several arguments, so the bytes may be typed with spaces
    // between them.
    static std::vector<std::string> iwData;
    iw->add_option("ADDR", iwAddr, "device address")->required();
    iw->add_option("REG", iwReg, "register")->required();
    iw->add_option("HEX", iwData, "the bytes")->required();
    iw->callback([&opts, &selected]() { selected = [&opts]() { return CmdI2cWrite(opts, iwAddr, iwReg, iwData); }; });

    auto *dac = app.add_subcommand("dac", "Write the DAC at ADDR: its register, then the value bytes, in hex");
    static std::string dacAddr;
    static std::vector<std::string> dacData;
    dac->add_option("ADDR", dacAddr, "DAC device address")->required();
    dac->add_option("HEX", dacData, "register byte, then value bytes")->required();
    dac->callback([&opts, &selected]() { selected = [&opts]() { return CmdDac(opts, dacAddr, dacData); }; });

    auto *ua = app.add_subcommand("user-area", "The flash user area (0x10000 to 0x1FFFFF): read, write, erase");
    ua->require_subcommand(1);
    auto *ur = ua->add_subcommand("read", "Read LEN bytes at ADDR");
    static std::string urAddr, urLen, urFile;
    ur->add_option("ADDR", urAddr, "flash address")->required();
    ur->add_option("LEN", urLen, "number of bytes")->required();
    // Not required: when it is left out the string stays empty, which CmdUserRead takes as a
    // request to print the bytes.
    ur->add_option("-o,--output", urFile, "write the bytes to this file");
    ur->callback([&opts, &selected]() { selected = [&opts]() { return CmdUserRead(opts, urAddr, urLen, urFile); }; });
    auto *uw = ua->add_subcommand("write", "Write hex bytes or @FILE at ADDR and read them back");
    static std::string uwAddr;
    static std::vector<std::string> uwData;
    uw->add_option("ADDR", uwAddr, "flash address")->required();
    uw->add_option("DATA", uwData, "hex bytes, or @FILE")->required();
    uw->callback([&opts, &selected]() { selected = [&opts]() { return CmdUserWrite(opts, uwAddr, uwData); }; });
    auto *ue = ua->add_subcommand("erase", "Erase the 4 KiB sector holding ADDR, or sector --sector N");
    static std::string ueAddr, ueSector;
    // Neither this nor --sector is marked required, since either will do; CmdUserErase refuses
    // both together and neither.
    ue->add_option("ADDR", ueAddr, "flash address");
    ue->add_option("--sector", ueSector, "sector number, 16 to 511");
    ue->callback([&opts, &selected]() { selected = [&opts]() { return CmdUserErase(opts, ueAddr, ueSector); }; });

    auto *win = app.add_subcommand("window", "Write the controller's window configuration (two 16-bit values)");
    static std::string winW, winH;
    win->add_option("W", winW, "first value")->required();
    win->add_option("H", winH, "second value")->required();
    win->callback([&opts, &selected]() { selected = [&opts]() { return CmdWindow(opts, winW, winH); }; });
});

}  // namespace
}  // namespace kirotool
