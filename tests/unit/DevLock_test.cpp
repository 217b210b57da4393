// The cross-process device locks with real processes on one virtual camera
// served over a socket: exclusion as the camera sees it (also with delays
// between the steps of every claim, and with ROM detection beside ROM and
// register transfers), slots left by killed, zombie and reused-id owners, a
// live owner that is slow, the two slots apart, lock objects that are not
// ours, the shared-group opt-in, and in-process cameras of two processes.
#include "KiroSDK.h"
#include "KiroSDKEx.h"
#include "dev/KiroDev.h"
#include "port/port.h"
#include "port/shm.h"
#include "sim/SimHost.h"
#include "sim/SimServer.h"
#include "uvc/SimLink.h"

#include "common/TestSupport.h"
#include "common/TraceTail.h"
#include "SimDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace kiro;

namespace {

std::wstring Wide(const std::string &s)
{
    return std::wstring(s.begin(), s.end());
}

const char *Env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

// A device on the first camera of the endpoint KIRO_SIM names.
std::unique_ptr<CKiroDev> OpenFirstCamera()
{
    auto cams = SimLink::List();
    if (cams.empty())
        return nullptr;
    auto dev = std::make_unique<CKiroDev>();
    if (!dev->QuerySimParams(cams[0]) || !dev->QueryDriverType() || !dev->AcquireIoHandle() || !dev->XuGetCtrlLen())
        return nullptr;
    dev->m_bXuSeqLen = 32;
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

// The owner text of a lock slot, read through a view of its own.
std::u16string SlotText(HANDLE mapping)
{
    std::u16string s;
    void *view = port::ShmMapView(mapping);
    if (!view)
        return s;
    const uint16_t *p = static_cast<const uint16_t *>(view);
    for (size_t i = 0; i < CKiroDev::kLockMappingSize / 2 && p[i]; ++i)
        s.push_back(static_cast<char16_t>(p[i]));
    port::ShmUnmapView(view, CKiroDev::kLockMappingSize);
    return s;
}

std::u16string MyIdentity()
{
    char t[32];
    std::snprintf(t, sizeof t, "%x_%x", static_cast<unsigned>(port::CurrentProcessId()),
                  static_cast<unsigned>(port::CurrentThreadId()));
    return std::u16string(t, t + std::strlen(t));
}

// Between the steps of a claim: a pause of up to 200 us, or a yield, as a
// preemption at that point would make.
void RandomDelay(const char *)
{
    thread_local uint32_t x = 0x9E3779B9u ^ static_cast<uint32_t>(port::CurrentThreadId() * 2654435761u);
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (x % 4 == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::microseconds(x % 200));
}

// The child side: what one process does, chosen by KIRO_LOCK_ROLE.
TEST(DevLockChild, Role)
{
    const std::string role = Env("KIRO_LOCK_ROLE");
    if (role.empty())
        GTEST_SKIP() << "runs only as a child of DevLockProcesses";
    const std::wstring sync = Wide(Env("KIRO_LOCK_SYNC"));
    if (std::string(Env("KIRO_LOCK_DELAYS")) == "1")
        CKiroDev::s_pfnLockStep = RandomDelay;
    if (role == "detect" || role == "rom" || role == "osd") {
        // Through the exports, as a host does: detection (or ROM reads) on one
        // thread, register reads on another.
        ASSERT_TRUE(TIVEX_EnumDevs());
        std::atomic<int> regFailures{0};
        std::atomic<bool> stop{false};
        std::thread regs([&] {
            BYTE b[2];
            for (WORD a = 0; !stop; a = static_cast<WORD>(a + 2))
                if (!TIVEX_RegRead(static_cast<WORD>(0x1000 + (a & 0xFF)), 2, b, 0))
                    ++regFailures;
        });
        for (int i = 0; i < 12; ++i) {
            if (role == "detect") {
                EXPECT_TRUE(TIVEX_ExQueryExtRomType(0)) << i;
            } else if (role == "osd") {
                for (int k = 0; k < 20; ++k) {
                    BYTE window[9];
                    EXPECT_TRUE(TIVEX_OsdWindowGet(window, 0)) << i;
                }
            } else {
                BYTE rom[64];
                EXPECT_TRUE(TIVEX_ExtRomRead(static_cast<WORD>(i * 64), sizeof rom, rom, 0)) << i;
            }
        }
        stop = true;
        regs.join();
        EXPECT_EQ(regFailures.load(), 0);
        TIVEX_FreeDevs();
        return;
    }
    if (role == "open") {
        // A process's first open of any slot.
        port::ShmHandle h = port::ShmCreateOrOpen(sync + L"other", CKiroDev::kLockMappingSize);
        ASSERT_NE(h, nullptr);
        port::ShmClose(h);
        return;
    }
    auto dev = OpenFirstCamera();
    ASSERT_TRUE(dev);
    if (role == "builtin") {
        // Its own in-process camera: a path of its own, and a lock slot
        // that nobody else holds.
        kirotest::WriteText(sync + L"path", kirotest::Utf8(dev->m_szDevPath));
        BYTE buf[32];
        EXPECT_TRUE(dev->XuSeqContext(XU_CTRL_REG, 0, 0, 32, buf));
        return;
    }
    if (role == "reader") {
        const bool combo = std::string(Env("KIRO_LOCK_COMBO")) == "1";
        BYTE buf[32];
        // Fewer with pauses in every claim, which make each read slow.
        const int reads = CKiroDev::s_pfnLockStep ? 200 : 1000;
        for (int i = 0; i < reads; ++i) {
            if (combo && i % 4 == 0) {
                ASSERT_TRUE(dev->LockDevComboCmd(TRUE));
            }
            ASSERT_TRUE(dev->XuSeqContext(XU_CTRL_REG, 0, static_cast<WORD>(i * 32), 32, buf)) << i;
            if (combo && i % 4 == 3) {
                ASSERT_TRUE(dev->LockDevComboCmd(FALSE));
            }
        }
    } else if (role == "die") {
        ASSERT_TRUE(dev->LockDeviceControl(TRUE));
        kirotest::WriteText(sync + L"held", "");
        std::_Exit(0);  // ends holding the slot, as a killed process would
    } else if (role == "slow" || role == "combo") {
        const bool combo = role == "combo";
        ASSERT_TRUE(combo ? dev->LockDevComboCmd(TRUE) : dev->LockDeviceControl(TRUE));
        kirotest::WriteText(sync + L"held", "");
        ASSERT_TRUE(WaitForFile(sync + L"release", 30000));
        EXPECT_EQ(SlotText(combo ? dev->m_hDevApMapping : dev->m_hDevMapping), MyIdentity());
        EXPECT_TRUE(combo ? dev->LockDevComboCmd(FALSE) : dev->LockDeviceControl(FALSE));
    } else if (role == "hold") {
        // Holds until told, then ends without a word about its slot.
        ASSERT_TRUE(dev->LockDeviceControl(TRUE));
        kirotest::WriteText(sync + L"held", "");
        ASSERT_TRUE(WaitForFile(sync + L"release", 30000));
        std::_Exit(0);
    }
}

class DevLockProcesses : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto host = std::make_shared<sim::CSimHost>();
        sim::SimPersona p;
        ASSERT_TRUE(sim::BuiltinPersona(persona, p));
        p.instanceId = "LOCK-" + std::to_string(port::CurrentProcessId());
        host->AddCamera(p);
        server = std::make_unique<sim::CSimServer>(host);
        std::string err;
#ifdef _WIN32
        const std::string endpoint = "tcp:127.0.0.1:0";
#else
        const std::string endpoint = "unix:/tmp/kiro-lock-" + std::to_string(port::CurrentProcessId()) + ".sock";
#endif
        ASSERT_TRUE(server->Start(endpoint, err)) << err;
        kirotest::SetEnv("KIRO_SIM", server->Endpoint().c_str());
        sync = kirotest::SelfDir() + L"lock-sync-" + std::to_wstring(port::CurrentProcessId()) + L"-";
        Clean();
        dev = OpenFirstCamera();
        ASSERT_TRUE(dev);
        SimStats s;
        SimLink::QueryStats(dev->m_szDevPath, s, true);
    }

    void TearDown() override
    {
        dev.reset();
        Clean();
        kirotest::SetEnv("KIRO_SIM", nullptr);
        if (server)
            server->Stop();
    }

    void Clean()
    {
        kirotest::RemoveFile(sync + L"held");
        kirotest::RemoveFile(sync + L"release");
    }

    int Run(const std::string &role, const std::string &combo = "0", const std::string &delays = "0")
    {
        return kirotest::RunSelf({"--gtest_filter=DevLockChild.Role"}, {{"KIRO_LOCK_ROLE", role},
                                                                      {"KIRO_LOCK_COMBO", combo},
                                                                      {"KIRO_LOCK_DELAYS", delays},
                                                                      {"KIRO_LOCK_SYNC", kirotest::Utf8(sync)}});
    }

    std::string persona = "default";
    std::unique_ptr<sim::CSimServer> server;
    std::unique_ptr<CKiroDev> dev;
    std::wstring sync;
};

// An OSD read is a SET that selects the value and the GET of its reply.
TEST_F(DevLockProcesses, OsdReadsBesideRegisterReadsNeverInterleave)
{
    int rc[2] = {-1, -1};
    std::thread a([&] { rc[0] = Run("osd"); });
    std::thread b([&] { rc[1] = Run("osd"); });
    a.join();
    b.join();
    EXPECT_EQ(rc[0], 0);
    EXPECT_EQ(rc[1], 0);
    SimStats s;
    ASSERT_TRUE(SimLink::QueryStats(dev->m_szDevPath, s));
    EXPECT_GT(s.requests, 2u * 12u * 20u * 2u);
    EXPECT_EQ(s.interleaved, 0u);
}

// A camera with an I2C EEPROM, whose detection is the longest chain of
// requests there is.
class DevLockDetection : public DevLockProcesses {
protected:
    DevLockDetection() { persona = "eeprom-a"; }
};

TEST_F(DevLockDetection, DetectionBesideRomAndRegisterReadsNeverInterleaves)
{
    int rc[2] = {-1, -1};
    std::thread a([&] { rc[0] = Run("detect"); });
    std::thread b([&] { rc[1] = Run("rom"); });
    a.join();
    b.join();
    EXPECT_EQ(rc[0], 0);
    EXPECT_EQ(rc[1], 0);
    SimStats s;
    ASSERT_TRUE(SimLink::QueryStats(dev->m_szDevPath, s));
    EXPECT_GT(s.requests, 1000u);
    EXPECT_EQ(s.interleaved, 0u);
}

TEST_F(DevLockProcesses, FourReadersNeverInterleave)
{
    struct Pass {
        const char *combo;
        const char *delays;  // pauses between every step of every claim
    };
    for (const Pass &pass : {Pass{"0", "0"}, Pass{"1", "0"}, Pass{"0", "1"}, Pass{"1", "1"}}) {
        SimStats before;
        ASSERT_TRUE(SimLink::QueryStats(dev->m_szDevPath, before, true));
        int rc[4] = {-1, -1, -1, -1};
        std::vector<std::thread> kids;
        for (int i = 0; i < 4; ++i)
            kids.emplace_back([&, i] { rc[i] = Run("reader", pass.combo, pass.delays); });
        for (auto &k : kids)
            k.join();
        for (int r : rc)
            EXPECT_EQ(r, 0) << "combo " << pass.combo << " delays " << pass.delays;
        SimStats s;
        ASSERT_TRUE(SimLink::QueryStats(dev->m_szDevPath, s));
        const unsigned reads = std::string(pass.delays) == "1" ? 200u : 1000u;
        EXPECT_GE(s.requests, 4u * reads * 2u) << "combo " << pass.combo << " delays " << pass.delays;
        EXPECT_EQ(s.interleaved, 0u) << "combo " << pass.combo << " delays " << pass.delays;
    }
}

TEST_F(DevLockProcesses, SlotOfAKilledOwnerIsTakenOverAtOnce)
{
    ASSERT_EQ(Run("die"), 0);
    ASSERT_TRUE(kirotest::FileExists(sync + L"held"));
    EXPECT_FALSE(SlotText(dev->m_hDevMapping).empty());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(dev->LockDeviceControl(TRUE));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_EQ(SlotText(dev->m_hDevMapping), MyIdentity());
    EXPECT_TRUE(dev->LockDeviceControl(FALSE));
    EXPECT_TRUE(SlotText(dev->m_hDevMapping).empty());
}

TEST_F(DevLockProcesses, LiveSlowOwnerKeepsItsSlot)
{
    int rc = -1;
    std::thread kid([&] { rc = Run("slow"); });
    ASSERT_TRUE(WaitForFile(sync + L"held", 20000));
    EXPECT_FALSE(dev->LockDeviceControl(TRUE));  // gives up after its 5000 polls
    EXPECT_TRUE(dev->LockDeviceControl(FALSE));  // the caller's release must not rob the owner
    EXPECT_FALSE(SlotText(dev->m_hDevMapping).empty());
    kirotest::WriteText(sync + L"release", "");
    kid.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(SlotText(dev->m_hDevMapping).empty());
    EXPECT_TRUE(dev->LockDeviceControl(TRUE));
    EXPECT_TRUE(dev->LockDeviceControl(FALSE));
}

// The owner record names a live process, but with another start time: it is
// the record of an earlier process that had the id, which can never release.
TEST_F(DevLockProcesses, OwnerWithAReusedIdIsTakenOver)
{
    int rc = -1;
    std::thread kid([&] { rc = Run("hold"); });
    ASSERT_TRUE(WaitForFile(sync + L"held", 20000));
    void *view = port::ShmMapView(dev->m_hDevMapping);
    ASSERT_NE(view, nullptr);
    CKiroDev::LockSlotState *st = CKiroDev::SlotState(view);
    const DWORD owner = static_cast<DWORD>(st->word >> 32);
    uint64_t start = 0;
    ASSERT_NE(owner, port::CurrentProcessId());
    ASSERT_EQ(port::ProcessStartTime(owner, &start), port::ProcessState::Running);
    ASSERT_EQ(st->ownerStart, start);
    st->ownerStart = start - 1;
    port::ShmUnmapView(view, CKiroDev::kLockMappingSize);
    EXPECT_TRUE(dev->LockDeviceControl(TRUE));  // at once, where a live owner's slot would time out
    EXPECT_EQ(SlotText(dev->m_hDevMapping), MyIdentity());
    EXPECT_TRUE(dev->LockDeviceControl(FALSE));
    kirotest::WriteText(sync + L"release", "");
    kid.join();
    EXPECT_EQ(rc, 0);
}

// The two slots are apart: another process's multi-step command leaves the
// request slot free. A sequence exchange, though, addresses the window such
// a command may have selected, so it waits for the command to end.
TEST_F(DevLockProcesses, ComboSlotHoldsBackSequenceExchangesOnly)
{
    int rc = -1;
    std::thread kid([&] { rc = Run("combo"); });
    ASSERT_TRUE(WaitForFile(sync + L"held", 20000));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(dev->LockDeviceControl(TRUE));
    EXPECT_TRUE(dev->LockDeviceControl(FALSE));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    std::thread release([&] {
        port::SleepMs(300);
        kirotest::WriteText(sync + L"release", "");
    });
    t0 = std::chrono::steady_clock::now();
    BYTE buf[32];
    EXPECT_TRUE(dev->XuSeqContext(XU_CTRL_REG, 0, 0, 32, buf));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    release.join();
    kid.join();
    EXPECT_EQ(rc, 0);
}

TEST(DevLock, ReleaseWithoutTakeChangesNothing)
{
    CKiroDev dev;
    dev.m_szDevPathMapping = L"KIRO-LOCK-TEST-" + std::to_wstring(port::CurrentProcessId());
    dev.m_szDevApPathMapping = dev.m_szDevPathMapping + L"_TIVEX";
    EXPECT_TRUE(dev.LockDeviceControl(FALSE));
    EXPECT_TRUE(dev.LockDeviceControl(TRUE));
    EXPECT_EQ(SlotText(dev.m_hDevMapping), MyIdentity());
    EXPECT_TRUE(dev.LockDeviceControl(FALSE));
    EXPECT_TRUE(dev.LockDeviceControl(FALSE));
    EXPECT_TRUE(SlotText(dev.m_hDevMapping).empty());
    // The two slots are separate blocks.
    EXPECT_TRUE(dev.LockDevComboCmd(TRUE));
    EXPECT_TRUE(dev.LockDeviceControl(TRUE));
    EXPECT_TRUE(dev.LockDeviceControl(FALSE));
    EXPECT_EQ(SlotText(dev.m_hDevApMapping), MyIdentity());
    EXPECT_TRUE(dev.LockDevComboCmd(FALSE));
}

// Threads of one process, each with a device of its own on one slot, with
// pauses between every step of every claim: at no moment do two hold it.
TEST(DevLockClaim, DelaysBetweenEveryStepNeverMakeTwoOwners)
{
    const std::wstring name = L"KIRO-LOCK-DELAY-" + std::to_wstring(port::CurrentProcessId());
    CKiroDev::s_pfnLockStep = RandomDelay;
    std::atomic<int> inside{0}, overlaps{0}, taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            CKiroDev dev;
            dev.m_szDevPathMapping = name;
            dev.m_szDevApPathMapping = name + L"_TIVEX";
            for (int i = 0; i < 100; ++i) {
                if (dev.LockDevComboCmd(TRUE)) {
                    if (inside.fetch_add(1) != 0)
                        ++overlaps;
                    ++taken;
                    RandomDelay("held");
                    inside.fetch_sub(1);
                }
                dev.LockDevComboCmd(FALSE);
            }
        });
    for (auto &t : threads)
        t.join();
    CKiroDev::s_pfnLockStep = nullptr;
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(taken.load(), 400);
}

// A command inside a command: the holder takes its own slot again, and only
// the outermost release frees it.
TEST(DevLock, HolderTakesItsSlotAgain)
{
    CKiroDev dev;
    dev.m_szDevPathMapping = L"KIRO-LOCK-NEST-" + std::to_wstring(port::CurrentProcessId());
    dev.m_szDevApPathMapping = dev.m_szDevPathMapping + L"_TIVEX";
    ASSERT_TRUE(dev.LockDevComboCmd(TRUE));
    ASSERT_TRUE(dev.LockDevComboCmd(TRUE));
    EXPECT_TRUE(dev.LockDevComboCmd(FALSE));
    EXPECT_EQ(SlotText(dev.m_hDevApMapping), MyIdentity());
    EXPECT_TRUE(dev.LockDevComboCmd(FALSE));
    EXPECT_TRUE(SlotText(dev.m_hDevApMapping).empty());
}

#ifndef _WIN32

std::u16string IdentityText(pid_t pid, const std::string &rest)
{
    char t[32];
    std::snprintf(t, sizeof t, "%x_", static_cast<unsigned>(pid));
    std::string s = t + rest;
    return std::u16string(s.begin(), s.end());
}

// A child process takes the slot and ends, not reaped: a zombie has ended,
// although kill() still finds it, so the slot is taken over at once by a
// take that would otherwise time out and fail. The child's claim names the
// child itself, not the parent whose identity it was forked with.
TEST(DevLockOwners, ZombieOwnerIsTakenOver)
{
    CKiroDev dev;
    dev.m_szDevPathMapping = L"KIRO-LOCK-ZOMBIE-" + std::to_wstring(getpid());
    dev.m_szDevApPathMapping = dev.m_szDevPathMapping + L"_TIVEX";
    ASSERT_TRUE(dev.LockDeviceControl(TRUE));  // this thread's identity is known before the fork
    ASSERT_TRUE(dev.LockDeviceControl(FALSE));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CKiroDev mine;
        mine.m_szDevPathMapping = dev.m_szDevPathMapping;
        mine.m_szDevApPathMapping = dev.m_szDevApPathMapping;
        char ok = mine.LockDeviceControl(TRUE) ? 1 : 0;
        (void)!write(ready[1], &ok, 1);
        std::_Exit(0);  // ends holding the slot
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 1);
    const std::u16string prefix = IdentityText(child, "");
    EXPECT_EQ(SlotText(dev.m_hDevMapping).substr(0, prefix.size()), prefix);
    for (int i = 0; i < 500 && port::ProcessStartTime(static_cast<DWORD>(child), nullptr) != port::ProcessState::Gone;
         ++i)
        port::SleepMs(2);
    ASSERT_EQ(kill(child, 0), 0);  // not reaped
    EXPECT_TRUE(dev.LockDeviceControl(TRUE));
    EXPECT_EQ(SlotText(dev.m_hDevMapping), MyIdentity());
    EXPECT_TRUE(dev.LockDeviceControl(FALSE));
    EXPECT_TRUE(SlotText(dev.m_hDevMapping).empty());
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
}

// Objects under a slot's name that are not ours: the locked operation fails,
// with its trace line, and no request reaches the camera.
TEST(DevLockObjects, AnObjectThatIsNotOursFailsTheLockedOperation)
{
    struct Row {
        const char *what;
        bool needsRoot;
        std::function<bool(const std::string &path)> plant;
    };
    const std::string own = "/dev/shm/KiroSDK.kiro-lock-own-" + std::to_string(getpid());
    const Row rows[] = {
        {"another user's", true,
         [](const std::string &path) {
             int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
             bool ok = fd >= 0 && fchown(fd, 65534, 65534) == 0 && ftruncate(fd, 1024) == 0;
             if (fd >= 0)
                 close(fd);
             return ok;
         }},
        {"writable by others", false,
         [](const std::string &path) {
             int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
             bool ok = fd >= 0 && fchmod(fd, 0666) == 0 && ftruncate(fd, 1024) == 0;
             if (fd >= 0)
                 close(fd);
             return ok;
         }},
        {"a directory", false, [](const std::string &path) { return mkdir(path.c_str(), 0700) == 0; }},
        {"a FIFO", false, [](const std::string &path) { return mkfifo(path.c_str(), 0600) == 0; }},
        {"a symbolic link", false,
         [&](const std::string &path) {
             int fd = open(own.c_str(), O_RDWR | O_CREAT, 0600);
             if (fd >= 0)
                 close(fd);
             return fd >= 0 && symlink(own.c_str(), path.c_str()) == 0;
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        if (row.needsRoot && geteuid() != 0)
            continue;
        kirotest::SimDevice sd;
        ASSERT_TRUE(sd.OpenIdentified("default"));
        CKiroDev &dev = *sd.dev;
        // As a device whose slots were never opened.
        dev.ReleaseBothLocks();
        for (HANDLE *m : {&dev.m_hDevMapping, &dev.m_hDevApMapping}) {
            port::ShmClose(*m);
            *m = nullptr;
        }
        const std::string path = "/dev/shm" + port::ShmObjectName(dev.m_szDevPathMapping);
        ASSERT_TRUE(row.plant(path)) << path;
        sd.camera->ClearRecords();
        {
            kirotest::TraceTail trace;
            BYTE buf[2];
            EXPECT_FALSE(dev.XuRegRead(0x1000, 2, buf));
            bool traced = false;
            for (const std::string &line : trace.Lines())
                traced = traced || (line.find("LockDeviceControl: the lock object") != std::string::npos &&
                                    line.find("is not ours to trust") != std::string::npos);
            EXPECT_TRUE(traced);
        }
        EXPECT_TRUE(sd.camera->Records().empty());
        EXPECT_EQ(dev.m_hDevMapping, nullptr);
        unlink(path.c_str());
        rmdir(path.c_str());
    }
    unlink(own.c_str());
}

// KIRO_LOCK_GROUP: processes of different users in that group share the
// slots. Without it, another user's process is refused the same object
// rather than run unlocked.
TEST(DevLockObjects, UsersOfTheNamedGroupShareTheSlots)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process of another user";
    const gid_t group = 47123;
    const std::string groupText = std::to_string(group);
    CKiroDev dev;
    dev.m_szDevPathMapping = L"KIRO-LOCK-GROUP-" + std::to_wstring(getpid());
    dev.m_szDevApPathMapping = dev.m_szDevPathMapping + L"_TIVEX";
    // As another user, with or without the group: 0 when the take went as
    // `expectTaken` says; a taker ends holding the slot.
    pid_t child = -1;
    auto otherUser = [&](bool inGroup, bool expectTaken) {
        child = fork();
        if (child == 0) {
            gid_t groups[1] = {inGroup ? group : static_cast<gid_t>(65534)};
            if (setgroups(1, groups) != 0 || setgid(groups[0]) != 0 || setuid(65534) != 0)
                std::_Exit(3);
            CKiroDev mine;
            mine.m_szDevPathMapping = dev.m_szDevPathMapping;
            mine.m_szDevApPathMapping = dev.m_szDevApPathMapping;
            const bool taken = mine.LockDevComboCmd(TRUE) != FALSE;
            std::_Exit(taken == expectTaken ? 0 : 1);
        }
        int status = -1;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    kirotest::SetEnv("KIRO_LOCK_GROUP", groupText.c_str());
    struct Unset {
        ~Unset() { kirotest::SetEnv("KIRO_LOCK_GROUP", nullptr); }
    } unset;
    ASSERT_TRUE(dev.LockDevComboCmd(TRUE));
    ASSERT_TRUE(dev.LockDevComboCmd(FALSE));
    struct stat st {};
    const std::string path = "/dev/shm" + port::ShmObjectName(dev.m_szDevApPathMapping);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(otherUser(true, true), 0);
    // The member's claim is in the very slot this process uses.
    const std::u16string prefix = IdentityText(child, "");
    EXPECT_EQ(SlotText(dev.m_hDevApMapping).substr(0, prefix.size()), prefix);
    EXPECT_TRUE(dev.LockDevComboCmd(TRUE));  // the member has ended: taken over
    EXPECT_EQ(SlotText(dev.m_hDevApMapping), MyIdentity());
    EXPECT_TRUE(dev.LockDevComboCmd(FALSE));

    kirotest::SetEnv("KIRO_LOCK_GROUP", nullptr);
    EXPECT_EQ(otherUser(false, false), 0);
}

// A process that ended without closing its slots leaves their objects; the
// next process's first open removes them, and leaves the ones still held.
TEST(DevLockObjects, ObjectsOfEndedProcessesAreRemoved)
{
    const std::wstring base = L"KIRO-LOCK-LEFT-" + std::to_wstring(getpid());
    const std::string left = "/dev/shm" + port::ShmObjectName(base + L"-left");
    const std::string held = "/dev/shm" + port::ShmObjectName(base + L"-held");
    port::ShmHandle mine = port::ShmCreateOrOpen(base + L"-held", CKiroDev::kLockMappingSize);
    ASSERT_NE(mine, nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        std::_Exit(port::ShmCreateOrOpen(base + L"-left", CKiroDev::kLockMappingSize) ? 0 : 1);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat st {};
    ASSERT_EQ(stat(left.c_str(), &st), 0);
    EXPECT_EQ(kirotest::RunSelf({"--gtest_filter=DevLockChild.Role"},
                                {{"KIRO_LOCK_ROLE", "open"}, {"KIRO_LOCK_SYNC", kirotest::Utf8(base)}}),
              0);
    EXPECT_NE(stat(left.c_str(), &st), 0);
    EXPECT_EQ(stat(held.c_str(), &st), 0);
    port::ShmClose(mine);
    EXPECT_NE(stat(held.c_str(), &st), 0);
}

#endif  // !_WIN32

#ifdef _WIN32
// Another kind of object under the slot's name: the locked operation fails
// rather than run unlocked, and works again once the name is free.
TEST(DevLockObjects, AnotherKindOfObjectUnderTheNameFailsTheLockedOperation)
{
    CKiroDev dev;
    dev.m_szDevPathMapping = L"KIRO-LOCK-EVENT-" + std::to_wstring(port::CurrentProcessId());
    dev.m_szDevApPathMapping = dev.m_szDevPathMapping + L"_TIVEX";
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, (L"Global\\" + dev.m_szDevPathMapping).c_str());
    ASSERT_NE(ev, nullptr);
    EXPECT_FALSE(dev.LockDeviceControl(TRUE));
    EXPECT_TRUE(dev.LockDeviceControl(FALSE));
    CloseHandle(ev);
    EXPECT_TRUE(dev.LockDeviceControl(TRUE));
    EXPECT_EQ(SlotText(dev.m_hDevMapping), MyIdentity());
    EXPECT_TRUE(dev.LockDeviceControl(FALSE));
}
#endif

// Two programs, each on its own in-process camera (as `kirotool --sim`
// runs): different paths, and one holding its camera's slot never holds up
// the other.
TEST(DevLockBuiltin, InProcessCamerasOfTwoProcessesAreApart)
{
    kirotest::SetEnv("KIRO_SIM", "builtin:default");
    const std::wstring sync = kirotest::SelfDir() + L"lock-builtin-" + std::to_wstring(port::CurrentProcessId()) + L"-";
    kirotest::RemoveFile(sync + L"path");
    auto dev = OpenFirstCamera();
    ASSERT_TRUE(dev);
    ASSERT_TRUE(dev->LockDeviceControl(TRUE));
    const int rc = kirotest::RunSelf({"--gtest_filter=DevLockChild.Role"},
                                     {{"KIRO_LOCK_ROLE", "builtin"}, {"KIRO_LOCK_SYNC", kirotest::Utf8(sync)}});
    EXPECT_TRUE(dev->LockDeviceControl(FALSE));
    EXPECT_EQ(rc, 0);
    const auto bytes = kirotest::ReadBytes(sync + L"path");
    const std::string theirs(bytes.begin(), bytes.end());
    EXPECT_FALSE(theirs.empty());
    EXPECT_NE(theirs, kirotest::Utf8(dev->m_szDevPath));
    kirotest::RemoveFile(sync + L"path");
    dev.reset();
    kirotest::SetEnv("KIRO_SIM", nullptr);
}

}  // namespace
