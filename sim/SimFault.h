// Fault injection: what a virtual camera does wrong, and when. A camera
// carries one fault plan (a list of faults); its persona gives the first one
// and a test, a server client (MSG_FAULT) or `kirotool sim fault` replaces it
// at run time. An empty plan lifts every fault.
//
// Text form, one fault (docs/virtual-camera.md):
//   kind[,key=value]...
// kinds:   fail      the request stalls
//          hang      the request is answered only after ms (default 2500)
//          remove    the camera leaves the bus at the request, which fails
//          short     a GET_CUR is answered with `cut` bytes fewer (default half)
//          garbage   a GET_CUR's answer from byte `at` on is replaced by `bytes`
//                    (default: a fixed pseudo-random pattern)
//          flash-busy     the flash never clears WIP
//          program-dead   flash page programs leave the array unchanged
//          erase-dead     flash erases leave the array unchanged
//          flip-bit       the next flash page program stores `bit` inverted
//          eeprom-nak     the EEPROM acknowledges nothing
//          spi-stuck      the SPI command channel stays busy
//          window-stuck   window selections are acknowledged, window 0 stays
// request filters (the first five kinds; all optional):
//   unit=vendor|h264   sel=N (selector)   req=get|set (GET_CUR or SET_CUR;
//   without it fail, hang and remove hit GET_LEN and GET_INFO as well)
//   nth=N   the Nth matching request after the plan was set (from 1) ...
//   count=K ... and the K-1 after it (default 1; 0: every one from the Nth)
// Without nth every matching request is hit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kiro::sim {

enum class SimFaultKind : uint8_t {
    Fail, Hang, Remove, Short, Garbage,
    FlashBusy, ProgramDead, EraseDead, FlipBit, EepromNak, SpiStuck, WindowStuck,
};

struct SimFault {
    SimFaultKind kind = SimFaultKind::Fail;
    int unit = -1;          // -1: any
    int selector = -1;      // -1: any
    int request = -1;       // -1: any; else UVC_GET_CUR or UVC_SET_CUR
    uint32_t nth = 0;       // 0: every matching request
    uint32_t count = 1;     // with nth: how many from the Nth (0: all)
    uint32_t ms = 2500;     // hang
    uint32_t cut = 0;       // short: bytes fewer; 0: half the answer
    uint32_t at = 0;        // garbage: first byte replaced
    int bit = 0;            // flip-bit
    std::vector<uint8_t> bytes;   // garbage pattern; empty: the default pattern

    // Whether this kind acts on single requests (the rest change a part's state).
    bool PerRequest() const { return kind <= SimFaultKind::Garbage; }
};

using SimFaultPlan = std::vector<SimFault>;

// One fault from its text form; false with err saying what is wrong.
bool ParseFault(const std::string &text, SimFault &out, std::string &err);
// A plan from texts separated by ';' (empty text: empty plan).
bool ParseFaultPlan(const std::string &text, SimFaultPlan &out, std::string &err);
std::string FaultText(const SimFault &f);

}  // namespace kiro::sim
