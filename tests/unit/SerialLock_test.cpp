// The INI's serial counter under many stampings at once: every unit gets a
// serial of its own and the counter advances by exactly the number stamped.
// The seam between reading the counter and writing it back sleeps, so
// without the lock the stampings overlap on every run.
#include "common/TestFiles.h"
#include "image/KiroBin.h"
#include "mfi/MFiImage.h"
#include "mfi/MpFeatures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace kirotest;

namespace {

constexpr const char *kStart = "000000001000";

void Pause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
}

// The serial-number text of the MFi block in a generated image.
std::string StampedSerial(const std::vector<BYTE> &image)
{
    const BYTE *hdr = image.data() + CMpFeatures::kBlockOffset;
    const size_t len = static_cast<size_t>(hdr[14] << 8 | hdr[15]);
    const size_t at = static_cast<size_t>(hdr[16] << 8 | hdr[17]);
    std::string s;
    for (size_t i = 2; i + 1 < len && at + i < image.size(); i += 2)
        s.push_back(static_cast<char>(image[at + i]));
    return s;
}

struct Line {
    TempDir dir;
    std::string fw = dir.Narrow("fw.bin"), ini = dir.Narrow("mfi.ini");
    Line()
    {
        WriteBytes(dir.Path("fw.bin"), Image(0x1000));
        WriteText(dir.Path("mfi.ini"), std::string("[MP_FEATURES]\r\nMFiSerialNumber=") + kStart + "\r\n");
    }
    // An image file of the station's own: Windows opens an image without
    // sharing, so two loaders at once cannot read one file.
    std::string OwnImage(int station) const
    {
        const std::string name = "fw" + std::to_string(station) + ".bin";
        WriteBytes(dir.Path(name), Image(0x1000));
        return dir.Narrow(name);
    }
    // Stamps one image; the serial it carries, or "" on failure.
    std::string Stamp(CKiroBin &bin, CMpFeatures &rec, const std::string &iniPath, const std::string &image = "") const
    {
        std::vector<BYTE> out(CKiroBin::kImageSize, 0xFF);
        DWORD len = 0;
        const std::string &bin_ = image.empty() ? fw : image;
        if (kiro::GenerateMFiFirmware(bin, rec, bin_.c_str(), iniPath.c_str(), out.data(), &len) != 0)
            return "";
        return StampedSerial(out);
    }
};

std::string Serial(unsigned long long n)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%012llu", n);
    return buf;
}

// What a run of `count` stampings from kStart must leave: the serials
// kStart ... kStart + count - 1 once each, the INI at kStart + count.
void ExpectContiguous(const std::multiset<std::string> &got, size_t count, const Line &line)
{
    std::multiset<std::string> want;
    for (size_t i = 0; i < count; ++i)
        want.insert(Serial(1000 + i));
    EXPECT_EQ(got, want);
    EXPECT_EQ(IniGet(line.dir.Path("mfi.ini"), "MFiSerialNumber"), Serial(1000 + count));
}

// Stations in one process with loaders of their own (as two programs that
// each load the library would be): only the INI's file lock keeps them apart.
TEST(SerialLock, LoadersOfTheirOwnInThreadsNeverShareASerial)
{
    Line line;
    std::mutex m;
    std::multiset<std::string> got;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            CKiroBin bin;
            bin.m_pfnSerialStep = Pause;
            auto rec = std::make_unique<CMpFeatures>();
            const std::string image = line.OwnImage(t);
            for (int i = 0; i < 5; ++i) {
                std::string s = line.Stamp(bin, *rec, line.ini, image);
                std::lock_guard<std::mutex> g(m);
                got.insert(s);
            }
        });
    for (auto &t : threads)
        t.join();
    ExpectContiguous(got, 30, line);
}

// Threads of one host on the library's one loader and one record: the
// record filled by one stamping is not overwritten before its block is built.
TEST(SerialLock, ThreadsOnTheSharedRecordNeverShareASerial)
{
    Line line;
    CKiroBin bin;
    bin.m_pfnSerialStep = Pause;
    auto rec = std::make_unique<CMpFeatures>();
    std::mutex m;
    std::multiset<std::string> got;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                std::string s = line.Stamp(bin, *rec, line.ini);
                std::lock_guard<std::mutex> g(m);
                got.insert(s);
            }
        });
    for (auto &t : threads)
        t.join();
    ExpectContiguous(got, 30, line);
}

#ifndef _WIN32
// 20 processes stamp 5 units each from one INI.
TEST(SerialLock, TwentyProcessesStampAHundredDistinctSerials)
{
    Line line;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < 20; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            CKiroBin bin;
            bin.m_pfnSerialStep = Pause;
            auto rec = std::make_unique<CMpFeatures>();
            for (int i = 0; i < 5; ++i) {
                // Serials are 12 characters; one write of 13 bytes is atomic on a pipe.
                std::string s = line.Stamp(bin, *rec, line.ini);
                s.resize(12, '?');
                s += '\n';
                if (write(fds[1], s.data(), s.size()) != static_cast<ssize_t>(s.size()))
                    _exit(2);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    close(fds[1]);
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        all.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::multiset<std::string> got;
    for (size_t at = 0; at + 13 <= all.size(); at += 13)
        got.insert(all.substr(at, 12));
    ExpectContiguous(got, 100, line);
}

// An INI reached through a symbolic link: the file it leads to advances and
// the link stays a link, so the next stamping reads the advanced counter.
TEST(SerialLock, SymlinkedIniAdvancesTheFileItLeadsTo)
{
    Line line;
    const fs::path link = line.dir.Path("station.ini");
    fs::create_symlink(line.dir.Path("mfi.ini"), link);
    CKiroBin bin;
    auto rec = std::make_unique<CMpFeatures>();
    std::multiset<std::string> got;
    for (int i = 0; i < 3; ++i)
        got.insert(line.Stamp(bin, *rec, link.string()));
    EXPECT_TRUE(fs::is_symlink(link));
    ExpectContiguous(got, 3, line);
}
#endif

}  // namespace
