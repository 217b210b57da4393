// The one-byte result codes of the image and MFi functions, in words.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kirotool {

inline const char *ResultWords(unsigned code)
{
    static const char *const words[] = {
        "success",
        "the path names no .bin file",
        "the path is empty or the file cannot be opened",
        "the file size is not a multiple of 512 bytes",
        "the file is larger than 65536 bytes",
        "fewer bytes were read than the file holds",
        "the header signature does not match the camera",
        "the serial number is too long (at most 16 characters)",
        "the serial number has a digit outside its radix",
        "the identification parameters are too long (at most 480 bytes)",
        "the MFi block does not fit in 4096 bytes",
        "the INI file was not found",
        "the image carries no MFi block",
        "the serial counter could not be saved to the INI file",
        "the INI file cannot be written (a folder, a device or a read-only file)",
        "unknown result",
        "the file is empty",
    };
    return code < sizeof words / sizeof words[0] ? words[code] : "unknown result";
}

inline std::wstring WidePath(const std::string &p)
{
    return std::filesystem::path(p).wstring();
}

inline bool ReadFileBytes(const std::string &path, std::vector<unsigned char> &out)
{
    std::ifstream f(std::filesystem::path(path), std::ios::binary);
    if (!f)
        return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace kirotool
