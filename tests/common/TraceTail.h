// Reads back what the library traced during a test: turns file tracing on at
// every level through an INI file beside the test executable, and decodes the
// lines appended to the log since the capture began.
#pragma once

#include "port/port.h"
#include "trace/TraceCodec.h"
#include "trace/XTrace.h"
#include "common/TestSupport.h"

#include <algorithm>
#include <string>
#include <vector>

namespace kirotest {

class TraceTail {
public:
    // levels: bit n switches level n on (bit 4 the failure level X).
    explicit TraceTail(unsigned levels = 0x1F)
    {
        const std::wstring ini = kiro::port::ExecutableDir() + kIniName;
        std::string text = "[OUTPUT]\r\nFILE=1\r\nVIEW=0\r\n";
        const char *const keys[5] = {"LEVEL_0", "LEVEL_1", "LEVEL_2", "LEVEL_3", "LEVEL_X"};
        for (unsigned i = 0; i < 5; ++i)
            text += std::string(keys[i]) + ((levels >> i) & 1 ? "=1\r\n" : "=0\r\n");
        kiro::port::WriteWholeFile(ini, text.data(), text.size());
        kiro::XTrace::ResetForTest();
        kiro::XTrace::Configure(kIniName);
        std::vector<uint8_t> bytes;
        kiro::port::ReadWholeFile(kiro::XTrace::LogFilePath(), bytes);
        start_ = bytes.size();
    }
    ~TraceTail()
    {
        const std::wstring log = kiro::XTrace::LogFilePath();
        kiro::XTrace::ResetForTest();
        kirotest::RemoveFile(kiro::port::ExecutableDir() + kIniName);
        if (!log.empty())
            kirotest::RemoveFile(log);
    }

    // The decoded lines written since construction, each the caller's text
    // without the "file(line) : [thread] " head.
    std::vector<std::string> Lines() const
    {
        std::vector<uint8_t> bytes;
        kiro::port::ReadWholeFile(kiro::XTrace::LogFilePath(), bytes);
        const size_t from = std::min(start_, bytes.size());
        std::vector<std::string> lines;
        for (const auto &l : kiro::DecodeTraceLog(bytes.data() + from, bytes.size() - from))
            lines.push_back(Strip(l));
        return lines;
    }

    bool Has(const std::string &line) const
    {
        auto all = Lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    size_t Count(const std::string &line) const
    {
        auto all = Lines();
        return static_cast<size_t>(std::count(all.begin(), all.end(), line));
    }

private:
    static std::string Strip(const std::string &line)
    {
        size_t at = line.find("] ");
        return at == std::string::npos ? line : line.substr(at + 2);
    }

    static constexpr const wchar_t *kIniName = L"KiroUnitTrace.ini";
    size_t start_ = 0;
};

}  // namespace kirotest
