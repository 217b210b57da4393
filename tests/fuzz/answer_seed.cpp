// Writes a seed for fuzz_device_answers: the answers one virtual camera gives
// while the library identifies it, reads its parameters and version and
// detects its ROM, laid out as the target reads them (flag byte 0, then
// every GET_CUR answer at its control's length, in order).
// Usage: fuzz_answer_seed PERSONA OUTPUT_FILE
#include "dev/KiroDev.h"
#include "port/port.h"
#include "sim/SimFirmware.h"
#include "sim/SimHost.h"
#include "sim/SimPersona.h"
#include "uvc/SimLink.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: fuzz_answer_seed PERSONA OUTPUT_FILE\n");
        return 2;
    }
    kiro::sim::SimPersona persona;
    if (!kiro::sim::BuiltinPersona(argv[1], persona)) {
        std::fprintf(stderr, "no persona %s\n", argv[1]);
        return 2;
    }
    setenv("KIRO_SIM", "builtin:,", 1);
    auto host = kiro::SimLink::Builtin();
    persona.instanceId = "SEED";
    auto camera = host ? host->AddCamera(persona) : nullptr;
    if (!camera)
        return 1;
    kiro::SimCameraInfo info;
    for (const auto &c : kiro::SimLink::List())
        if (kiro::port::Narrow(c.devicePath) == camera->DevicePath())
            info = c;
    CKiroDev dev;
    if (info.devicePath.empty() || !dev.QuerySimParams(info) || !dev.QueryDriverType() || !dev.AcquireIoHandle())
        return 1;
    camera->ClearRecords();
    if (!dev.DevQueryBackendInfo())
        return 1;
    dev.DevQueryKiroParams();
    dev.DevQueryExtFwVer();
    dev.QueryExtRomType();

    std::vector<uint8_t> out{0};
    for (const kiro::sim::SimExchange &e : camera->Records()) {
        if (e.request != 0x81 || e.status != kiro::sim::ST_OK)
            continue;
        const kiro::sim::SimControlDef *c = kiro::sim::CSimFirmware::FindControl(e.unit, e.selector);
        if (!c)
            continue;
        std::vector<uint8_t> a = e.data;
        a.resize(c->length, 0);
        out.insert(out.end(), a.begin(), a.end());
    }
    FILE *f = std::fopen(argv[2], "wb");
    if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size())
        return 1;
    std::fclose(f);
    std::printf("%s: %zu bytes\n", argv[2], out.size());
    return 0;
}
