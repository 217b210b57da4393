#include "sim/SimTiming.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace kiro::sim {

namespace {

// USB 2.0, table 5-3 (high-speed control transfer limits): a transfer with
// one data transaction costs 173 bytes of protocol overhead besides its
// payload; each further data transaction adds its token, data and handshake
// packets (3 SYNC, 3 PID, address/endpoint with CRC5, CRC16, 3 inter-packet
// delays: 55 bytes). 480 Mb/s give 7500 bytes per 125 us microframe, of
// which 20% are reserved for control transfers (section 5.5.4) when
// periodic traffic (the camera's video) takes the rest.
constexpr uint32_t kOverheadOneData = 173;
constexpr uint32_t kOverheadMoreData = 55;
constexpr uint32_t kMaxPacket = 64;
constexpr uint32_t kControlBytesPerMicroframe = 7500 / 5;
constexpr uint32_t kMicroframeUs = 125;
// The part whose datasheet gives chipEraseUs.
constexpr uint64_t kChipEraseBytes = 0x10000;

// Below this the wait spins instead of sleeping.
constexpr auto kSpin = std::chrono::microseconds(80);

}  // namespace

uint32_t Usb2HsControlTransferUs(uint32_t bytes)
{
    const uint32_t packets = bytes == 0 ? 0 : (bytes + kMaxPacket - 1) / kMaxPacket;
    const uint32_t wire = packets == 0 ? kOverheadOneData - kOverheadMoreData
                                       : kOverheadOneData + kOverheadMoreData * (packets - 1) + bytes;
    const uint32_t microframes = (wire + kControlBytesPerMicroframe - 1) / kControlBytesPerMicroframe;
    return microframes * kMicroframeUs;
}

uint32_t DataStageUs(uint32_t bytes)
{
    const uint64_t packets = (static_cast<uint64_t>(bytes) + kMaxPacket - 1) / kMaxPacket;
    const uint64_t wire = bytes + kOverheadMoreData * packets;
    // 1500 bytes per 125 us: 12 bytes per microsecond.
    const uint64_t perUs = kControlBytesPerMicroframe / kMicroframeUs;
    return static_cast<uint32_t>((wire + perUs - 1) / perUs);
}

uint32_t SimTiming::TransferUs(uint32_t bytes) const
{
    if (linkUs < 0)
        return Usb2HsControlTransferUs(bytes);
    return static_cast<uint32_t>(linkUs) + DataStageUs(bytes);
}

uint32_t SimTiming::ProgramUs(uint32_t bytes) const
{
    const uint64_t us = static_cast<uint64_t>(pageProgramUs) * bytes / 256;
    return us ? static_cast<uint32_t>(us) : 1;
}

uint32_t SimTiming::EraseUs(uint32_t bytes, bool chip) const
{
    if (chip) {
        // The datasheet's chip erase is for the W25X05CL's 64 KiB; a chip
        // erase works through the array, so a larger part takes longer in
        // proportion (a 2 MiB part 32 times as long).
        const uint64_t us = static_cast<uint64_t>(chipEraseUs) * bytes / kChipEraseBytes;
        return static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(us, 1), UINT32_MAX));
    }
    if (bytes <= 4096)
        return sectorEraseUs;
    return bytes <= 32768 ? block32EraseUs : block64EraseUs;
}

uint64_t SimTiming::QuickestEraseUs(uint32_t rangeBytes, uint32_t partBytes, bool chipErase, uint32_t blockBytes) const
{
    const uint64_t range = std::min(rangeBytes, partBytes ? partBytes : rangeBytes);
    if (range == 0)
        return 0;
    constexpr uint64_t kSector = 4096;
    uint64_t best = (range + kSector - 1) / kSector * sectorEraseUs;
    if (chipErase)
        best = std::min<uint64_t>(best, EraseUs(partBytes ? partBytes : rangeBytes, true));
    if (blockBytes > kSector) {
        const uint64_t blockUs = EraseUs(blockBytes, false);
        const uint64_t whole = range / blockBytes, rest = range % blockBytes;
        best = std::min(best, (whole + (rest ? 1 : 0)) * blockUs);
        best = std::min(best, whole * blockUs + (rest + kSector - 1) / kSector * sectorEraseUs);
    }
    return best;
}

bool ParseSimTiming(const std::string &text, SimTiming &out, std::string &err)
{
    SimTiming t;
    if (text.empty() || text == "0" || text == "off" || text == "false") {
        out = t;
        return true;
    }
    t.on = true;
    if (text == "1" || text == "on" || text == "true") {
        out = t;
        return true;
    }
    size_t pos = 0;
    while (pos <= text.size()) {
        const size_t comma = text.find(',', pos);
        const std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? text.size() + 1 : comma + 1;
        if (item.empty() || item == "on")
            continue;
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "link" && value == "usb2") {
            t.linkUs = -1;
            continue;
        }
        char *end = nullptr;
        const unsigned long v = std::strtoul(value.c_str(), &end, 10);
        if (value.empty() || *end || v > 100000000ul) {
            err = "timing: \"" + item + "\" is not key=microseconds";
            return false;
        }
        const uint32_t us = static_cast<uint32_t>(v);
        if (key == "link")
            t.linkUs = static_cast<int32_t>(us);
        else if (key == "program")
            t.pageProgramUs = us;
        else if (key == "sector")
            t.sectorEraseUs = us;
        else if (key == "block32")
            t.block32EraseUs = us;
        else if (key == "block64")
            t.block64EraseUs = us;
        else if (key == "chip")
            t.chipEraseUs = us;
        else if (key == "status")
            t.writeStatusUs = us;
        else if (key == "eeprom")
            t.eepromWriteCycleUs = us;
        else {
            err = "timing: unknown key \"" + key + "\"";
            return false;
        }
    }
    out = t;
    return true;
}

const SimTiming &SimTimingFromEnv()
{
    static const SimTiming timing = [] {
        SimTiming t;
        const char *v = std::getenv("KIRO_SIM_TIMING");
        std::string err;
        if (v && !ParseSimTiming(v, t, err))
            t = SimTiming{};
        return t;
    }();
    return timing;
}

void SimWaitUntil(std::chrono::steady_clock::time_point t)
{
    using Clock = std::chrono::steady_clock;
    auto now = Clock::now();
    if (t - now > kSpin)
        std::this_thread::sleep_until(t - kSpin);
    while (Clock::now() < t)
        std::this_thread::yield();
}

}  // namespace kiro::sim
