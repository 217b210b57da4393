// libFuzzer target: the USB descriptor walk that finds the Video Control
// interface and its extension units, fed arbitrary bytes.
#include "uvc/UvcDescriptors.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly `size` bytes so that any read past it is caught.
    std::vector<uint8_t> bytes(data, data + size);
    kiro::UvcDescriptorInfo info;
    bool found = kiro::ParseUvcDescriptors(bytes.data(), bytes.size(), info);
    // Units belong to a Video Control interface.
    if ((info.hasVendorXu || info.hasH264Xu) && !found)
        std::abort();
    return 0;
}
