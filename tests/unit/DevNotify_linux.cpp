// Linux: the recipient of TIVEX_DeviceChangeRegister is a descriptor the host
// reads; each change arrives as one whole record.
#include "sdk/KiroSDKApp.h"
#include "sim/SimHost.h"
#include "uvc/SimLink.h"

#include "common/TestSupport.h"
#include "common/TraceTail.h"

#include "KiroSDK.h"
#include "KiroSDKEx.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cwctype>
#include <fcntl.h>
#include <poll.h>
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

}  // namespace
