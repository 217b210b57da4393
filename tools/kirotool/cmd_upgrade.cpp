// kirotool erase / upgrade / fw-version: erasing the external ROM,
// programming a firmware image with its read-back on one camera or many at
// once, and the version record an image carries. Ctrl-C stops an erase or an
// upgrade at its next safe point and says what the ROM holds.
#include "Command.h"
#include "DeviceList.h"
#include "History.h"
#include "DirectPath.h"
#include "ImageHeader.h"
#include "LibraryPath.h"
#include "ResultWords.h"
#include "Progress.h"
#include "RomParts.h"
#include "Terminal.h"

#include "KiroSDK.h"
#include "KiroSDKEx.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kirotool {
namespace {

// TIVEX_LoadBinFileFromPath2: the header signature does not match the camera.
constexpr BYTE kSignatureMismatch = 6;

std::string RunningVersion(BYTE dev)
{
    BYTE rec[16] = {};
    return TIVEX_GetFwVer(rec, dev) ? FwVersionText(rec) : std::string("(not readable)");
}

struct EraseArgs {
    std::string what;
    std::string value;
    bool dw = false;
};

const char kEraseForced[] =
    "kirotool: forced exit during an erase: the range may be partly erased; repeat the erase\n";

// Sectors are 4 KiB and blocks 32 KiB in the library's numbering, whatever
// the part's opcodes clear.
constexpr DWORD kEraseSector = 0x1000, kEraseBlock = 0x8000;

std::string Range(DWORD first, DWORD len)
{
    return HexId(first, 8) + ".." + HexId(first + len - 1, 8);
}

// The flash table's row of the fitted part; null for an EEPROM or a part
// the library does not name.
const kiro::FlashInfo *FittedRow(BYTE dev)
{
    BYTE mode = 0;
    WCHAR name[33] = {};
    if (!TVIEX_GetAsicExtMemMode(&mode, dev) || mode != 1 || !TIVEX_GetFlashName(name, dev))
        return nullptr;
    for (const kiro::FlashInfo &row : kiro::SupportedFlashTable) {
        size_t i = 0;
        while (i < 32 && row.szName[i] && static_cast<WCHAR>(row.szName[i]) == name[i])
            ++i;
        if (i < 32 && !row.szName[i] && !name[i])
            return &row;
    }
    return nullptr;
}

// What one erase opcode clears around `addr`: its own span, aligned (0x20
// and 0xD7 4 KiB, 0x52 32 KiB, 0xD8 64 KiB), or the whole part when its
// reach is not known.
void OpcodeReach(BYTE opcode, DWORD addr, DWORD bound, DWORD &first, DWORD &len)
{
    DWORD span = opcode == 0x20 || opcode == 0xD7 ? 0x1000 : opcode == 0x52 ? 0x8000 : opcode == 0xD8 ? 0x10000 : 0;
    if (!span || span > bound)
        span = bound;
    first = addr / span * span;
    len = bound - first < span ? bound - first : span;
}

bool ReadBytes(BYTE dev, DWORD addr, DWORD len, BYTE *out)
{
    return TIVEX_DwExtRomRead512Fast(addr, len, out, dev) || TIVEX_DwExtRomRead(addr, len, out, dev);
}

int Erase(const Options &opts, const EraseArgs &a)
{
    if (a.what != "all" && a.what != "sector" && a.what != "block" && a.what != "sector-at" && a.what != "block-at")
        throw CommandError{"erase what? all, sector N, block N, sector-at ADDR or block-at ADDR", kExitUsage};
    if (a.what == "all" && !a.value.empty())
        throw CommandError{"erase all takes no number (\"" + a.value + "\" given)", kExitUsage};
    const bool byNumber = a.what == "sector" || a.what == "block";
    const bool sector = a.what == "sector" || a.what == "sector-at";
    unsigned long long v = 0;
    DWORD addr = 0;
    if (a.what != "all") {
        if (a.value.empty())
            throw CommandError{"erase " + a.what + " needs a number or an address", kExitUsage};
        // The limits of the library's forms: the 16-bit ones reach the first
        // 64 KiB, the --dw ones the 24-bit range.
        const unsigned long long max = byNumber ? (sector ? (a.dw ? 0xFFF : 0xF) : (a.dw ? 0xFF : 0x1))
                                                : (a.dw ? 0xFFFFFF : 0xFFFF);
        v = ParseNumber(a.value, byNumber ? "number" : "address");
        if (v > max)
            throw CommandError{"erase " + a.what + " " + a.value + ": " + (byNumber ? "the number" : "the address") +
                                   " is 0 to " + (byNumber ? std::to_string(max) : HexId(max, a.dw ? 6 : 4)) +
                                   (a.dw ? " with --dw" : " without --dw (the first 64 KiB; --dw reaches 16 MiB)"),
                               kExitUsage};
        addr = static_cast<DWORD>(byNumber ? v * (sector ? kEraseSector : kEraseBlock) : v);
    }
    const std::string what = a.what + (a.value.empty() ? "" : " " + a.value);
    // One erase command cannot be stopped half-way: Ctrl-C waits for it.
    InterruptGuard guard(kEraseForced);
    Devices devs;
    const BYTE dev = PickDevice(opts, devs);
    const DirectPath direct(dev, TIVEX_EX_STEP_ROM, "the erase");
    if (!TIVEX_ExQueryExtRomType(dev))
        throw CommandError{"the external ROM could not be identified"};
    DWORD addressed = 0;
    TIVEX_GetFlashSize(&addressed, dev);
    const DWORD part = PartSize(dev);
    const DWORD bound = part ? part : addressed;
    if (a.what != "all" && bound && addr >= bound)
        throw CommandError{"erase " + what + ": " + (byNumber ? "it starts at " + HexId(addr, 8) + ", " : "") +
                               "past the ROM's " + Bytes(bound) + " (kirotool rom detect)",
                           kExitUsage};
    // The range asked for, and the range the part's opcode clears; the bytes
    // between them are read before and after, so that the report says what
    // was erased, not what was asked.
    const kiro::FlashInfo *row = FittedRow(dev);
    DWORD askFirst = 0, askLen = bound, reachFirst = 0, reachLen = bound;
    if (a.what != "all") {
        const DWORD unit = sector ? kEraseSector : kEraseBlock;
        askFirst = addr / unit * unit;
        askLen = bound - askFirst < unit ? bound - askFirst : unit;
        reachFirst = askFirst;
        reachLen = askLen;
        if (row)
            OpcodeReach(sector ? row->SpiSEcmd : row->SpiBEcmd, addr, bound, reachFirst, reachLen);
    } else if (row && row->SpiCEcmd == 0xFF) {
        // No chip erase: the whole-ROM erase is block 0.
        OpcodeReach(row->SpiBEcmd, 0, bound, reachFirst, reachLen);
        askLen = reachLen;
    }
    std::vector<BYTE> around(reachLen ? reachLen : 0), after;
    const bool wider = row && bound && (reachFirst < askFirst || reachFirst + reachLen > askFirst + askLen);
    if (wider && !ReadBytes(dev, reachFirst, reachLen, around.data()))
        throw CommandError{"the ROM around " + Range(askFirst, askLen) + " could not be read; nothing was erased"};
    if (StopRequested())
        throw CommandError{"interrupted before the erase: nothing was erased"};
    HistoryOp record("erase", dev);
    ProgressBar bar("erase");
    bar.Phase("erase", 1, false);
    bar.Update(0);
    if (!TIVEX_ExtRomWriteEnable(TRUE, dev))
        throw CommandError{"the ROM could not be opened for writing"};
    BOOL ok = FALSE;
    {
        // The erase call blocks: the bar's time moves on its own meanwhile.
        ProgressTicker ticker(bar);
        if (a.what == "all") {
            ok = TIVEX_EraseAll(dev);
        } else if (a.what == "sector") {
            ok = a.dw ? TIVEX_SpiCmdSectorEraseDwById(static_cast<WORD>(v), dev)
                      : TIVEX_SpiCmdSectorEraseById(static_cast<BYTE>(v), dev);
        } else if (a.what == "block") {
            ok = a.dw ? TIVEX_SpiCmdBlockEraseDwById(static_cast<BYTE>(v), dev)
                      : TIVEX_SpiCmdBlockEraseById(static_cast<BYTE>(v), dev);
        } else if (a.what == "sector-at") {
            ok = a.dw ? TIVEX_SpiCmdSectorEraseDwByAddr(addr, dev)
                      : TIVEX_SpiCmdSectorEraseByAddr(static_cast<WORD>(addr), dev);
        } else {
            ok = a.dw ? TIVEX_SpiCmdBlockEraseDwByAddr(addr, dev)
                      : TIVEX_SpiCmdBlockEraseByAddr(static_cast<WORD>(addr), dev);
        }
    }
    TIVEX_ExtRomWriteEnable(FALSE, dev);
    record.Done(ok ? "passed" : StopRequested() ? "interrupted" : "failed", ok ? "" : "erase " + what + " failed");
    if (ok)
        bar.Update(1);
    bar.Close();
    // The bytes the opcode reaches beyond the asked range: cleared with it,
    // or kept (or they were 0xFF already, which is the same thing).
    DWORD first = askFirst, len = askLen;
    if (wider) {
        after.resize(reachLen);
        if (ReadBytes(dev, reachFirst, reachLen, after.data())) {
            for (DWORD i = 0; i < reachLen; ++i)
                if (around[i] != after[i] && (reachFirst + i < askFirst || reachFirst + i >= askFirst + askLen)) {
                    first = reachFirst;
                    len = reachLen;
                    break;
                }
        } else {
            first = reachFirst;
            len = reachLen;
        }
    }
    const std::string range = bound ? Range(first, len) : std::string();
    const std::string extra =
        first != askFirst || len != askLen
            ? " (the part's erase command clears " + Bytes(len) + ", more than the " + Range(askFirst, askLen) +
                  " asked for)"
            : "";
    if (!ok)
        throw CommandError{"erase " + what + " failed" +
                           (StopRequested() ? " (interrupted): the range may be partly erased; repeat the erase"
                                            : ": the camera refused the erase or the range did not read back as 0xFF")};
    if (StopRequested())
        throw CommandError{"interrupted, after the erase had finished: " + what + " is erased (0xFF" +
                           (range.empty() ? "" : ", " + range) + extra +
                           ") and the rest of the ROM is as it was; nothing needs to be repeated"};
    nlohmann::json j{{"erased", what}};
    if (bound) {
        j["first"] = first;
        j["length"] = len;
    }
    Report(j, "erased " + what + (range.empty() ? "" : ": " + range) + extra);
    return kExitOk;
}

// ---- upgrade -------------------------------------------------------------------

struct UpgradeArgs {
    std::string file;
    bool all = false;
    bool force = false;  // program an image that ends before its header says
    std::vector<int> devices;
    std::vector<std::string> paths;
};

const char kUpgradeForced[] =
    "kirotool: forced exit during an upgrade: the ROM may hold a partial image and the camera may not start from "
    "it; run kirotool upgrade again before using the camera\n";

const char *PhaseName(DWORD p)
{
    return p == TIVEX_EX_PHASE_ERASE ? "erase" : p == TIVEX_EX_PHASE_WRITE ? "write" : "verify";
}

// One camera of an upgrade: what it is, where its upgrade stands, and how it
// ended.
struct CameraRun {
    BYTE index = 0;
    std::string path;
    // Where it stands; guarded by the view's lock.
    bool started = false, ended = false;
    DWORD phase = 0, done = 0, total = 0;
    DWORD written = 0, writeTotal = 0;
    DWORD printed = 0;  // the last phase whose line was written
    unsigned eraseEnds = 0;  // erase reports of 1 of 1
    bool stoppedBeforeErase = false;  // answered the library's report before the erase
    RateWindow rate;
    ProgressClock::time_point phaseStart{};
    // How it ended.
    std::string result = "ok";  // ok, failed, interrupted
    std::string message;
    std::string before;
    double seconds = 0;
};

// Progress of one or more upgrades. On a terminal: one bar for one camera,
// one live line per camera for several; otherwise (a log, a script) one line
// per phase per camera as it ends, and nothing beside --json.
class UpgradeView {
public:
    UpgradeView(std::vector<CameraRun> &cams, bool json)
        : m_Cams(cams), m_bQuiet(json || Output().quiet), m_bMulti(cams.size() > 1),
          m_bLive(!Output().quiet && (m_bMulti ? EnableTerminalEscapes() : StderrIsTerminal())),
          m_Bar("upgrade", m_bLive && !m_bMulti)
    {
        // An erase is one long call inside the library, with no report
        // until it ends: the erase's time is kept moving from here.
        if (m_bLive)
            m_Ticker = std::thread([this] {
                std::unique_lock<std::mutex> g(m_Lock);
                while (!m_TickCv.wait_for(g, std::chrono::milliseconds(200), [this] { return m_bTickStop; })) {
                    if (m_bMulti)
                        Draw(false);
                    else if (m_Cams[0].phase == TIVEX_EX_PHASE_ERASE && !m_Cams[0].ended)
                        m_Bar.Redraw();
                }
            });
    }
    ~UpgradeView() { StopTicker(); }
    UpgradeView(const UpgradeView &) = delete;
    UpgradeView &operator=(const UpgradeView &) = delete;

    // From the upgrading threads.
    void Started(CameraRun &c)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        c.started = true;
        c.phaseStart = ProgressClock::now();
        Draw(false);
    }

    bool Report(CameraRun &c, DWORD phase, DWORD done, DWORD total)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        // The report before anything reaches the ROM: a stop asked for
        // during the checks ends the upgrade here, with the ROM as it was.
        if (phase == TIVEX_EX_PHASE_ERASE && done == 0) {
            c.stoppedBeforeErase = StopRequested();
            return !c.stoppedBeforeErase;
        }
        const auto now = ProgressClock::now();
        if (phase != c.phase) {
            c.phase = phase;
            c.phaseStart = now;
            c.rate.Reset();
            if (!m_bMulti)
                m_Bar.Phase(PhaseName(phase), total, phase != TIVEX_EX_PHASE_ERASE);
        }
        c.done = done;
        c.total = total;
        c.rate.Add(done, now);
        if (phase == TIVEX_EX_PHASE_WRITE) {
            c.written = done;
            c.writeTotal = total;
        }
        // The first "1 of 1" of an erase comes as its command goes out: the
        // bar shows it under way until the erase is proved.
        const bool underway = phase == TIVEX_EX_PHASE_ERASE && done == total && total == 1 && c.eraseEnds == 0;
        if (!m_bMulti && m_bLive)
            m_Bar.Update(underway ? 0 : done);
        else if (m_bLive)
            Draw(false);
        else if (!m_bQuiet && done >= total && c.printed != phase) {
            // The library may report a phase's end more than once.
            c.printed = phase;
            std::fprintf(stderr, "%s%s %u/%u\n", m_bMulti ? ("#" + std::to_string(c.index) + " ").c_str() : "",
                         PhaseName(phase), static_cast<unsigned>(done), static_cast<unsigned>(total));
        }
        // A stop at the erase's own step reports would leave the range
        // partly erased (the library closes the ROM, but the commands not
        // yet sent are never sent): the safe point is the report after the
        // erase is over (a second 1 of 1), where the whole range is 0xFF, or
        // the first chunk written.
        bool safe = phase != TIVEX_EX_PHASE_ERASE;
        // The last read-back piece compared: the image is proved, and a stop
        // now would call a verified upgrade "not verified".
        if (phase == TIVEX_EX_PHASE_VERIFY && done >= total)
            return true;
        if (phase == TIVEX_EX_PHASE_ERASE && done == 1 && total == 1)
            safe = c.eraseEnds++ > 0;
        return !(safe && StopRequested());
    }

    void Ended(CameraRun &c)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        c.ended = true;
        Draw(true);
    }

    // The live lines' last state, and on a terminal the closing line.
    void Finish(uint64_t bytes, bool any)
    {
        StopTicker();
        std::lock_guard<std::mutex> g(m_Lock);
        if (m_bMulti && m_bLive)
            Draw(true);
        if (!m_bMulti) {
            if (any)
                m_Bar.Finish(bytes);
            else
                m_Bar.Close();
        } else if (m_bLive && any) {
            std::fprintf(stderr, "%s\n",
                         SummaryText("upgrade of " + std::to_string(m_Cams.size()) + " cameras", bytes,
                                     SecondsSince(m_Start))
                             .c_str());
        }
        std::fflush(stderr);
    }

private:
    void StopTicker()
    {
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_bTickStop = true;
        }
        m_TickCv.notify_all();
        if (m_Ticker.joinable())
            m_Ticker.join();
    }

    std::string Line(const CameraRun &c, int columns) const
    {
        std::string s = "#" + std::to_string(c.index);
        if (s.size() < 4)
            s.resize(4, ' ');
        if (c.ended)
            return s + c.result + (c.result == "ok" ? "  " + SecondsText(c.seconds) : ": " + c.message);
        if (!c.started || !c.phase)
            return s + (c.started ? "starting" : "waiting");
        return s + BarText(PhaseName(c.phase), c.done, c.total, c.rate.Rate(), c.phase != TIVEX_EX_PHASE_ERASE,
                           SecondsSince(c.phaseStart), columns - static_cast<int>(s.size()));
    }

    // Rewrites every camera's line in place, at most ten times a second.
    void Draw(bool force)
    {
        if (!m_bMulti || !m_bLive)
            return;
        const auto now = ProgressClock::now();
        if (!force && now - m_LastDraw < std::chrono::milliseconds(100))
            return;
        m_LastDraw = now;
        std::string out;
        if (m_bDrawn)
            out += "\033[" + std::to_string(m_Cams.size()) + "A";
        // A line that wrapped would throw the cursor movement off: each is
        // cut to what fits the terminal as it is now.
        const int columns = TerminalColumns();
        const size_t fit = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
        for (const CameraRun &c : m_Cams)
            out += "\r" + Line(c, columns).substr(0, fit) + "\033[K\n";
        std::fputs(out.c_str(), stderr);
        std::fflush(stderr);
        m_bDrawn = true;
    }

    std::vector<CameraRun> &m_Cams;
    const bool m_bQuiet, m_bMulti, m_bLive;
    ProgressBar m_Bar;
    std::mutex m_Lock;
    bool m_bDrawn = false;
    ProgressClock::time_point m_LastDraw{}, m_Start = ProgressClock::now();
    std::condition_variable m_TickCv;
    bool m_bTickStop = false;
    std::thread m_Ticker;  // last: it uses everything above
};

// The cameras the command line names: --all, every -d and --path (the
// tool's own or the command's), or the one camera PickDevice gives.
std::vector<BYTE> UpgradeTargets(const Options &opts, const UpgradeArgs &a, const Devices &devs)
{
    std::vector<BYTE> picked;
    auto add = [&](BYTE i) {
        if (std::find(picked.begin(), picked.end(), i) == picked.end())
            picked.push_back(i);
    };
    if (a.all) {
        if (!a.devices.empty() || !a.paths.empty() || opts.deviceGiven || !opts.path.empty())
            throw CommandError{"--all names every camera: give it without -d or --path", kExitUsage};
        if (devs.count == 0)
            throw CommandError{devs.complete ? "no camera found" : "enumeration timed out and found no camera"};
        for (unsigned i = 0; i < devs.count; ++i)
            add(static_cast<BYTE>(i));
        return picked;
    }
    std::vector<Options> each;
    if (opts.deviceGiven || !opts.path.empty())
        each.push_back(opts);
    for (int d : a.devices) {
        Options o;
        o.device = d;
        o.deviceGiven = true;
        each.push_back(o);
    }
    for (const std::string &p : a.paths) {
        Options o;
        o.path = p;
        each.push_back(o);
    }
    if (each.empty())
        each.push_back(opts);
    for (const Options &o : each)
        add(PickDevice(o, devs));
    return picked;
}

// The end of the image's data: the ROM must hold at least this much.
DWORD ImageExtent(const std::vector<BYTE> &image)
{
    DWORD n = static_cast<DWORD>(image.size());
    while (n && image[n - 1] == 0xFF)
        --n;
    return n;
}

std::string Hex(DWORD v)
{
    char t[16];
    std::snprintf(t, sizeof t, "0x%X", static_cast<unsigned>(v));
    return t;
}

// What an interrupted upgrade left, and what to run next.
std::string InterruptedState(const CameraRun &c, const std::string &again)
{
    if (!c.started || c.phase == 0 || c.stoppedBeforeErase)
        return "stopped before the erase: nothing was erased and the ROM is as it was";
    if (c.phase == TIVEX_EX_PHASE_ERASE || (c.phase == TIVEX_EX_PHASE_WRITE && c.written == 0))
        return "stopped after the erase: the ROM is erased and the camera has no firmware to start; run " + again;
    if (c.phase == TIVEX_EX_PHASE_WRITE)
        return "stopped while writing: the ROM holds " + std::to_string(c.written) + " of " +
               std::to_string(c.writeTotal) + " bytes of the image and the camera will not start from it; run " +
               again;
    return "stopped while reading back: the image is written but not verified; run " + again;
}

void UpgradeOne(CameraRun &c, std::vector<BYTE> image, bool checkSignature, const std::string &file,
                UpgradeView &view)
{
    const std::string again = "kirotool upgrade -d " + std::to_string(c.index) + " " + file + " again";
    const auto t0 = ProgressClock::now();
    auto fail = [&](const std::string &result, const std::string &message) {
        c.result = result;
        c.message = message;
    };
    if (StopRequested()) {
        fail("interrupted", InterruptedState(c, again));
        view.Ended(c);
        return;
    }
    view.Started(c);
    // Each camera on its own thread: the move's refusal ends this camera's
    // run, not the process.
    std::optional<DirectPath> direct;
    try {
        direct.emplace(c.index, TIVEX_EX_STEP_ROM, "the upgrade");
    } catch (const CommandError &e) {
        fail("failed", e.message);
        c.seconds = std::chrono::duration<double>(ProgressClock::now() - t0).count();
        view.Ended(c);
        return;
    }
    HistoryOp record("upgrade", c.index, FileSha256(file));
    DWORD rom = 0;
    if (!TIVEX_ExQueryExtRomType(c.index)) {
        fail("failed", "the external ROM could not be identified; nothing was erased");
    } else if (checkSignature && !SignatureMatches(image, c.index)) {
        fail("failed", file + ": " + ResultWords(kSignatureMismatch) + " (code " +
                           std::to_string(kSignatureMismatch) + "); nothing was erased");
    } else if (TIVEX_GetFlashSize(&rom, c.index) && rom && ImageExtent(image) > rom) {
        // Checked before anything is erased: an image that cannot fit would
        // leave a camera with an erased ROM and no way to finish.
        fail("failed", file + " holds data up to " + Hex(ImageExtent(image) - 1) + ", past the end of the ROM (" +
                           std::to_string(rom) + " bytes); nothing was erased: use an image made for a ROM of " +
                           std::to_string(rom) + " bytes");
    } else {
        c.before = RunningVersion(c.index);
        auto cb = [](DWORD phase, DWORD done, DWORD total, void *ctx) -> BOOL {
            auto *p = static_cast<std::pair<UpgradeView *, CameraRun *> *>(ctx);
            return p->first->Report(*p->second, phase, done, total) ? TRUE : FALSE;
        };
        std::pair<UpgradeView *, CameraRun *> ctx{&view, &c};
        // The checks above take a while on a slow link; a stop asked for
        // during them must not start the erase (the library asks again
        // once it holds the camera, before its first ROM command).
        const BOOL ok = !StopRequested() && TIVEX_ExUpgradeWithProgress(image.data(), static_cast<DWORD>(image.size()), cb, &ctx, c.index);
        if (!ok && StopRequested())
            fail("interrupted", InterruptedState(c, again));
        else if (!ok)
            fail("failed", "the upgrade failed; the ROM holds a partial image: run " + again);
    }
    c.seconds = std::chrono::duration<double>(ProgressClock::now() - t0).count();
    record.Done(c.result == "ok" ? "passed" : c.result, c.message);
    view.Ended(c);
}

int Upgrade(const Options &opts, const UpgradeArgs &a)
{
    const std::string &file = a.file;
    // Read before the cameras are listed: the reader's signature check
    // looks at the first listed camera, which need not be one of ours.
    BYTE rec[16] = {};
    const std::string after = TIVEX_GetFwVerFromBin(file.c_str(), rec) == 0 ? FwVersionText(rec) : "(not in the image)";
    Devices devs;
    const std::vector<BYTE> targets = UpgradeTargets(opts, a, devs);
    // Loaded with the loader's checks on (option 0). Its signature check
    // looks at the first listed camera only, so for every other camera the
    // image's signature is held against that camera's chip here.
    std::vector<BYTE> image(0x10000, 0xFF);
    const std::wstring path = FromConsole(file);
    BYTE code = TIVEX_LoadBinFileFromPath2(image.data(), path.c_str(), 0);
    const bool firstMismatch = code == kSignatureMismatch;
    const bool othersOnly = std::find(targets.begin(), targets.end(), BYTE{0}) == targets.end();
    if (firstMismatch && (othersOnly || targets.size() > 1))
        code = TIVEX_LoadBinFileFromPath2(image.data(), path.c_str(), 1);
    if (code != 0)
        throw CommandError{file + ": " + ResultWords(code) + " (code " + std::to_string(code) + ")"};
    DWORD size = 0;
    TIVEX_GetBinFileSize(&size);
    const std::string cut = ImageEndsEarly(image.data(), size);
    if (!cut.empty() && !a.force)
        throw CommandError{file + ": " + cut + "; nothing was erased (--force programs it as it is)"};
    if (!cut.empty())
        Note("warning: " + file + ": " + cut + "; programming it as it is (--force)");

    std::vector<CameraRun> cams(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
        cams[i].index = targets[i];
        cams[i].path = DevicePathText(targets[i]);
    }
    InterruptGuard guard(kUpgradeForced);
    UpgradeView view(cams, opts.json);
    if (cams.size() == 1) {
        // Camera 0's signature was checked by the loader.
        UpgradeOne(cams[0], image, cams[0].index != 0 || firstMismatch, file, view);
    } else {
        // One thread per camera, each through the public API on its own index.
        std::vector<std::thread> threads;
        for (CameraRun &c : cams)
            threads.emplace_back([&c, &image, &file, &view, firstMismatch] {
                UpgradeOne(c, image, c.index != 0 || firstMismatch, file, view);
            });
        for (std::thread &t : threads)
            t.join();
    }
    size_t failed = 0, interrupted = 0;
    uint64_t bytes = 0;
    for (const CameraRun &c : cams) {
        failed += c.result != "ok";
        interrupted += c.result == "interrupted";
        if (c.result == "ok")
            bytes += c.writeTotal;
    }
    view.Finish(bytes, failed < cams.size());

    if (cams.size() == 1 && failed) {
        const CameraRun &c = cams[0];
        throw CommandError{c.result == "interrupted" ? "upgrade interrupted, " + c.message : c.message};
    }
    if (opts.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const CameraRun &c : cams) {
            nlohmann::json j{{"index", c.index},   {"path", c.path},
                             {"result", c.result}, {"bytes", c.result == "ok" ? size : 0},
                             {"seconds", std::round(c.seconds * 1000) / 1000}};
            if (c.result == "ok")
                j["running_before"] = c.before;
            if (c.result == "ok")
                j["image_version"] = after;
            if (!c.message.empty())
                j["message"] = c.message;
            list.push_back(j);
        }
        nlohmann::json doc{{"image", file}, {"bytes", size}, {"cameras", list}, {"failed", failed}};
        if (failed)
            doc["error"] = {{"code", kExitFailure},
                            {"message", std::to_string(failed) + " of " + std::to_string(cams.size()) +
                                            " upgrades did not complete"}};
        PrintJson(doc);
    } else if (cams.size() == 1) {
        std::cout << "upgraded camera #" << int(cams[0].index) << " with " << file << " (" << size
                  << " bytes, verified)\n"
                  << "  running before: " << cams[0].before << "\n"
                  << "  image now in ROM: " << after << "\n";
    } else {
        for (const CameraRun &c : cams) {
            char head[64];
            std::snprintf(head, sizeof head, "#%-3u %-12s %7.2f s  ", static_cast<unsigned>(c.index),
                          c.result.c_str(), c.seconds);
            std::cout << head << c.path << "\n";
            if (!c.message.empty())
                std::cout << "     " << c.message << "\n";
        }
        std::cout << cams.size() - failed << " of " << cams.size() << " cameras upgraded with " << file << " ("
                  << size << " bytes, verified)";
        if (failed)
            std::cout << "; " << failed << " not";
        std::cout << "\n";
    }
    // Under --json the document says it all; "see above" would name nothing.
    if (!opts.json && interrupted)
        std::fprintf(stderr, "kirotool: upgrade interrupted: %zu of %zu cameras not upgraded (their states above); "
                             "run kirotool upgrade again for them\n",
                     failed, cams.size());
    else if (!opts.json && failed)
        std::fprintf(stderr, "kirotool: %zu of %zu upgrades failed (see above)\n", failed, cams.size());
    return failed ? kExitFailure : kExitOk;
}

int FwVersion(const Options &opts, const std::string &file)
{
    BYTE rec[16] = {};
    const BYTE code = TIVEX_GetFwVerFromBin(file.c_str(), rec);
    if (code != 0) {
        static const char *const words[] = {"", "not a .bin file name", "the file cannot be read", "not a valid image",
                                            "larger than 64 KiB", "size not a multiple of 512", "signature mismatch",
                                            "no chip layout for the image's signature or offsets outside the image"};
        throw CommandError{file + ": " + (code < 8 ? words[code] : "unknown result") + " (code " +
                           std::to_string(code) + ")"};
    }
    if (opts.json)
        std::cout << nlohmann::json{{"file", file}, {"version", FwVersionText(rec)}}.dump() << "\n";
    else
        std::cout << file << ": " << FwVersionText(rec) << "\n";
    return kExitOk;
}

RegisterCommand reg(45, [](CLI::App &app, Options &opts, Action &selected) {
    auto erase = std::make_shared<EraseArgs>();
    auto *e = app.add_subcommand("erase", "Erase the external ROM or a part of it");
    AddHistoryOption(e);
    Completes(e->add_option("WHAT", erase->what, "all | sector | block | sector-at | block-at")->required(),
              {"all", "sector", "block", "sector-at", "block-at"});
    e->add_option("N", erase->value, "Sector or block number, or a byte address");
    e->add_flag("--dw", erase->dw, "Reach the whole 24-bit range (numbers and addresses beyond 64 KiB)");
    e->callback([&opts, &selected, erase]() { selected = [&opts, erase]() { return Erase(opts, *erase); }; });

    auto up = std::make_shared<UpgradeArgs>();
    auto *u = app.add_subcommand("upgrade", "Program a firmware image, reading it back to verify; several cameras at once");
    AddHistoryOption(u);
    u->add_option("FILE", up->file, "The .bin image")->required();
    u->add_flag("--all", up->all, "Upgrade every listed camera, all at once");
    u->add_flag("--force", up->force, "Program an image that ends before its own header says (a cut file)");
    // One value per use, so that FILE after -d N stays the file.
    u->add_option("-d,--device", up->devices, "A camera to upgrade, by index; repeat for several")
        ->allow_extra_args(false)
        ->type_name("N");
    u->add_option("--path", up->paths, "A camera to upgrade, by part of its device path; repeat for several")
        ->allow_extra_args(false)
        ->type_name("TEXT");
    u->callback([&opts, &selected, up]() { selected = [&opts, up]() { return Upgrade(opts, *up); }; });

    auto vfile = std::make_shared<std::string>();
    auto *v = app.add_subcommand("fw-version", "The firmware version record an image carries");
    v->add_option("FILE", *vfile, "The .bin image")->required();
    v->callback([&opts, &selected, vfile]() { selected = [&opts, vfile]() { return FwVersion(opts, *vfile); }; });
});

}  // namespace
}  // namespace kirotool
