// kirotool crc16 FILE, kirotool image check FILE: what the library's loader
// and CRC-16 say about an image file.
#include "Command.h"
#include "ResultWords.h"

#include "KiroSDK.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace kirotool {
namespace {

int Crc16(const Options &opts, const std::string &file)
{
    std::vector<unsigned char> data;
    if (!ReadFileBytes(file, data))
        throw CommandError{"cannot read " + file};
    WORD crc = TIVEX_CRC16Calculate(data.data(), static_cast<DWORD>(data.size()));
    if (opts.json) {
        std::cout << nlohmann::json{{"file", file}, {"size", data.size()}, {"crc16", crc}}.dump() << "\n";
    } else {
        std::printf("%s: %zu bytes, CRC-16 0x%04X\n", file.c_str(), data.size(), crc);
    }
    return kExitOk;
}

int ImageCheck(const Options &opts, const std::string &file, bool noValidate)
{
    std::vector<BYTE> image(65536, 0xFF);
    std::wstring path = WidePath(file);
    BYTE code = TIVEX_LoadBinFileFromPath2(image.data(), path.c_str(), noValidate ? 1 : 0);
    DWORD size = 0;
    TIVEX_GetBinFileSize(&size);
    bool loaded = code == 0;
    std::string sig;
    for (int i = 0x40; i < 0x42; ++i)
        sig += (image[i] >= 0x20 && image[i] < 0x7F) ? static_cast<char>(image[i]) : '.';
    WORD crc = loaded ? TIVEX_CRC16Calculate(image.data(), size) : 0;
    if (opts.json) {
        nlohmann::json j{{"file", file}, {"validated", !noValidate}, {"result", code}, {"result_text", ResultWords(code)}};
        if (loaded) {
            j["size"] = size;
            j["signature"] = sig;
            j["crc16"] = crc;
        }
        std::cout << j.dump() << "\n";
    } else {
        std::printf("%s: %s (code %u)\n", file.c_str(), ResultWords(code), code);
        if (loaded) {
            std::printf("  size       %u bytes\n", static_cast<unsigned>(size));
            std::printf("  signature  \"%s\" (bytes 0x40-0x41: %02X %02X)\n", sig.c_str(), image[0x40], image[0x41]);
            std::printf("  CRC-16     0x%04X\n", crc);
        }
    }
    return loaded ? kExitOk : kExitFailure;
}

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
