// Linux: the recipient of TIVEX_DeviceChangeRegister is a descriptor the host
// reads; each change arrives as one whole record.
#include "sdk/KiroSDKApp.h"
#include "sim/SimHost.h"
#include "uvc/SimLink.h"

#include "common/TestFiles.h"
#include "common/TestSupport.h"
#include "common/TraceTail.h"

#include "KiroSDK.h"
#include "KiroSDKEx.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cwctype>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool ReadRecord(int fd, TIVEX_EX_DEVICE_CHANGE &r)
{
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1)
        return false;
    return read(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
}

TEST(DevNotifyLinux, ReadOnlyDescriptorIsRefused)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    kirotest::TraceTail trace;
    EXPECT_FALSE(TIVEX_DeviceChangeRegister(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fds[0]))));
    EXPECT_TRUE(trace.Has("KSCATEGORY_VIDEO FAILED. GetLastError() = " + std::to_string(EBADF) + " XXXXXXXXXX"));
    close(fds[0]);
    close(fds[1]);
}

TEST(DevNotifyLinux, RecordsArriveOnThePipe)
{
    kirotest::SetEnv("KIRO_SIM", "builtin:default,gen-a");
    ASSERT_TRUE(TIVEX_EnumDevs());
    auto host = kiro::SimLink::Builtin();
    auto cam = host->Cameras()[0];
    std::wstring path(cam->DevicePath().begin(), cam->DevicePath().end());
    for (auto &c : path)
        c = static_cast<wchar_t>(std::towupper(c));

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        kirotest::TraceTail trace;
        ASSERT_TRUE(TIVEX_DeviceChangeRegister(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fds[1]))));
        bool found = false;
        for (auto &l : trace.Lines())
            found = found || l.rfind("KSCATEGORY_VIDEO SUCCEED. m_hDevNotify = 0x", 0) == 0;
        EXPECT_TRUE(found);
    }
    cam->SetAttached(false);
    TIVEX_EX_DEVICE_CHANGE r;
    ASSERT_TRUE(ReadRecord(fds[0], r));
    EXPECT_EQ(r.dwSize, sizeof r);
    EXPECT_EQ(r.dwEvent, TIVEX_EX_DEVICE_REMOVAL);
    EXPECT_EQ(std::wstring(r.szDevPath), path);
    EXPECT_TRUE(TIVEX_DevsDelByPath2(r.szDevPath));
    BYTE n = 0;
    EXPECT_EQ(TIVEX_GetDevCount(&n), 1);
    cam->SetAttached(true);
    ASSERT_TRUE(ReadRecord(fds[0], r));
    EXPECT_EQ(r.dwEvent, TIVEX_EX_DEVICE_ARRIVAL);
    EXPECT_EQ(std::wstring(r.szDevPath), path);

    {
        kirotest::TraceTail trace;
        EXPECT_TRUE(TIVEX_DeviceChangeUnregister());
        EXPECT_TRUE(trace.Has("SUCCEED."));
    }
    // The reader is gone: a later change must not raise SIGPIPE.
    close(fds[0]);
    ASSERT_TRUE(TIVEX_DeviceChangeRegister(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fds[1]))));
    {
        kirotest::TraceTail trace;
        cam->SetAttached(false);
        bool failed = false;
        for (int i = 0; i < 300 && !failed; ++i) {
            usleep(10000);
            for (auto &l : trace.Lines())
                failed = failed || l.find("FAILED. GetLastError() = " + std::to_string(EPIPE)) != std::string::npos;
        }
        EXPECT_TRUE(failed);
        cam->SetAttached(true);
    }
    EXPECT_TRUE(TIVEX_DeviceChangeUnregister());
    close(fds[1]);
    TIVEX_FreeDevs();
    kirotest::SetEnv("KIRO_SIM", nullptr);
}

HANDLE Fd(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }

off_t SizeOf(int fd)
{
    struct stat st = {};
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Registrations outlive the host's descriptor numbers: every one can be
// removed, a failed one changes nothing, and a number the host closed and
// reused for a file of its own never receives a record.
class DevNotifyTargets : public ::testing::Test {
protected:
    void SetUp() override
    {
        kirotest::SetEnv("KIRO_SIM", "builtin:default");
        ASSERT_TRUE(TIVEX_EnumDevs());
        ASSERT_EQ(pipe(a), 0);
        ASSERT_EQ(pipe(b), 0);
    }
    void TearDown() override
    {
        while (TIVEX_DeviceChangeUnregister()) {
        }
        for (int fd : {a[0], a[1], b[0], b[1], file})
            if (fd >= 0)
                close(fd);
        TIVEX_FreeDevs();
        kirotest::SetEnv("KIRO_SIM", nullptr);
    }
    // Closes the write end of pipe A and opens a regular file under its number.
    void ReuseNumberOfA()
    {
        const int number = a[1];
        ASSERT_EQ(close(a[1]), 0);
        a[1] = -1;
        file = open(dir.Narrow("host.log").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0600);
        ASSERT_EQ(file, number);
    }
    // A reset takes the camera off the bus and back: two records.
    void ChangeAndSettle()
    {
        TIVEX_DeviceReset(0);
        usleep(300000);
    }
    static bool Readable(int fd)
    {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

    kirotest::TempDir dir;
    int a[2] = {-1, -1}, b[2] = {-1, -1};
    int file = -1;
};

TEST_F(DevNotifyTargets, EveryRegistrationIsRemovableAndNoneWritesToAReusedNumber)
{
    ASSERT_TRUE(TIVEX_DeviceChangeRegister(Fd(a[1])));
    ASSERT_TRUE(TIVEX_DeviceChangeRegister(Fd(b[1])));
    // A failed registration in between leaves both in place.
    EXPECT_FALSE(TIVEX_DeviceChangeRegister(Fd(a[0])));
    EXPECT_TRUE(TIVEX_DeviceChangeUnregister());
    EXPECT_TRUE(TIVEX_DeviceChangeUnregister());
    EXPECT_FALSE(TIVEX_DeviceChangeUnregister());
    ReuseNumberOfA();
    ChangeAndSettle();
    EXPECT_EQ(SizeOf(file), 0);
    // Pipe A was left with no writer and no record; B got nothing either.
    char c;
    EXPECT_EQ(read(a[0], &c, 1), 0);
    EXPECT_FALSE(Readable(b[0]));
}

TEST_F(DevNotifyTargets, RecordsFollowTheRegisteredPipeAfterTheHostClosesItsNumber)
{
    ASSERT_TRUE(TIVEX_DeviceChangeRegister(Fd(a[1])));
    ReuseNumberOfA();
    ChangeAndSettle();
    EXPECT_EQ(SizeOf(file), 0);
    TIVEX_EX_DEVICE_CHANGE r;
    ASSERT_TRUE(ReadRecord(a[0], r));
    EXPECT_EQ(r.dwEvent, TIVEX_EX_DEVICE_REMOVAL);
    ASSERT_TRUE(ReadRecord(a[0], r));
    EXPECT_EQ(r.dwEvent, TIVEX_EX_DEVICE_ARRIVAL);
    EXPECT_TRUE(TIVEX_DeviceChangeUnregister());
    // The registration's own descriptor is closed with it: the reader sees
    // the end of the pipe.
    char c;
    EXPECT_EQ(read(a[0], &c, 1), 0);
}

}  // namespace
