#include "sim/SimHost.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

namespace kiro::sim {

namespace {

std::string Upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

uint32_t Fnv1a(const std::string &s)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : s)
        h = (h ^ c) * 16777619u;
    return h;
}

std::string Hex(const char *fmt, uint32_t a, uint32_t b = 0, uint32_t c = 0)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

const char *TypeName(uint8_t t)
{
    switch (t) {
    case MSG_HELLO: return "HELLO";
    case MSG_LIST: return "LIST";
    case MSG_OPEN: return "OPEN";
    case MSG_CLOSE: return "CLOSE";
    case MSG_XU: return "XU";
    case MSG_STATS: return "STATS";
    case MSG_RESET_STATS: return "RESET_STATS";
    case MSG_STD_RANGE: return "STD_RANGE";
    case MSG_STD_GET: return "STD_GET";
    case MSG_STD_SET: return "STD_SET";
    case MSG_WATCH: return "WATCH";
    case MSG_INTERRUPT: return "INTERRUPT";
    case MSG_ATTACH: return "ATTACH";
    case MSG_FAULT: return "FAULT";
    case MSG_CONTROLS: return "CONTROLS";
    default: return "?";
    }
}

}  // namespace

std::string SimDevicePath(uint16_t vid, uint16_t pid, const std::string &instanceId)
{
    char head[64];
    std::snprintf(head, sizeof head, "\\\\?\\USB#VID_%04X&PID_%04X&MI_00#", vid, pid);
    return std::string(head) + Upper(instanceId) + "#" + kVideoInterfaceGuid + "\\GLOBAL";
}

CSimHost::CSimHost(std::string serverName, size_t maxCameras)
    : m_szName(std::move(serverName)), m_nMaxCameras(maxCameras)
{
    m_Log = [](const std::string &line) { std::fprintf(stderr, "kiro-sim: %s\n", line.c_str()); };
}

CSimHost::~CSimHost()
{
    if (m_pStopBus)
        *m_pStopBus = true;
    if (m_BusThread.joinable())
        m_BusThread.join();
}

uint64_t CSimHost::Watch(SimWatcher fn, std::vector<std::shared_ptr<CSimCamera>> *present)
{
    std::lock_guard<std::mutex> g(m_WatchLock);
    // The snapshot is taken under the watch lock: the bus loop reports only
    // changes it sees after this, and it needs the same lock to report them.
    for (auto &c : AllCameras()) {
        const bool on = c->Attached();
        m_BusState[c->Id()] = on;
        if (on && present)
            present->push_back(c);
    }
    const uint64_t id = m_qwNextWatch++;
    m_Watchers[id] = std::move(fn);
    if (!m_BusThread.joinable()) {
        m_pStopBus = std::make_shared<std::atomic<bool>>(false);
        m_BusThread = std::thread([this, stop = m_pStopBus] { BusLoop(*stop); });
    }
    return id;
}

void CSimHost::Unwatch(uint64_t id)
{
    // The bus thread ends with the last watcher, joined here, by the thread
    // that unwatches: a host inside a library that holds the cameras can
    // unload it without a join under the system's loader lock, which the
    // ending thread itself needs.
    std::thread ended;
    {
        std::lock_guard<std::mutex> g(m_WatchLock);
        m_Watchers.erase(id);
        if (m_Watchers.empty() && m_BusThread.joinable()) {
            *m_pStopBus = true;
            m_pStopBus.reset();
            ended = std::move(m_BusThread);
        }
    }
    if (ended.joinable())
        ended.join();
}

bool CSimHost::BusThreadRunning()
{
    std::lock_guard<std::mutex> g(m_WatchLock);
    return m_BusThread.joinable();
}

void CSimHost::Deliver(const SimEvent &e)
{
    for (auto &kv : m_Watchers)
        kv.second(e);
}

bool CSimHost::Interrupt(uint32_t camera)
{
    auto cam = Camera(camera);
    if (!cam || !cam->Attached())
        return false;
    std::lock_guard<std::mutex> g(m_WatchLock);
    Deliver(SimEvent{EV_INTERRUPT, cam->Id(), cam->DevicePath()});
    return true;
}

// A reset camera comes back on its own once its restart time has passed, so
// bus changes are found by looking rather than by being told.
void CSimHost::BusLoop(const std::atomic<bool> &stop)
{
    while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(WIRE_BUS_POLL_MS));
        std::lock_guard<std::mutex> g(m_WatchLock);
        if (m_Watchers.empty())
            continue;
        for (auto &c : AllCameras()) {
            const bool on = c->Attached();
            auto it = m_BusState.find(c->Id());
            const bool was = it != m_BusState.end() && it->second;
            m_BusState[c->Id()] = on;
            if (on != was)
                Deliver(SimEvent{on ? EV_ARRIVAL : EV_REMOVAL, c->Id(), c->DevicePath()});
        }
    }
}

void CSimHost::EndSession(Session &s)
{
    if (s.watch) {
        Unwatch(s.watch);
        s.watch = 0;
    }
    EndClient(s.client);
}

std::shared_ptr<CSimCamera> CSimHost::AddCamera(const SimPersona &persona)
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (m_Cameras.size() >= m_nMaxCameras)
        return nullptr;
    const uint32_t id = static_cast<uint32_t>(m_Cameras.size() + 1);
    auto taken = [&](const std::string &path) {
        for (auto &c : m_Cameras)
            if (Upper(c->DevicePath()) == Upper(path))
                return true;
        return false;
    };
    // Stable across runs: derived from the persona and the camera's place
    // (and, in process, the process).
    std::string inst = persona.instanceId.empty()
                           ? Hex("7&%08X&%X&%04X", Fnv1a(persona.name), m_dwOwnerProcess,
                                 static_cast<uint32_t>(m_Cameras.size()))
                           : persona.instanceId;
    std::string path = SimDevicePath(persona.vid, persona.pid, inst);
    for (uint32_t n = 1; taken(path); ++n)
        path = SimDevicePath(persona.vid, persona.pid, inst + Hex("&%X", n));
    auto cam = std::make_shared<CSimCamera>(id, persona, path);
    m_Cameras.push_back(cam);
    return cam;
}

std::vector<std::shared_ptr<CSimCamera>> CSimHost::AllCameras() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Cameras;
}

std::vector<std::shared_ptr<CSimCamera>> CSimHost::Cameras() const
{
    std::vector<std::shared_ptr<CSimCamera>> on;
    for (auto &c : AllCameras())
        if (c->Attached())
            on.push_back(c);
    return on;
}

std::shared_ptr<CSimCamera> CSimHost::Camera(uint32_t id) const
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (id == 0 || id > m_Cameras.size())
        return nullptr;
    return m_Cameras[id - 1];
}

std::shared_ptr<CSimCamera> CSimHost::FindByPath(const std::string &path) const
{
    std::lock_guard<std::mutex> g(m_Lock);
    const std::string want = Upper(path);
    for (auto &c : m_Cameras)
        if (Upper(c->DevicePath()) == want)
            return c;
    return nullptr;
}

uint32_t CSimHost::NewClient()
{
    std::lock_guard<std::mutex> g(m_Lock);
    uint32_t id = m_dwNextClient++;
    m_Clients[id].id = id;
    return id;
}

void CSimHost::EndClient(uint32_t id)
{
    std::vector<std::shared_ptr<CSimCamera>> cams;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Clients.erase(id);
        cams = m_Cameras;
    }
    for (auto &c : cams)
        c->ClientGone(id);
}

std::vector<SimClientInfo> CSimHost::Clients() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    std::vector<SimClientInfo> all;
    for (auto &kv : m_Clients)
        all.push_back(kv.second);
    return all;
}

void CSimHost::SetLog(std::function<void(const std::string &)> log)
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_Log = std::move(log);
}

void CSimHost::Log(const std::string &line) const
{
    std::function<void(const std::string &)> log;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        log = m_Log;
    }
    if (log)
        log(line);
}

void CSimHost::Refuse(uint32_t client, const std::string &why)
{
    ++m_dwMalformed;
    Log("client " + std::to_string(client) + ": refused: " + why);
}

WireCamera CSimHost::Describe(const CSimCamera &c) const
{
    const SimPersona &p = c.Persona();
    WireCamera w;
    w.id = c.Id();
    w.vid = p.vid;
    w.pid = p.pid;
    w.bcdDevice = p.bcdDevice;
    w.hub = p.hub;
    w.port = p.port;
    w.driverKind = p.driverKind;
    w.units = static_cast<uint8_t>((p.hasVendorXu ? CAM_UNIT_VENDOR : 0) | (p.hasH264Xu ? CAM_UNIT_H264 : 0));
    w.friendlyName = p.friendlyName;
    w.devicePath = c.DevicePath();
    w.clsid = kCaptureFilterClsid;
    w.persona = p.name;
    return w;
}

bool CSimHost::Stats(uint32_t camera, WireStats &out) const
{
    out = WireStats{};
    std::vector<std::shared_ptr<CSimCamera>> cams;
    if (camera == WIRE_ALL_CAMERAS) {
        cams = AllCameras();
    } else {
        auto c = Camera(camera);
        if (!c)
            return false;
        cams.push_back(c);
    }
    for (auto &c : cams) {
        SimCameraStats s = c->Stats();
        out.interleaved += s.interleaved;
        out.interleavedSameControl += s.interleavedSameControl;
        out.requests += s.requests;
        out.stalls += s.stalls;
        out.extraGets += s.extraGets;
        out.windowIntrusions += s.windowIntrusions;
        out.windowsLeft += s.windowsLeft;
    }
    out.malformed = m_dwMalformed.load();
    return true;
}

bool CSimHost::ResetStats(uint32_t camera)
{
    if (camera == WIRE_ALL_CAMERAS) {
        for (auto &c : AllCameras())
            c->ResetStats();
        m_dwMalformed = 0;
        return true;
    }
    auto c = Camera(camera);
    if (!c)
        return false;
    c->ResetStats();
    return true;
}

std::vector<uint8_t> CSimHost::HandlePayload(Session &s, const uint8_t *p, size_t n)
{
    WireHeader h;
    const uint8_t *body = nullptr;
    size_t bodyLen = 0;
    if (!ParseHeader(p, n, false, h, body, bodyLen)) {
        Refuse(s.client, "bad message header (" + std::to_string(n) + " bytes)");
        WireReader r(p, n);
        uint8_t t = 0;
        r.U8(t);
        uint32_t tag = 0;
        if (n >= WIRE_HEADER_LEN)
            tag = static_cast<uint32_t>(p[4] | (p[5] << 8) | (p[6] << 16) | (static_cast<uint32_t>(p[7]) << 24));
        return BuildAnswer(static_cast<uint8_t>(t & ~WIRE_ANSWER_BIT), tag, ST_MALFORMED, {});
    }
    WireWriter out;
    uint8_t st;
    if (h.version != WIRE_VERSION) {
        Refuse(s.client, "protocol version " + std::to_string(h.version));
        st = ST_BAD_VERSION;
    } else {
        st = Dispatch(s, h, body, bodyLen, out);
        if (st == ST_MALFORMED)
            Refuse(s.client, std::string("malformed ") + TypeName(h.type) + " body (" + std::to_string(bodyLen) +
                                 " bytes)");
        else if (st == ST_UNKNOWN_TYPE)
            Refuse(s.client, "unknown message type " + std::to_string(h.type));
    }
    if (st != ST_OK)
        out.Buf().clear();
    return BuildAnswer(h.type, h.tag, st, out.Buf());
}

uint8_t CSimHost::Dispatch(Session &s, const WireHeader &h, const uint8_t *body, size_t n, WireWriter &out)
{
    WireReader r(body, n);
    switch (h.type) {
    case MSG_HELLO: {
        uint16_t ver;
        uint32_t pid;
        std::string name;
        if (!r.U16(ver) || !r.U32(pid) || !r.Text(name) || !r.AtEnd())
            return ST_MALFORMED;
        if (ver != WIRE_VERSION)
            return ST_BAD_VERSION;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            auto &ci = m_Clients[s.client];
            ci.id = s.client;
            ci.pid = pid;
            ci.name = name;
        }
        out.U16(WIRE_VERSION);
        out.U32(s.client);
        out.Text(m_szName);
        return ST_OK;
    }
    case MSG_LIST: {
        if (!r.AtEnd())
            return ST_MALFORMED;
        auto cams = Cameras();
        out.U8(static_cast<uint8_t>(cams.size()));
        for (auto &c : cams)
            WriteCamera(out, Describe(*c));
        return ST_OK;
    }
    case MSG_OPEN:
    case MSG_CLOSE:
    case MSG_STATS:
    case MSG_RESET_STATS: {
        uint32_t id;
        if (!r.U32(id) || !r.AtEnd())
            return ST_MALFORMED;
        if (h.type == MSG_STATS || h.type == MSG_RESET_STATS) {
            WireStats st;
            if (h.type == MSG_RESET_STATS ? !ResetStats(id) : !Stats(id, st))
                return ST_NO_CAMERA;
            if (h.type == MSG_STATS)
                WriteStats(out, st);
            return ST_OK;
        }
        auto cam = Camera(id);
        if (!cam)
            return ST_NO_CAMERA;
        if (h.type == MSG_CLOSE) {
            if (!s.open.erase(id))
                return ST_NOT_OPEN;
            cam->ClientGone(s.client);
            return ST_OK;
        }
        if (!cam->Attached())
            return ST_GONE;
        s.open.insert(id);
        WriteCamera(out, Describe(*cam));
        return ST_OK;
    }
    case MSG_WATCH: {
        if (!r.AtEnd())
            return ST_MALFORMED;
        if (!s.push || s.watch)
            return ST_LIMIT;
        std::vector<std::shared_ptr<CSimCamera>> present;
        auto push = s.push;
        // The connection holds back pushes until this answer is out.
        s.watch = Watch(
            [push](const SimEvent &e) {
                WireWriter w;
                w.U8(e.kind);
                w.U32(e.camera);
                w.Text(e.devicePath);
                push(BuildAnswer(MSG_EVENT, 0, ST_OK, w.Buf()));
            },
            &present);
        out.U8(static_cast<uint8_t>(present.size()));
        for (auto &c : present)
            WriteCamera(out, Describe(*c));
        return ST_OK;
    }
    case MSG_INTERRUPT:
    case MSG_ATTACH: {
        uint32_t id;
        uint8_t attached = 0;
        if (!r.U32(id) || (h.type == MSG_ATTACH && !r.U8(attached)) || !r.AtEnd() || attached > 1)
            return ST_MALFORMED;
        auto cam = Camera(id);
        if (!cam)
            return ST_NO_CAMERA;
        if (h.type == MSG_ATTACH) {
            cam->SetAttached(attached != 0);
            return ST_OK;
        }
        return Interrupt(id) ? ST_OK : ST_GONE;
    }
    case MSG_FAULT: {
        uint32_t id;
        uint8_t count = 0;
        if (!r.U32(id) || !r.U8(count))
            return ST_MALFORMED;
        SimFaultPlan plan;
        for (uint8_t i = 0; i < count; ++i) {
            std::string text, err;
            SimFault f;
            if (!r.Text(text) || !ParseFault(text, f, err)) {
                Log("FAULT refused: " + (err.empty() ? std::string("truncated") : err));
                return ST_MALFORMED;
            }
            plan.push_back(f);
        }
        if (!r.AtEnd())
            return ST_MALFORMED;
        auto cam = Camera(id);
        if (!cam)
            return ST_NO_CAMERA;
        cam->SetFaults(plan);
        return ST_OK;
    }
    case MSG_XU: {
        WireXuRequest x;
        if (!ParseXuRequest(body, n, x))
            return ST_MALFORMED;
        if (!s.open.count(x.camera))
            return Camera(x.camera) ? ST_NOT_OPEN : ST_NO_CAMERA;
        auto cam = Camera(x.camera);
        std::vector<uint8_t> answer;
        uint8_t st = cam->Exchange(s.client, x.unit, x.request, x.selector, x.data, x.length, answer);
        if (st != ST_OK)
            return st;
        if (x.request == UVC_SET_CUR) {
            out.U16(x.length);
        } else {
            out.U16(static_cast<uint16_t>(answer.size()));
            out.Bytes(answer.data(), answer.size());
        }
        return ST_OK;
    }
    case MSG_CONTROLS: {
        uint32_t id;
        if (!r.U32(id) || !r.AtEnd())
            return ST_MALFORMED;
        if (!s.open.count(id))
            return Camera(id) ? ST_NOT_OPEN : ST_NO_CAMERA;
        auto cam = Camera(id);
        for (uint8_t unit : {UNIT_VENDOR, UNIT_H264}) {
            const std::vector<uint8_t> bits = cam->AdvertisedControls(unit);
            out.U8(static_cast<uint8_t>(bits.size()));
            out.Bytes(bits.data(), bits.size());
        }
        return ST_OK;
    }
    case MSG_STD_RANGE:
    case MSG_STD_GET:
    case MSG_STD_SET: {
        uint32_t id;
        uint8_t table, property;
        int32_t values[5] = {};
        uint32_t v = 0, f = 0;
        if (!r.U32(id) || !r.U8(table) || !r.U8(property))
            return ST_MALFORMED;
        if (h.type == MSG_STD_SET) {
            if (!r.U32(v) || !r.U32(f))
                return ST_MALFORMED;
            values[0] = static_cast<int32_t>(v);
            values[1] = static_cast<int32_t>(f);
        }
        if (!r.AtEnd())
            return ST_MALFORMED;
        if (!s.open.count(id))
            return Camera(id) ? ST_NOT_OPEN : ST_NO_CAMERA;
        uint8_t st = Camera(id)->StdControl(h.type, table, property, values);
        if (st != ST_OK)
            return st;
        const int n = h.type == MSG_STD_RANGE ? 5 : h.type == MSG_STD_GET ? 2 : 0;
        for (int i = 0; i < n; ++i)
            out.U32(static_cast<uint32_t>(values[i]));
        return ST_OK;
    }
    default:
        return ST_UNKNOWN_TYPE;
    }
}

}  // namespace kiro::sim
