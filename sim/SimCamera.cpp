/*
 * Answers control requests for one simulated camera and keeps the books on how clients disturb
 * each other. Exchange is the main path: under m_Lock it picks the matching faults, applies
 * delays, checks whether the client predates a restart, lets Serve talk to the firmware model,
 * alters the answer if a fault asks for it, and records the result. Serve reports successful SETs
 * and GETs to NoteSet and NoteGet, which track one open read per client in m_Open. The private
 * helpers that touch mutable state take no lock themselves and rely on the caller holding it. A
 * restart finishes lazily, when a later call polls the clock.
 */
#include "sim/SimCamera.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kiro::sim {

namespace {
// At most this many violations are kept in detail; the counters go on.
constexpr size_t kMaxViolations = 10000;

// Taken from the steady clock, so a change of the system time can neither shorten nor prolong a
// restart.
uint64_t NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}
}  // namespace

CSimCamera::CSimCamera(uint32_t id, const SimPersona &persona, const std::string &devicePath)
    : m_dwId(id), m_Persona(persona), m_szDevPath(devicePath), m_Firmware(persona),
      m_dwIntFwVerFailures(persona.intFwVerFailures),
      m_Timing(persona.timing.on ? persona.timing : SimTimingFromEnv())
{
    // Each fault starts with zero matching requests seen.
    for (const SimFault &f : persona.faults)
        m_Faults.push_back({f, 0});
    ApplyPartFaults();
}

// Completes a restart once its time has come. No timer runs, so the camera stays off the bus until
// Exchange or Attached calls this; the caller must hold m_Lock.
void CSimCamera::PollRestart()
{
    if (!m_bRestarting || NowMs() < m_qwBackAtMs)
        return;
    m_bRestarting = false;
    m_bAttached = true;
    m_Firmware.Reboot();
    // The simulated failures of the firmware version read are counted per power-on, so each
    // restart arms them again.
    m_dwIntFwVerFailures = m_Persona.intFwVerFailures;
}

// Zero doubles as "not there": Serve stalls such a control and AdvertisedControls leaves its bit
// out. It reads only constant members and the static control map, so it needs no lock.
uint16_t CSimCamera::ControlLength(uint8_t unit, uint8_t selector) const
{
    if ((unit == UNIT_VENDOR && !m_Persona.hasVendorXu) || (unit == UNIT_H264 && !m_Persona.hasH264Xu))
        return 0;
    const SimControlDef *c = CSimFirmware::FindControl(unit, selector);
    if (!c)
        return 0;
    // A length set by the persona wins over both the chip record and the map; an override of 0
    // removes the control.
    const auto &over = unit == UNIT_VENDOR ? m_Persona.vendorLengths : m_Persona.h264Lengths;
    auto it = over.find(selector);
    if (it != over.end())
        return it->second;
    // The hardware version control is as long as the chip's record (4 or 8).
    if (unit == UNIT_VENDOR && selector == XU_CTRL_HW_VER && !m_Persona.hwVer.empty())
        return static_cast<uint16_t>(std::min<size_t>(m_Persona.hwVer.size(), c->length));
    return c->length;
}

std::vector<uint8_t> CSimCamera::AdvertisedControls(uint8_t unit) const
{
    if ((unit == UNIT_VENDOR && !m_Persona.hasVendorXu) || (unit == UNIT_H264 && !m_Persona.hasH264Xu) ||
        (unit != UNIT_VENDOR && unit != UNIT_H264))
        return {};
    if (unit == UNIT_VENDOR && !m_Persona.xuControls.empty())
        return m_Persona.xuControls;
    std::vector<uint8_t> bits(4, 0);
    // Selector n is bit n-1, lowest bit first: selector 10 gives byte 9 / 8 = 1 and bit 9 % 8 = 1,
    // so bits[1] gains 0x02. Four bytes hold selectors 1 to 32.
    for (const SimControlDef *c : CSimFirmware::Controls())
        if (c->unit == unit && c->selector >= 1 && c->selector <= 32 && ControlLength(unit, c->selector))
            bits[(c->selector - 1) / 8] = static_cast<uint8_t>(bits[(c->selector - 1) / 8] | 1u << ((c->selector - 1) % 8));
    return bits;
}

// The lock is held from start to end, the sleeps included, so requests of different clients are
// served strictly one after the other.
uint8_t CSimCamera::Exchange(uint32_t client, uint8_t unit, uint8_t request, uint8_t selector,
                             const uint8_t *data, uint32_t len, std::vector<uint8_t> &answer, uint32_t waitMs,
                             bool *late)
{
    std::lock_guard<std::mutex> g(m_Lock);
    answer.clear();
    if (late)
        *late = false;
    // The pointers refer to entries of m_Faults. They stay valid for the whole request because
    // SetFaults needs the same lock.
    const std::vector<const SimFault *> hits = FaultsFor(unit, request, selector);
    // Hang faults add to the general delay: 200 ms plus a hang of 500 ms makes 700 ms. With waitMs
    // 500 the caller is held for 500 ms and the request is lost.
    uint32_t delay = m_dwDelayMs;
    for (const SimFault *f : hits)
        if (f->kind == SimFaultKind::Hang)
            delay += f->ms;
    // A hung device holds up everyone who talks to it.
    if (delay >= waitMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        if (late)
            *late = true;
        // A lost request gets no sequence number, record or statistics, and the firmware never
        // sees it; its faults have already been counted, though.
        return ST_STALL;
    }
    if (delay)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // The link: a SET's data arrive before the firmware acts on them, a
    // GET's answer leaves after.
    const auto linkStart = std::chrono::steady_clock::now();
    if (m_Timing.on && request == UVC_SET_CUR)
        SimWaitUntil(linkStart + std::chrono::microseconds(m_Timing.TransferUs(len)));
    // Numbers are given under the lock after the delays, so they follow the order in which
    // requests are served.
    const uint64_t seq = ++m_qwSeq;
    PollRestart();
    uint8_t st = ST_OK;
    for (const SimFault *f : hits) {
        // A removal outranks a plain failure whatever their order in the plan: Fail only replaces
        // ST_OK, while Remove always sets ST_GONE.
        if (f->kind == SimFaultKind::Fail && st == ST_OK)
            st = ST_STALL;
        if (f->kind == SimFaultKind::Remove) {
            m_bAttached = false;
            m_bRemovedByFault = true;
            m_Open.clear();
            st = ST_GONE;
        }
    }
    // emplace leaves an existing entry alone, so a client keeps the restart count of its first
    // request. Once the camera restarts, the counts differ and the client gets ST_GONE until
    // ClientGone forgets it.
    auto epoch = m_ClientEpoch.emplace(client, m_dwRestarts).first;
    // This must come before Serve, because a window SET served there changes both the current
    // window and its owner.
    if (st == ST_OK && m_bAttached && epoch->second == m_dwRestarts)
        NoteWindowUse(client, unit, request, selector);
    if (st == ST_OK)
        st = epoch->second != m_dwRestarts ? static_cast<uint8_t>(ST_GONE) : Serve(client, unit, request, selector, data, len, answer, seq);
    if (st == ST_OK && request != UVC_SET_CUR)
        for (const SimFault *f : hits) {
            // With a cut, that many bytes go from the end: 16 bytes cut by 4 leave 12, and a cut
            // of 16 or more leaves none. Without a cut the answer is halved.
            if (f->kind == SimFaultKind::Short)
                answer.resize(f->cut ? (answer.size() > f->cut ? answer.size() - f->cut : 0) : answer.size() / 2);
            // Overwrites from offset `at` to the end, repeating the given bytes as often as
            // needed. Without bytes a generator with a fixed start value fills in, so the same
            // fault garbles equally long answers identically on every run.
            if (f->kind == SimFaultKind::Garbage) {
                uint32_t x = 0x2545F491u;
                for (size_t i = f->at, k = 0; i < answer.size(); ++i, ++k) {
                    x = x * 1103515245u + 12345u;
                    answer[i] = f->bytes.empty() ? static_cast<uint8_t>(x >> 16) : f->bytes[k % f->bytes.size()];
                }
            }
        }
    if (st == ST_OK && m_Firmware.TakeResetRequest()) {
        // The request that restarts the controller completes; then the
        // camera drops off the bus.
        m_bAttached = false;
        m_bRestarting = true;
        m_qwBackAtMs = NowMs() + m_Persona.resetDelayMs;
        // Raising the count makes the handles of all clients known so far stale.
        ++m_dwRestarts;
        m_Open.clear();
        m_dwWindowOwner = 0;
    }
    // Every status other than ST_OK counts as a stall here, ST_GONE included.
    ++m_Stats.requests;
    if (st != ST_OK)
        ++m_Stats.stalls;

    SimExchange rec;
    rec.seq = seq;
    rec.client = client;
    rec.unit = unit;
    rec.request = request;
    rec.selector = selector;
    rec.status = st;
    rec.length = len;
    // A SET is recorded with the bytes the host sent even if it was refused; a GET is recorded as
    // answered, after any shortening or garbling.
    if (request == UVC_SET_CUR && data)
        rec.data.assign(data, data + len);
    else
        rec.data = answer;
    // Dropping the oldest record before adding one keeps the deque at kMaxRecords or below.
    if (m_Records.size() >= kMaxRecords)
        m_Records.pop_front();
    m_Records.push_back(std::move(rec));
    if (st != ST_OK)
        answer.clear();
    // The deadline counts from linkStart, so time already spent serving the request is part of the
    // transfer time and not added to it.
    if (m_Timing.on && request != UVC_SET_CUR)
        SimWaitUntil(linkStart + std::chrono::microseconds(m_Timing.TransferUs(static_cast<uint32_t>(answer.size()))));
    return st;
}

// Applies the request rules and calls the firmware. Each refusal returns before the firmware's Get
// or Set is called and before the exchange is noted, so a stalled request neither opens nor breaks
// a read.
uint8_t CSimCamera::Serve(uint32_t client, uint8_t unit, uint8_t request, uint8_t selector, const uint8_t *data,
                          uint32_t len, std::vector<uint8_t> &answer, uint64_t seq)
{
    if (!m_bAttached)
        return ST_GONE;
    const uint16_t ctrlLen = ControlLength(unit, selector);
    const SimControlDef *c = CSimFirmware::FindControl(unit, selector);
    if (ctrlLen == 0 || !c)
        return ST_STALL;

    switch (request) {
    case UVC_GET_LEN: {
        // Low byte first: a length of 0x0204 is answered as 04 02, and a host buffer of one byte
        // receives just 04.
        uint8_t le[2] = {static_cast<uint8_t>(ctrlLen), static_cast<uint8_t>(ctrlLen >> 8)};
        answer.assign(le, le + std::min<uint32_t>(len, 2));
        return ST_OK;
    }
    case UVC_GET_INFO:
        if (len >= 1)
            answer.push_back(c->info);
        return ST_OK;
    case UVC_GET_CUR: {
        if (!(c->info & UVC_INFO_GET))
            return ST_STALL;
        // The first reads after power-on stall, one per count left; after that the control answers
        // normally.
        if (unit == UNIT_VENDOR && selector == XU_CTRL_INT_FW_VER && m_dwIntFwVerFailures) {
            --m_dwIntFwVerFailures;
            return ST_STALL;
        }
        if (m_Firmware.Unanswered(*c))
            return ST_STALL;
        // The firmware fills the control at full length and the cut to the host's buffer comes
        // afterwards, so a short buffer does not change what the firmware is asked for.
        std::vector<uint8_t> full(ctrlLen);
        m_Firmware.Get(*c, full.data(), ctrlLen);
        full.resize(std::min<uint32_t>(len, ctrlLen));
        answer = std::move(full);
        NoteGet(client, unit, selector, seq);
        return ST_OK;
    }
    case UVC_GET_MIN:
    case UVC_GET_MAX:
    case UVC_GET_RES:
    case UVC_GET_DEF:
        // An extension unit's controls have no meaningful range; the firmware
        // answers zeros (all ones for GET_MAX) so that class drivers probing
        // the control are satisfied.
        answer.assign(std::min<uint32_t>(len, ctrlLen), request == UVC_GET_MAX ? 0xFF : 0x00);
        return ST_OK;
    case UVC_SET_CUR:
        // A GET may ask for fewer bytes, but a SET must match the control's length exactly.
        if (!(c->info & UVC_INFO_SET) || len != ctrlLen || !data || m_Firmware.Unanswered(*c))
            return ST_STALL;
        m_Firmware.Set(*c, data, ctrlLen);
        NoteSet(client, unit, *c, data, ctrlLen, seq);
        if (unit == UNIT_VENDOR && selector == XU_CTRL_EXT_ADDR) {
            // The firmware is asked which window is now in force instead of trusting the bytes
            // sent. Returning to window 0 leaves no owner.
            m_dwWindowOwner = m_Firmware.Window() ? client : 0;
            m_bWindowOwnerGone = false;
        }
        return ST_OK;
    default:
        return ST_STALL;
    }
}

// A SET on any control breaks the open reads of all other clients. Only the first intruder is
// kept, since later ones meet a read already marked broken.
void CSimCamera::NoteSet(uint32_t client, uint8_t unit, const SimControlDef &c, const uint8_t *data, uint16_t len,
                         uint64_t seq)
{
    for (auto &[other, open] : m_Open) {
        if (other == client || open.broken)
            continue;
        open.broken = true;
        open.intruder = client;
        open.intruderUnit = unit;
        open.intruderSelector = c.selector;
        open.intruderSeq = seq;
    }
    // A client's own SET ends its previous exchange; a request opens a new one.
    if (CSimFirmware::OpensReadExchange(c, data, len)) {
        OpenRead o;
        o.unit = unit;
        o.selector = c.selector;
        o.requestSeq = seq;
        // Overwriting the entry also clears the broken and counted marks of the client's previous
        // read.
        m_Open[client] = o;
    } else {
        m_Open.erase(client);
    }
}

namespace {

// The controls whose requests address the current window.
bool IsSequenceControl(uint8_t unit, uint8_t selector)
{
    if (unit != UNIT_VENDOR)
        return false;
    switch (selector) {
    case XU_CTRL_EXT_ROM:
    case XU_CTRL_REG:
    case XU_CTRL_SENSOR_REG:
    case XU_CTRL_MCU_DATA:
    case XU_CTRL_INT_ROM:
    case XU_CTRL_EXT_ROM_WRITE_512:
    case XU_CTRL_EXT_ROM_READ_512:
    case XU_CTRL_CODEC_REG:
        return true;
    default:
        return false;
    }
}

}  // namespace

void CSimCamera::NoteWindowUse(uint32_t client, uint8_t unit, uint8_t request, uint8_t selector)
{
    // Nothing can be disturbed when no owner is known, the owner itself is asking, or window 0 is
    // selected.
    if (!m_dwWindowOwner || m_dwWindowOwner == client || m_Firmware.Window() == 0)
        return;
    if (request != UVC_SET_CUR && request != UVC_GET_CUR)
        return;
    const bool window = unit == UNIT_VENDOR && selector == XU_CTRL_EXT_ADDR && request == UVC_SET_CUR;
    if (m_bWindowOwnerGone) {
        // Selecting a window is how a later client puts the camera back.
        if (!window && IsSequenceControl(unit, selector))
            ++m_Stats.windowsLeft;
        return;
    }
    // A foreign window selection counts once here; if it then succeeds, Serve makes that client
    // the new owner.
    if (window || IsSequenceControl(unit, selector))
        ++m_Stats.windowIntrusions;
}

void CSimCamera::NoteGet(uint32_t client, uint8_t unit, uint8_t selector, uint64_t seq)
{
    // A GET of the streamed read answers whoever asks: inside another
    // client's stream it takes the chunk that client is waiting for.
    for (auto &[other, open] : m_Open) {
        // The streamed read is the one control where a foreign GET does harm, so for others the
        // loop ends at once.
        if (unit != UNIT_VENDOR || selector != XU_CTRL_EXT_ROM_READ_512)
            break;
        if (other == client || open.broken || open.unit != unit || open.selector != selector)
            continue;
        open.broken = true;
        open.brokenByGet = true;
        open.intruder = client;
        open.intruderUnit = unit;
        open.intruderSelector = selector;
        open.intruderSeq = seq;
    }
    auto it = m_Open.find(client);
    if (it == m_Open.end())
        return;
    OpenRead &o = it->second;
    // A broken read is counted when its reader fetches from the same control, and only once: a
    // request SET, a foreign SET and three GETs add 1 to interleaved, not 3. A reader that never
    // comes back for its answer is not counted.
    if (o.unit != unit || o.selector != selector || !o.broken || o.counted)
        return;
    o.counted = true;
    ++m_Stats.interleaved;
    if (o.brokenByGet)
        ++m_Stats.extraGets;
    if (o.intruderUnit == o.unit && o.intruderSelector == o.selector)
        ++m_Stats.interleavedSameControl;
    // Past the limit the statistics above still rise; only the details are dropped.
    if (m_Violations.size() < kMaxViolations) {
        SimViolation v;
        v.reader = client;
        v.intruder = o.intruder;
        v.unit = o.unit;
        v.selector = o.selector;
        v.intruderUnit = o.intruderUnit;
        v.intruderSelector = o.intruderSelector;
        v.requestSeq = o.requestSeq;
        v.intruderSeq = o.intruderSeq;
        v.getSeq = seq;
        m_Violations.push_back(v);
    }
}

void CSimCamera::ClientGone(uint32_t client)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_Open.erase(client);
    // The owner's id stays, so that later use of the window it left behind can be counted in
    // windowsLeft.
    if (m_dwWindowOwner == client)
        m_bWindowOwnerGone = true;
    // A later open is a new handle; forgetting the client also keeps a
    // long-running server from growing with every connection it ever had.
    m_ClientEpoch.erase(client);
}

std::vector<SimExchange> CSimCamera::Records() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return std::vector<SimExchange>(m_Records.begin(), m_Records.end());
}

void CSimCamera::ClearRecords()
{
    std::lock_guard<std::mutex> g(m_Lock);
    // Gives the memory back too (a deque keeps its block map on clear()).
    std::deque<SimExchange>().swap(m_Records);
}

std::vector<SimViolation> CSimCamera::Violations() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Violations;
}

SimCameraStats CSimCamera::Stats() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Stats;
}

void CSimCamera::ResetStats()
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_Stats = SimCameraStats{};
    m_Violations.clear();
    // Reads open at this moment are forgotten too, so an intrusion from before the reset cannot
    // show up in the new counts.
    m_Open.clear();
}

void CSimCamera::SetAttached(bool attached)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_bAttached = attached;
    if (!attached)
        m_Open.clear();
}

void CSimCamera::SetResponseDelayMs(uint32_t ms)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_dwDelayMs = ms;
}

// Counts the request against each fault that matches it and returns those due now. Negative unit,
// selector and request values match anything.
std::vector<const SimFault *> CSimCamera::FaultsFor(uint8_t unit, uint8_t request, uint8_t selector)
{
    std::vector<const SimFault *> hits;
    for (ActiveFault &a : m_Faults) {
        const SimFault &f = a.f;
        if (!f.PerRequest() || (f.unit >= 0 && f.unit != unit) || (f.selector >= 0 && f.selector != selector))
            continue;
        // Answers that are shortened or garbled are data answers (GET_CUR);
        // "get" means GET_CUR as well. The other requests a host makes
        // (GET_LEN, GET_INFO) are hit only by a fault without a request filter.
        const bool dataOnly = f.kind == SimFaultKind::Short || f.kind == SimFaultKind::Garbage;
        // A SET filter admits only SET_CUR. Any other filter, or a Short or Garbage fault without
        // one, admits only GET_CUR; the remaining kinds without a filter admit every request.
        if (f.request == UVC_SET_CUR ? request != UVC_SET_CUR
                                     : (f.request >= 0 || dataOnly) && request != UVC_GET_CUR)
            continue;
        const uint32_t n = ++a.seen;
        // With nth 3 and count 2 the third and fourth matching requests are hit; at the fifth, 5 -
        // 3 reaches the count. A count of 0 goes on without end from nth, and nth 0 hits every
        // match.
        if (f.nth && (n < f.nth || (f.count && n - f.nth >= f.count)))
            continue;
        hits.push_back(&f);
        ++m_dwFaultsHit;
    }
    return hits;
}

// Works out every switch from the whole plan and sets the idle ones as well, which is how
// replacing a plan lifts the old part faults. With several FlipBit faults the last one decides; -1
// stands for none.
void CSimCamera::ApplyPartFaults()
{
    bool busy = false, programDead = false, eraseDead = false, nak = false, spi = false, window = false;
    int flip = -1;
    for (const ActiveFault &a : m_Faults) {
        busy |= a.f.kind == SimFaultKind::FlashBusy;
        programDead |= a.f.kind == SimFaultKind::ProgramDead;
        eraseDead |= a.f.kind == SimFaultKind::EraseDead;
        nak |= a.f.kind == SimFaultKind::EepromNak;
        spi |= a.f.kind == SimFaultKind::SpiStuck;
        window |= a.f.kind == SimFaultKind::WindowStuck;
        if (a.f.kind == SimFaultKind::FlipBit)
            flip = a.f.bit;
    }
    // The flash and the EEPROM are optional parts, so either pointer may be null.
    if (CSimSpiFlash *fl = m_Firmware.Flash()) {
        fl->SetStuckBusy(busy);
        fl->SetProgramDead(programDead);
        fl->SetEraseDead(eraseDead);
        fl->FlipBitOnNextProgram(flip);
    }
    if (CSimEeprom *e = m_Firmware.Eeprom())
        e->SetNoAck(nak);
    m_Firmware.SetSpiChannelStuck(spi);
    m_Firmware.SetWindowStuck(window);
}

void CSimCamera::SetFaults(const SimFaultPlan &plan)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_Faults.clear();
    for (const SimFault &f : plan)
        m_Faults.push_back({f, 0});
    ApplyPartFaults();
    bool removes = false;
    for (const SimFault &f : plan)
        removes |= f.kind == SimFaultKind::Remove;
    // Only a camera that a fault took away comes back, not one detached through SetAttached. If
    // the new plan also contains a removal, the camera stays off the bus.
    if (m_bRemovedByFault && !removes) {
        m_bRemovedByFault = false;
        m_bAttached = true;
    }
}

SimFaultPlan CSimCamera::Faults() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    SimFaultPlan out;
    for (const ActiveFault &a : m_Faults)
        out.push_back(a.f);
    return out;
}

uint32_t CSimCamera::FaultsHit() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_dwFaultsHit;
}

uint32_t CSimCamera::ResponseDelayMs() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_dwDelayMs;
}

bool CSimCamera::Attached()
{
    std::lock_guard<std::mutex> g(m_Lock);
    // Polling here lets a caller that merely waits for the camera see it return without sending a
    // request.
    PollRestart();
    return m_bAttached;
}

uint32_t CSimCamera::Restarts() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_dwRestarts;
}

// Standard controls go straight to the firmware model, without passing through Exchange, so they
// get no sequence number or record. `values` needs room for five entries for a range and two for a
// get or set.
uint8_t CSimCamera::StdControl(uint8_t type, uint8_t table, uint8_t property, int32_t *values)
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (!m_bAttached)
        return ST_GONE;
    CSimStdControls &std = m_Firmware.Std();
    switch (type) {
    case MSG_STD_RANGE:
        return std.Range(table, property, values);
    case MSG_STD_GET:
        return std.Get(table, property, values);
    case MSG_STD_SET:
        return std.Set(table, property, values[0], values[1]);
    default:
        return ST_STALL;
    }
}

}  // namespace kiro::sim
