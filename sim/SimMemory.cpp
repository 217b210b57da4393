/*
 * Splits each access into single bytes over 4 KiB pages kept in a map; only a write creates a
 * page.
 */
#include "sim/SimMemory.h"

#include <cstring>

namespace kiro::sim {

uint8_t CSimMemory::At(uint32_t addr) const
{
    addr = Wrap(addr);
    auto it = m_Pages.find(addr / kPage);
    return it == m_Pages.end() ? m_bFill : it->second[addr % kPage];
}

void CSimMemory::Read(uint32_t addr, uint8_t *dst, size_t len) const
{
    // Each byte wraps on its own: with size 0x10000, two bytes from 0xFFFF come from 0xFFFF and 0.
    for (size_t i = 0; i < len; ++i)
        dst[i] = At(Wrap(static_cast<uint64_t>(addr) + i));
}

void CSimMemory::Write(uint32_t addr, const uint8_t *src, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        uint32_t a = Wrap(static_cast<uint64_t>(addr) + i);
        auto &page = m_Pages[a / kPage];
        if (!page) {
            page.reset(new uint8_t[kPage]);
            // Keeps the new page's other bytes at the fill value.
            std::memset(page.get(), m_bFill, kPage);
        }
        page[a % kPage] = src[i];
    }
}

void CSimMemory::Fill(uint8_t value)
{
    m_Pages.clear();
    m_bFill = value;
}

}  // namespace kiro::sim
