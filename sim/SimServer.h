// Serves a CSimHost's cameras to host processes over a local socket: a Unix
// socket (mode 0600) on Linux, TCP on 127.0.0.1 on both systems. One thread
// per connection; at most WIRE_MAX_CLIENTS connections at a time.
#pragma once

#include "port/socket.h"
#include "sim/SimHost.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiro::sim {

class CSimServer {
public:
    explicit CSimServer(std::shared_ptr<CSimHost> host);
    ~CSimServer();
    CSimServer(const CSimServer &) = delete;
    CSimServer &operator=(const CSimServer &) = delete;

    // Starts listening ("unix:/path" or "tcp:127.0.0.1:port"; port 0 picks a
    // free one). False with a reason in err.
    bool Start(const std::string &endpoint, std::string &err);
    // The endpoint actually bound, in KIRO_SIM form.
    std::string Endpoint() const { return m_Bound.Text(); }
    // Ends every connection and stops listening; the socket file goes.
    void Stop();

    CSimHost &Host() { return *m_pHost; }
    unsigned ActiveConnections() const { return m_nActive.load(); }

private:
    struct Conn {
        port::SockHandle sock = port::kNoSocket;
        std::thread thread;
        std::atomic<bool> done{false};
        // Answers and pushes share the stream; while a request is being
        // handled its pushes wait in `held`, so they follow its answer.
        std::mutex sendLock;
        bool holding = false;
        std::vector<std::vector<uint8_t>> held;
        bool broken = false;
    };
    void AcceptLoop();
    void Serve(Conn &c);
    void Reap(bool all);

    std::shared_ptr<CSimHost> m_pHost;
    port::SockEndpoint m_Bound;
    port::SockHandle m_hListen = port::kNoSocket;
    std::thread m_AcceptThread;
    std::atomic<bool> m_bStop{false};
    std::atomic<unsigned> m_nActive{0};
    std::mutex m_ConnLock;
    std::list<std::unique_ptr<Conn>> m_Conns;
};

}  // namespace kiro::sim
