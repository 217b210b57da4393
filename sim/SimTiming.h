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

struct SimTiming {
    bool on = false;
    // Per control transfer, in microseconds; negative: the USB 2.0
    // high-speed model of Usb2HsControlTransferUs.
    int32_t linkUs = -1;
    // Winbond W25X05CL (512 Kbit, the virtual camera's default part),
    // typical figures of its AC characteristics: page program (256 bytes),
    // 4 KiB sector erase, 32 KiB and 64 KiB block erase, chip erase.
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
    // Busy time of an erase of `bytes` bytes (the whole part for a chip erase).
    uint32_t EraseUs(uint32_t bytes, bool chip) const;
};

// A USB 2.0 high-speed control transfer with `bytes` bytes in its data
// stage (docs/performance.md derives it): the bus bytes of its setup, data
// and status transactions, carried in whole 125 us microframes of which
// control transfers are sure of 20%.
uint32_t Usb2HsControlTransferUs(uint32_t bytes);

// "on", "1", or comma-separated key=value pairs (link, program, sector,
// block32, block64, chip, status, eeprom; microseconds; link=usb2 for the model),
// each of which also turns the model on; "", "0" and "off" leave it off.
bool ParseSimTiming(const std::string &text, SimTiming &out, std::string &err);

// The model KIRO_SIM_TIMING asks for, read once per process.
const SimTiming &SimTimingFromEnv();

// Waits until `t` as closely as the system allows: a sleep for the bulk,
// then a short spin, so that transfers of a hundred microseconds are not
// lengthened by the sleep's granularity.
void SimWaitUntil(std::chrono::steady_clock::time_point t);

}  // namespace kiro::sim
