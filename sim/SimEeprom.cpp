#include "sim/SimEeprom.h"

namespace kiro::sim {

// Addressing the part was not built for: a two-byte part addressed with one
// address byte acknowledges its device address but waits for the second
// address byte it never gets, so the transfer moves nothing (reads answer
// 0xFF); a one-byte part addressed with two bytes is not driven by this
// controller and is taken as absent.
CSimEeprom::Access CSimEeprom::Decode(bool twoByte, uint32_t addr, uint32_t &own) const
{
    if (twoByte) {
        if (!TwoByteAddressing())
            return Access::Nak;
        own = addr & 0xFFFF;
        return Access::Ok;
    }
    // One address byte: bits 8-10 ride in the device address byte; address
    // bits above them cannot be sent at all.
    if (addr > 0x7FF)
        return Access::Nak;
    const uint32_t block = (addr >> 8) & 7;
    const uint32_t pins = (static_cast<uint32_t>(m_bDevAddr) >> 1) & 7;
    if (TwoByteAddressing())
        return block == pins ? Access::Ignored : Access::Nak;
    const uint32_t blocks = Size() / 256;   // 2, 4 or 8 block bits' worth
    if ((block & ~(blocks - 1)) != (pins & ~(blocks - 1)))
        return Access::Nak;
    own = ((block & (blocks - 1)) << 8) | (addr & 0xFF);
    return Access::Ok;
}

bool CSimEeprom::Write(bool twoByte, uint32_t addr, const uint8_t *src, size_t len)
{
    uint32_t own = 0;
    const Access a = InWriteCycle() ? Access::Nak : Decode(twoByte, addr, own);
    if (a == Access::Nak) {
        ++m_nNaks;
        return false;
    }
    if (a == Access::Ok && !m_bWpHigh) {
        const uint32_t page = own & ~(kPage - 1);
        for (size_t i = 0; i < len; ++i) {
            const uint32_t at = (page + ((own - page + i) % kPage)) % Size();
            m_Mem.Write(at, src + i, 1);
        }
        ++m_nWrites;
        m_CycleEnd = Clock::now() + std::chrono::microseconds(m_dwWriteCycleUs);
    }
    return true;
}

bool CSimEeprom::Read(bool twoByte, uint32_t addr, uint8_t *dst, size_t len)
{
    uint32_t own = 0;
    const Access a = InWriteCycle() ? Access::Nak : Decode(twoByte, addr, own);
    if (a == Access::Nak) {
        ++m_nNaks;
        return false;
    }
    for (size_t i = 0; i < len; ++i)
        dst[i] = a == Access::Ok ? m_Mem.At((own + static_cast<uint32_t>(i)) % Size()) : 0xFF;
    return true;
}

}  // namespace kiro::sim
