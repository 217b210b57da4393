/*
 * Builds a small ELF64 image in memory and reads the version note back out of it. Descriptor()
 * makes the content, Elf64WithNote() wraps it in a note and a section table, FindElfNote() must
 * return the same content, and ParseVersionNote() must split it into version numbers and string
 * tables. The second test damages or shortens the good image and expects a refusal.
 */
#include "port/VersionNote.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace kiro::port;

namespace {

// Little-endian, whatever the host. It overwrites in place, so the vector must already reach `off`
// + 4.
void Put32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(std::vector<uint8_t> &b, size_t off, uint16_t v)
{
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
}

// A 24-byte head with the signature at 0 and the version numbers at 16 and 20, then terminated
// texts: table key, value name, value. Two empty texts close the table and the list.
std::vector<uint8_t> Descriptor(const char *key, const char *version)
{
    std::vector<uint8_t> d(24, 0);
    Put32(d, 0, kVersionSignature);
    Put32(d, 16, 0x00020003);
    Put32(d, 20, 0x00040005);
    auto add = [&](const char *s) { d.insert(d.end(), s, s + std::strlen(s) + 1); };
    add(key);
    add("ProductVersion");
    add(version);
    add("");
    add("");
    return d;
}

// A minimal little-endian ELF64 image with one SHT_NOTE section.
std::vector<uint8_t> Elf64WithNote(const std::vector<uint8_t> &desc)
{
    // Three 32-bit words (name size, descriptor size, type) and eight bytes for the name, which
    // must fit there with its terminator.
    std::vector<uint8_t> note(12 + 8, 0);
    Put32(note, 0, sizeof kVersionNoteName);
    Put32(note, 4, static_cast<uint32_t>(desc.size()));
    Put32(note, 8, kVersionNoteType);
    std::memcpy(note.data() + 12, kVersionNoteName, sizeof kVersionNoteName);
    note.insert(note.end(), desc.begin(), desc.end());
    // Padding is not counted in the descriptor size written above.
    while (note.size() % 4)
        note.push_back(0);

    std::vector<uint8_t> elf(0x40, 0);
    std::memcpy(elf.data(), "\x7F" "ELF", 4);
    // 2 marks a 64-bit file, the 1 in the next byte little-endian data.
    elf[4] = 2;
    elf[5] = 1;
    size_t noteOff = elf.size();
    elf.resize(noteOff + note.size());
    std::memcpy(elf.data() + noteOff, note.data(), note.size());
    size_t shoff = elf.size();
    // Two section headers; the first stays zero, as ELF reserves entry 0.
    elf.resize(shoff + 2 * 0x40, 0);
    // Type 7 is SHT_NOTE. Offset and size below are 64-bit fields whose upper halves are already
    // zero.
    Put32(elf, shoff + 0x40 + 4, 7);
    Put32(elf, shoff + 0x40 + 0x18, static_cast<uint32_t>(noteOff));
    Put32(elf, shoff + 0x40 + 0x20, static_cast<uint32_t>(note.size()));
    // Offset of the section table; the next two lines give the size and number of its entries.
    Put32(elf, 0x28, static_cast<uint32_t>(shoff));
    Put16(elf, 0x3A, 0x40);
    Put16(elf, 0x3C, 2);
    return elf;
}

TEST(VersionNote, FindsAndParsesTheNote)
{
    std::vector<uint8_t> elf = Elf64WithNote(Descriptor("040403b6", "1.2.3.4"));
    std::vector<uint8_t> desc;
    ASSERT_TRUE(FindElfNote(elf.data(), elf.size(), kVersionNoteName, kVersionNoteType, desc));
    VersionNoteContent c;
    ASSERT_TRUE(ParseVersionNote(desc.data(), desc.size(), c));
    EXPECT_EQ(c.productMS, 0x00020003u);
    EXPECT_EQ(c.productLS, 0x00040005u);
    ASSERT_EQ(c.tables.size(), 1u);
    EXPECT_EQ(c.tables[0].key, "040403b6");
    ASSERT_EQ(c.tables[0].values.size(), 1u);
    EXPECT_EQ(c.tables[0].values[0].second, "1.2.3.4");
}

TEST(VersionNote, DamagedImagesAreRejectedWithoutReadingPastThem)
{
    const std::vector<uint8_t> good = Elf64WithNote(Descriptor("040403b6", "1.2.3.4"));
    // The two section headers are the last 0x80 bytes of the image.
    const size_t shoff = good.size() - 0x80;
    // Each entry overwrites one 32-bit field of the good image. The sizes of 0xFFFFFFF0 would wrap
    // to a small number if a check added to them in 32 bits.
    struct Damage {
        const char *what;
        size_t offset;
        uint32_t value;
    } damages[] = {
        {"section table beyond the file", 0x28, 0x7FFFFFF0},
        {"note offset beyond the file", shoff + 0x40 + 0x18, 0x7FFFFFF0},
        {"note size beyond the file", shoff + 0x40 + 0x20, 0x7FFFFFF0},
        {"descriptor size beyond the note", 0x40 + 4, 0xFFFFFFF0},
        {"name size beyond the note", 0x40, 0xFFFFFFF0},
    };
    for (const auto &d : damages) {
        std::vector<uint8_t> elf = good;
        Put32(elf, d.offset, d.value);
        std::vector<uint8_t> desc;
        EXPECT_FALSE(FindElfNote(elf.data(), elf.size(), kVersionNoteName, kVersionNoteType, desc)) << d.what;
    }
    for (size_t cut = 0; cut < good.size(); cut += 7) {
        // Each cut gets a vector of its own length, so a read past the cut also leaves the buffer.
        std::vector<uint8_t> part(good.begin(), good.begin() + cut);
        std::vector<uint8_t> desc;
        FindElfNote(part.data(), part.size(), kVersionNoteName, kVersionNoteType, desc);  // must not crash
    }
    std::vector<uint8_t> desc = Descriptor("040403b6", "1.2.3.4");
    desc.resize(desc.size() - 3);  // the last texts lose their terminators
    VersionNoteContent c;
    EXPECT_FALSE(ParseVersionNote(desc.data(), desc.size(), c));
    // Long enough for an ELF header, so the wrong leading bytes are what refuses it.
    std::vector<uint8_t> notElf(100, 0x41);
    EXPECT_FALSE(FindElfNote(notElf.data(), notElf.size(), kVersionNoteName, kVersionNoteType, desc));
}

}  // namespace
