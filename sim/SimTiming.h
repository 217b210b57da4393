// The timing model of the virtual camera: what a control transfer costs on
// the link and how long the ROM part is busy after a program or erase. Off
// by default, so that tests run at memory speed; benchmarks turn it on
// (KIRO_SIM_TIMING, or the persona key "timing") and the camera then really
// takes that long to answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kiro::sim {

// A host stack's round trip for one synchronous control transfer (the
// setup and status stages, the host controller's schedule and the driver's
// completion): about 1 ms, the figure published measurements and the
// end-to-end run under emulation agree on.
constexpr int32_t kDefaultLinkRoundTripUs = 1000;

struct SimTiming {
    bool on = false;
    // Per control transfer, in microseconds: the host's round trip, to which
    // the data stage adds its packets (DataStageUs). Negative: the bus alone,
    // the best case of Usb2HsControlTransferUs.
    int32_t linkUs = kDefaultLinkRoundTripUs;
    // Winbond W25X05CL (512 Kbit, the virtual camera's default part),
    // typical figures of its AC characteristics: page program (256 bytes),
    // 4 KiB sector erase, 32 KiB and 64 KiB block erase, chip erase (of its
    // 64 KiB; other sizes in proportion, see EraseUs).
    uint32_t pageProgramUs = 800;
    uint32_t sectorEraseUs = 30000;
    uint32_t block32EraseUs = 120000;
    uint32_t block64EraseUs = 150000;
    uint32_t chipEraseUs = 250000;
    // Write status register.
    uint32_t writeStatusUs = 10000;
    // I2C EEPROM self-timed write cycle of one page; the library's default
    // write-cycle delay (3000 us) is built around parts that finish within it.
    uint32_t eepromWriteCycleUs = 3000;

    // The time one control transfer with `bytes` data bytes takes.
    uint32_t TransferUs(uint32_t bytes) const;
    // Busy time of a program of `bytes` bytes within one page: the page
    // time in proportion, at least 1 us.
    uint32_t ProgramUs(uint32_t bytes) const;
    // Busy time of an erase of `bytes` bytes; for a chip erase `bytes` is the
    // part's size, and the time is chipEraseUs per 64 KiB of it.
    uint32_t EraseUs(uint32_t bytes, bool chip) const;
    // The quickest way the part's own erase commands leave [0, rangeBytes)
    // 0xFF: its chip erase (partBytes; none when !chipErase), its block
    // erase of blockBytes (0: none), its 4 KiB sector erase, or blocks for
    // the bulk and sectors for the rest. In microseconds.
    uint64_t QuickestEraseUs(uint32_t rangeBytes, uint32_t partBytes, bool chipErase, uint32_t blockBytes) const;
};

// The bus time of a data stage of `bytes` bytes, packet by packet: each
// packet of at most 64 bytes carries its payload and 55 bytes of token,
// handshake and framing, at the control transfers' share of the bus
// (1500 bytes per 125 us microframe). Whole microseconds, rounded up.
uint32_t DataStageUs(uint32_t bytes);

// A USB 2.0 high-speed control transfer with `bytes` bytes in its data
// stage on the bus alone (docs/performance.md derives it): the bus bytes of
// its setup, data and status transactions, carried in whole 125 us
// microframes of which control transfers are sure of 20%.
uint32_t Usb2HsControlTransferUs(uint32_t bytes);

// "on", "1", or comma-separated key=value pairs (link, program, sector,
// block32, block64, chip, status, eeprom; microseconds; link=usb2 for the
// bus alone),
// each of which also turns the model on; "", "0" and "off" leave it off.
bool ParseSimTiming(const std::string &text, SimTiming &out, std::string &err);

// The model KIRO_SIM_TIMING asks for, read once per process.
const SimTiming &SimTimingFromEnv();

// Waits until `t` as closely as the system allows: a sleep for the bulk,
// then a short spin, so that transfers of a hundred microseconds are not
// lengthened by the sleep's granularity.
void SimWaitUntil(std::chrono::steady_clock::time_point t);

}  // namespace kiro::sim
