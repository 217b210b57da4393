// kirotool mfi build | extract | show: MFi images through the library's
// generation and recovery, and a decoder that explains a block byte by byte.
#include "History.h"
#include "Sha256.h"
#include "Command.h"
#include "Output.h"
#include "ResultWords.h"

#include "KiroSDK.h"
#include "mfi/MFiBlockDecoder.h"  // header-only reader of the block layout

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace kirotool {
namespace {

using namespace kiro::mfi;
using nlohmann::json;

// Builds, recovers and displays the MFi block embedded in a firmware image. Build and extract let
// the library do the work and then read its output back, so what they report comes from the
// generated image or the INI file itself. Show reads the image without calling the library. Build
// and show share two renderers of a decoded block, one for JSON and one for text, and both expect
// a pointer to the start of the block with kBlockSize readable bytes behind it.
constexpr size_t kImageSize = 65536;

// Bytes outside 0x20-0x7E become escapes, so a line feed prints as \x0A. The loop variable is
// unsigned because a negative char would be widened to eight hex digits. A backslash in the text
// passes through unchanged, so the result cannot be converted back without ambiguity.
std::string Printable(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

struct Decoded {
    HeaderView h;
    std::vector<ParamView> params;
};

// Only the start of the data is passed on; the parameter's dataLength plays no part in where the
// text ends.
std::string ParamText(const uint8_t *block, const ParamView &p)
{
    return TextAt(block, p.dataOffset);
}

// Stops at the end of the block even if a damaged length asks for more. The buffer holds exactly a
// space, two digits and the terminator.
std::string Hex(const uint8_t *b, size_t off, size_t n)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n && off + i < kBlockSize; ++i) {
        std::snprintf(buf, sizeof buf, "%s%02X", i ? " " : "", b[off + i]);
        s += buf;
    }
    return s;
}

// Byte data for JSON, clipped to the block like Hex.
std::string Data(const uint8_t *b, size_t off, size_t n)
{
    // The offset is tested first because kBlockSize - off is unsigned and would wrap to a huge
    // count for an offset past the block.
    return off >= kBlockSize ? std::string() : DataHex(b + off, std::min(n, kBlockSize - off));
}

// The first comparison covers a whole run of ids, so it depends on their numeric order.
bool IsTextParam(uint16_t id)
{
    return id <= P_HW_VERSION || id == P_TEAM_ID || id == 12 || id == 13;
}

// Decodes whatever is there: a wrong signature or checksum is reported in the result and does not
// stop the walk. PrintBlock shows the same fields as text, so a change to one usually belongs in
// the other.
json BlockJson(const uint8_t *b)
{
    HeaderView h = DecodeHeader(b);
    json j;
    j["signature1"] = HexId(h.wSignature1, 4);
    j["signature2"] = HexId(h.wSignature2, 4);
    j["param_total"] = h.wParamTotal;
    j["param_address"] = h.wParamAddr;
    j["checksum1"] = {{"stored", HexId(h.bChecksum1, 2)}, {"ok", h.bChecksum1Ok}};
    j["checksum2"] = {{"stored", HexId(h.bChecksum2, 2)}, {"ok", h.bChecksum2Ok}};
    j["vid"] = HexId(h.wVid, 4);
    j["pid"] = HexId(h.wPid, 4);
    j["bcd_device"] = HexId(h.wBcd, 4);
    j["mode"] = h.bMode;
    j["flags"] = HexId(h.bFlags, 2);
    j["serial_prefix_length"] = h.bPrefixLen;
    j["serial_suffix_length"] = h.bSuffixLen;
    json params = json::array();
    for (const ParamView &p : WalkParams(b, h.wParamTotal)) {
        // Offsets from the walker count from the start of the block, while the address counts from
        // the start of the image. With the block at 0x6000, offset 0x40 is reported as 24640,
        // which is 0x6040.
        json e{{"id", p.wId}, {"name", ParamName(p.wId)}, {"address", kBlockImageOffset + p.offset},
               {"length", p.wLength}, {"data", Data(b, p.dataOffset, p.dataLength)}};
        // The text is added beside the raw data, which stays available when the bytes are not
        // printable.
        if (IsTextParam(p.wId))
            e["text"] = ParamText(b, p);
        // Only these two parameters are treated as containers whose data is a list of
        // sub-parameters.
        if (p.wId == P_PROTOCOL || p.wId == P_TRANSPORT) {
            json subs = json::array();
            for (const ParamView &s : WalkSubParams(b, p))
                subs.push_back({{"sub_id", s.wId}, {"name", SubParamName(p.wId, s.wId)}, {"length", s.wLength},
                                {"data", Data(b, s.dataOffset, s.dataLength)}});
            e["sub_parameters"] = subs;
        }
        params.push_back(e);
    }
    j["parameters"] = params;
    // The first call creates the "strings" object, since indexing a null JSON value with a key
    // turns it into one. The valid flag tells an unusable descriptor from an empty string.
    auto desc = [&](const char *name, uint16_t addr, uint16_t len) {
        std::string text;
        bool ok = DescriptorText(b, addr, len, text);
        j["strings"][name] = {{"address", addr}, {"length", len}, {"valid", ok}, {"text", text}};
    };
    desc("protocol_name", h.wProtocolAddr, h.wProtocolLen);
    desc("manufacturer", h.wManufacturerAddr, h.wManufacturerLen);
    desc("serial_number", h.wSerialAddr, h.wSerialLen);
    // The bundle id is read as plain text and not as a string descriptor, so it has no valid flag.
    // A length of 0 means absent, and then the address is not followed.
    j["strings"]["bundle_id"] = {{"address", h.wBundleAddr}, {"length", h.wBundleLen},
                                 {"text", h.wBundleLen ? TextAt(b, AddressOffset(h.wBundleAddr)) : ""}};
    desc("device_name", h.wDevNameAddr, h.wDevNameLen);
    return j;
}

void PrintBlock(const uint8_t *b)
{
    HeaderView h = DecodeHeader(b);
    std::printf("MFi block at 0x6000\n");
    // A wrong signature is only marked, so the remaining fields can still be inspected.
    std::printf("  signatures     0x%04X%s, 0x%04X%s\n", h.wSignature1, h.wSignature1 == kSignature1 ? "" : " (wrong)",
                h.wSignature2, h.wSignature2 == kSignature2 ? "" : " (not 0x9902)");
    std::printf("  checksum 1     0x%02X %s\n", h.bChecksum1, h.bChecksum1Ok ? "ok" : "MISMATCH");
    std::printf("  checksum 2     0x%02X %s\n", h.bChecksum2, h.bChecksum2Ok ? "ok" : "MISMATCH");
    std::printf("  parameters     %u bytes at 0x%04X\n", h.wParamTotal, h.wParamAddr);
    std::printf("  USB identity   VID 0x%04X  PID 0x%04X  bcdDevice 0x%04X  mode %u\n", h.wVid, h.wPid, h.wBcd, h.bMode);
    // The three low bits have names: 0x05 prints app-launch and power-charge. Higher bits show
    // only in the hex value.
    std::printf("  flags          0x%02X%s%s%s\n", h.bFlags, (h.bFlags & 1) ? " app-launch" : "",
                (h.bFlags & 2) ? " app-match" : "", (h.bFlags & 4) ? " power-charge" : "");
    std::printf("  serial split   prefix %u, suffix %u characters\n", h.bPrefixLen, h.bSuffixLen);
    std::printf("Parameters\n");
    for (const ParamView &p : WalkParams(b, h.wParamTotal)) {
        std::printf("  0x%04zX  %2u %-36s len %3u", kBlockImageOffset + p.offset, p.wId, ParamName(p.wId), p.wLength);
        // Text parameters are printed whole and escaped, while other data is cut to 16 bytes to
        // keep the table readable. The JSON form carries all the data within the block.
        if (IsTextParam(p.wId))
            std::printf("  \"%s\"\n", Printable(ParamText(b, p)).c_str());
        else
            std::printf("  %s\n", Hex(b, p.dataOffset, std::min<size_t>(p.dataLength, 16)).c_str());
        // Sub-parameter 1 is shown as text and the rest as hex, without the 16-byte cut used
        // above.
        if (p.wId == P_PROTOCOL || p.wId == P_TRANSPORT)
            for (const ParamView &s : WalkSubParams(b, p))
                std::printf("            .%u %-33s len %3u  %s\n", s.wId, SubParamName(p.wId, s.wId), s.wLength,
                            s.wId == 1 ? ("\"" + Printable(TextAt(b, s.dataOffset)) + "\"").c_str()
                                       : Hex(b, s.dataOffset, s.dataLength).c_str());
    }
    std::printf("Strings\n");
    auto desc = [&](const char *name, uint16_t addr, uint16_t len) {
        std::string text;
        bool ok = DescriptorText(b, addr, len, text);
        // The string built for the argument is a temporary that lives until printf returns, so its
        // c_str() must not be stored for later use.
        std::printf("  0x%04X  %-14s len %3u  %s\n", addr, name, len,
                    ok ? ("\"" + Printable(text) + "\"").c_str() : "(not a string descriptor inside the block)");
    };
    desc("protocol name", h.wProtocolAddr, h.wProtocolLen);
    desc("manufacturer", h.wManufacturerAddr, h.wManufacturerLen);
    desc("serial number", h.wSerialAddr, h.wSerialLen);
    std::printf("  0x%04X  %-14s len %3u  \"%s\"\n", h.wBundleAddr, "bundle id", h.wBundleLen,
                h.wBundleLen ? Printable(TextAt(b, AddressOffset(h.wBundleAddr))).c_str() : "");
    desc("device name", h.wDevNameAddr, h.wDevNameLen);
}

// The first serial parameter wins, and a block without one gives an empty string.
std::string StampedSerial(const uint8_t *b)
{
    HeaderView h = DecodeHeader(b);
    for (const ParamView &p : WalkParams(b, h.wParamTotal))
        if (p.wId == P_SERIAL)
            return ParamText(b, p);
    return std::string();
}

int Build(const Options &opts, const std::string &image, const std::string &ini, const std::string &out)
{
    std::vector<BYTE> buf(kImageSize);
    DWORD len = 0;
    HistoryOp record("mfi-build", -1);
    std::string serial;
    BYTE code = 0;
    try {
        code = StampMFi(record.Db(), image, ini, buf, len, serial);
    } catch (const CommandError &e) {
        record.Done("failed", e.message);
        throw;
    }
    if (code == 0) {
        record.Entry().serial = serial;
        record.Entry().imageSha256 = Sha256Hex(buf.data(), len);
    }
    record.Done(code == 0 ? "passed" : "failed",
                code == 0 ? "" : std::string(ResultWords(code)) + " (code " + std::to_string(code) + ")");
    if (code != 0)
        throw CommandError{"mfi build: " + std::string(ResultWords(code)) + " (code " + std::to_string(code) + ")"};
    std::ofstream f(std::filesystem::path(out), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(buf.data()), len);
    if (!f)
        throw CommandError{"cannot write " + out};
    const uint8_t *block = buf.data() + kBlockImageOffset;
    std::string stamped = StampedSerial(block), next = IniFileValue(ini, "MP_FEATURES", "MFiSerialNumber");
    if (opts.json) {
        json j{{"result", code}, {"result_text", ResultWords(code)}, {"output", out}, {"length", len},
               {"serial_stamped", stamped}, {"serial_next", next}, {"block", BlockJson(block)}};
        PrintJson(j);
    } else {
        std::printf("wrote %s: %u bytes\n", out.c_str(), static_cast<unsigned>(len));
        std::printf("serial number stamped: %s\n", Printable(stamped).c_str());
        std::printf("next serial number in %s: %s\n", ini.c_str(), next.c_str());
        PrintBlock(block);
        std::printf("result: %s (code %u)\n", ResultWords(code), code);
    }
    return kExitOk;
}

int Extract(const Options &opts, const std::string &image, const std::string &ini)
{
    BYTE code = TIVEX_GenerateMFiIniFromBin(image.c_str(), ini.c_str());
    if (code != 0)
        throw CommandError{"mfi extract: " + std::string(ResultWords(code)) + " (code " + std::to_string(code) + ")"};
    std::vector<unsigned char> bytes;
    std::vector<IniKey> keys;
    if (ReadFileBytes(image, bytes) && bytes.size() >= kBlockImageOffset + kBlockSize)
        CollectIniKeys(bytes.data() + kBlockImageOffset, keys);
    if (opts.json) {
        // INI names are data, not JSON keys: one object per key written.
        json written = json::array();
        written.push_back({{"section", "MP_SETTING"}, {"key", "BinFile"},
                           {"value", IniFileValue(ini, "MP_SETTING", "BinFile")}});
        for (const IniKey &k : keys)
            written.push_back({{"section", k.pszSection}, {"key", k.pszKey},
                               {"value", IniFileValue(ini, k.pszSection, k.pszKey)}});
        PrintJson({{"result", code}, {"result_text", ResultWords(code)}, {"ini", ini}, {"keys", written}});
        return kExitOk;
    }
    std::printf("wrote %s\n[MP_SETTING]\n  BinFile=%s\n[MP_FEATURES]\n", ini.c_str(),
                IniFileValue(ini, "MP_SETTING", "BinFile").c_str());
    for (const IniKey &k : keys)
        std::printf("  %s=%s%s\n", k.pszKey, IniFileValue(ini, k.pszSection, k.pszKey).c_str(),
                    k.bOnlyWhenEmpty ? "   (kept when already set)" : "");
    std::printf("result: %s (code %u)\n", ResultWords(code), code);
    return kExitOk;
}

int Show(const Options &opts, const std::string &image)
{
    std::vector<unsigned char> bytes;
    if (!ReadFileBytes(image, bytes))
        throw CommandError{"cannot read " + image};
    // Like the library's working image: erased flash beyond the file.
    bytes.resize(kImageSize, 0xFF);
    // Taken after the resize, which may move the buffer. The resize also cuts longer files to 64
    // KiB and guarantees that the block lies inside it.
    const uint8_t *block = bytes.data() + kBlockImageOffset;
    // Only the first signature decides whether a block is present; the second is merely reported
    // by the renderers.
    if (DecodeHeader(block).wSignature1 != kSignature1)
        throw CommandError{image + ": no MFi block at 0x6000 (first signature " + HexId(Be16(block, 0), 4) + ")"};
    if (opts.json) {
        json j = BlockJson(block);
        // Stays true in this output, because an image without a block has already ended in the
        // error above.
        j["present"] = true;
        PrintJson(j);
    } else {
        PrintBlock(block);
    }
    return kExitOk;
}

RegisterCommand reg(50, [](CLI::App &app, Options &opts, Action &selected) {
    auto *mfi = app.add_subcommand("mfi", "MFi accessory blocks in firmware images");
    mfi->require_subcommand(1);

    struct Args {
        std::string image, ini, out;
    };
    auto a = std::make_shared<Args>();

    auto *build = mfi->add_subcommand("build", "Stamp an image with the MFi block from an INI file (advances its serial)");
    AddHistoryOption(build);
    build->add_option("IMAGE", a->image, "Firmware image (.bin)")->required();
    build->add_option("SETTINGS", a->ini, "MFi INI file")->required();
    build->add_option("-o,--output", a->out, "Image to write")->required();
    build->callback([&opts, &selected, a] { selected = [&opts, a] { return Build(opts, a->image, a->ini, a->out); }; });

    auto *extract = mfi->add_subcommand("extract", "Recover the MFi INI keys from a stamped image");
    extract->add_option("IMAGE", a->image, "Stamped firmware image (.bin)")->required();
    extract->add_option("SETTINGS", a->ini, "INI file to write")->required();
    extract->callback([&opts, &selected, a] { selected = [&opts, a] { return Extract(opts, a->image, a->ini); }; });

    auto *show = mfi->add_subcommand("show", "Decode the MFi block of an image");
    show->add_option("IMAGE", a->image, "Firmware image")->required();
    show->callback([&opts, &selected, a] { selected = [&opts, a] { return Show(opts, a->image); }; });
});

}  // namespace
}  // namespace kirotool
