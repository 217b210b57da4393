// libFuzzer target: the trace-log decoder (what kirotool trace decode runs
// on a log file of any origin), and a line written by the encoder coming
// back as it was written.
#include "trace/TraceCodec.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly the input, so that a read past it is caught.
    const std::vector<uint8_t> log(data, data + size);
    const std::vector<std::string> lines = kiro::DecodeTraceLog(log.data(), log.size());
    size_t total = 0;
    for (const auto &l : lines)
        total += l.size();
    if (total > size)
        __builtin_trap();

    // One printable line, encoded and decoded, keeps everything but the
    // character its record gives to the carriage return.
    std::wstring line;
    for (size_t i = 0; i < size && line.size() < 200; ++i)
        if (data[i] >= 0x21 && data[i] < 0x7F)
            line.push_back(static_cast<wchar_t>(data[i]));
    if (line.empty())
        return 0;
    const std::wstring withFeed = line + L"\n";
    const std::vector<uint8_t> record = kiro::EncodeTraceRecord(withFeed);
    const std::vector<std::string> back = kiro::DecodeTraceLog(record.data(), record.size());
    if (back.size() != 1 || back[0] != std::string(line.begin(), line.end()))
        __builtin_trap();
    return 0;
}
