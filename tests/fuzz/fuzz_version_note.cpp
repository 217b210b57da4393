// libFuzzer target: the version-note reader behind TIVEX_GetProductVersion
// on Linux: the ELF walk that finds the note (sections and segments, 32- and
// 64-bit, either byte order) and the note's own tables.
#include "port/VersionNote.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly the input, so that a read past it is caught.
    const std::vector<uint8_t> image(data, data + size);
    std::vector<uint8_t> desc;
    if (kiro::port::FindElfNote(image.data(), image.size(), kiro::port::kVersionNoteName,
                                kiro::port::kVersionNoteType, desc)) {
        kiro::port::VersionNoteContent c;
        kiro::port::ParseVersionNote(desc.data(), desc.size(), c);
    }
    // The note's tables on their own, as a descriptor.
    kiro::port::VersionNoteContent c;
    kiro::port::ParseVersionNote(image.data(), image.size(), c);
    return 0;
}
