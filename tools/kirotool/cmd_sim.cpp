// kirotool sim serve: runs virtual cameras for other processes to use, over
// a local socket, until interrupted. kirotool sim fault: replaces the fault
// plan of a camera of a running server.
#include "Command.h"
#include "Output.h"

#ifdef KIROTOOL_HAVE_SIM
#include "sim/SimHost.h"
#include "sim/SimPersona.h"
#include "sim/SimServer.h"
#include "sim/SimWire.h"
#include "port/socket.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kirotool {
namespace {

volatile std::sig_atomic_t g_bStop = 0;

extern "C" void OnStopSignal(int) { g_bStop = 1; }

std::string DefaultEndpoint()
{
#ifdef _WIN32
    return "tcp:127.0.0.1:0";
#else
    const char *dir = std::getenv("XDG_RUNTIME_DIR");
    return std::string("unix:") + (dir && *dir ? dir : "/tmp") + "/kiro-sim.sock";
#endif
}

// The fault plan the texts give; a text that does not parse is a usage error.
kiro::sim::SimFaultPlan FaultPlan(const std::vector<std::string> &texts, const char *label)
{
    kiro::sim::SimFaultPlan plan;
    for (const std::string &t : texts) {
        kiro::sim::SimFault f;
        std::string err;
        if (!kiro::sim::ParseFault(t, f, err))
            throw CommandError{std::string(label) + t + ": " + err, kExitUsage};
        plan.push_back(f);
    }
    return plan;
}

int Serve(const Options &opts, const std::vector<std::string> &personas, const std::string &endpoint,
          const std::vector<std::string> &faults)
{
    using namespace kiro::sim;
    const SimFaultPlan plan = FaultPlan(faults, "--fault ");
    auto host = std::make_shared<CSimHost>("kirotool sim");
    std::vector<std::string> personaChoices = personas.empty() ? std::vector<std::string>{"default"} : personas;
    for (const std::string &choice : personaChoices) {
        SimPersona p;
        std::string err;
        if (!ResolvePersona(choice, p, err))
            throw CommandError{err, kExitUsage};
        if (!plan.empty())
            p.faults.insert(p.faults.end(), plan.begin(), plan.end());
        if (!host->AddCamera(p))
            throw CommandError{"at most " + std::to_string(WIRE_MAX_CAMERAS) + " cameras", kExitUsage};
    }
    CSimServer server(host);
    std::string err;
    // A malformed or non-local endpoint is the command line's fault; one
    // that cannot be bound (a socket in use) is the system's.
    kiro::port::SockEndpoint ep;
    if (!endpoint.empty() && !kiro::port::ParseSockEndpoint(endpoint, ep, &err))
        throw CommandError{"--endpoint " + endpoint + ": " + err, kExitUsage};
    if (!server.Start(endpoint.empty() ? DefaultEndpoint() : endpoint, err))
        throw CommandError{err, kExitFailure};

    if (opts.json) {
        nlohmann::json cams = nlohmann::json::array();
        for (auto &c : host->Cameras())
            cams.push_back({{"id", c->Id()}, {"persona", c->Persona().name}, {"path", c->DevicePath()},
                            {"friendly_name", c->Persona().friendlyName}});
        PrintJson({{"endpoint", server.Endpoint()}, {"cameras", cams}});
    } else {
        std::printf("endpoint: %s\n", server.Endpoint().c_str());
        for (auto &c : host->Cameras())
            std::printf("camera %u: %s  %s  (%s)\n", c->Id(), c->Persona().name.c_str(), c->DevicePath().c_str(),
                        c->Persona().friendlyName.c_str());
        std::printf("use: KIRO_SIM=%s\n", server.Endpoint().c_str());
    }
    std::fflush(stdout);

    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    while (!g_bStop)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.Stop();
    WireStats st;
    host->Stats(WIRE_ALL_CAMERAS, st);
    if (opts.json)
        PrintJson({{"stopped", {{"requests", st.requests}, {"stalled", st.stalls}, {"interleaved", st.interleaved},
                                {"refused", st.malformed}}}});
    else
        std::printf("stopped: %u requests, %u stalled, %u interleaved reads, %u refused messages\n", st.requests,
                    st.stalls, st.interleaved, st.malformed);
    return kExitOk;
}

// One request to a running server (after a HELLO naming `client`): the
// answer's status, 0xFF when the server cannot be reached or answers
// nothing sound. `ep` becomes the endpoint used.
uint8_t ServerCall(std::string &ep, const char *client, uint8_t type, const std::vector<uint8_t> &body)
{
    using namespace kiro::sim;
    using namespace kiro::port;
    if (ep.empty()) {
        const char *env = std::getenv("KIRO_SIM");
        ep = env && *env ? env : DefaultEndpoint();
    }
    SockEndpoint where;
    std::string err;
    if (!ParseSockEndpoint(ep, where, &err))
        throw CommandError{err, kExitUsage};
    SockHandle h = SockConnect(where, 2000, &err);
    if (h == kNoSocket)
        throw CommandError{err, kExitFailure};
    auto call = [&](uint8_t t, uint32_t tag, const std::vector<uint8_t> &b) -> uint8_t {
        std::vector<uint8_t> frame = BuildRequest(t, tag, b);
        uint8_t prefix[WIRE_LEN_PREFIX];
        if (SockSendAll(h, frame.data(), frame.size()) != SockResult::Ok ||
            SockRecvAll(h, prefix, sizeof prefix, 2000) != SockResult::Ok)
            return 0xFF;
        const uint32_t len = FrameLength(prefix);
        if (len < WIRE_HEADER_LEN || len > WIRE_MAX_PAYLOAD)
            return 0xFF;
        std::vector<uint8_t> payload(len);
        WireHeader hd;
        const uint8_t *rb = nullptr;
        size_t bl = 0;
        if (SockRecvAll(h, payload.data(), len, 2000) != SockResult::Ok ||
            !ParseHeader(payload.data(), len, true, hd, rb, bl) || hd.tag != tag)
            return 0xFF;
        return hd.status;
    };
    WireWriter hello;
    hello.U16(WIRE_VERSION);
    hello.U32(0);   // informational only
    hello.Text(client);
    uint8_t st = call(MSG_HELLO, 1, hello.Buf());
    if (st == ST_OK)
        st = call(type, 2, body);
    SockClose(h);
    return st;
}

// Sends one MSG_FAULT to a running server: the camera's plan becomes the
// given faults (none: every fault lifted).
int Fault(const Options &opts, const std::string &endpoint, uint32_t camera, const std::vector<std::string> &faults)
{
    using namespace kiro::sim;
    FaultPlan(faults, "fault ");   // refuses what the server would refuse, with the reason
    if (faults.size() > 255)
        throw CommandError{"at most 255 faults", kExitUsage};
    std::string ep = endpoint;
    WireWriter body;
    body.U32(camera);
    body.U8(static_cast<uint8_t>(faults.size()));
    for (const std::string &t : faults)
        body.Text(t);
    const uint8_t st = ServerCall(ep, "kirotool sim fault", MSG_FAULT, body.Buf());
    if (st == ST_NO_CAMERA)
        throw CommandError{"no camera " + std::to_string(camera) + " on " + ep, kExitFailure};
    if (st != ST_OK)
        throw CommandError{"the server refused the fault plan (status " + std::to_string(st) + ")", kExitFailure};
    if (opts.json) {
        PrintJson({{"camera", camera}, {"faults", faults}});
        return kExitOk;
    }
    if (faults.empty())
        std::printf("camera %u: every fault lifted\n", camera);
    for (const std::string &t : faults)
        std::printf("camera %u: %s\n", camera, t.c_str());
    return kExitOk;
}

// Puts a camera of a running server on the bus or takes it off (MSG_ATTACH):
// a camera plugged in or pulled, as watchers and a station see it.
int Attach(const Options &opts, const std::string &endpoint, uint32_t camera, bool attached)
{
    using namespace kiro::sim;
    std::string ep = endpoint;
    WireWriter body;
    body.U32(camera);
    body.U8(attached ? 1 : 0);
    const uint8_t st = ServerCall(ep, "kirotool sim attach", MSG_ATTACH, body.Buf());
    if (st == ST_NO_CAMERA)
        throw CommandError{"no camera " + std::to_string(camera) + " on " + ep, kExitFailure};
    if (st != ST_OK)
        throw CommandError{"the server refused (status " + std::to_string(st) + ")", kExitFailure};
    Report({{"camera", camera}, {"attached", attached}},
           "camera " + std::to_string(camera) + (attached ? ": attached" : ": detached"));
    return kExitOk;
}

// A firmware image for a persona's chip, with its extended header and the
// version record a host reads from it: something to upgrade a virtual camera
// with that no one else made.
int Image(const Options &opts, const std::string &persona, const std::string &setfile, const std::string &out)
{
    using namespace kiro::sim;
    SimPersona p;
    std::string err;
    if (!ResolvePersona(persona.empty() ? "default" : persona, p, err))
        throw CommandError{err, kExitUsage};
    // As large as the persona's ROM holds, at most the 64 KiB of an image:
    // an EEPROM persona's image must fit its EEPROM.
    p.extRomSize = p.rom.eeprom ? std::min<uint32_t>(p.extRomSize, 0x10000) : 0x10000;
    p.rom.content = "firmware";
    p.rom.exFwHeader = true;
    if (setfile.size() > 12)
        throw CommandError{"--setfile \"" + setfile + "\": the setfile version text is at most 12 characters (" +
                               std::to_string(setfile.size()) + " given)",
                           kExitUsage};
    if (!setfile.empty())
        p.setfileVer.assign(setfile.begin(), setfile.end());
    std::vector<uint8_t> image;
    if (!PersonaRomImage(p, image, err))
        throw CommandError{err};
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    if (!f)
        throw CommandError{"cannot write " + out};
    Report({{"file", out}, {"size", image.size()}, {"persona", p.name}},
           "wrote " + out + ": " + Bytes(image.size()) + " for persona " + p.name);
    return kExitOk;
}

const RegisterCommand reg(90, [](CLI::App &app, Options &opts, Action &selected) {
    auto *sim = app.add_subcommand("sim", "Virtual cameras");
    sim->require_subcommand(1);
    auto *serve = sim->add_subcommand("serve", "Serve virtual cameras over a local socket until interrupted");
    auto personas = std::make_shared<std::vector<std::string>>();
    auto endpoint = std::make_shared<std::string>();
    Completes(serve->add_option("--persona", *personas,
                      "A built-in persona name or a persona .json file; once per camera (default: \"default\")"),
              kiro::sim::BuiltinPersonaNames());
    serve->add_option("--endpoint", *endpoint, "unix:/path or tcp:127.0.0.1:port (port 0: any free port)");
    auto serveFaults = std::make_shared<std::vector<std::string>>();
    serve->add_option("--fault", *serveFaults,
                      "A fault every camera starts with (docs/virtual-camera.md, \"Fault plans\"); repeatable");
    serve->callback([&opts, &selected, personas, endpoint, serveFaults] {
        selected = [&opts, personas, endpoint, serveFaults] { return Serve(opts, *personas, *endpoint, *serveFaults); };
    });

    auto faultEndpoint = std::make_shared<std::string>();
    auto faultCamera = std::make_shared<uint32_t>(1);
    auto faultTexts = std::make_shared<std::vector<std::string>>();
    auto *fault = sim->add_subcommand("fault", "Replace the fault plan of a camera of a running server (no faults: lift them)");
    fault->add_option("--endpoint", *faultEndpoint, "The server (default: KIRO_SIM, else the serve default)");
    fault->add_option("--camera", *faultCamera, "The camera's id as serve lists it (default 1)");
    fault->add_option("faults", *faultTexts, "Faults, each as kind[,key=value]...");
    fault->callback([&opts, &selected, faultEndpoint, faultCamera, faultTexts] {
        selected = [&opts, faultEndpoint, faultCamera, faultTexts] {
            return Fault(opts, *faultEndpoint, *faultCamera, *faultTexts);
        };
    });

    for (const bool on : {true, false}) {
        auto ep = std::make_shared<std::string>();
        auto cam = std::make_shared<uint32_t>(1);
        auto *c = sim->add_subcommand(on ? "attach" : "detach",
                                      on ? "Put a camera of a running server on the bus (as plugged in)"
                                         : "Take a camera of a running server off the bus (as pulled)");
        c->add_option("--endpoint", *ep, "The server (default: KIRO_SIM, else the serve default)");
        c->add_option("--camera", *cam, "The camera's id as serve lists it (default 1)");
        c->callback([&opts, &selected, ep, cam, on] {
            selected = [&opts, ep, cam, on] { return Attach(opts, *ep, *cam, on); };
        });
    }

    auto persona = std::make_shared<std::string>();
    auto setfile = std::make_shared<std::string>();
    auto out = std::make_shared<std::string>();
    auto *image = sim->add_subcommand("image", "Write a firmware image for a persona's chip (header and version record included)");
    Completes(image->add_option("--persona", *persona,
                                "A built-in persona name or a persona .json file (default: \"default\")"),
              kiro::sim::BuiltinPersonaNames());
    image->add_option("--setfile", *setfile, "The 12-character setfile version text the image carries");
    image->add_option("-o,--output", *out, "The .bin file to write")->required();
    image->callback([&opts, &selected, persona, setfile, out] {
        selected = [&opts, persona, setfile, out] { return Image(opts, *persona, *setfile, *out); };
    });
});

}  // namespace
}  // namespace kirotool
#endif
