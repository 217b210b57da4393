// Puts a test's own platform calls under CUvcDev for the length of a scope.
#pragma once

#include "uvc/UvcSys.h"

namespace kirotest {

class UvcSysSwap {
public:
    UvcSysSwap() : saved_(kiro::uvcsys::Sys()) {}
    ~UvcSysSwap() { kiro::uvcsys::Sys() = saved_; }
    kiro::uvcsys::Calls &calls() { return kiro::uvcsys::Sys(); }

private:
    kiro::uvcsys::Calls saved_;
};

}  // namespace kirotest
