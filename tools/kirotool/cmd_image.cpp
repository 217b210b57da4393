// kirotool crc16 FILE, kirotool image check FILE: what the library's loader
// and CRC-16 say about an image file.
#include "Command.h"
#include "ImageHeader.h"
#include "Output.h"
#include "ResultWords.h"

#include "KiroSDK.h"
#include "dev/IcList.h"  // header-only chip table: the signatures images carry

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace kirotool {
namespace {

// Two commands end in the library's CRC-16, taken over different bytes. One sums the file exactly
// as read from disk; the other lets the library load it into a 64 KiB buffer, sums the size the
// library reports, and then judges the header by itself. The load has to come before the size
// query and the header test, since both look at its outcome. Parsing only stores a closure in
// selected, and failures leave as CommandError.
int Crc16(const Options &opts, const std::string &file)
{
    std::vector<unsigned char> data;
    if (!ReadFileBytes(file, data))
        throw CommandError{"cannot read " + file};
    WORD crc = TIVEX_CRC16Calculate(data.data(), static_cast<DWORD>(data.size()));
    if (opts.json) {
        PrintJson({{"file", file}, {"size", data.size()}, {"crc16", HexId(crc, 4)}});
    } else {
        std::printf("%s: %zu bytes, CRC-16 0x%04X\n", file.c_str(), data.size(), crc);
    }
    return kExitOk;
}

// What makes an image doubtful even where the loader takes it: an image
// starts with a header whose bytes 0x40-0x41 are two letters of its chip's
// signature. Empty, truncated and random files fail that.
std::vector<std::string> HeaderDoubts(const std::string &file, DWORD size, const BYTE *image)
{
    if (size == 0)
        return {"the file is empty: it holds no image"};
    // 0x42 is the smallest size that contains both signature bytes. A 65-byte file would have its
    // byte 0x41 come from the buffer's fill and not from the file.
    if (size < 0x42)
        return {"the file is too short (" + Bytes(size) + ") to hold an image header"};
    for (const kiro::IC_LIST_ENTRY &chip : kiro::kIcList) {
        if (!kiro::IsKnownFamily(chip.dwFamily))
            continue;
        // Any two neighbouring letters count: a signature "ABCD" accepts AB, BC and CD. The i + 1
        // bound keeps the scan inside the array even when the signature fills it without a
        // terminator.
        for (size_t i = 0; i + 1 < sizeof chip.szSignature && chip.szSignature[i + 1]; ++i)
            if (static_cast<BYTE>(chip.szSignature[i]) == image[0x40] &&
                static_cast<BYTE>(chip.szSignature[i + 1]) == image[0x41])
                return {};
    }
    char b[8];
    std::snprintf(b, sizeof b, "%02X %02X", image[0x40], image[0x41]);
    return {file + " has no plausible image header: bytes 0x40-0x41 (" + b + ") are no chip's signature"};
}

int ImageCheck(const Options &opts, const std::string &file, bool noValidate)
{
    std::vector<BYTE> image(65536, 0xFF);
    std::wstring path = WidePath(file);
    BYTE code = TIVEX_LoadBinFileFromPath2(image.data(), path.c_str(), noValidate ? 1 : 0);
    DWORD size = 0;
    TIVEX_GetBinFileSize(&size);
    if (code != 0)
        throw CommandError{file + ": " + ResultWords(code) + " (code " + std::to_string(code) + ")"};
    std::string sig;
    for (int i = 0x40; i < 0x42; ++i)
        sig += (image[i] >= 0x20 && image[i] < 0x7F) ? static_cast<char>(image[i]) : '.';
    const WORD crc = TIVEX_CRC16Calculate(image.data(), size);
    std::vector<std::string> doubts = HeaderDoubts(file, size, image.data());
    if (doubts.empty()) {
        const std::string cut = ImageEndsEarly(image.data(), size);
        if (!cut.empty())
            doubts.push_back(file + ": " + cut + " (kirotool upgrade refuses it without --force)");
    }
    if (opts.json) {
        PrintJson({{"file", file},
                   {"validated", !noValidate},
                   {"result", code},
                   {"result_text", ResultWords(code)},
                   {"size", size},
                   {"signature", sig},
                   {"crc16", HexId(crc, 4)},
                   {"warnings", doubts}});
        return kExitOk;
    }
    std::printf("%s: %s (code %u)\n", file.c_str(), ResultWords(code), code);
    std::printf("  size       %s\n", Bytes(size).c_str());
    std::printf("  signature  \"%s\" (bytes 0x40-0x41: %02X %02X)\n", sig.c_str(), image[0x40], image[0x41]);
    std::printf("  CRC-16     0x%04X\n", crc);
    std::fflush(stdout);
    for (const std::string &d : doubts)
        Note("warning: " + d);
    return kExitOk;
}

// The option variables are shared pointers captured by value, because this lambda has returned by
// the time parsing fills them and the action runs.
RegisterCommand reg(40, [](CLI::App &app, Options &opts, Action &selected) {
    auto file = std::make_shared<std::string>();
    auto *crc = app.add_subcommand("crc16", "CRC-16/CMS of a file, as TIVEX_CRC16Calculate computes it");
    crc->add_option("FILE", *file, "File to checksum")->required();
    crc->callback([&opts, &selected, file] { selected = [&opts, file] { return Crc16(opts, *file); }; });

    auto *image = app.add_subcommand("image", "Firmware image files");
    image->require_subcommand(1);
    auto imageFile = std::make_shared<std::string>();
    auto noValidate = std::make_shared<bool>(false);
    auto *check = image->add_subcommand("check", "Load an image as the library does and report the result");
    check->add_option("FILE", *imageFile, "Image file (.bin)")->required();
    check->add_flag("--no-validate", *noValidate, "Skip the 512-byte size rule and the signature check");
    check->callback([&opts, &selected, imageFile, noValidate] {
        selected = [&opts, imageFile, noValidate] { return ImageCheck(opts, *imageFile, *noValidate); };
    });
});

}  // namespace
}  // namespace kirotool
