#include "port/VersionNote.h"

#include <cstring>

namespace kiro::port {

namespace {

class Reader {
public:
    Reader(const uint8_t *data, size_t size, bool bigEndian) : m_data(data), m_size(size), m_be(bigEndian) {}

    bool In(uint64_t off, uint64_t len) const { return off <= m_size && len <= m_size - off; }

    bool U16(uint64_t off, uint64_t &v) const { return Uint(off, 2, v); }
    bool U32(uint64_t off, uint64_t &v) const { return Uint(off, 4, v); }
    bool U64(uint64_t off, uint64_t &v) const { return Uint(off, 8, v); }

private:
    bool Uint(uint64_t off, unsigned n, uint64_t &v) const
    {
        if (!In(off, n))
            return false;
        v = 0;
        for (unsigned i = 0; i < n; ++i) {
            unsigned shift = m_be ? 8 * (n - 1 - i) : 8 * i;
            v |= static_cast<uint64_t>(m_data[off + i]) << shift;
        }
        return true;
    }

    const uint8_t *m_data;
    size_t m_size;
    bool m_be;
};

uint64_t Align4(uint64_t v) { return (v + 3) & ~uint64_t(3); }

// Walks the notes of one note area [off, off + len).
bool ScanNotes(const Reader &r, const uint8_t *data, uint64_t off, uint64_t len, const char *name, uint32_t type,
               std::vector<uint8_t> &desc)
{
    if (!r.In(off, len))
        return false;
    const size_t nameLen = std::strlen(name) + 1;
    uint64_t pos = off;
    const uint64_t end = off + len;
    while (end - pos >= 12) {
        uint64_t namesz, descsz, ntype;
        if (!r.U32(pos, namesz) || !r.U32(pos + 4, descsz) || !r.U32(pos + 8, ntype))
            return false;
        uint64_t nameOff = pos + 12;
        uint64_t descOff = nameOff + Align4(namesz);
        if (descOff > end || Align4(descsz) > end - descOff)
            return false;
        if (ntype == type && namesz == nameLen && std::memcmp(data + nameOff, name, nameLen) == 0) {
            desc.assign(data + descOff, data + descOff + descsz);
            return true;
        }
        pos = descOff + Align4(descsz);
    }
    return false;
}

}  // namespace

bool FindElfNote(const uint8_t *data, size_t size, const char *name, uint32_t type, std::vector<uint8_t> &desc)
{
    if (!data || !name || size < 0x34 || std::memcmp(data, "\x7F" "ELF", 4) != 0)
        return false;
    const bool is64 = data[4] == 2;
    if (data[4] != 1 && data[4] != 2)
        return false;
    if (data[5] != 1 && data[5] != 2)
        return false;
    Reader r(data, size, data[5] == 2);

    uint64_t shoff, shentsize, shnum, phoff, phentsize, phnum;
    bool ok = is64 ? r.U64(0x28, shoff) && r.U16(0x3A, shentsize) && r.U16(0x3C, shnum) && r.U64(0x20, phoff) &&
                         r.U16(0x36, phentsize) && r.U16(0x38, phnum)
                   : r.U32(0x20, shoff) && r.U16(0x2E, shentsize) && r.U16(0x30, shnum) && r.U32(0x1C, phoff) &&
                         r.U16(0x2A, phentsize) && r.U16(0x2C, phnum);
    if (!ok)
        return false;

    const uint64_t minSh = is64 ? 0x40 : 0x28;
    if (shoff && shentsize >= minSh && shnum && r.In(shoff, shentsize * shnum)) {
        for (uint64_t i = 0; i < shnum; ++i) {
            uint64_t sh = shoff + i * shentsize, stype, soff, ssize;
            if (!r.U32(sh + 4, stype))
                break;
            if (stype != 7)  // SHT_NOTE
                continue;
            bool got = is64 ? r.U64(sh + 0x18, soff) && r.U64(sh + 0x20, ssize)
                            : r.U32(sh + 0x10, soff) && r.U32(sh + 0x14, ssize);
            if (got && ScanNotes(r, data, soff, ssize, name, type, desc))
                return true;
        }
    }
    const uint64_t minPh = is64 ? 0x38 : 0x20;
    if (phoff && phentsize >= minPh && phnum && r.In(phoff, phentsize * phnum)) {
        for (uint64_t i = 0; i < phnum; ++i) {
            uint64_t ph = phoff + i * phentsize, ptype, poff, psize;
            if (!r.U32(ph, ptype))
                break;
            if (ptype != 4)  // PT_NOTE
                continue;
            bool got = is64 ? r.U64(ph + 8, poff) && r.U64(ph + 0x20, psize)
                            : r.U32(ph + 4, poff) && r.U32(ph + 0x10, psize);
            if (got && ScanNotes(r, data, poff, psize, name, type, desc))
                return true;
        }
    }
    return false;
}

bool ParseVersionNote(const uint8_t *desc, size_t size, VersionNoteContent &out)
{
    if (!desc || size < 24)
        return false;
    Reader r(desc, size, false);
    uint64_t w[6];
    for (int i = 0; i < 6; ++i)
        r.U32(4 * i, w[i]);
    if (w[0] != kVersionSignature)
        return false;
    VersionNoteContent c;
    c.fileMS = static_cast<uint32_t>(w[2]);
    c.fileLS = static_cast<uint32_t>(w[3]);
    c.productMS = static_cast<uint32_t>(w[4]);
    c.productLS = static_cast<uint32_t>(w[5]);

    size_t pos = 24;
    // A text runs to its zero, which must lie inside the descriptor.
    auto text = [&](std::string &s) -> bool {
        const void *z = pos < size ? std::memchr(desc + pos, 0, size - pos) : nullptr;
        if (!z)
            return false;
        size_t n = static_cast<const uint8_t *>(z) - (desc + pos);
        s.assign(reinterpret_cast<const char *>(desc + pos), n);
        pos += n + 1;
        return true;
    };
    for (;;) {
        VersionNoteContent::Table t;
        if (!text(t.key))
            return false;
        if (t.key.empty())
            break;
        for (;;) {
            std::string name, value;
            if (!text(name))
                return false;
            if (name.empty())
                break;
            if (!text(value))
                return false;
            t.values.emplace_back(std::move(name), std::move(value));
        }
        c.tables.push_back(std::move(t));
    }
    out = std::move(c);
    return true;
}

}  // namespace kiro::port
