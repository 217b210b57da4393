// The system's own news of cameras coming and going, as device paths in the
// form the device list uses. Linux: a udev monitor on the video4linux and usb
// subsystems; Windows: device-interface notifications of the video category
// to a message-only window. Each runs on a thread of its own.
#pragma once

#include "KiroSDK.h"

#include <functional>
#include <memory>
#include <string>

namespace kiro::uvcwatch {

// dwEvent is 0x8000 (arrival) or 0x8004 (removal), as Windows' DBT codes.
using Handler = std::function<void(DWORD dwEvent, const std::wstring &path)>;

class CSysWatch {
public:
    // Null (with a trace line) when the system refuses the watch. The
    // handler runs on the watch's thread; it is not called once the watch is
    // destroyed.
    static std::unique_ptr<CSysWatch> Start(Handler handler);
    ~CSysWatch();
    struct Impl;

private:
    explicit CSysWatch(std::unique_ptr<Impl> p);
    std::unique_ptr<Impl> m_p;
};

}  // namespace kiro::uvcwatch
