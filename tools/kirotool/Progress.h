// One progress style for every command that moves ROM bytes (dump, read,
// write, erase, upgrade): a bar redrawn in place on a terminal, with a rate
// over the last seconds, and a closing line with the total time and the
// mean rate. Nothing is drawn when standard error is not a terminal.
#pragma once

#include "Output.h"
#include "Terminal.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kirotool {

using ProgressClock = std::chrono::steady_clock;

inline double SecondsSince(ProgressClock::time_point t)
{
    return std::chrono::duration<double>(ProgressClock::now() - t).count();
}

// The rate over a sliding window of samples. The first sample is only the
// reference the window starts from: a rate needs a second one, so a phase
// never starts with the rate of one piece over a few microseconds.
class RateWindow {
public:
    static constexpr double kWindowSeconds = 3.0;

    void Reset() { m_Samples.clear(); }
    void Add(uint64_t done, ProgressClock::time_point t = ProgressClock::now())
    {
        m_Samples.emplace_back(t, done);
        // Keep one sample older than the window, so that the window is full.
        while (m_Samples.size() > 2 &&
               std::chrono::duration<double>(t - m_Samples[1].first).count() >= kWindowSeconds)
            m_Samples.pop_front();
    }
    // Bytes per second; 0 until there are two samples apart in time.
    double Rate() const
    {
        if (m_Samples.size() < 2)
            return 0;
        const double secs = std::chrono::duration<double>(m_Samples.back().first - m_Samples.front().first).count();
        if (secs <= 0 || m_Samples.back().second < m_Samples.front().second)
            return 0;
        return static_cast<double>(m_Samples.back().second - m_Samples.front().second) / secs;
    }

private:
    std::deque<std::pair<ProgressClock::time_point, uint64_t>> m_Samples;
};

inline std::string RateText(double bytesPerSecond)
{
    char t[32];
    if (bytesPerSecond >= 1024.0 * 1024.0)
        std::snprintf(t, sizeof t, "%.2f MiB/s", bytesPerSecond / (1024.0 * 1024.0));
    else
        std::snprintf(t, sizeof t, "%.1f KiB/s", bytesPerSecond / 1024.0);
    return t;
}

inline std::string SecondsText(double secs)
{
    char t[32];
    std::snprintf(t, sizeof t, "%.2f s", secs);
    return t;
}

// "write  [##########..........]  50%  123.4 KiB/s": the rate when the
// units are bytes and known, else the phase's time so far. The bar gives
// way to fit `columns` (0: the widest form): the line never reaches the
// terminal's last column, where it would wrap and stack up on each redraw.
inline std::string BarText(const std::string &label, uint64_t done, uint64_t total, double rate, bool bytes,
                           double phaseSeconds, int columns = 0)
{
    const double f = total ? static_cast<double>(done > total ? total : done) / static_cast<double>(total) : 1.0;
    char pct[8];
    std::snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(f * 100));
    std::string head = label;
    if (head.size() < 6)
        head.resize(6, ' ');
    const std::string tail = !bytes ? SecondsText(phaseSeconds) : rate > 0 ? RateText(rate) : std::string();
    // label, " [", bar, "] ", percent, "  ", tail; the tail's room is kept
    // whether or not it is shown yet, so that the bar does not jump.
    const size_t room = std::max<size_t>(tail.size(), bytes ? 12 : 8);
    const int fixed = static_cast<int>(head.size() + 2 + 2 + 4 + 2 + room);
    int width = 30;
    if (columns > 0 && fixed + width > columns - 1)
        width = columns - 1 - fixed;
    std::string s;
    if (width >= 5) {
        const int filled = static_cast<int>(f * width);
        s = head + " [" + std::string(static_cast<size_t>(filled), '#') +
            std::string(static_cast<size_t>(width - filled), '.') + "] " + pct + "  " + tail;
    } else {
        // No room for a bar: the words alone, cut to fit.
        s = label + " " + pct + (tail.empty() ? "" : " " + tail);
    }
    if (columns > 0 && static_cast<int>(s.size()) > columns - 1)
        s.resize(static_cast<size_t>(columns > 1 ? columns - 1 : 0));
    return s;
}

// "upgrade: 57344 bytes in 0.52 s, 107.7 KiB/s"
inline std::string SummaryText(const std::string &what, uint64_t bytes, double secs)
{
    std::string s = what + ": " + std::to_string(bytes) + " byte" + (bytes == 1 ? "" : "s") + " in " + SecondsText(secs);
    if (secs > 0 && bytes)
        s += ", " + RateText(static_cast<double>(bytes) / secs);
    return s;
}

// A bar for one operation on standard error, in phases.
class ProgressBar {
public:
    // -q silences the bar as it silences the notes.
    explicit ProgressBar(std::string what, bool on = StderrIsTerminal() && !Output().quiet)
        : m_What(std::move(what)), m_On(on)
    {
    }
    ~ProgressBar() { Close(); }
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;

    bool On() const { return m_On; }

    // A new phase: the open line ends and the rate starts over.
    void Phase(const std::string &name, uint64_t total, bool bytes = true)
    {
        Close();
        m_Name = name;
        m_Total = total;
        m_Bytes = bytes;
        m_Done = 0;
        m_Rate.Reset();
        m_PhaseStart = ProgressClock::now();
        m_LastDraw = ProgressClock::time_point{};
    }

    // Redrawn at most ten times a second, and always when the phase is done.
    void Update(uint64_t done)
    {
        m_Done = done;
        const auto now = ProgressClock::now();
        m_Rate.Add(done, now);
        if (!m_On)
            return;
        if (done < m_Total && now - m_LastDraw < std::chrono::milliseconds(100))
            return;
        m_LastDraw = now;
        // Padded, so that a shorter line covers a longer one.
        Draw(done);
    }

    // The bar as it stands, its time brought up to now (a phase whose one
    // step takes seconds, such as an erase).
    void Redraw()
    {
        if (m_On)
            Draw(m_Done);
    }

    // Ends the open line; on a terminal, one closing line with the whole
    // operation's time and its mean rate over `bytes`.
    void Finish(uint64_t bytes)
    {
        Close();
        if (m_On)
            std::fprintf(stderr, "%s\n", SummaryText(m_What, bytes, SecondsSince(m_Start)).c_str());
    }

    // Ends the open line without a summary (a failure or an interruption
    // follows with its own message).
    void Close()
    {
        if (m_Open)
            std::fputc('\n', stderr);
        m_Open = false;
        std::fflush(stderr);
    }

private:
    // The width is asked again on each redraw, so that the bar follows a
    // terminal that is resized under it; "\033[K" clears what a longer
    // line before left.
    void Draw(uint64_t done)
    {
        const int columns = TerminalColumns();
        std::fprintf(stderr, "\r%s\033[K",
                     BarText(m_Name, done, m_Total, m_Rate.Rate(), m_Bytes, SecondsSince(m_PhaseStart), columns)
                         .c_str());
        std::fflush(stderr);
        m_Open = true;
    }

    std::string m_What, m_Name;
    bool m_On;
    bool m_Open = false;
    bool m_Bytes = true;
    uint64_t m_Total = 0, m_Done = 0;
    RateWindow m_Rate;
    ProgressClock::time_point m_Start = ProgressClock::now(), m_PhaseStart = m_Start, m_LastDraw{};
};

// While it exists, redraws `bar` a few times a second from a thread of its
// own, so that its time moves while the owner is blocked in one long call.
// The owner does not touch the bar until the ticker is gone.
class ProgressTicker {
public:
    explicit ProgressTicker(ProgressBar &bar, std::chrono::milliseconds every = std::chrono::milliseconds(200))
    {
        if (!bar.On())
            return;
        m_Thread = std::thread([this, &bar, every] {
            std::unique_lock<std::mutex> g(m_Lock);
            while (!m_cv.wait_for(g, every, [this] { return m_bStop; }))
                bar.Redraw();
        });
    }
    ~ProgressTicker()
    {
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_bStop = true;
        }
        m_cv.notify_all();
        if (m_Thread.joinable())
            m_Thread.join();
    }
    ProgressTicker(const ProgressTicker &) = delete;
    ProgressTicker &operator=(const ProgressTicker &) = delete;

private:
    std::mutex m_Lock;
    std::condition_variable m_cv;
    bool m_bStop = false;
    std::thread m_Thread;
};

}  // namespace kirotool
