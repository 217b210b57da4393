// kirotool station: a production station. It programs every camera present
// and every one that arrives, several at once, one thread per camera:
// identify, check the image against the chip and the ROM, stamp the next MFi
// serial (with an INI), upgrade with the read-back, optionally reset and
// confirm the running version, record the unit in the history and tell the
// operator to take it off.
//
// A deletion from the device list shifts the indices after it, so it may run
// only while no other thread uses the list. Each camera step therefore holds
// the list shared and finds its camera again by device path; the main thread
// takes it exclusively only to drop the stale entry of a camera back on the
// bus. Listing cameras that arrived needs no more than the shared hold: an
// enumeration of a list the host holds adds after every entry the host
// already had, so the cameras under way keep their indexes, and an arrival
// is taken up at once instead of when the steps under way end (cameras
// arriving in waves would otherwise be served one wave after the other).
#include "Command.h"
#include "DeviceList.h"
#include "History.h"
#include "ImageHeader.h"
#include "LibraryPath.h"
#include "Output.h"
#include "Progress.h"
#include "ResultWords.h"
#include "Sha256.h"
#include "StationHttp.h"
#include "Terminal.h"

#include "KiroSDK.h"
#include "KiroSDKEx.h"
#include "mfi/MFiBlockDecoder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kirotool {
namespace {

constexpr size_t kImageMax = 0x10000;
// How long a reset camera may stay away before the unit fails.
constexpr auto kReturnWait = std::chrono::seconds(15);

struct StationArgs {
    std::string image;
    std::string ini;
    unsigned count = 0;  // 0: no limit
    std::vector<std::string> ports;
    bool resetConfirm = false;
    std::string http;  // the operator page's address, when asked for
};

const char kStationForced[] =
    "kirotool: forced exit: cameras that were being written may hold a partial image; program them again\n";

// One camera served from its arrival until it is taken off.
struct Unit {
    std::string path, port;
    std::string state = "waiting";  // waiting identify stamp erase write verify reset passed failed interrupted
    DWORD phase = 0, done = 0, total = 0, written = 0, writeTotal = 0;
    unsigned eraseEnds = 0;
    std::string serial, message;
    bool finished = false;
    bool awaitingReturn = false, returned = false, removed = false;
    double seconds = 0;
    std::thread thread;
};

std::string Hex(DWORD v)
{
    char t[16];
    std::snprintf(t, sizeof t, "0x%X", static_cast<unsigned>(v));
    return t;
}

// The end of the image's data: the ROM must hold at least this much.
DWORD ImageExtent(const std::vector<BYTE> &image, DWORD len)
{
    while (len && image[len - 1] == 0xFF)
        --len;
    return len;
}

const char *PhaseState(DWORD p)
{
    return p == TIVEX_EX_PHASE_ERASE ? "erase" : p == TIVEX_EX_PHASE_WRITE ? "write" : "verify";
}

// What the ROM of a camera whose upgrade stopped holds.
std::string RomState(const Unit &u)
{
    if (u.phase == 0)
        return "nothing was erased";
    if (u.phase == TIVEX_EX_PHASE_ERASE || (u.phase == TIVEX_EX_PHASE_WRITE && u.written == 0))
        return "the ROM may be erased, with no firmware to start";
    if (u.phase == TIVEX_EX_PHASE_WRITE && u.written == u.writeTotal)
        return "the whole image was sent but the ROM does not read back as the image: the camera may not start from "
               "it";
    if (u.phase == TIVEX_EX_PHASE_WRITE)
        return "the ROM holds " + std::to_string(u.written) + " of " + std::to_string(u.writeTotal) +
               " bytes of the image and the camera will not start from it";
    return "the image is written but not verified";
}

class Station {
public:
    Station(const Options &opts, const StationArgs &a) : m_Args(a), m_bJson(opts.json || !StderrIsTerminal())
    {
        m_bLive = !m_bJson && EnableTerminalEscapes();
    }

    int Run();
    // The operator page's view: every port's line, the total.
    nlohmann::json Snapshot();

private:
    // The device list -------------------------------------------------------
    // Under m_List (shared or exclusive).
    static int IndexOf(const std::string &path)
    {
        BYTE n = 0;
        TIVEX_GetDevCount(&n);
        for (unsigned i = 0; i < n; ++i)
            if (DevicePathText(static_cast<BYTE>(i)) == path)
                return static_cast<int>(i);
        return -1;
    }

    static std::string PortOf(BYTE idx)
    {
        WORD hub = 0, port = 0;
        return TIVEX_GetHubPort(&hub, &port, idx) ? std::to_string(hub) + "-" + std::to_string(port) : "?";
    }

    bool PortServed(const std::string &port) const
    {
        return m_Args.ports.empty() || std::find(m_Args.ports.begin(), m_Args.ports.end(), port) != m_Args.ports.end();
    }

    void OnChange(const TIVEX_EX_DEVICE_CHANGE *r)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Events.emplace_back(r->dwEvent == TIVEX_EX_DEVICE_ARRIVAL, ToConsole(r->szDevPath));
        m_Cv.notify_all();
    }

    void HandleEvents();
    void StartNew();
    void Reap();
    void Serve(Unit &u);
    std::unique_ptr<History> OpenHistory(const Unit &u);
    bool Upgrade(Unit &u, int idx, const std::vector<BYTE> &image, DWORD len);

    // Output ----------------------------------------------------------------
    void Event(const nlohmann::json &j);
    void SetState(Unit &u, const std::string &state);
    void Draw(bool force);
    std::string Line(const Unit &u) const;
    std::string TotalLine() const;
    double UnitsPerHour() const;

    const StationArgs &m_Args;
    const bool m_bJson;
    bool m_bLive = false;
    std::vector<BYTE> m_Image;  // the image as loaded, 64 KiB
    DWORD m_ImageLen = 0;
    std::string m_ImageSha;
    std::string m_IniPath;  // the INI, with its folder
    BYTE m_ImageVersion[16] = {};
    bool m_bHasVersion = false;

    std::shared_mutex m_List;
    // Guards everything below and the units' fields.
    std::mutex m_Lock;
    std::condition_variable m_Cv;
    std::deque<std::pair<bool, std::string>> m_Events;
    std::map<std::string, std::unique_ptr<Unit>> m_Active;  // by device path
    std::set<std::string> m_Served;  // finished, not yet taken off
    std::set<std::string> m_Gone;    // left the bus; their entries stay listed until they return
    // The terminal's lines: port and the path of the last unit there. Two
    // cameras under way on one port (a board without topology) get a line
    // each.
    std::vector<std::pair<std::string, std::string>> m_Lines;
    std::map<std::string, std::unique_ptr<Unit>> m_Last;  // by path: finished units still on a line
    std::map<std::string, nlohmann::json> m_LastResult;  // by port: its last unit's result event
    unsigned m_Started = 0, m_Passed = 0, m_Failed = 0, m_Interrupted = 0;
    ProgressClock::time_point m_T0 = ProgressClock::now();
    ProgressClock::time_point m_LastDraw{};
    size_t m_Drawn = 0;
    std::mutex m_OutLock;
};

void Station::Event(const nlohmann::json &j)
{
    if (!m_bJson)
        return;
    std::lock_guard<std::mutex> g(m_OutLock);
    PrintJson(j);
}

// Under m_Lock.
void Station::SetState(Unit &u, const std::string &state)
{
    if (u.state == state)
        return;
    u.state = state;
    if (state == "passed" || state == "failed" || state == "interrupted")
        return;  // the result event says it
    Event({{"event", "state"}, {"port", u.port}, {"path", u.path}, {"state", state}});
    Draw(true);
}

std::string Station::Line(const Unit &u) const
{
    std::string s = u.port;
    if (s.size() < 6)
        s.resize(6, ' ');
    std::string tail;
    if (!u.serial.empty())
        tail = "  serial " + u.serial;
    if (u.state == "passed")
        return s + "passed  " + SecondsText(u.seconds) + tail + "  take the camera off";
    if (u.state == "failed" || u.state == "interrupted")
        return s + u.state + tail + "  take the camera off: " + u.message;
    if (u.state == "erase" || u.state == "write" || u.state == "verify") {
        const unsigned pct = u.total ? static_cast<unsigned>(100.0 * u.done / u.total) : 0;
        return s + u.state + " " + std::to_string(pct) + "%" + tail;
    }
    return s + u.state + tail;
}

double Station::UnitsPerHour() const
{
    const double secs = SecondsSince(m_T0);
    const unsigned n = m_Passed + m_Failed + m_Interrupted;
    return secs > 0 ? std::round(n * 3600.0 / secs * 10) / 10 : 0;
}

std::string Station::TotalLine() const
{
    char t[128];
    std::snprintf(t, sizeof t, "passed %u  failed %u  interrupted %u  %.1f units/hour", m_Passed, m_Failed,
                  m_Interrupted, UnitsPerHour());
    return t;
}

nlohmann::json Station::Snapshot()
{
    std::lock_guard<std::mutex> g(m_Lock);
    nlohmann::json ports = nlohmann::json::array();
    for (const auto &line : m_Lines) {
        auto a = m_Active.find(line.second);
        const Unit *u = a != m_Active.end() ? a->second.get() : nullptr;
        if (!u) {
            auto l = m_Last.find(line.second);
            u = l != m_Last.end() ? l->second.get() : nullptr;
        }
        auto last = m_LastResult.find(line.first);
        nlohmann::json t{{"port", line.first}, {"path", line.second}, {"progress", nullptr},
                         {"last", last != m_LastResult.end() ? last->second : nlohmann::json()}};
        if (u) {
            // In the events' words: a unit not yet in a step has "arrived".
            t["state"] = u->state == "waiting" ? "arrived" : u->state;
            t["serial"] = u->serial;
            t["message"] = u->message;
            if (u->state == "erase" || u->state == "write" || u->state == "verify")
                t["progress"] = u->total ? static_cast<unsigned>(100.0 * u->done / u->total) : 0;
        } else {
            // Between its thread's end and its line: the result says it.
            const nlohmann::json &r = t["last"];
            t["state"] = r.is_object() ? r["result"] : nlohmann::json("waiting");
            t["serial"] = r.is_object() ? r["serial"] : nlohmann::json("");
            t["message"] = r.is_object() ? r.value("message", "") : "";
        }
        ports.push_back(t);
    }
    return {{"image", m_Args.image},
            {"ini", m_Args.ini.empty() ? nlohmann::json() : nlohmann::json(m_Args.ini)},
            {"count", m_Args.count},
            {"stopping", StopRequested()},
            {"ports", ports},
            {"total",
             {{"passed", m_Passed},
              {"failed", m_Failed},
              {"interrupted", m_Interrupted},
              {"units_per_hour", UnitsPerHour()},
              {"line", TotalLine()}}}};
}

// Under m_Lock: every port's line rewritten in place, then the total line.
void Station::Draw(bool force)
{
    if (!m_bLive)
        return;
    const auto now = ProgressClock::now();
    if (!force && now - m_LastDraw < std::chrono::milliseconds(100))
        return;
    m_LastDraw = now;
    std::lock_guard<std::mutex> g(m_OutLock);
    std::string out;
    if (m_Drawn)
        out += "\033[" + std::to_string(m_Drawn) + "A";
    for (const auto &line : m_Lines) {
        auto a = m_Active.find(line.second);
        const Unit *u = a != m_Active.end() ? a->second.get() : nullptr;
        if (!u) {
            auto l = m_Last.find(line.second);
            u = l != m_Last.end() ? l->second.get() : nullptr;
        }
        // A line that wrapped would throw the cursor movement off.
        out += "\r" + (u ? Line(*u) : line.first).substr(0, 79) + "\033[K\n";
    }
    out += "\r" + TotalLine() + "\033[K\n";
    m_Drawn = m_Lines.size() + 1;
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
}

// The upgrade of one camera, under the list held shared.
bool Station::Upgrade(Unit &u, int idx, const std::vector<BYTE> &image, DWORD len)
{
    struct Ctx {
        Station *st;
        Unit *u;
    } ctx{this, &u};
    auto cb = [](DWORD phase, DWORD done, DWORD total, void *p) -> BOOL {
        auto *c = static_cast<Ctx *>(p);
        std::lock_guard<std::mutex> g(c->st->m_Lock);
        Unit &u = *c->u;
        u.phase = phase;
        u.done = done;
        u.total = total;
        if (phase == TIVEX_EX_PHASE_WRITE) {
            u.written = done;
            u.writeTotal = total;
        }
        c->st->SetState(u, PhaseState(phase));
        c->st->Draw(false);
        // The erase is safe to stop only once it is over (its second
        // report of 1 of 1): the range is then wholly 0xFF.
        bool safe = phase != TIVEX_EX_PHASE_ERASE;
        if (phase == TIVEX_EX_PHASE_ERASE && done == 1 && total == 1)
            safe = u.eraseEnds++ > 0;
        return safe && StopRequested() ? FALSE : TRUE;
    };
    return TIVEX_ExUpgradeWithProgress(image.data(), len, cb, &ctx, static_cast<BYTE>(idx)) != FALSE;
}

// The history, or none (with a note) where it cannot be opened.
std::unique_ptr<History> Station::OpenHistory(const Unit &u)
{
    try {
        return std::make_unique<History>(DefaultHistoryPath());
    } catch (const CommandError &x) {
        Note(x.message + "; the unit on port " + u.port + " is not recorded");
        return nullptr;
    }
}

void Station::Serve(Unit &u)
{
    const auto t0 = ProgressClock::now();
    // Opened first: with an INI it hands out the unit's serial.
    std::unique_ptr<History> db = OpenHistory(u);
    long long row = 0;
    HistoryEntry e;
    e.operation = "upgrade";
    std::string result = "failed", error;
    auto say = [&](const std::string &state) {
        std::lock_guard<std::mutex> g(m_Lock);
        SetState(u, state);
    };
    {
        std::shared_lock<std::shared_mutex> list(m_List);
        const int idx = IndexOf(u.path);
        say("identify");
        std::vector<BYTE> image = m_Image;
        DWORD len = m_ImageLen;
        DWORD rom = 0;
        // What the ROM must hold: the image's data and, stamped, its MFi
        // block, known before a serial is taken.
        DWORD extent = ImageExtent(image, len);
        if (!m_Args.ini.empty())
            extent = std::max<DWORD>(extent, kiro::mfi::kBlockImageOffset + kiro::mfi::kBlockSize);
        if (idx < 0) {
            error = "the camera left before it was identified";
        } else if (!TIVEX_ExQueryExtRomType(static_cast<BYTE>(idx))) {
            error = "the external ROM could not be identified; nothing was erased";
        } else if (!SignatureMatches(image, static_cast<BYTE>(idx))) {
            error = "the image is for another chip (" + std::string(ResultWords(6)) + "); nothing was erased";
        } else if (TIVEX_GetFlashSize(&rom, static_cast<BYTE>(idx)) && rom && extent > rom) {
            error = std::string(m_Args.ini.empty() ? "the image holds" : "the stamped image would hold") +
                    " data up to " + Hex(extent - 1) + ", past the end of the ROM (" + std::to_string(rom) +
                    " bytes); nothing was erased";
        } else if (!m_Args.ini.empty()) {
            say("stamp");
            // The serial is reserved here, before the upgrade: a unit that
            // fails afterwards leaves a gap, never a repeated serial.
            std::vector<BYTE> stamped(kImageMax, 0xFF);
            DWORD slen = 0;
            std::string serial;
            try {
                const BYTE code = StampMFi(db.get(), m_Args.image, m_IniPath, stamped, slen, serial);
                if (code != 0)
                    error = "stamping failed: " + std::string(ResultWords(code)) + " (code " +
                            std::to_string(code) + "); nothing was erased";
            } catch (const CommandError &x) {
                error = x.message + "; nothing was erased";
            }
            if (error.empty()) {
                image.swap(stamped);
                len = slen;
                std::lock_guard<std::mutex> g(m_Lock);
                u.serial = serial;
            }
        }
        if (idx >= 0)
            DescribeCamera(static_cast<BYTE>(idx), e);
        else {
            e.camera = u.path;
            e.port = u.port;
        }
        e.serial = u.serial;
        e.imageSha256 = error.empty() ? Sha256Hex(image.data(), len) : m_ImageSha;
        try {
            if (db)
                row = db->Begin(e);
        } catch (const CommandError &x) {
            db.reset();
            Note(x.message + "; the unit on port " + u.port + " is not recorded");
        }
        if (error.empty()) {
            if (Upgrade(u, idx, image, len)) {
                result = "passed";
            } else {
                std::unique_lock<std::mutex> g(m_Lock);
                // A pulled camera's removal reaches us a moment after its
                // request failed.
                m_Cv.wait_for(g, std::chrono::milliseconds(300), [&] { return u.removed; });
                if (StopRequested() && !u.removed) {
                    result = "interrupted";
                    error = "stopped at a safe point: " + RomState(u);
                } else {
                    error = std::string(u.removed ? "the camera was taken off during the " : "the upgrade failed during the ") +
                            (u.phase ? PhaseState(u.phase) : "start") + ": " + RomState(u);
                }
            }
        }
        if (e.romPart.empty() && idx >= 0) {
            std::vector<WCHAR> name(256, 0);
            if (TIVEX_GetFlashName(name.data(), static_cast<BYTE>(idx)))
                e.romPart = ToConsole(name.data());
        }
        if (result == "passed" && m_Args.resetConfirm) {
            say("reset");
            {
                std::lock_guard<std::mutex> g(m_Lock);
                u.awaitingReturn = true;
                u.returned = false;
            }
            TIVEX_DeviceReset(static_cast<BYTE>(idx));
        }
    }
    if (result == "passed" && m_Args.resetConfirm) {
        bool back = false;
        {
            std::unique_lock<std::mutex> g(m_Lock);
            back = m_Cv.wait_for(g, kReturnWait, [&] { return u.returned; });
            u.awaitingReturn = false;
        }
        std::shared_lock<std::shared_mutex> list(m_List);
        const int idx = back ? IndexOf(u.path) : -1;
        BYTE rec[16] = {};
        if (idx < 0) {
            result = "failed";
            error = "the image is written and verified, but the camera did not come back after its reset";
        } else if (!TIVEX_GetFwVer(rec, static_cast<BYTE>(idx))) {
            result = "failed";
            error = "the image is written and verified, but the camera's firmware version cannot be read after its "
                    "reset";
        } else {
            e.fwAfter = FwVersionText(rec);
            if (m_bHasVersion && std::memcmp(rec, m_ImageVersion, 16) != 0) {
                result = "failed";
                error = "the camera came back running " + e.fwAfter + ", not the image's " +
                        FwVersionText(m_ImageVersion);
            }
        }
    }
    const double secs = SecondsSince(t0);
    e.result = result;
    e.error = error;
    e.durationMs = static_cast<long long>(secs * 1000);
    if (db) {
        try {
            db->Finish(row, e);
        } catch (const CommandError &x) {
            Note(x.message + "; the end of the unit on port " + u.port + " is not recorded");
        }
    }
    std::lock_guard<std::mutex> g(m_Lock);
    u.seconds = secs;
    u.message = error;
    SetState(u, result);
    (result == "passed" ? m_Passed : result == "interrupted" ? m_Interrupted : m_Failed)++;
    nlohmann::json j{{"event", "result"}, {"port", u.port},     {"path", u.path},
                     {"result", result},  {"serial", u.serial}, {"seconds", std::round(secs * 1000) / 1000}};
    if (!error.empty())
        j["message"] = error;
    if (!e.fwAfter.empty())
        j["running_after"] = e.fwAfter;
    Event(j);
    m_LastResult[u.port] = j;
    u.finished = true;
    Draw(true);
    m_Cv.notify_all();
}

// Main thread: arrivals and removals since the last look.
void Station::HandleEvents()
{
    std::deque<std::pair<bool, std::string>> events;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        events.swap(m_Events);
    }
    std::vector<std::string> relist;  // arrived while listed: the entry is of the camera before it left
    bool enumerate = false;
    for (const auto &ev : events) {
        std::lock_guard<std::mutex> g(m_Lock);
        auto a = m_Active.find(ev.second);
        if (!ev.first) {
            m_Served.erase(ev.second);  // taken off: the next camera there is a new unit
            m_Gone.insert(ev.second);
            if (a != m_Active.end()) {
                a->second->removed = true;
                m_Cv.notify_all();
            }
            continue;
        }
        enumerate = true;
        m_Gone.erase(ev.second);
        if (a != m_Active.end())
            a->second->removed = false;  // back on the bus
        // A camera under way other than one back from its reset keeps its
        // entry: its own steps find out whether it is still there.
        if (a == m_Active.end() || a->second->awaitingReturn)
            relist.push_back(ev.second);
    }
    if (!enumerate)
        return;
    bool stale = false;
    {
        std::shared_lock<std::shared_mutex> list(m_List);
        stale = std::any_of(relist.begin(), relist.end(), [](const std::string &p) { return IndexOf(p) >= 0; });
        if (!stale)
            TIVEX_EnumDevs();
    }
    if (stale) {
        std::unique_lock<std::shared_mutex> list(m_List);
        for (const std::string &p : relist) {
            if (IndexOf(p) >= 0) {
                const std::wstring w = FromConsole(p);
                TIVEX_DevsDelByPath2(w.c_str());
            }
        }
        TIVEX_EnumDevs();
    }
    std::lock_guard<std::mutex> g(m_Lock);
    for (const std::string &p : relist) {
        auto a = m_Active.find(p);
        if (a != m_Active.end() && a->second->awaitingReturn) {
            a->second->returned = true;
            m_Cv.notify_all();
        }
    }
}

// Main thread: a unit for every listed camera not yet served.
void Station::StartNew()
{
    if (StopRequested())
        return;
    std::shared_lock<std::shared_mutex> list(m_List);
    BYTE n = 0;
    TIVEX_GetDevCount(&n);
    std::lock_guard<std::mutex> g(m_Lock);
    for (unsigned i = 0; i < n; ++i) {
        if (m_Args.count && m_Started >= m_Args.count)
            return;
        const std::string path = DevicePathText(static_cast<BYTE>(i));
        if (path.empty() || m_Active.count(path) || m_Served.count(path) || m_Gone.count(path))
            continue;
        const std::string port = PortOf(static_cast<BYTE>(i));
        if (!PortServed(port))
            continue;
        auto u = std::make_unique<Unit>();
        u->path = path;
        u->port = port;
        Unit *p = u.get();
        // The port's line, unless the camera on it is still under way.
        auto line = std::find_if(m_Lines.begin(), m_Lines.end(),
                                 [&](const auto &l) { return l.first == port && !m_Active.count(l.second); });
        if (line == m_Lines.end()) {
            m_Lines.emplace_back(port, path);
        } else {
            m_Last.erase(line->second);
            line->second = path;
        }
        std::sort(m_Lines.begin(), m_Lines.end());
        m_Active.emplace(path, std::move(u));
        ++m_Started;
        Event({{"event", "state"}, {"port", port}, {"path", path}, {"state", "arrived"}});
        p->thread = std::thread([this, p] { Serve(*p); });
    }
}

// Main thread: finished units leave the active set; their camera stays
// served until it is taken off.
void Station::Reap()
{
    std::vector<std::unique_ptr<Unit>> done;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        for (auto it = m_Active.begin(); it != m_Active.end();) {
            if (it->second->finished) {
                // A camera pulled during its unit is gone already: the next
                // one there is a new unit.
                if (!it->second->removed)
                    m_Served.insert(it->first);
                done.push_back(std::move(it->second));
                it = m_Active.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &u : done) {
        u->thread.join();
        std::lock_guard<std::mutex> g(m_Lock);
        const std::string path = u->path;
        if (std::any_of(m_Lines.begin(), m_Lines.end(), [&](const auto &l) { return l.second == path; }))
            m_Last[path] = std::move(u);
    }
}

int Station::Run()
{
    BYTE rec[16] = {};
    m_bHasVersion = TIVEX_GetFwVerFromBin(m_Args.image.c_str(), rec) == 0;
    std::memcpy(m_ImageVersion, rec, 16);
    // Loaded with the loader's checks but the chip's (option 1): the chip
    // is held against each camera's own.
    m_Image.assign(kImageMax, 0xFF);
    const BYTE code = TIVEX_LoadBinFileFromPath2(m_Image.data(), FromConsole(m_Args.image).c_str(), 1);
    if (code != 0)
        throw CommandError{m_Args.image + ": " + ResultWords(code) + " (code " + std::to_string(code) + ")"};
    TIVEX_GetBinFileSize(&m_ImageLen);
    if (m_ImageLen == 0 || m_ImageLen > kImageMax)
        m_ImageLen = static_cast<DWORD>(kImageMax);
    m_ImageSha = Sha256Hex(m_Image.data(), m_ImageLen);
    for (const std::string &p : m_Args.ports) {
        const size_t dash = p.find('-');
        if (dash == std::string::npos || dash == 0 || dash + 1 == p.size() ||
            p.find_first_not_of("0123456789-") != std::string::npos || p.find('-', dash + 1) != std::string::npos)
            throw CommandError{"bad port \"" + p + "\": give HUB-PORT, as the history records it (1-3)", kExitUsage};
    }

    if (!m_Args.ini.empty()) {
        std::error_code ec;
        const std::filesystem::path ini(m_Args.ini);
        if (!std::filesystem::is_regular_file(ini, ec))
            throw CommandError{"--mfi " + m_Args.ini + ": no such INI file", kExitFailure};
        // Windows' profile functions look for a file named without a folder
        // in the Windows folder, not the current one: the serial would be
        // read from one file and advanced in another, and repeat.
        m_IniPath = std::filesystem::absolute(ini, ec).string();
        if (ec)
            m_IniPath = m_Args.ini;
    }
    std::unique_ptr<StationHttp> page;
    if (!m_Args.http.empty()) {
        page = std::make_unique<StationHttp>(
            ParseHttpAddress(m_Args.http), [this] { return Snapshot(); },
            [] {
                HistoryFilter f;
                f.since = UtcNow().substr(0, 10);
                return HistoryDocument(History(DefaultHistoryPath()).Query(f), f.since);
            });
    }
    InterruptGuard guard(kStationForced);
    TIVEX_ExDeviceChangeRegisterCallback(
        [](const TIVEX_EX_DEVICE_CHANGE *r, void *ctx) { static_cast<Station *>(ctx)->OnChange(r); }, this);
    {
        std::unique_lock<std::shared_mutex> list(m_List);
        TIVEX_EnumDevs();
    }
    nlohmann::json ports = nlohmann::json::array();
    for (const std::string &p : m_Args.ports)
        ports.push_back(p);
    nlohmann::json serving{{"event", "serving"},
                           {"image", m_Args.image},
                           {"ini", m_Args.ini.empty() ? nlohmann::json() : nlohmann::json(m_Args.ini)},
                           {"count", m_Args.count},
                           {"ports", ports},
                           {"reset_confirm", m_Args.resetConfirm}};
    if (page)
        serving["http"] = page->Url();
    Event(serving);
    if (!m_bJson)
        std::fprintf(stderr, "serving %s%s; Ctrl-C stops after the cameras under way\n", m_Args.image.c_str(),
                     m_Args.ini.empty() ? "" : (" with serials from " + m_Args.ini).c_str());
    if (!m_bJson && page)
        std::fprintf(stderr, "operator page: %s\n", page->Url().c_str());
    for (;;) {
        HandleEvents();
        Reap();
        StartNew();
        {
            std::unique_lock<std::mutex> g(m_Lock);
            const bool counted = m_Args.count && m_Started >= m_Args.count;
            if ((StopRequested() || counted) && m_Active.empty())
                break;
            m_Cv.wait_for(g, std::chrono::milliseconds(100), [&] {
                return !m_Events.empty() ||
                       std::any_of(m_Active.begin(), m_Active.end(), [](const auto &a) { return a.second->finished; });
            });
            Draw(false);
        }
    }
    TIVEX_ExDeviceChangeRegisterCallback(nullptr, nullptr);
    {
        std::lock_guard<std::mutex> g(m_Lock);
        Draw(true);
    }
    Event({{"event", "stopped"},
           {"passed", m_Passed},
           {"failed", m_Failed},
           {"interrupted", m_Interrupted},
           {"units_per_hour", UnitsPerHour()}});
    if (!m_bJson && !m_bLive)
        std::fprintf(stderr, "%s\n", TotalLine().c_str());
    if (page)
        page->Stop();
    TIVEX_FreeDevs();
    return m_Failed || m_Interrupted ? kExitFailure : kExitOk;
}

RegisterCommand reg(47, [](CLI::App &app, Options &opts, Action &selected) {
    auto a = std::make_shared<StationArgs>();
    auto *s = app.add_subcommand(
        "station", "Program every camera present and every one that arrives, several at once, until Ctrl-C");
    s->add_option("IMAGE", a->image, "The .bin image")->required();
    AddHistoryOption(s);
    s->add_option("--mfi", a->ini, "Stamp each camera's image with the next MFi serial of this INI")->type_name("INI");
    s->add_option("--count", a->count, "Stop after N cameras (passed or failed)")->type_name("N");
    s->add_option("--ports", a->ports, "Serve only these ports, HUB-PORT as the history records them (1-3,1-4)")
        ->delimiter(',')
        ->type_name("LIST");
    s->add_flag("--reset-confirm", a->resetConfirm,
                "Reset each programmed camera and confirm it comes back running the image's version");
    s->add_option("--http", a->http,
                  "Serve the operator's page here: ADDR:PORT, or PORT for 127.0.0.1; port 0 takes a free one")
        ->type_name("ADDR:PORT");
    s->callback([&opts, &selected, a] {
        selected = [&opts, a] {
            if (opts.deviceGiven || !opts.path.empty())
                throw CommandError{"the station serves every camera: choose ports with --ports, not -d or --path",
                                   kExitUsage};
            Station st(opts, *a);
            return st.Run();
        };
    });
});

}  // namespace
}  // namespace kirotool
