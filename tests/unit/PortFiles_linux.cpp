// What the Linux port does with names and files that others can reach: the
// trace log beside the host program, files that are FIFOs, the lock slots'
// shared-memory names, the virtual camera's TCP listener.
#include "image/KiroBin.h"
#include "port/port.h"
#include "port/shm.h"
#include "port/socket.h"
#include "trace/XTrace.h"

#include "common/TestFiles.h"
#include "common/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

using namespace kirotest;
using kiro::XTrace;

namespace {

std::string Slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class TraceLogFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        XTrace::ResetForTest();
        ASSERT_TRUE(WriteText(SelfDir() + m_iniName, "[OUTPUT]\nFILE=1\n"));
        XTrace::Configure(m_iniName.c_str());
        m_own = XTrace::LogFilePath();
    }
    void TearDown() override
    {
        XTrace::ResetForTest();
        RemoveFile(SelfDir() + m_iniName);
        if (!m_own.empty())
            RemoveFile(m_own);
    }
    const std::wstring m_iniName = L"kiro_trace_log_file.ini";
    std::wstring m_own;
    TempDir dir;
};

TEST_F(TraceLogFile, ALinkUnderTheLogNameIsNotFollowed)
{
    const fs::path victim = dir.Path("victim.txt");
    const fs::path link = dir.Path("24.01.01-000000.log");
    ASSERT_TRUE(WriteText(victim.wstring(), "keep"));
    fs::create_symlink(victim, link);
    XTrace::UseLogFileForTest(link.wstring());
    XTRACE0("a line that must not land in the victim");
    EXPECT_EQ(Slurp(victim), "keep");
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(TraceLogFile, ANewLogIsTheOwnersAlone)
{
    const fs::path log = dir.Path("24.01.01-000001.log");
    XTrace::UseLogFileForTest(log.wstring());
    XTRACE0("first line");
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_GT(st.st_size, 0);
}

// A FIFO planted under the log name would hand the trace to whoever reads it
// (and block the writer once full): nothing goes into it.
TEST_F(TraceLogFile, AFifoUnderTheLogNameGetsNothing)
{
    const fs::path fifo = dir.Path("24.01.01-000002.log");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    XTrace::UseLogFileForTest(fifo.wstring());
    XTRACE0("a line for nobody else");
    char buf[256];
    EXPECT_LE(read(reader, buf, sizeof buf), 0);
    close(reader);
}

// Runs fn, which must return within 3 s although `fifo` has no peer; frees
// it by opening the other end when it does not.
void ReturnsDespiteFifo(const fs::path &fifo, const std::function<void()> &fn, const char *what)
{
    auto f = std::async(std::launch::async, fn);
    if (f.wait_for(std::chrono::seconds(3)) == std::future_status::ready)
        return;
    ADD_FAILURE() << what << " blocked on a FIFO";
    int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0 && write(fd, "x", 1) < 0)
        ADD_FAILURE() << "could not free the FIFO";
    f.wait();
    close(fd);
}

// A FIFO given where a file is expected (an image, an INI file) is refused at
// once; opening it would wait for a writer that never comes.
TEST(PortFiles, FifosAreRefusedWithoutWaiting)
{
    TempDir dir;
    const fs::path fifo = dir.Path("image.bin");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ReturnsDespiteFifo(fifo, [&] {
        CKiroBin bin;
        std::vector<BYTE> image(CKiroBin::kImageSize, 0xFF);
        EXPECT_EQ(bin.LoadBinFileFromPath2(image.data(), fifo.wstring().c_str(), 0), CKiroBin::BIN_PATH_INVALID);
    }, "the image loader");
    ReturnsDespiteFifo(fifo, [&] {
        std::vector<uint8_t> out;
        EXPECT_FALSE(kiro::port::ReadWholeFile(fifo.wstring(), out));
    }, "a whole-file read");
    ReturnsDespiteFifo(fifo, [&] {
        EXPECT_FALSE(kiro::port::WriteWholeFile(fifo.wstring(), "x", 1));
    }, "a whole-file write");
}

// The lock slots' names are public: an object of that name that another user
// made is not taken for a slot of ours.
TEST(PortShm, AnotherUsersObjectIsNotOpened)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make an object owned by another user";
    const std::wstring name = L"kiro-test-foreign-" + std::to_wstring(getpid());
    const std::string obj = kiro::port::ShmObjectName(name);
    int fd = shm_open(obj.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    ASSERT_EQ(fchmod(fd, 0666), 0);
    close(fd);
    EXPECT_EQ(kiro::port::ShmCreateOrOpen(name, 1024), nullptr);
    shm_unlink(obj.c_str());

    // Our own objects still open, and are private.
    kiro::port::ShmHandle h = kiro::port::ShmCreateOrOpen(name, 1024);
    ASSERT_NE(h, nullptr);
    struct stat st {};
    int check = shm_open(obj.c_str(), O_RDONLY, 0);
    ASSERT_GE(check, 0);
    ASSERT_EQ(fstat(check, &st), 0);
    close(check);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    kiro::port::ShmClose(h);
}

TEST(PortSocket, TcpListensOnTheLoopbackAddressOnly)
{
    kiro::port::SockEndpoint ep, bound;
    std::string err;
    ASSERT_TRUE(kiro::port::ParseSockEndpoint("tcp:127.0.0.1:0", ep, &err)) << err;
    kiro::port::SockHandle h = kiro::port::SockListen(ep, &bound, &err);
    ASSERT_NE(h, kiro::port::kNoSocket) << err;
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    ASSERT_EQ(getsockname(static_cast<int>(h), reinterpret_cast<sockaddr *>(&sa), &sl), 0);
    EXPECT_EQ(sa.sin_family, AF_INET);
    EXPECT_EQ(ntohl(sa.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(sa.sin_port), bound.port);
    kiro::port::SockClose(h);
}

}  // namespace
