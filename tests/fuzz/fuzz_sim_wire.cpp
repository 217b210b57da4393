// Fuzz target: one wire payload into the virtual-camera server's message
// handling, on a connection that has camera 1 open. Builds with
// -DKIRO_BUILD_FUZZ=ON and clang (libFuzzer).
#include "sim/SimHost.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::shared_ptr<kiro::sim::CSimCamera> camera;
    static kiro::sim::CSimHost *host = [] {
        auto *h = new kiro::sim::CSimHost("fuzz");
        h->SetLog(nullptr);
        kiro::sim::SimPersona p;
        kiro::sim::BuiltinPersona("default", p);
        camera = h->AddCamera(p);
        return h;
    }();
    kiro::sim::CSimHost::Session s;
    s.client = 1;
    s.open.insert(1);
    // The server hands over at most WIRE_MAX_PAYLOAD bytes.
    if (size > kiro::sim::WIRE_MAX_PAYLOAD)
        size = kiro::sim::WIRE_MAX_PAYLOAD;
    std::vector<uint8_t> answer = host->HandlePayload(s, data, size);
    // Every payload gets an answer frame, whatever it held.
    if (answer.size() < kiro::sim::WIRE_LEN_PREFIX + kiro::sim::WIRE_HEADER_LEN)
        __builtin_trap();
    // Each input starts from the same camera: a fault plan (a hang of up to a
    // minute) or a detach that one input set must not outlive it.
    camera->SetFaults({});
    camera->SetAttached(true);
    return 0;
}
