// Fuzz target: persona JSON text. Builds with -DKIRO_BUILD_FUZZ=ON and clang.
#include "sim/SimPersona.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kiro::sim::SimPersona p;
    std::string err;
    kiro::sim::ParsePersonaJson(std::string(reinterpret_cast<const char *>(data), size), p, err);
    return 0;
}
