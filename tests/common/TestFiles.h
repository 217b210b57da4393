// Scratch folders and files for tests, plus an INI reader that is
// independent of the library's own.
#pragma once

#include <atomic>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace kirotest {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir()
    {
        static std::atomic<unsigned> counter{0};
        std::random_device rd;
        path_ = fs::temp_directory_path() /
                ("kiro_test_" + std::to_string(rd()) + "_" + std::to_string(counter++));
        fs::create_directories(path_);
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path Path(const std::string &name) const { return path_ / name; }
    std::string Narrow(const std::string &name) const { return Path(name).string(); }
    std::wstring Wide(const std::string &name) const { return Path(name).wstring(); }

private:
    fs::path path_;
};

inline void WriteBytes(const fs::path &p, const std::vector<uint8_t> &b)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline void WriteText(const fs::path &p, const std::string &t)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << t;
}

inline std::string ReadText(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// An image of `size` bytes: zeros with the chip signature at 0x40.
inline std::vector<uint8_t> Image(size_t size, uint8_t fill = 0x00)
{
    std::vector<uint8_t> b(size, fill);
    if (size > 0x41) {
        b[0x40] = 'C';
        b[0x41] = 'K';
    }
    return b;
}

inline std::string Lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

inline std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The value of key in section, or false when absent.
inline bool IniValue(const fs::path &p, const std::string &section, const std::string &key, std::string *value)
{
    std::string text = ReadText(p), cur;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = Trim(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
        if (!line.empty() && line[0] == '[') {
            cur = Lower(Trim(line.substr(1, line.find(']') - 1)));
            continue;
        }
        size_t eq = line.find('=');
        if (cur == Lower(section) && eq != std::string::npos && Lower(Trim(line.substr(0, eq))) == Lower(key)) {
            if (value)
                *value = Trim(line.substr(eq + 1));
            return true;
        }
    }
    return false;
}

inline std::string IniGet(const fs::path &p, const std::string &key, const std::string &section = "MP_FEATURES")
{
    std::string v;
    return IniValue(p, section, key, &v) ? v : std::string("<absent>");
}

}  // namespace kirotest
