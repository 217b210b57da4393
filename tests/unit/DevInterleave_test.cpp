// Another process's steps forced into the middle of one process's operation,
// through the step seams, on one virtual camera served over a socket: a
// streamed read beside an enumeration, a windowed write beside an
// identification whose lock wait runs out, an owner killed inside its window
// and a restore that failed. The camera counts what it sees; none may show.
#include "KiroSDK.h"
#include "KiroSDKEx.h"
#include "dev/KiroDev.h"
#include "port/port.h"
#include "port/shm.h"
#include "sim/SimFault.h"
#include "sim/SimHost.h"
#include "sim/SimServer.h"
#include "uvc/SimLink.h"

#include "common/TestSupport.h"
#include "common/TraceTail.h"
#include "SimDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace kiro;

namespace {

const char *Env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

std::wstring Wide(const std::string &s) { return std::wstring(s.begin(), s.end()); }

// The first camera of the endpoint KIRO_SIM names, its transport open, its
// generation bound and its control lengths read, as identification leaves it.
std::unique_ptr<CKiroDev> OpenCamera()
{
    auto cams = SimLink::List();
    if (cams.empty())
        return nullptr;
    auto dev = std::make_unique<CKiroDev>();
    if (!dev->QuerySimParams(cams[0]) || !dev->QueryDriverType() || !dev->AcquireIoHandle() ||
        !dev->XuGetCtrlVer(&dev->m_XuCtrlVer))
        return nullptr;
    dev->SetFuncPointer();
    if (!dev->XuGetCtrlLen())
        return nullptr;
    return dev;
}

bool WaitForFile(const std::wstring &path, int ms)
{
    for (int waited = 0; waited < ms; waited += 10) {
        if (kirotest::FileExists(path))
            return true;
        port::SleepMs(10);
    }
    return false;
}

// What the other process does, chosen by KIRO_IL_ROLE.
TEST(DevInterleaveChild, Role)
{
    const std::string role = Env("KIRO_IL_ROLE");
    if (role.empty())
        GTEST_SKIP() << "runs only as a child of DevInterleave";
    const std::wstring sync = Wide(Env("KIRO_IL_SYNC"));
    if (role == "enum") {
        // A host that lists the cameras, as kirotool list does.
        kirotest::WriteText(sync + L"enumerating", "");
        TIVEX_EnumDevs();
        BYTE count = 0;
        TIVEX_GetDevCount(&count);
        kirotest::WriteText(sync + L"listed", std::to_string(count));
        TIVEX_FreeDevs();
        return;
    }
    if (role == "enum-busy") {
        // A host that lists the cameras while another process's operation
        // holds the camera, then asks for its versions once that is over.
        TIVEX_EnumDevs();
        BYTE count = 0;
        TIVEX_GetDevCount(&count);
        BOOL busy = FALSE, busyOk = count ? TIVEX_ExGetDeviceBusy(&busy, 0) : FALSE;
        BYTE ver[16] = {};
        const BOOL verBusy = count ? TIVEX_GetFwVer(ver, 0) : TRUE;
        kirotest::WriteText(sync + L"listed", std::to_string(count) + " " + std::to_string(busyOk) +
                                                  std::to_string(busy) + " " + std::to_string(verBusy));
        ASSERT_TRUE(WaitForFile(sync + L"released", 20000));
        const BOOL verAfter = TIVEX_GetFwVer(ver, 0);
        TIVEX_ExGetDeviceBusy(&busy, 0);
        char hex[9];
        std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", ver[0], ver[1], ver[2], ver[3]);
        kirotest::WriteText(sync + L"after", std::to_string(verAfter) + std::to_string(busy) + " " + hex);
        TIVEX_FreeDevs();
        return;
    }
    auto dev = OpenCamera();
    ASSERT_TRUE(dev);
    if (role == "die-in-window") {
        // Ends inside a windowed transfer, as a process killed there does.
        ASSERT_TRUE(dev->ComboEnter());
        WORD window = 1;
        ASSERT_TRUE(dev->XuExtendAddrWrite(&window));
        std::_Exit(0);
    }
}

// Public: the seams are plain functions that reach the running test.
class DevInterleave : public ::testing::Test {
public:
    void Serve(const char *persona)
    {
        host = std::make_shared<sim::CSimHost>();
        sim::SimPersona p;
        ASSERT_TRUE(sim::BuiltinPersona(persona, p));
        p.instanceId = "IL-" + std::to_string(port::CurrentProcessId());
        camera = host->AddCamera(p);
        ASSERT_TRUE(camera);
        server = std::make_unique<sim::CSimServer>(host);
        std::string err;
#ifdef _WIN32
        const std::string endpoint = "tcp:127.0.0.1:0";
#else
        const std::string endpoint = "unix:/tmp/kiro-il-" + std::to_string(port::CurrentProcessId()) + ".sock";
#endif
        ASSERT_TRUE(server->Start(endpoint, err)) << err;
        kirotest::SetEnv("KIRO_SIM", server->Endpoint().c_str());
        sync = kirotest::SelfDir() + L"il-sync-" + std::to_wstring(port::CurrentProcessId()) + L"-";
        Clean();
        dev = OpenCamera();
        ASSERT_TRUE(dev);
        SimStats s;
        SimLink::QueryStats(dev->m_szDevPath, s, true);
    }

    void TearDown() override
    {
        CKiroDev::s_pfnSeqStep = nullptr;
        dev.reset();
        Clean();
        kirotest::SetEnv("KIRO_SIM", nullptr);
        if (server)
            server->Stop();
    }

    void Clean()
    {
        for (const wchar_t *f : {L"enumerating", L"listed", L"released", L"after"})
            kirotest::RemoveFile(sync + f);
    }

    int Run(const std::string &role)
    {
        return kirotest::RunSelf({"--gtest_filter=DevInterleaveChild.Role"},
                                 {{"KIRO_IL_ROLE", role}, {"KIRO_IL_SYNC", kirotest::Utf8(sync)}});
    }

    SimStats Stats()
    {
        SimStats s;
        EXPECT_TRUE(SimLink::QueryStats(dev->m_szDevPath, s));
        return s;
    }

    std::vector<uint8_t> Peek(sim::SimSpace space, uint32_t addr, size_t n)
    {
        std::vector<uint8_t> out(n);
        camera->WithFirmware([&](sim::CSimFirmware &fw) {
            fw.Space(space).Read(addr, out.data(), n);
            return 0;
        });
        return out;
    }

    void Poke(sim::SimSpace space, uint32_t addr, const std::vector<uint8_t> &bytes)
    {
        camera->WithFirmware([&](sim::CSimFirmware &fw) {
            fw.Space(space).Write(addr, bytes.data(), bytes.size());
            return 0;
        });
    }

    std::shared_ptr<sim::CSimHost> host;
    std::shared_ptr<sim::CSimCamera> camera;
    std::unique_ptr<sim::CSimServer> server;
    std::unique_ptr<CKiroDev> dev;
    std::wstring sync;
};

DevInterleave *g_Test = nullptr;
std::atomic<int> g_Steps{0};

// Identification learns the control lengths; a GET on the streamed read's
// control in the middle of the stream would take one of its chunks.
TEST_F(DevInterleave, StreamedReadBesideEnumerationKeepsEveryChunk)
{
    Serve("flash-b");
    const DWORD len = 16 * 1024;
    std::vector<BYTE> pattern(len);
    for (DWORD i = 0; i < len; ++i)
        pattern[i] = static_cast<BYTE>((i / 512) * 7 + i);
    camera->WithFirmware([&](sim::CSimFirmware &fw) {
        for (DWORD a = 0; a < len; a += 4096) {
            fw.Flash()->WriteEnable(true);
            fw.Flash()->Erase(fw.Flash()->Part().seOpcode, a);
            fw.Flash()->WaitReady();
        }
        for (DWORD a = 0; a < len; a += 256) {
            fw.Flash()->WriteEnable(true);
            fw.Flash()->Program(a, pattern.data() + a, 256);
            fw.Flash()->WaitReady();
        }
        return 0;
    });
    g_Test = this;
    g_Steps = 0;
    int rc = -1;
    std::thread other;
    // After the first chunk: the other process starts listing the cameras,
    // and this one waits until it has got as far as it can.
    CKiroDev::s_pfnSeqStep = [](CKiroDev &, const char *step) {
        if (std::string(step) != "stream chunk" || ++g_Steps != 2)
            return;
        ASSERT_TRUE(WaitForFile(g_Test->sync + L"enumerating", 20000));
        port::SleepMs(500);
    };
    other = std::thread([&] { rc = Run("enum"); });
    std::vector<BYTE> got(len);
    dev->m_wXuSeqLen512 = 512;
    EXPECT_TRUE(dev->XuSeqContextRead512Fast(XU_CTRL_EXT_ROM_READ_512, 0, 0, len, got.data()));
    CKiroDev::s_pfnSeqStep = nullptr;
    other.join();
    EXPECT_EQ(rc, 0);
    EXPECT_GE(g_Steps.load(), 2);
    EXPECT_EQ(got, pattern);
    std::vector<uint8_t> listed;
    ASSERT_TRUE(port::ReadWholeFile(sync + L"listed", listed));
    EXPECT_EQ(std::string(listed.begin(), listed.end()), "1");
    const SimStats s = Stats();
    EXPECT_EQ(s.extraGets, 0u);
    EXPECT_EQ(s.interleaved, 0u);
}

// The other process's identification cannot have the multi-step lock while
// this one writes across windows (its wait runs out): it sends nothing that
// moves the window, and the write lands where it was addressed.
TEST_F(DevInterleave, WindowedWriteBesideIdentificationWhoseLockWaitRunsOut)
{
    Serve("default");
    std::vector<BYTE> data(0x200);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<BYTE>(0x80 | i);
    const std::vector<uint8_t> window0Before(0x100, 0x5A);
    Poke(sim::SPACE_MCU_DATA, 0x0000, window0Before);
    g_Test = this;
    g_Steps = 0;
    // At the first packet in window 1, the other process identifies the
    // camera from start to end.
    CKiroDev::s_pfnSeqStep = [](CKiroDev &, const char *step) {
        if (std::string(step) != "packet")
            return;
        const int window = g_Test->camera->WithFirmware([](sim::CSimFirmware &fw) { return int(fw.Window()); });
        if (window != 1 || g_Steps++ != 0)
            return;
        EXPECT_EQ(g_Test->Run("enum"), 0);
    };
    EXPECT_TRUE(dev->DwAddrWrite(0xFF00, static_cast<DWORD>(data.size()), data.data(), SPACE_MCU));
    CKiroDev::s_pfnSeqStep = nullptr;
    EXPECT_EQ(g_Steps.load(), 8);  // packets in window 1
    EXPECT_EQ(Peek(sim::SPACE_MCU_DATA, 0xFF00, data.size()), data);
    EXPECT_EQ(Peek(sim::SPACE_MCU_DATA, 0x0000, 0x100), window0Before);
    const SimStats s = Stats();
    EXPECT_EQ(s.windowIntrusions, 0u);
    EXPECT_EQ(s.interleaved, 0u);
}

// A camera held by another process's operation past identification's lock
// wait is listed and says it is busy; a call that needs what
// identification reads fails while it stays busy, and identifies it once
// the operation is over.
TEST_F(DevInterleave, CameraBusyDuringTheEnumerationIsListedAndIdentifiedOnFirstUse)
{
    Serve("default");
    ASSERT_TRUE(dev->DevQueryExtFwVer());
    char want[16];
    std::snprintf(want, sizeof want, "10 %04X%04X", dev->m_wExtSensorApId, dev->m_wExtFwVer);
    ASSERT_TRUE(dev->ComboEnter());
    int rc = -1;
    std::thread other([&] { rc = Run("enum-busy"); });
    const bool listed = WaitForFile(sync + L"listed", 30000);
    dev->ComboLeave();
    kirotest::WriteText(sync + L"released", "");
    other.join();
    ASSERT_TRUE(listed);
    EXPECT_EQ(rc, 0);
    std::vector<uint8_t> got;
    ASSERT_TRUE(port::ReadWholeFile(sync + L"listed", got));
    // One camera, the busy export answers TRUE, the camera is busy, and its
    // firmware version is not made up.
    EXPECT_EQ(std::string(got.begin(), got.end()), "1 11 0");
    ASSERT_TRUE(port::ReadWholeFile(sync + L"after", got));
    EXPECT_EQ(std::string(got.begin(), got.end()), want);
    const SimStats s = Stats();
    EXPECT_EQ(s.windowIntrusions, 0u);
    EXPECT_EQ(s.interleaved, 0u);
}

// Two host threads reach a camera listed busy at once: the second waits for
// the first one's late identification (held in its middle by the seam) and
// never reads what it is still writing; it runs once, and both answer the
// camera's own versions.
TEST_F(DevInterleave, ThreadsOnACameraListedBusyWaitForItsIdentification)
{
    Serve("default");
    ASSERT_TRUE(dev->DevQueryExtFwVer());
    const WORD apId = dev->m_wExtSensorApId, fwVer = dev->m_wExtFwVer;
    std::atomic<bool> listed{false}, held{false}, holding{false};
    // Another thread of another host holds the camera while this one lists it.
    std::thread holder([&] {
        holding = dev->ComboEnter() != FALSE;
        held = true;
        while (!listed)
            port::SleepMs(5);
        if (holding)
            dev->ComboLeave();
    });
    while (!held)
        port::SleepMs(1);
    EXPECT_TRUE(holding);
    ASSERT_TRUE(TIVEX_EnumDevs());
    BYTE count = 0;
    TIVEX_GetDevCount(&count);
    BOOL busy = FALSE;
    const BOOL busyOk = TIVEX_ExGetDeviceBusy(&busy, 0);
    listed = true;
    holder.join();
    ASSERT_EQ(count, 1);
    ASSERT_TRUE(busyOk);
    ASSERT_TRUE(busy);
    static std::atomic<int> s_Packets{0};
    static std::atomic<bool> s_SecondStarted{false};
    s_Packets = 0;
    s_SecondStarted = false;
    // At identification's first sequence packet the second thread starts
    // and is given time to run into the camera.
    CKiroDev::s_pfnSeqStep = [](CKiroDev &, const char *step) {
        if (std::string(step) == "packet" && s_Packets++ == 0) {
            s_SecondStarted = true;
            port::SleepMs(300);
        }
    };
    kirotest::TraceTail trace;
    BYTE ver[16] = {};
    BOOL first = FALSE, second = FALSE;
    BYTE family = 0;
    DWORD signature = 0;
    BYTE partNo[9] = {};
    std::atomic<bool> firstDone{false};
    std::thread a([&] {
        first = TIVEX_GetFwVer(ver, 0);
        firstDone = true;
    });
    while (!s_SecondStarted && !firstDone)
        port::SleepMs(1);
    EXPECT_TRUE(s_SecondStarted) << "identification sent no sequence packet";
    std::thread b([&] { second = TIVEX_GetBackendInfo(&family, &signature, partNo, 0); });
    a.join();
    b.join();
    CKiroDev::s_pfnSeqStep = nullptr;
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(ver[0] << 8 | ver[1], apId);
    EXPECT_EQ(ver[2] << 8 | ver[3], fwVer);
    EXPECT_EQ(family, 8);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(partNo)), "KC9546");
    int identified = 0;
    for (const std::string &l : trace.Lines())
        identified += l.find("identifying it now") != std::string::npos;
    EXPECT_EQ(identified, 1);
    ASSERT_TRUE(TIVEX_ExGetDeviceBusy(&busy, 0));
    EXPECT_FALSE(busy);
    TIVEX_FreeDevs();
}

// The holder of the multi-step slot ends with window 1 selected; whoever
// takes the slot over puts window 0 back before its own 16-bit read.
TEST_F(DevInterleave, OwnerKilledInsideItsWindowThenSixteenBitRead)
{
    Serve("default");
    Poke(sim::SPACE_REG, 0x00100, {0x11, 0x22, 0x33, 0x44});
    Poke(sim::SPACE_REG, 0x10100, {0xE1, 0xE2, 0xE3, 0xE4});
    ASSERT_EQ(Run("die-in-window"), 0);
    EXPECT_EQ(camera->WithFirmware([](sim::CSimFirmware &fw) { return int(fw.Window()); }), 1);
    kirotest::TraceTail trace;
    BYTE b[4] = {};
    {
        ComboHold hold(*dev);
        ASSERT_TRUE(hold.Ok());
        EXPECT_TRUE(dev->XuRegRead(0x100, sizeof b, b));
    }
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
    EXPECT_TRUE(trace.Has("LockDevComboCmd: the camera was left outside window 0 (by a holder that ended, or a "
                          "failed restore): window 0 selected again"));
    const SimStats s = Stats();
    EXPECT_EQ(s.windowsLeft, 0u);
}

// The same when nobody else had the camera open: the lock objects the
// killed process left are started afresh, and the first holder of the new
// slot does not know where the camera was left.
TEST_F(DevInterleave, OwnerKilledInsideItsWindowWithNobodyElseThenSixteenBitRead)
{
    Serve("default");
    Poke(sim::SPACE_REG, 0x00100, {0x11, 0x22, 0x33, 0x44});
    Poke(sim::SPACE_REG, 0x10100, {0xE1, 0xE2, 0xE3, 0xE4});
    dev.reset();
    ASSERT_EQ(Run("die-in-window"), 0);
    EXPECT_EQ(camera->WithFirmware([](sim::CSimFirmware &fw) { return int(fw.Window()); }), 1);
    dev = OpenCamera();
    ASSERT_TRUE(dev);
    BYTE b[4] = {};
    {
        ComboHold hold(*dev);
        ASSERT_TRUE(hold.Ok());
        EXPECT_TRUE(dev->XuRegRead(0x100, sizeof b, b));
    }
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(Stats().windowsLeft, 0u);
}

// A 32-bit write whose closing window-0 selection fails leaves window 1; the
// next 16-bit write (the export's, under the multi-step lock) must not land
// there.
TEST(DevInterleaveWindow, FailedRestoreThenSixteenBitWrite)
{
    kirotest::SimDevice s;
    ASSERT_TRUE(s.OpenIdentified("default"));
    s.List();
    sim::SimFaultPlan plan;
    std::string err;
    ASSERT_TRUE(sim::ParseFaultPlan("fail,sel=2,req=set,nth=2", plan, err)) << err;
    s.camera->SetFaults(plan);
    BYTE outside[4] = {1, 2, 3, 4};
    EXPECT_FALSE(TIVEX_DwRegWrite(0x10100, sizeof outside, outside, 0));
    EXPECT_EQ(s.camera->WithFirmware([](sim::CSimFirmware &fw) { return int(fw.Window()); }), 1);
    const std::vector<uint8_t> window1Before = s.Peek(sim::SPACE_REG, 0x10104, 4);
    BYTE inside[4] = {0xA1, 0xA2, 0xA3, 0xA4};
    EXPECT_TRUE(TIVEX_RegWrite(0x104, sizeof inside, inside, 0));
    EXPECT_EQ(s.Peek(sim::SPACE_REG, 0x00104, 4), (std::vector<uint8_t>{0xA1, 0xA2, 0xA3, 0xA4}));
    EXPECT_EQ(s.Peek(sim::SPACE_REG, 0x10104, 4), window1Before);
    EXPECT_EQ(s.camera->WithFirmware([](sim::CSimFirmware &fw) { return int(fw.Window()); }), 0);
}

#ifndef _WIN32
// A device whose lock objects nobody has made yet.
struct FreshSlots {
    CKiroDev dev;
    explicit FreshSlots(const char *tag)
    {
        dev.m_szDevPathMapping = L"KIRO-IL-" + Wide(tag) + L"-" + std::to_wstring(port::CurrentProcessId());
        dev.m_szDevApPathMapping = dev.m_szDevPathMapping + L"_TIVEX";
    }
};

// With no descriptor left the lock objects cannot be made: the locked
// operation does not run, and the trace says why.
TEST(DevInterleaveSlots, NoDescriptorLeftFailsTheTake)
{
    FreshSlots f("NOFD");
    kirotest::TraceTail trace;
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    struct rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const BOOL combo = f.dev.LockDevComboCmd(TRUE);
    const BOOL request = f.dev.LockDeviceControl(TRUE);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_FALSE(combo);
    EXPECT_FALSE(request);
    EXPECT_TRUE(f.dev.LockDevComboCmd(FALSE));
    EXPECT_TRUE(f.dev.LockDeviceControl(FALSE));
    bool traced = false;
    for (const std::string &l : trace.Lines())
        traced = traced || (l.find("LockDevComboCmd: the lock object") == 0 &&
                            l.find("cannot be made (system error 24): the operation does not run unlocked") !=
                                std::string::npos);
    EXPECT_TRUE(traced);
    // Once descriptors are back, the same device locks.
    EXPECT_TRUE(f.dev.LockDevComboCmd(TRUE));
    EXPECT_TRUE(f.dev.LockDevComboCmd(FALSE));
}

// A full /dev/shm: the take fails instead of the process dying of SIGBUS at
// the first touch of a sparse mapping. Runs in a child of its own with a
// private, tiny /dev/shm (a user and mount namespace).
TEST(DevInterleaveSlots, FullSharedMemoryFailsTheTake)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=8k") != 0)
            _exit(77);
        const int fill = open("/dev/shm/fill", O_CREAT | O_WRONLY, 0600);
        std::vector<char> page(4096, 1);
        while (fill >= 0 && write(fill, page.data(), page.size()) > 0) {
        }
        FreshSlots f("FULL");
        const BOOL took = f.dev.LockDevComboCmd(TRUE);
        f.dev.LockDevComboCmd(FALSE);
        _exit(took ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no user and mount namespaces here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the take succeeded on a full /dev/shm";
}

// A slot left by a process that ended, whose id this process has now (the
// system reused it): the start time tells them apart, and the slot is taken
// over at once instead of waited out.
TEST(DevInterleaveSlots, StaleSlotNamingTheCallersOwnIdIsTakenOver)
{
    FreshSlots f("OWNPID");
    ASSERT_TRUE(f.dev.LockDeviceControl(TRUE));
    ASSERT_TRUE(f.dev.LockDeviceControl(FALSE));
    void *view = port::ShmMapView(f.dev.m_hDevMapping);
    ASSERT_NE(view, nullptr);
    CKiroDev::LockSlotState *st = CKiroDev::SlotState(view);
    uint64_t myStart = 0;
    ASSERT_EQ(port::ProcessStartTime(port::CurrentProcessId(), &myStart), port::ProcessState::Running);
    const uint32_t gen = static_cast<uint32_t>(st->word) + 1;
    st->ownerGen = gen;
    st->ownerTid = 1;
    st->ownerStart = myStart - 1;
    st->word = (static_cast<uint64_t>(port::CurrentProcessId()) << 32) | gen;
    port::ShmUnmapView(view, CKiroDev::kLockMappingSize);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(f.dev.LockDeviceControl(TRUE));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_TRUE(f.dev.LockDeviceControl(FALSE));
}
#endif

}  // namespace
