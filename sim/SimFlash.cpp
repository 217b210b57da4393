#include "sim/SimFlash.h"

#include <algorithm>

namespace kiro::sim {

namespace {
uint32_t Addr24(const uint8_t *p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
}  // namespace

bool CSimSpiFlash::Busy() const
{
    return m_bStuckBusy || m_nBusyPolls > 0 || Clock::now() < m_BusyUntil;
}

// A program, erase or status write clears WEL when its cycle ends: while it
// runs the status still shows the latch that enabled it.
uint8_t CSimSpiFlash::Status() const
{
    const uint8_t running = Busy() ? static_cast<uint8_t>(SR_WIP | (m_bCycleWel ? SR_WEL : 0)) : 0;
    return static_cast<uint8_t>((m_bStatus & ~SR_WIP) | running);
}

void CSimSpiFlash::Poll()
{
    if (m_nBusyPolls > 0)
        --m_nBusyPolls;
}

uint8_t CSimSpiFlash::ReadStatus()
{
    const uint8_t s = Status();
    Poll();
    return s;
}

void CSimSpiFlash::SetBusyForMs(uint32_t ms)
{
    m_bCycleWel = false;
    m_nBusyPolls = 0;
    m_BusyUntil = Clock::now() + std::chrono::milliseconds(ms);
}

void CSimSpiFlash::StartBusy(uint32_t polls, uint32_t ms, uint32_t modelUs, bool wel)
{
    m_bCycleWel = wel;
    if (m_Part.timing.on && modelUs)
        m_BusyUntil = Clock::now() + std::chrono::microseconds(modelUs);
    else if (ms)
        m_BusyUntil = Clock::now() + std::chrono::milliseconds(ms);
    else
        m_nBusyPolls = polls;
}

void CSimSpiFlash::WaitReady()
{
    if (m_bStuckBusy)
        return;
    if (m_Part.timing.on)
        SimWaitUntil(m_BusyUntil);
    m_nBusyPolls = 0;
    m_BusyUntil = Clock::time_point{};
}

// BP1:BP0 protect the upper quarter, the upper half or the whole array.
bool CSimSpiFlash::Protected(uint32_t addr) const
{
    const unsigned bp = (m_bStatus & SR_BP_MASK) >> 2;
    if (bp == 0)
        return false;
    const uint32_t size = Size();
    const uint32_t from = bp == 3 ? 0 : bp == 2 ? size / 2 : size - size / 4;
    return (addr % size) >= from;
}

uint32_t CSimSpiFlash::EraseSize(uint8_t opcode) const
{
    switch (opcode) {
    case 0x20:
    case 0xD7:
        return 4096;
    case 0x52:
        return 32768;
    case 0xD8:
        return 65536;
    default:
        return Size();   // chip erase opcodes
    }
}

// A command that changes the array or the status register needs WEL and an
// idle part; a refused one leaves WEL as it was.
bool CSimSpiFlash::Writable()
{
    if (Busy() || !(m_bStatus & SR_WEL)) {
        ++m_nRefused;
        return false;
    }
    return true;
}

void CSimSpiFlash::WriteEnable(bool on)
{
    if (Busy())
        return;
    m_bStatus = static_cast<uint8_t>(on ? (m_bStatus | SR_WEL) : (m_bStatus & ~SR_WEL));
}

bool CSimSpiFlash::WriteStatus(uint8_t value)
{
    if (Busy())
        return false;
    m_bEwsr = true;
    const uint8_t cmd[2] = {OP_WRSR, value};
    const unsigned refused = m_nRefused;
    Transact(cmd, 2, 0);
    return m_nRefused == refused;
}

bool CSimSpiFlash::Program(uint32_t addr, const uint8_t *src, size_t len)
{
    WriteEnable(true);
    std::vector<uint8_t> cmd = {OP_PP, uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)};
    cmd.insert(cmd.end(), src, src + len);
    const unsigned before = m_nPrograms;
    Transact(cmd.data(), cmd.size(), 0);
    return m_nPrograms != before;
}

bool CSimSpiFlash::Erase(uint8_t opcode, uint32_t addr)
{
    WriteEnable(true);
    const uint8_t cmd[4] = {opcode, uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)};
    const unsigned before = m_nErases;
    Transact(cmd, 4, 0);
    return m_nErases != before;
}

std::vector<uint8_t> CSimSpiFlash::Transact(const uint8_t *out, size_t outLen, size_t inLen)
{
    std::vector<uint8_t> in(inLen, 0xFF);
    if (outLen == 0)
        return in;
    const uint8_t op = out[0];
    if (op == m_Part.idOpcode && !Busy()) {
        for (size_t i = 0; i < inLen; ++i)
            in[i] = m_Part.id[i % std::max<uint8_t>(1, std::min<uint8_t>(m_Part.idLen, 3))];
        return in;
    }
    if (op == OP_RDSR) {
        for (size_t i = 0; i < inLen; ++i)
            in[i] = ReadStatus();
        if (inLen == 0)
            Poll();
        return in;
    }
    if (Busy()) {
        // Only the status register answers while a cycle runs.
        ++m_nRefused;
        return in;
    }
    switch (op) {
    case OP_WREN:
        m_bStatus |= SR_WEL;
        return in;
    case OP_WRDI:
        m_bStatus &= static_cast<uint8_t>(~SR_WEL);
        m_bEwsr = false;
        return in;
    case OP_EWSR:
        m_bEwsr = true;
        return in;
    case OP_WRSR: {
        const bool enabled = m_bEwsr || (m_bStatus & SR_WEL);
        m_bEwsr = false;
        if (!enabled || outLen < 2 || ((m_bStatus & SR_SRWD) && !m_bWpHigh)) {
            m_bStatus &= static_cast<uint8_t>(~SR_WEL);
            ++m_nRefused;
            return in;
        }
        const bool wel = (m_bStatus & SR_WEL) != 0;
        m_bStatus = static_cast<uint8_t>(out[1] & (SR_BP_MASK | SR_SRWD));
        StartBusy(m_Part.programPolls, m_Part.programMs, m_Part.timing.writeStatusUs, wel);
        return in;
    }
    case OP_READ:
    case OP_FAST_READ: {
        if (outLen < 4)
            return in;
        // A fast read has one dummy byte after the address: the host's
        // fifth command byte, or else the first byte clocked in, which the
        // part does not drive. Every command byte past that is already a
        // data byte the host clocked out over and lost.
        const size_t dataStart = op == OP_FAST_READ ? 5 : 4;
        const size_t dummy = outLen < dataStart ? 1 : 0;
        const uint32_t skipped = static_cast<uint32_t>(outLen > dataStart ? outLen - dataStart : 0);
        if (inLen > dummy)
            m_Mem.Read(Addr24(out + 1) + skipped, in.data() + dummy, inLen - dummy);
        return in;
    }
    case OP_PP: {
        if (outLen < 4 || !Writable())
            return in;
        m_bStatus &= static_cast<uint8_t>(~SR_WEL);
        const uint32_t addr = Addr24(out + 1) % Size();
        if (Protected(addr)) {
            ++m_nRefused;
            return in;
        }
        const uint32_t page = addr & ~(kPage - 1);
        for (size_t i = 4; i < outLen; ++i) {
            // The address counter stays inside the page: a longer program
            // wraps onto the page's first bytes.
            const uint32_t a = page + ((addr - page + (i - 4)) % kPage);
            uint8_t v = static_cast<uint8_t>(m_Mem.At(a) & out[i]);
            if (i == 4 && m_nFlipBit >= 0) {
                v ^= static_cast<uint8_t>(1u << m_nFlipBit);
                m_nFlipBit = -1;
            }
            if (!m_bProgramDead)
                m_Mem.Write(a, &v, 1);
        }
        ++m_nPrograms;
        StartBusy(m_Part.programPolls, m_Part.programMs,
                  m_Part.timing.ProgramUs(static_cast<uint32_t>(std::min<size_t>(outLen - 4, kPage))), true);
        return in;
    }
    default:
        break;
    }
    const bool chip = op == m_Part.ceOpcode && op != 0xFF;
    const bool sector = op == m_Part.seOpcode;
    const bool block = op == m_Part.beOpcode;
    if (!chip && !sector && !block)
        return in;
    if (!Writable())
        return in;
    m_bStatus &= static_cast<uint8_t>(~SR_WEL);
    uint32_t from = 0, len = Size();
    if (!chip) {
        if (outLen < 4)
            return in;
        len = std::min(Size(), sector ? EraseSize(m_Part.seOpcode) : EraseSize(m_Part.beOpcode));
        from = (Addr24(out + 1) % Size()) & ~(len - 1);
    }
    for (uint32_t a = from; a < from + len; ++a)
        if (Protected(a)) {
            ++m_nRefused;
            return in;
        }
    const std::vector<uint8_t> ff(len, 0xFF);
    if (!m_bEraseDead)
        m_Mem.Write(from, ff.data(), ff.size());
    ++m_nErases;
    StartBusy(m_Part.erasePolls, m_Part.eraseMs, m_Part.timing.EraseUs(len, chip), true);
    return in;
}

}  // namespace kiro::sim
