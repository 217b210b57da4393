// An I2C serial EEPROM on the controller's I2C bus. Parts up to 2 KiB take
// one address byte and carry address bits 8-10 in the device address;
// larger parts take two address bytes and answer only their own device
// address (sent one address byte, they take it as the high one and the
// first data byte as the low one, as real parts do). The address counter wraps at the part's size, and a page write
// wraps inside its 32-byte page. After each write the part is busy for its
// write cycle and acknowledges nothing.
#pragma once

#include "sim/SimMemory.h"
#include "sim/SimTiming.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kiro::sim {

class CSimEeprom {
public:
    static constexpr uint32_t kPage = 32;

    // The array is `mem` (its size is the part's); devAddr is the 8-bit
    // write address the part's address pins give it (0xA0 with all pins low).
    CSimEeprom(CSimMemory &mem, uint8_t devAddr, uint32_t writeCycleUs)
        : m_Mem(mem), m_bDevAddr(devAddr), m_dwWriteCycleUs(writeCycleUs) {}

    uint32_t Size() const { return static_cast<uint32_t>(m_Mem.Size()); }
    bool TwoByteAddressing() const { return Size() > 2048; }
    uint8_t DevAddr() const { return m_bDevAddr; }

    // Bus access as the controller performs it: `twoByte` is the addressing
    // it was told to use. False: no acknowledge, nothing stored or read.
    bool Write(bool twoByte, uint32_t addr, const uint8_t *src, size_t len);
    bool Read(bool twoByte, uint32_t addr, uint8_t *dst, size_t len);

    // WP pin: high protects the whole array (writes are acknowledged and
    // dropped, as a real part does).
    void SetWpPin(bool high) { m_bWpHigh = high; }
    // The firmware polls for the acknowledge itself between the pages of a
    // long write.
    void WaitReady()
    {
        if (m_bRealTime)
            SimWaitUntil(m_CycleEnd);
        m_CycleEnd = Clock::time_point{};
    }
    // The timing model: the firmware's wait lasts the rest of the cycle.
    void SetRealTimeWait(bool on) { m_bRealTime = on; }
    // Fault injection: the part acknowledges nothing at all.
    void SetNoAck(bool noAck) { m_bNoAck = noAck; }

    unsigned WriteCount() const { return m_nWrites; }
    unsigned NakCount() const { return m_nNaks; }

private:
    using Clock = std::chrono::steady_clock;
    enum class Access { Ok, Ignored, Nak };
    // The part's own address for a controller address.
    Access Decode(bool twoByte, uint32_t addr, uint32_t &own) const;
    bool InWriteCycle() const { return m_bNoAck || Clock::now() < m_CycleEnd; }

    CSimMemory &m_Mem;
    uint8_t m_bDevAddr;
    uint32_t m_dwWriteCycleUs;
    bool m_bWpHigh = false;
    bool m_bNoAck = false;
    bool m_bRealTime = false;
    Clock::time_point m_CycleEnd{};
    uint32_t m_dwCounter = 0;   // the part's address counter
    unsigned m_nWrites = 0, m_nNaks = 0;
};

}  // namespace kiro::sim
