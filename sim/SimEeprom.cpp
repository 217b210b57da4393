#include "sim/SimEeprom.h"

namespace kiro::sim {

// Addressing the part was not built for. A two-byte part sent one address
// byte acknowledges its device address (address bits 8-10 in it must match
// its pins) and takes that byte as the high address byte: on a write the
// first data byte completes the address as its low byte and the rest is
// stored from there; a read, whose address never completes, answers from
// the part's address counter (a current-address read). A one-byte part
// addressed with two bytes is not driven by this controller and is taken as
// absent.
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
    Access a = InWriteCycle() ? Access::Nak : Decode(twoByte, addr, own);
    if (a == Access::Nak) {
        ++m_nNaks;
        return false;
    }
    if (a == Access::Ignored) {
        // The one address byte was the high one; the first data byte is the
        // low one.
        if (len == 0)
            return true;
        own = (((addr & 0xFF) << 8) | src[0]) % Size();
        ++src;
        --len;
        a = Access::Ok;
    }
    m_dwCounter = own;
    if (len && !m_bWpHigh) {
        const uint32_t page = own & ~(kPage - 1);
        for (size_t i = 0; i < len; ++i) {
            const uint32_t at = (page + ((own - page + i) % kPage)) % Size();
            m_Mem.Write(at, src + i, 1);
        }
        ++m_nWrites;
        m_CycleEnd = Clock::now() + std::chrono::microseconds(m_dwWriteCycleUs);
        m_dwCounter = (page + ((own - page + len) % kPage)) % Size();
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
    if (a == Access::Ignored)
        own = m_dwCounter;
    for (size_t i = 0; i < len; ++i)
        dst[i] = m_Mem.At((own + static_cast<uint32_t>(i)) % Size());
    m_dwCounter = (own + static_cast<uint32_t>(len)) % Size();
    return true;
}

}  // namespace kiro::sim
