// libFuzzer target: the reader of /proc/<pid>/stat that tells a lock owner's
// start time (its command name may hold anything, ')' and spaces included).
#include "port/port.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly the input, so that a read past it is caught.
    const std::vector<char> text(data, data + size);
    uint64_t start = 0xA5A5A5A5A5A5A5A5ull;
    const kiro::port::ProcessState st = kiro::port::ParseProcStat(text.data(), text.size(), &start);
    if (st != kiro::port::ProcessState::Running && start != 0xA5A5A5A5A5A5A5A5ull)
        __builtin_trap();   // only a start time that was read is stored
    return 0;
}
