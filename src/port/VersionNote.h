// Version information carried in an ELF note, so that a Linux build answers
// the same questions a Windows version resource answers.
//
// Note name "KiroSDK", type kVersionNoteType. Descriptor, little-endian:
//   u32 signature 0xFEEF04BD, u32 structure version 0x00010000,
//   u32 file version MS, LS, u32 product version MS, LS,
//   then string tables: a table key ("040403b6"), pairs of value name and
//   value, an empty name closing the table; an empty key closes the list.
//   Every text is UTF-8 and NUL-terminated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kiro::port {

constexpr char kVersionNoteName[] = "KiroSDK";
constexpr uint32_t kVersionNoteType = 0x4B56;
constexpr uint32_t kVersionSignature = 0xFEEF04BD;

struct VersionNoteContent {
    uint32_t fileMS = 0, fileLS = 0, productMS = 0, productLS = 0;
    struct Table {
        std::string key;
        std::vector<std::pair<std::string, std::string>> values;
    };
    std::vector<Table> tables;
};

// Finds the descriptor of the first note with this name and type in an ELF
// image (32- or 64-bit, either byte order), looking at note sections and
// note segments. Every offset and size is checked against the buffer.
bool FindElfNote(const uint8_t *data, size_t size, const char *name, uint32_t type,
                 std::vector<uint8_t> &desc);

bool ParseVersionNote(const uint8_t *desc, size_t size, VersionNoteContent &out);

}  // namespace kiro::port

// Emits a version note into the object being compiled. tableKey, value texts:
// string literals; the words: constant expressions.
#define KIRO_VERSION_NOTE_STRINGS(tableKey, productText, fileDescription) \
    tableKey "\0" \
    "FileDescription\0" fileDescription "\0" \
    "FileVersion\0" productText "\0" \
    "ProductName\0" "KiroSDK\0" \
    "ProductVersion\0" productText "\0" \
    "\0" \
    "\0"

#define KIRO_EMIT_VERSION_NOTE(ident, tableKey, productText, fileDescription, ms, ls) \
    namespace { \
    constexpr char ident##_strings[] = KIRO_VERSION_NOTE_STRINGS(tableKey, productText, fileDescription); \
    struct ident##_layout { \
        uint32_t namesz, descsz, type; \
        char name[8]; \
        uint32_t words[6]; \
        char strings[(sizeof(ident##_strings) + 3) & ~size_t(3)]; \
    }; \
    constexpr ident##_layout ident##_make() \
    { \
        ident##_layout n{}; \
        n.namesz = sizeof(::kiro::port::kVersionNoteName); \
        n.descsz = static_cast<uint32_t>(6 * 4 + sizeof(ident##_strings)); \
        n.type = ::kiro::port::kVersionNoteType; \
        for (size_t i = 0; i < sizeof(::kiro::port::kVersionNoteName); ++i) \
            n.name[i] = ::kiro::port::kVersionNoteName[i]; \
        n.words[0] = ::kiro::port::kVersionSignature; \
        n.words[1] = 0x00010000; \
        n.words[2] = (ms); \
        n.words[3] = (ls); \
        n.words[4] = (ms); \
        n.words[5] = (ls); \
        for (size_t i = 0; i < sizeof(ident##_strings); ++i) \
            n.strings[i] = ident##_strings[i]; \
        return n; \
    } \
    } \
    __attribute__((used, section(".note.kirosdk.version"), aligned(4))) \
    const ident##_layout ident = ident##_make();
