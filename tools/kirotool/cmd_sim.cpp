// kirotool sim serve: runs virtual cameras for other processes to use, over
// a local socket, until interrupted.
#include "Command.h"

#ifdef KIROTOOL_HAVE_SIM
#include "sim/SimHost.h"
#include "sim/SimPersona.h"
#include "sim/SimServer.h"

#include <nlohmann/json.hpp>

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

int Serve(const Options &opts, const std::vector<std::string> &personas, const std::string &endpoint)
{
    using namespace kiro::sim;
    auto host = std::make_shared<CSimHost>("kirotool sim");
    std::vector<std::string> personaChoices = personas.empty() ? std::vector<std::string>{"default"} : personas;
    for (const std::string &choice : personaChoices) {
        SimPersona p;
        std::string err;
        if (!ResolvePersona(choice, p, err))
            throw CommandError{err, kExitUsage};
        if (!host->AddCamera(p))
            throw CommandError{"at most " + std::to_string(WIRE_MAX_CAMERAS) + " cameras", kExitUsage};
    }
    CSimServer server(host);
    std::string err;
    if (!server.Start(endpoint.empty() ? DefaultEndpoint() : endpoint, err))
        throw CommandError{err, kExitFailure};

    if (opts.json) {
        nlohmann::json cams = nlohmann::json::array();
        for (auto &c : host->Cameras())
            cams.push_back({{"id", c->Id()}, {"persona", c->Persona().name}, {"path", c->DevicePath()},
                            {"friendlyName", c->Persona().friendlyName}});
        std::printf("%s\n", nlohmann::json{{"endpoint", server.Endpoint()}, {"cameras", cams}}.dump().c_str());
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
        std::printf("%s\n", nlohmann::json{{"stopped", {{"requests", st.requests}, {"stalled", st.stalls},
                                                        {"interleaved", st.interleaved}, {"refused", st.malformed}}}}
                                .dump()
                                .c_str());
    else
        std::printf("stopped: %u requests, %u stalled, %u interleaved reads, %u refused messages\n", st.requests,
                    st.stalls, st.interleaved, st.malformed);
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
    p.extRomSize = 0x10000;
    p.rom.eeprom = false;
    p.rom.content = "firmware";
    p.rom.exFwHeader = true;
    if (!setfile.empty())
        p.setfileVer.assign(setfile.begin(), setfile.end());
    std::vector<uint8_t> image;
    if (!PersonaRomImage(p, image, err))
        throw CommandError{err};
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    if (!f)
        throw CommandError{"cannot write " + out};
    if (opts.json)
        std::printf("%s\n", nlohmann::json{{"file", out}, {"size", image.size()}, {"persona", p.name}}.dump().c_str());
    else
        std::printf("wrote %s: %zu bytes for persona %s\n", out.c_str(), image.size(), p.name.c_str());
    return kExitOk;
}

const RegisterCommand reg(90, [](CLI::App &app, Options &opts, Action &selected) {
    auto *sim = app.add_subcommand("sim", "Virtual cameras");
    sim->require_subcommand(1);
    auto *serve = sim->add_subcommand("serve", "Serve virtual cameras over a local socket until interrupted");
    auto personas = std::make_shared<std::vector<std::string>>();
    auto endpoint = std::make_shared<std::string>();
    serve->add_option("--persona", *personas,
                      "A built-in persona name or a persona .json file; once per camera (default: \"default\")");
    serve->add_option("--endpoint", *endpoint, "unix:/path or tcp:127.0.0.1:port (port 0: any free port)");
    serve->callback([&opts, &selected, personas, endpoint] {
        selected = [&opts, personas, endpoint] { return Serve(opts, *personas, *endpoint); };
    });

    auto persona = std::make_shared<std::string>();
    auto setfile = std::make_shared<std::string>();
    auto out = std::make_shared<std::string>();
    auto *image = sim->add_subcommand("image", "Write a firmware image for a persona's chip (header and version record included)");
    image->add_option("--persona", *persona, "A built-in persona name or a persona .json file (default: \"default\")");
    image->add_option("--setfile", *setfile, "The 12-character setfile version text the image carries");
    image->add_option("-o,--output", *out, "The .bin file to write")->required();
    image->callback([&opts, &selected, persona, setfile, out] {
        selected = [&opts, persona, setfile, out] { return Image(opts, *persona, *setfile, *out); };
    });
});

}  // namespace
}  // namespace kirotool
#endif
