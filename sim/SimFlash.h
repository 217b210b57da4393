// An SPI NOR flash as the controller's SPI bus sees it: JEDEC-style ID
// commands, a status register with WIP, WEL, BP and SRWD, page program that
// can only clear bits and wraps inside its 256-byte page, sector, block and
// chip erase with the part's own opcodes, and busy time after each program
// or erase.
#pragma once

#include "sim/SimMemory.h"
#include "sim/SimTiming.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kiro::sim {

struct SimFlashPart {
    uint8_t idOpcode = 0x9F;
    uint8_t idLen = 3;          // ID bytes the part answers, repeated after that
    uint8_t id[3] = {0, 0, 0};
    uint8_t ceOpcode = 0xC7;    // 0xFF: no chip erase
    uint8_t beOpcode = 0x52;
    uint8_t seOpcode = 0x20;
    // Busy time after a program or erase, counted in status reads so tests
    // run fast; a nonzero time in milliseconds replaces the count.
    uint32_t programPolls = 1, erasePolls = 3;
    uint32_t programMs = 0, eraseMs = 0;
    // When on, busy times follow this model in real time and the
    // firmware's own waits take as long as the part is still busy.
    SimTiming timing;
};

class CSimSpiFlash {
public:
    enum : uint8_t {
        SR_WIP = 0x01,
        SR_WEL = 0x02,
        SR_BP_MASK = 0x0C,
        SR_SRWD = 0x80,
    };
    enum : uint8_t {
        OP_WRSR = 0x01, OP_PP = 0x02, OP_READ = 0x03, OP_WRDI = 0x04, OP_RDSR = 0x05,
        OP_WREN = 0x06, OP_FAST_READ = 0x0B, OP_EWSR = 0x50,
    };
    static constexpr uint32_t kPage = 256;

    // The array is `mem`, owned by the firmware model; its size is the part's.
    CSimSpiFlash(const SimFlashPart &part, CSimMemory &mem) : m_Part(part), m_Mem(mem) {}

    // One transaction: the bytes clocked out, then `inLen` bytes clocked in
    // (0xFF where the part drives nothing). Opcodes the part does not know,
    // and commands it refuses (no WEL, busy, protected), change nothing.
    std::vector<uint8_t> Transact(const uint8_t *out, size_t outLen, size_t inLen);

    // What the controller firmware does on its own with the part.
    uint8_t ReadStatus();                       // one RDSR; counts as a status poll
    bool WriteStatus(uint8_t value);            // EWSR + WRSR
    void WriteEnable(bool on);                  // WREN / WRDI
    bool Program(uint32_t addr, const uint8_t *src, size_t len);   // WREN + PP, one page
    bool Erase(uint8_t opcode, uint32_t addr);  // WREN + the erase opcode
    void Read(uint32_t addr, uint8_t *dst, size_t len) const { m_Mem.Read(addr, dst, len); }
    // The firmware polls WIP itself between the pages of a long write.
    void WaitReady();

    // The WP# pin: low while SRWD is set locks the status register.
    void SetWpPin(bool high) { m_bWpHigh = high; }
    uint8_t Status() const;     // without counting a poll
    bool Busy() const;
    uint32_t Size() const { return static_cast<uint32_t>(m_Mem.Size()); }
    const SimFlashPart &Part() const { return m_Part; }

    // Fault injection.
    void SetStuckBusy(bool stuck) { m_bStuckBusy = stuck; }
    // Busy for this long from now, whatever the part's own timing.
    void SetBusyForMs(uint32_t ms);
    // The next page program stores bit `bit` of its first byte inverted.
    void FlipBitOnNextProgram(int bit) { m_nFlipBit = bit; }
    // Programs / erases are accepted and keep the part busy as usual, but
    // leave every bit as it was (a worn-out or damaged array).
    void SetProgramDead(bool dead) { m_bProgramDead = dead; }
    void SetEraseDead(bool dead) { m_bEraseDead = dead; }

    unsigned ProgramCount() const { return m_nPrograms; }
    unsigned EraseCount() const { return m_nErases; }
    unsigned RefusedCount() const { return m_nRefused; }

private:
    using Clock = std::chrono::steady_clock;
    bool Protected(uint32_t addr) const;
    void StartBusy(uint32_t polls, uint32_t ms, uint32_t modelUs, bool wel);
    uint32_t EraseSize(uint8_t opcode) const;
    bool Writable();
    void Poll();

    SimFlashPart m_Part;
    CSimMemory &m_Mem;
    uint8_t m_bStatus = 0;      // WEL, BP, SRWD; WIP is derived
    bool m_bCycleWel = false;   // the running cycle was write-enabled
    bool m_bEwsr = false;
    bool m_bWpHigh = true;
    uint32_t m_nBusyPolls = 0;
    Clock::time_point m_BusyUntil{};
    bool m_bStuckBusy = false;
    int m_nFlipBit = -1;
    bool m_bProgramDead = false, m_bEraseDead = false;
    unsigned m_nPrograms = 0, m_nErases = 0, m_nRefused = 0;
};

}  // namespace kiro::sim
