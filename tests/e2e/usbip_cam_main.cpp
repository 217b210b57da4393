// Plugs one virtual camera into vhci_hcd and serves it until it is detached:
//   kiro_usbip_cam [persona] [vhci port]
#include "tests/e2e/UsbipCamera.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    const std::string choice = argc > 1 ? argv[1] : "default";
    const int port = argc > 2 ? std::atoi(argv[2]) : 0;
    kiro::sim::SimPersona persona;
    std::string err;
    if (!kiro::sim::ResolvePersona(choice, persona, err)) {
        std::fprintf(stderr, "persona %s: %s\n", choice.c_str(), err.c_str());
        return 2;
    }
    kiro::e2e::CUsbipCamera cam(persona);
    if (!cam.Attach(port, err)) {
        std::fprintf(stderr, "attach: %s\n", err.c_str());
        return 1;
    }
    std::printf("serving %s on vhci port %d\n", persona.name.c_str(), port);
    std::fflush(stdout);
    cam.Join();
    const kiro::e2e::UsbipCameraStats s = cam.Stats();
    std::printf("detached after %llu requests (%llu stalled)\n", static_cast<unsigned long long>(s.submits),
                static_cast<unsigned long long>(s.stalls));
    return 0;
}
