// Files for the fuzz targets whose parser reads a path: one private folder per
// fuzzing process, so that parallel jobs and ctest entries never share one.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kirofuzz {

inline const std::string &FuzzDir()
{
    static const std::string dir = [] {
        std::filesystem::path p = std::filesystem::temp_directory_path() /
                                  ("kiro-fuzz-" + std::to_string(static_cast<long>(getpid())));
        std::filesystem::create_directories(p);
        std::string s = p.string();
        // Gone again when the fuzzer exits normally.
        static std::string keep = s;
        std::atexit([] { std::error_code ec; std::filesystem::remove_all(keep, ec); });
        return s;
    }();
    return dir;
}

inline std::string FuzzPath(const char *name)
{
    return FuzzDir() + "/" + name;
}

inline void WriteFuzzFile(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    if (size && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);
}

inline std::wstring Wide(const std::string &s)
{
    return std::wstring(s.begin(), s.end());
}

}  // namespace kirofuzz
