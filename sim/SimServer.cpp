/*
 * Runs the socket side of the camera host: an accept thread polls the listening socket and gives
 * each connection a thread of its own. That thread reads one length-prefixed frame at a time,
 * hands the payload to the host and sends back the answer before it reads the next. Threads notice
 * a stop by polling a shared flag. A finished connection marks itself done, and the accept thread
 * later joins it and closes its socket; stopping does this for all that remain.
 */
#include "sim/SimServer.h"

namespace kiro::sim {

using namespace kiro::port;

namespace {
// How often the accept loop looks at the stop flag.
constexpr uint32_t kAcceptPollMs = 100;
}

CSimServer::CSimServer(std::shared_ptr<CSimHost> host) : m_pHost(std::move(host)) {}

CSimServer::~CSimServer() { Stop(); }

bool CSimServer::Start(const std::string &endpoint, std::string &err)
{
    // The listening handle doubles as the running marker, so a second start is refused until Stop
    // has cleared it.
    if (m_hListen != kNoSocket) {
        err = "already serving on " + Endpoint();
        return false;
    }
    SockEndpoint ep;
    if (!ParseSockEndpoint(endpoint, ep, &err))
        return false;
    m_hListen = SockListen(ep, &m_Bound, &err);
    if (m_hListen == kNoSocket)
        return false;
    m_bStop = false;
    m_AcceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

// Returns at once when not serving, so the destructor may follow an explicit call. The accept
// thread is joined before the final sweep, since it could otherwise add a connection that nobody
// joins.
void CSimServer::Stop()
{
    if (m_hListen == kNoSocket)
        return;
    m_bStop = true;
    if (m_AcceptThread.joinable())
        m_AcceptThread.join();
    Reap(true);
    SockClose(m_hListen);
    m_hListen = kNoSocket;
    SockRemoveEndpoint(m_Bound);
}

void CSimServer::Reap(bool all)
{
    // Entries are moved out under the lock but joined after it is released, so a slow connection
    // thread does not keep the list locked.
    std::list<std::unique_ptr<Conn>> gone;
    {
        std::lock_guard<std::mutex> g(m_ConnLock);
        for (auto it = m_Conns.begin(); it != m_Conns.end();) {
            if (all)
                SockShutdown((*it)->sock);
            if (all || (*it)->done) {
                gone.push_back(std::move(*it));
                it = m_Conns.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &c : gone) {
        if (c->thread.joinable())
            c->thread.join();
        SockClose(c->sock);
    }
}

void CSimServer::AcceptLoop()
{
    while (!m_bStop) {
        SockResult res;
        SockHandle s = SockAccept(m_hListen, kAcceptPollMs, &res);
        Reap(false);
        if (s == kNoSocket) {
            if (res == SockResult::Error) {
                m_pHost->Log("accept failed; no further connections");
                return;
            }
            continue;
        }
        // Only this thread raises the count, so the check and the increment further down cannot
        // race past the limit.
        if (m_nActive.load() >= WIRE_MAX_CLIENTS) {
            m_pHost->Log("connection refused: " + std::to_string(WIRE_MAX_CLIENTS) + " clients already connected");
            SockClose(s);
            continue;
        }
        auto c = std::make_unique<Conn>();
        c->sock = s;
        Conn *raw = c.get();
        ++m_nActive;
        {
            std::lock_guard<std::mutex> g(m_ConnLock);
            m_Conns.push_back(std::move(c));
        }
        // The list owns the connection and the thread uses a raw pointer. Setting done comes last,
        // because from then on Reap may join the thread and destroy the object.
        raw->thread = std::thread([this, raw] {
            Serve(*raw);
            --m_nActive;
            raw->done = true;
        });
    }
}

void CSimServer::Serve(Conn &c)
{
    CSimHost::Session s;
    s.client = m_pHost->NewClient();
    s.push = [&c](const std::vector<uint8_t> &frame) {
        std::lock_guard<std::mutex> g(c.sendLock);
        if (c.holding)
            c.held.push_back(frame);
        else if (!c.broken && SockSendAll(c.sock, frame.data(), frame.size()) != SockResult::Ok)
            c.broken = true;
    };
    std::vector<uint8_t> payload;
    for (;;) {
        // Waiting in short steps lets Stop end idle connections on every
        // system (a shutdown from another thread does not wake every wait).
        SockResult r = SockWaitReadable(c.sock, kAcceptPollMs);
        if (m_bStop)
            break;
        if (r == SockResult::Timeout)
            continue;
        uint8_t prefix[WIRE_LEN_PREFIX];
        r = r == SockResult::Ok ? SockRecvAll(c.sock, prefix, sizeof prefix, WIRE_FRAME_TIMEOUT_MS) : r;
        if (r != SockResult::Ok)
            break;
        // The length covers the message header but not the prefix: 8 is a bare header and is
        // accepted, while 7 is refused.
        const uint32_t len = FrameLength(prefix);
        if (len < WIRE_HEADER_LEN || len > WIRE_MAX_PAYLOAD) {
            // The stream cannot be trusted past a bad length: drop the peer.
            m_pHost->Refuse(s.client, "frame length " + std::to_string(len) + " outside " +
                                          std::to_string(WIRE_HEADER_LEN) + ".." + std::to_string(WIRE_MAX_PAYLOAD) +
                                          "; connection closed");
            break;
        }
        payload.resize(len);
        r = SockRecvAll(c.sock, payload.data(), len, WIRE_FRAME_TIMEOUT_MS);
        if (r != SockResult::Ok) {
            m_pHost->Refuse(s.client, "truncated frame (" + std::to_string(len) + " bytes announced); connection closed");
            break;
        }
        {
            std::lock_guard<std::mutex> g(c.sendLock);
            c.holding = true;
        }
        std::vector<uint8_t> answer = m_pHost->HandlePayload(s, payload.data(), payload.size());
        // The lock stays held until the answer and the queued pushes are out, so a push from
        // another thread cannot slip in between them.
        std::lock_guard<std::mutex> g(c.sendLock);
        c.holding = false;
        if (!c.broken && SockSendAll(c.sock, answer.data(), answer.size()) != SockResult::Ok)
            c.broken = true;
        for (auto &f : c.held)
            if (!c.broken && SockSendAll(c.sock, f.data(), f.size()) != SockResult::Ok)
                c.broken = true;
        c.held.clear();
        if (c.broken)
            break;
    }
    // The watch ends before the connection's state goes.
    m_pHost->EndSession(s);
}

}  // namespace kiro::sim
