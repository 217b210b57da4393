// The virtual-camera link: KIRO_SIM names a server endpoint or the built-in
// cameras; each SimLink is one client of that server.
#include "uvc/SimLink.h"

#include "port/port.h"
#include "port/socket.h"
#include "sim/SimHost.h"
#include "sim/SimProtocol.h"
#include "sim/SimWire.h"
#include "trace/XTrace.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace kiro {

using namespace kiro::sim;
using namespace kiro::port;

namespace {

// Listing and opening are bounded like one transport request.
constexpr uint32_t kSimSetupTimeoutMs = 2000;

// `kind` decides which other member means anything: `personas` for Builtin, `ep` for Socket. None
// stands for an unset or empty variable, Bad for text that is neither form; both end up as "no
// virtual cameras" in the calls below.
struct SimEnv {
    enum Kind { None, Builtin, Socket, Bad } kind = None;
    std::string personas;   // Builtin: comma-separated persona names or .json files
    SockEndpoint ep;        // Socket
};

// The variable is read afresh on each call and nothing is cached here, so a change shows in the
// next listing or opening, while links and watches already made keep their host or endpoint.
SimEnv ReadEnv()
{
    SimEnv e;
    const char *v = std::getenv("KIRO_SIM");
    if (!v || !*v)
        return e;
    std::string s(v);
    if (s == "builtin" || s.rfind("builtin:", 0) == 0) {
        e.kind = SimEnv::Builtin;
        // "builtin:" is 8 characters long: "builtin:a,b" gives "a,b", while "builtin" and
        // "builtin:" both give an empty string, which BuiltinFor turns into "default".
        e.personas = s.size() > 8 ? s.substr(8) : "";
        return e;
    }
    std::string err;
    if (ParseSockEndpoint(s, e.ep, &err)) {
        e.kind = SimEnv::Socket;
    } else {
        e.kind = SimEnv::Bad;
        XTRACEX("KIRO_SIM: %s XXXXXXXXXX", err.c_str());
    }
    return e;
}

// Decoding cannot fail: what does not decode becomes '?', so a damaged name from a server still
// gives a usable string. The first byte's top bits set the sequence length, and each following
// byte adds six bits.
std::wstring FromUtf8(const std::string &s)
{
    std::wstring w;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t n;
        if (c < 0x80) { cp = c; n = 1; }
        else if ((c >> 5) == 6) { cp = c & 0x1F; n = 2; }
        else if ((c >> 4) == 14) { cp = c & 0x0F; n = 3; }
        else if ((c >> 3) == 30) { cp = c & 0x07; n = 4; }
        else { w.push_back(L'?'); ++i; continue; }
        // A sequence cut off by the end of the text gives a single '?' for all that is left;
        // reading on would run past the string.
        if (i + n > s.size()) { w.push_back(L'?'); break; }
        bool ok = true;
        for (size_t k = 1; k < n; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 2) { ok = false; break; }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // After a bad following byte only the first byte is skipped, so that the byte that broke
        // the sequence is decoded on its own: C3 41 gives "?A", not "?".
        i += ok ? n : 1;
        if (!ok || cp > 0x10FFFF) { w.push_back(L'?'); continue; }
        // With a 16-bit wchar_t a value above U+FFFF needs a surrogate pair: for U+1F600 the
        // remainder is 0xF600, which gives D83D and then DE00.
        if (sizeof(wchar_t) == 2 && cp >= 0x10000) {
            cp -= 0x10000;
            w.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            w.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            w.push_back(static_cast<wchar_t>(cp));
        }
    }
    return w;
}

// Device paths are ASCII; anything else cannot name a virtual camera.
bool AsciiPath(const std::wstring &w, std::string &out)
{
    out.clear();
    for (wchar_t c : w) {
        // The lower bound refuses an embedded zero and, where wchar_t is signed, negative values;
        // either would otherwise pass the upper bound and be narrowed to a different character.
        if (c <= 0 || c > 0x7E)
            return false;
        out.push_back(static_cast<char>(c));
    }
    return true;
}

// Compares without regard to ASCII case, so a path still matches if a caller changed its case. The
// sizes are compared first, which keeps b[i] in range, and the casts are there because toupper is
// undefined for negative char values.
bool SamePath(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

SimCameraInfo ToInfo(const WireCamera &c)
{
    SimCameraInfo i;
    i.friendlyName = FromUtf8(c.friendlyName);
    i.clsid = FromUtf8(c.clsid);
    i.devicePath = FromUtf8(c.devicePath);
    i.vid = c.vid;
    i.pid = c.pid;
    i.bcdDevice = c.bcdDevice;
    i.hub = c.hub;
    i.port = c.port;
    i.driverKind = c.driverKind;
    i.hasVendorXu = (c.units & CAM_UNIT_VENDOR) != 0;
    i.hasH264Xu = (c.units & CAM_UNIT_H264) != 0;
    return i;
}

// ---- The built-in cameras --------------------------------------------------

std::mutex g_BuiltinLock;
// The host of the latest choice together with that choice; read and replaced only under
// g_BuiltinLock.
std::shared_ptr<CSimHost> g_pBuiltin;
std::string g_szBuiltinChoice;

// Returns the same host as long as the choice stays the same, so that listing, opening, statistics
// and watches meet the same cameras with the same state. A new choice replaces the cached host,
// but links and watches hold their own shared_ptr and keep the old one alive. The lock is held
// during construction, so two first callers cannot build two hosts.
std::shared_ptr<CSimHost> BuiltinFor(const std::string &choice)
{
    std::lock_guard<std::mutex> g(g_BuiltinLock);
    if (g_pBuiltin && g_szBuiltinChoice == choice)
        return g_pBuiltin;
    // As many as the device list can index.
    auto host = std::make_shared<CSimHost>("kiro-sim builtin", 255);
    // This process's cameras: two programs that each run their own never
    // meet on a lock slot.
    host->SetOwnerProcess(port::CurrentProcessId());
    host->SetLog([](const std::string &line) { XTRACEX("virtual camera: %s", line.c_str()); });
    std::string rest = choice.empty() ? "default" : choice;
    size_t pos = 0;
    // Position size + 1 marks the end, because the last name has no comma after it. For "a,,b"
    // (size 4) the passes start at 0, 2 and 3, the empty middle name is skipped, and the position
    // then becomes 5.
    while (pos <= rest.size()) {
        size_t comma = rest.find(',', pos);
        std::string one = rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? rest.size() + 1 : comma + 1;
        if (one.empty())
            continue;
        SimPersona p;
        std::string err;
        // A name that does not resolve costs only its own camera. The host is cached even so,
        // hence the message is not repeated until the choice changes.
        if (!ResolvePersona(one, p, err)) {
            XTRACEX("KIRO_SIM persona: %s XXXXXXXXXX", err.c_str());
            continue;
        }
        host->AddCamera(p);
    }
    g_pBuiltin = host;
    g_szBuiltinChoice = choice;
    return host;
}

// ---- One connection to a server ---------------------------------------------

class CWireConn {
public:
    ~CWireConn() { Close(); }
    bool Connected() const { return m_h != kNoSocket; }
    // Resetting the handle is what makes Connected() false, and with that lets the links and the
    // socket watch know that they must connect again.
    void Close()
    {
        SockClose(m_h);
        m_h = kNoSocket;
    }

    SockHandle Handle() const { return m_h; }

    // `quiet`: a failure to connect is expected (a watch waiting for its
    // server) and not traced.
    bool Connect(const SockEndpoint &ep, uint32_t timeoutMs, bool quiet = false)
    {
        Close();
        std::string err;
        m_h = SockConnect(ep, timeoutMs, &err);
        if (m_h == kNoSocket) {
            if (!quiet)
                XTRACEX("virtual camera: %s XXXXXXXXXX", err.c_str());
            return false;
        }
        // The greeting is the first request on a new connection: protocol version, process id and
        // client name, in this order. Without an ST_OK answer the connection is dropped, so a
        // connected CWireConn has always been greeted.
        WireWriter w;
        w.U16(WIRE_VERSION);
        w.U32(port::CurrentProcessId());
        w.Text("KiroSDK");
        std::vector<uint8_t> ans;
        // Call starts a time budget of its own, so connecting and greeting together may take up to
        // about twice timeoutMs.
        if (Call(MSG_HELLO, w.Buf(), ans, timeoutMs) != ST_OK) {
            Close();
            return false;
        }
        return true;
    }

    // One request and its answer within timeoutMs. An I/O failure, a time-out
    // or an answer that does not fit the request closes the connection (the
    // stream can no longer be trusted) and returns 0xFF.
    uint8_t Call(uint8_t type, const std::vector<uint8_t> &body, std::vector<uint8_t> &answer, uint32_t timeoutMs)
    {
        // Shares the return value with the server's status bytes. It tells callers that the
        // connection is closed and the failure traced, whereas another status leaves the
        // connection open for the next request.
        static constexpr uint8_t kIoFailed = 0xFF;
        if (m_h == kNoSocket)
            return kIoFailed;
        // A new tag for each request lets SimDecodeAnswer refuse an answer that belongs to another
        // one. The counter runs on over reconnects.
        const uint32_t tag = ++m_dwTag;
        const DWORD start = port::TickCount();
        auto left = [&]() -> uint32_t {
            // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to
            // 0x10 gives 32 ms. Both receives share the one budget, so the body gets only what the
            // length prefix left over.
            DWORD spent = port::TickCount() - start;
            return spent >= timeoutMs ? 0 : timeoutMs - spent;
        };
        std::vector<uint8_t> frame = BuildRequest(type, tag, body);
        if (SockSendAll(m_h, frame.data(), frame.size()) != SockResult::Ok) {
            XTRACEX("virtual camera: send failed XXXXXXXXXX");
            Close();
            return kIoFailed;
        }
        uint8_t prefix[WIRE_LEN_PREFIX];
        SockResult r = SockRecvAll(m_h, prefix, sizeof prefix, left());
        uint32_t len = r == SockResult::Ok ? FrameLength(prefix) : 0;
        std::vector<uint8_t> payload;
        // The length is checked before it sizes the buffer, so a corrupt prefix cannot ask for a
        // huge allocation or a frame shorter than its header. A refused length leaves the payload
        // empty, which counts below as an answer that does not fit.
        if (r == SockResult::Ok && len >= WIRE_HEADER_LEN && len <= WIRE_MAX_PAYLOAD) {
            payload.resize(len);
            r = SockRecvAll(m_h, payload.data(), len, left());
        }
        uint8_t status = 0;
        if (r != SockResult::Ok || payload.empty() ||
            !SimDecodeAnswer(payload.data(), payload.size(), type, tag, status, answer)) {
            XTRACEX("virtual camera: %s XXXXXXXXXX",
                    r == SockResult::Timeout ? "no answer in time" : r != SockResult::Ok ? "connection lost"
                                                                                         : "answer does not fit the request");
            Close();
            return kIoFailed;
        }
        return status;
    }

private:
    SockHandle m_h = kNoSocket;
    uint32_t m_dwTag = 0;
};

// The body is a count byte followed by that many cameras and nothing else; leftover bytes make it
// invalid. On failure `out` may hold the cameras read so far, so callers must not use it then.
bool DecodeList(const uint8_t *body, size_t len, std::vector<WireCamera> &out)
{
    WireReader r(body, len);
    uint8_t n = 0;
    if (!r.U8(n) || n > WIRE_MAX_CAMERAS)
        return false;
    out.clear();
    for (uint8_t i = 0; i < n; ++i) {
        WireCamera cam;
        if (!ReadCamera(r, cam))
            return false;
        out.push_back(cam);
    }
    return r.AtEnd();
}

bool ListOn(CWireConn &c, std::vector<WireCamera> &out)
{
    std::vector<uint8_t> ans;
    if (c.Call(MSG_LIST, {}, ans, kSimSetupTimeoutMs) != ST_OK)
        return false;
    return DecodeList(ans.data(), ans.size(), out);
}

// False covers both a failed listing and a path the server does not list; `found` is written only
// on a match.
bool FindOn(CWireConn &c, const std::string &path, WireCamera &found)
{
    std::vector<WireCamera> cams;
    if (!ListOn(c, cams))
        return false;
    for (auto &cam : cams)
        if (SamePath(cam.devicePath, path)) {
            found = cam;
            return true;
        }
    return false;
}

std::vector<uint8_t> U32Body(uint32_t v)
{
    WireWriter w;
    w.U32(v);
    return std::move(w.Buf());
}

// Shared checks of both link kinds: a null buffer with a length, or a SET no
// control can be long enough for, never leaves the process.
bool ArgsOk(uint8_t request, const uint8_t *data, uint32_t len)
{
    if (len > 0 && !data)
        return false;
    // A SET that is too long is refused, not shortened, since a cut value would be a different
    // value. An oversized GET passes here and is limited by WireLength.
    if (request == UVC_SET_CUR && len > XU_MAX_CONTROL_LEN)
        return false;
    return true;
}

uint16_t WireLength(uint8_t request, uint32_t len)
{
    // No control is longer than XU_MAX_CONTROL_LEN, so a larger GET buffer
    // receives the same bytes.
    return static_cast<uint16_t>(len > XU_MAX_CONTROL_LEN ? XU_MAX_CONTROL_LEN : len);
}

// ---- Links -----------------------------------------------------------------

class CSimSocketLink final : public SimLink {
public:
    // Makes no connection. SimLink::Open calls Attach before handing the link out, and later
    // requests call it again whenever the connection is gone.
    CSimSocketLink(const SockEndpoint &ep, std::string path, uint32_t camera)
        : m_Ep(ep), m_szPath(std::move(path)), m_dwCamera(camera)
    {
    }

    bool Attach(uint32_t timeoutMs)
    {
        if (!m_Conn.Connect(m_Ep, timeoutMs))
            return false;
        std::vector<uint8_t> ans;
        WireCamera cam;
        WireReader r(nullptr, 0);
        if (m_Conn.Call(MSG_OPEN, U32Body(m_dwCamera), ans, timeoutMs) == ST_OK) {
            r = WireReader(ans.data(), ans.size());
            // The server answers an open with the camera's description. Comparing its path keeps a
            // reconnect from quietly binding this link to another camera that now has the same id.
            if (ReadCamera(r, cam) && r.AtEnd() && SamePath(cam.devicePath, m_szPath))
                return true;
        }
        m_Conn.Close();
        return false;
    }

    // On any failure `data` and `transferred` stay as they were. A request that timed out is not
    // sent again, since the camera may already have acted on it; the next request makes the new
    // connection.
    bool Exchange(SimUnit unit, uint8_t request, uint8_t selector, uint8_t *data, uint32_t len,
                  uint32_t *transferred, uint32_t timeoutMs) override
    {
        if (!ArgsOk(request, data, len))
            return false;
        // Held for the whole request and answer, because Call takes the next frame on the
        // connection as its own answer. The same lock covers a reconnect.
        std::lock_guard<std::mutex> g(m_Lock);
        // A connection lost to a time-out is made again for the next request.
        if (!m_Conn.Connected() && !Attach(timeoutMs))
            return false;
        const uint16_t wlen = WireLength(request, len);
        std::vector<uint8_t> ans;
        uint8_t st = m_Conn.Call(MSG_XU, BuildXuRequestBody(m_dwCamera, unit, request, selector, data, wlen), ans,
                                 timeoutMs);
        if (st != ST_OK) {
            // An I/O failure was already traced by Call. Any other status is the camera or server
            // refusing the request, and the connection stays usable.
            if (st != 0xFF)
                XTRACE3("virtual camera: request 0x%02X selector 0x%02X status %u", request, selector, st);
            return false;
        }
        WireReader r(ans.data(), ans.size());
        uint16_t count = 0;
        const uint8_t *bytes = nullptr;
        if (!r.U16(count))
            return false;
        // A SET answer has to confirm exactly the length sent and carry no data. A GET answer may
        // be shorter than the buffer but never longer, and must hold exactly the bytes it
        // announces.
        if (request == UVC_SET_CUR) {
            if (count != len || !r.AtEnd())
                return false;
        } else {
            if (count > wlen || !r.Bytes(bytes, count) || !r.AtEnd())
                return false;
            // With a count of zero `data` may be null, as ArgsOk allows for a length of zero, and
            // memcpy must not be given a null pointer.
            if (count)
                std::memcpy(data, bytes, count);
        }
        if (transferred)
            *transferred = count;
        return true;
    }

    // The caller's array needs five elements for SIM_STD_RANGE and two for SIM_STD_GET and
    // SIM_STD_SET. The operation's value also serves as the wire message type.
    bool StdControl(SimStdOp op, uint8_t table, uint8_t property, int32_t *values, uint32_t timeoutMs) override
    {
        if (!values)
            return false;
        std::lock_guard<std::mutex> g(m_Lock);
        if (!m_Conn.Connected() && !Attach(timeoutMs))
            return false;
        WireWriter w;
        w.U32(m_dwCamera);
        w.U8(table);
        w.U8(property);
        if (op == SIM_STD_SET) {
            w.U32(static_cast<uint32_t>(values[0]));
            w.U32(static_cast<uint32_t>(values[1]));
        }
        std::vector<uint8_t> ans;
        uint8_t st = m_Conn.Call(op, w.Buf(), ans, timeoutMs);
        if (st != ST_OK)
            return false;
        WireReader r(ans.data(), ans.size());
        // A SET expects an empty answer, so n is 0 and the AtEnd check refuses any content.
        const int n = op == SIM_STD_RANGE ? 5 : op == SIM_STD_GET ? 2 : 0;
        // Values are gathered here first, so that a short or overlong answer leaves the caller's
        // array unchanged.
        int32_t got[5] = {};
        for (int i = 0; i < n; ++i) {
            uint32_t v = 0;
            if (!r.U32(v))
                return false;
            got[i] = static_cast<int32_t>(v);
        }
        if (!r.AtEnd())
            return false;
        for (int i = 0; i < n; ++i)
            values[i] = got[i];
        return true;
    }

    bool AdvertisedControls(SimUnit unit, std::vector<uint8_t> &out, uint32_t timeoutMs) override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (!m_Conn.Connected() && !Attach(timeoutMs))
            return false;
        std::vector<uint8_t> ans;
        if (m_Conn.Call(MSG_CONTROLS, U32Body(m_dwCamera), ans, timeoutMs) != ST_OK)
            return false;
        WireReader r(ans.data(), ans.size());
        // The answer holds two lists, each with a size byte in front: the vendor unit's first,
        // then the H.264 unit's. Both are read even though one is returned, since the second
        // starts only where the first ends and the end check needs both.
        std::vector<uint8_t> units[2];
        for (auto &bits : units) {
            uint8_t size = 0;
            const uint8_t *bytes = nullptr;
            if (!r.U8(size) || !r.Bytes(bytes, size))
                return false;
            bits.assign(bytes, bytes + size);
        }
        if (!r.AtEnd())
            return false;
        out = units[unit == SIM_UNIT_H264 ? 1 : 0];
        return true;
    }

private:
    // Guards m_Conn; the other members do not change after construction.
    std::mutex m_Lock;
    SockEndpoint m_Ep;
    std::string m_szPath;
    uint32_t m_dwCamera;
    CWireConn m_Conn;
};

class CSimBuiltinLink final : public SimLink {
public:
    // The client number is taken through m_pHost because `host` has been moved from by then. This
    // works only while m_pHost is declared before m_dwClient, as members are initialised in
    // declaration order.
    CSimBuiltinLink(std::shared_ptr<CSimHost> host, std::shared_ptr<CSimCamera> cam)
        : m_pHost(std::move(host)), m_pCam(std::move(cam)), m_dwClient(m_pHost->NewClient())
    {
    }
    ~CSimBuiltinLink() override { m_pHost->EndClient(m_dwClient); }

    bool Exchange(SimUnit unit, uint8_t request, uint8_t selector, uint8_t *data, uint32_t len,
                  uint32_t *transferred, uint32_t timeoutMs) override
    {
        if (!ArgsOk(request, data, len))
            return false;
        std::lock_guard<std::mutex> g(m_Lock);
        // In-process there is no wire to time out on; a camera that hangs
        // longer than the caller waits loses the request as a real one would.
        std::vector<uint8_t> ans;
        const uint32_t wlen = WireLength(request, len);
        bool late = false;
        // The data pointer is passed for a SET only; for a GET the camera's bytes come back in
        // `ans` and are copied out after success. `late` separates a time-out, which is traced,
        // from a plain refusal, which is not.
        if (m_pCam->Exchange(m_dwClient, unit, request, selector, request == UVC_SET_CUR ? data : nullptr, wlen,
                             ans, timeoutMs, &late) != ST_OK) {
            if (late)
                XTRACEX("virtual camera: no answer in time XXXXXXXXXX");
            return false;
        }
        if (request != UVC_SET_CUR && !ans.empty())
            std::memcpy(data, ans.data(), ans.size());
        if (transferred)
            *transferred = request == UVC_SET_CUR ? len : static_cast<uint32_t>(ans.size());
        return true;
    }

    bool StdControl(SimStdOp op, uint8_t table, uint8_t property, int32_t *values, uint32_t timeoutMs) override
    {
        if (!values)
            return false;
        std::lock_guard<std::mutex> g(m_Lock);
        // The camera's StdControl takes no time limit, so its delay is compared beforehand. With a
        // delay of 500 ms and a limit of 300 ms the caller waits 300 ms and gets false, and the
        // camera never sees the request.
        if (m_pCam->ResponseDelayMs() >= timeoutMs) {
            port::SleepMs(timeoutMs);
            return false;
        }
        return m_pCam->StdControl(op, table, property, values) == ST_OK;
    }

    bool AdvertisedControls(SimUnit unit, std::vector<uint8_t> &out, uint32_t) override
    {
        out = m_pCam->AdvertisedControls(unit == SIM_UNIT_H264 ? UNIT_H264 : UNIT_VENDOR);
        return true;
    }

private:
    std::mutex m_Lock;
    std::shared_ptr<CSimHost> m_pHost;
    std::shared_ptr<CSimCamera> m_pCam;
    uint32_t m_dwClient;
};

// ---- Watches ---------------------------------------------------------------

class CSimBuiltinWatch final : public SimWatch {
public:
    CSimBuiltinWatch(std::shared_ptr<CSimHost> host, Handler h) : m_pHost(std::move(host))
    {
        // The handler is captured by value and the lambda does not use `this`; the returned id is
        // what the destructor needs to end the subscription.
        m_qwId = m_pHost->Watch([h](const SimEvent &e) {
            SimNotice n;
            // The cast relies on SimNotice::Kind and the host's event kinds having the same
            // numbers; the socket watch relies on this too.
            n.kind = static_cast<SimNotice::Kind>(e.kind);
            n.devicePath = FromUtf8(e.devicePath);
            h(n);
        });
    }
    ~CSimBuiltinWatch() override { m_pHost->Unwatch(m_qwId); }

private:
    std::shared_ptr<CSimHost> m_pHost;
    uint64_t m_qwId = 0;
};

// Follows a server's camera events on a thread of its own, reconnecting when the stream breaks.
// Once the thread runs, only it touches m_Conn and m_Known, so they need no lock. The handler is
// called on that thread and must not destroy the watch, as the thread would then have to join
// itself.
class CSimSocketWatch final : public SimWatch {
public:
    CSimSocketWatch(const SockEndpoint &ep, Handler h) : m_Ep(ep), m_Handler(std::move(h))
    {
        // What is there now is the baseline, not news.
        Subscribe(false);
        // Started after the first subscription, which therefore cannot race with Loop. If that
        // subscription failed, m_Known is empty and the cameras found by a later one are reported
        // as arrivals.
        m_Thread = std::thread([this] { Loop(); });
    }
    ~CSimSocketWatch() override
    {
        // The flag must be set before the join, or Loop would never end. An idle loop sees it
        // within about 100 ms; a connect or receive under way runs to its own limit first.
        m_bStop = true;
        if (m_Thread.joinable())
            m_Thread.join();
    }

private:
    static constexpr uint32_t kConnectTimeoutMs = 500;
    static constexpr uint32_t kRetryMs = 200;
    static constexpr uint32_t kStepMs = 50;

    void Report(SimNotice::Kind kind, const std::string &path)
    {
        SimNotice n;
        n.kind = kind;
        n.devicePath = FromUtf8(path);
        m_Handler(n);
    }

    // Connects and asks for events; the answer lists the cameras present now, so nothing is missed
    // between a separate listing and the first event. On failure the connection is closed and
    // m_Known is left unchanged.
    bool Subscribe(bool report)
    {
        if (!m_Conn.Connect(m_Ep, kConnectTimeoutMs, true))
            return false;
        std::vector<uint8_t> ans;
        if (m_Conn.Call(MSG_WATCH, {}, ans, kSimSetupTimeoutMs) != ST_OK) {
            m_Conn.Close();
            return false;
        }
        WireReader r(ans.data(), ans.size());
        uint8_t n = 0;
        std::set<std::string> present;
        bool ok = r.U8(n) && n <= WIRE_MAX_CAMERAS;
        for (uint8_t i = 0; ok && i < n; ++i) {
            WireCamera cam;
            ok = ReadCamera(r, cam);
            if (ok)
                present.insert(cam.devicePath);
        }
        if (!ok || !r.AtEnd()) {
            m_Conn.Close();
            return false;
        }
        // Only differences are reported, removals first: with A and B known and B and C present, A
        // is removed and C arrives.
        if (report) {
            for (auto &p : m_Known)
                if (!present.count(p))
                    Report(SimNotice::Removal, p);
            for (auto &p : present)
                if (!m_Known.count(p))
                    Report(SimNotice::Arrival, p);
        }
        m_Known = std::move(present);
        return true;
    }

    // Without the server its cameras cannot be reached, so each is reported as removed. Clearing
    // m_Known afterwards makes the next successful subscription report those present as arrivals
    // again.
    void Lost()
    {
        m_Conn.Close();
        for (auto &p : m_Known)
            Report(SimNotice::Removal, p);
        m_Known.clear();
    }

    // One pushed event; false when the stream broke or carried something else.
    bool ReadEvent()
    {
        uint8_t prefix[WIRE_LEN_PREFIX];
        if (SockRecvAll(m_Conn.Handle(), prefix, sizeof prefix, WIRE_FRAME_TIMEOUT_MS) != SockResult::Ok)
            return false;
        const uint32_t len = FrameLength(prefix);
        if (len < WIRE_HEADER_LEN || len > WIRE_MAX_PAYLOAD)
            return false;
        std::vector<uint8_t> payload(len);
        if (SockRecvAll(m_Conn.Handle(), payload.data(), len, WIRE_FRAME_TIMEOUT_MS) != SockResult::Ok)
            return false;
        WireHeader h;
        const uint8_t *body = nullptr;
        size_t bodyLen = 0;
        // Events are framed like answers, with the answer bit set on MSG_EVENT. They answer no
        // request, so the tag is not compared.
        if (!ParseHeader(payload.data(), payload.size(), true, h, body, bodyLen) ||
            h.type != (MSG_EVENT | WIRE_ANSWER_BIT))
            return false;
        WireReader r(body, bodyLen);
        uint8_t kind = 0;
        uint32_t id = 0;
        std::string path;
        // The id is not used but has to be read to reach the path. The range check on the kind
        // comes before its cast to the enum in Report.
        if (!r.U8(kind) || !r.U32(id) || !r.Text(path) || !r.AtEnd() || kind < EV_ARRIVAL || kind > EV_INTERRUPT)
            return false;
        // An arrival of a known path, or below a removal of an unknown one, is dropped, for
        // instance when the camera was already in the subscription's list. The result is still
        // true because the stream itself is in order; false would drop the connection.
        if (kind == EV_ARRIVAL && !m_Known.insert(path).second)
            return true;
        if (kind == EV_REMOVAL && !m_Known.erase(path))
            return true;
        Report(static_cast<SimNotice::Kind>(kind), path);
        return true;
    }

    void Loop()
    {
        while (!m_bStop) {
            if (!m_Conn.Connected()) {
                // The pause of 200 ms is slept in four steps of 50 ms, so that a stop request does
                // not have to wait for all of it.
                if (!Subscribe(true))
                    for (uint32_t t = 0; t < kRetryMs && !m_bStop; t += kStepMs)
                        port::SleepMs(kStepMs);
                continue;
            }
            // The short wait bounds how long a stop request goes unnoticed on a quiet connection;
            // a time-out here is normal and not a lost server.
            SockResult r = SockWaitReadable(m_Conn.Handle(), 100);
            if (m_bStop)
                break;
            if (r == SockResult::Timeout)
                continue;
            if (r != SockResult::Ok || !ReadEvent())
                Lost();
        }
        m_Conn.Close();
    }

    SockEndpoint m_Ep;
    Handler m_Handler;
    CWireConn m_Conn;
    // The paths the subscriber currently takes as present: the baseline from the constructor plus
    // the changes reported since.
    std::set<std::string> m_Known;
    std::atomic<bool> m_bStop{false};
    std::thread m_Thread;
};

}  // namespace

// Accepts a payload only as the answer to the request with this type and tag. `status` and `body`
// are written only on success, and the body is copied, so it does not depend on the payload
// buffer.
bool SimDecodeAnswer(const uint8_t *payload, size_t n, uint8_t type, uint32_t tag, uint8_t &status,
                     std::vector<uint8_t> &body)
{
    WireHeader h;
    const uint8_t *ab = nullptr;
    size_t abLen = 0;
    if (!payload || !ParseHeader(payload, n, true, h, ab, abLen) || h.type != (type | WIRE_ANSWER_BIT) ||
        h.tag != tag)
        return false;
    body.assign(ab, ab + abLen);
    status = h.status;
    return true;
}

bool SimDecodeCameraList(const uint8_t *body, size_t n, std::vector<SimCameraInfo> &out)
{
    std::vector<WireCamera> cams;
    // Cleared up front, so a refused list leaves `out` empty and not with cameras of an earlier
    // call.
    out.clear();
    if (!body || !DecodeList(body, n, cams))
        return false;
    for (const WireCamera &c : cams)
        out.push_back(ToInfo(c));
    return true;
}

// An unset or unusable variable, an unreachable server and a server without cameras all give an
// empty list. A socket server is asked over a connection that lasts only for this call.
std::vector<SimCameraInfo> SimLink::List()
{
    std::vector<SimCameraInfo> out;
    SimEnv e = ReadEnv();
    if (e.kind == SimEnv::Builtin) {
        auto host = BuiltinFor(e.personas);
        for (auto &c : host->Cameras())
            out.push_back(ToInfo(host->Describe(*c)));
    } else if (e.kind == SimEnv::Socket) {
        CWireConn c;
        std::vector<WireCamera> cams;
        if (c.Connect(e.ep, kSimSetupTimeoutMs) && ListOn(c, cams))
            for (auto &cam : cams)
                out.push_back(ToInfo(cam));
    }
    return out;
}

// Null when the path is not ASCII, no camera matches or the server does not respond. The caller
// owns the returned link.
std::unique_ptr<SimLink> SimLink::Open(const std::wstring &devicePath)
{
    std::string path;
    if (!AsciiPath(devicePath, path))
        return nullptr;
    SimEnv e = ReadEnv();
    if (e.kind == SimEnv::Builtin) {
        auto host = BuiltinFor(e.personas);
        auto cam = host->FindByPath(path);
        if (!cam)
            return nullptr;
        return std::make_unique<CSimBuiltinLink>(host, cam);
    }
    if (e.kind != SimEnv::Socket)
        return nullptr;
    WireCamera cam;
    {
        CWireConn c;
        if (!c.Connect(e.ep, kSimSetupTimeoutMs) || !FindOn(c, path, cam))
            return nullptr;
    }
    // The lookup connection is closed by now and the link opens its own. It gets the path as the
    // server spells it and the id just found; attaching at once catches a camera that vanished in
    // between.
    auto link = std::make_unique<CSimSocketLink>(e.ep, cam.devicePath, cam.id);
    if (!link->Attach(kSimSetupTimeoutMs))
        return nullptr;
    return link;
}

// `out` is filled only after all steps have succeeded. With `reset` the counters are read before
// they are cleared, and over a socket a failed reset makes the whole call fail.
bool SimLink::QueryStats(const std::wstring &devicePath, SimStats &out, bool reset)
{
    std::string path;
    if (!AsciiPath(devicePath, path))
        return false;
    SimEnv e = ReadEnv();
    WireStats ws;
    if (e.kind == SimEnv::Builtin) {
        auto host = BuiltinFor(e.personas);
        auto cam = host->FindByPath(path);
        if (!cam || !host->Stats(cam->Id(), ws))
            return false;
        if (reset)
            host->ResetStats(cam->Id());
    } else if (e.kind == SimEnv::Socket) {
        CWireConn c;
        WireCamera cam;
        std::vector<uint8_t> ans;
        if (!c.Connect(e.ep, kSimSetupTimeoutMs) || !FindOn(c, path, cam) ||
            c.Call(MSG_STATS, U32Body(cam.id), ans, kSimSetupTimeoutMs) != ST_OK)
            return false;
        WireReader r(ans.data(), ans.size());
        if (!ReadStats(r, ws) || !r.AtEnd())
            return false;
        if (reset && c.Call(MSG_RESET_STATS, U32Body(cam.id), ans, kSimSetupTimeoutMs) != ST_OK)
            return false;
    } else {
        return false;
    }
    out.interleaved = ws.interleaved;
    out.interleavedSameControl = ws.interleavedSameControl;
    out.requests = ws.requests;
    out.stalls = ws.stalls;
    out.malformed = ws.malformed;
    out.extraGets = ws.extraGets;
    out.windowIntrusions = ws.windowIntrusions;
    out.windowsLeft = ws.windowsLeft;
    return true;
}

// Null when no virtual cameras are configured or the setting cannot be parsed. Otherwise events
// come for as long as the caller keeps the returned object; destroying it ends the subscription.
std::unique_ptr<SimWatch> SimWatch::Start(Handler handler)
{
    SimEnv e = ReadEnv();
    if (e.kind == SimEnv::Builtin)
        return std::make_unique<CSimBuiltinWatch>(BuiltinFor(e.personas), std::move(handler));
    if (e.kind == SimEnv::Socket)
        return std::make_unique<CSimSocketWatch>(e.ep, std::move(handler));
    return nullptr;
}

// Gives the very host that List and Open use for the current setting, so changes made through it
// show up in their links; null for a socket server or no setting.
std::shared_ptr<sim::CSimHost> SimLink::Builtin()
{
    SimEnv e = ReadEnv();
    if (e.kind != SimEnv::Builtin)
        return nullptr;
    return BuiltinFor(e.personas);
}

}  // namespace kiro
