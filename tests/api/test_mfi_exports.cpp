// Generating an MFi image from an INI file and recovering the INI from it.
#include "KiroSDK.h"
#include "common/TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

using namespace kirotest;

namespace {

constexpr size_t kBlock = 0x6000;

struct Generated {
    BYTE code;
    DWORD len;
    std::vector<BYTE> out;
};

Generated Generate(const TempDir &dir, const std::vector<uint8_t> &image, const std::string &ini,
                   const char *binName = "fw.bin", const char *iniName = "mfi.ini")
{
    WriteBytes(dir.Path(binName), image);
    WriteText(dir.Path(iniName), ini);
    Generated g{0xEE, 0xDEADBEEF, std::vector<BYTE>(65536, 0xA5)};
    g.code = TIVEX_GenerateMFiFirmware(dir.Narrow(binName).c_str(), dir.Narrow(iniName).c_str(), g.out.data(), &g.len);
    return g;
}

std::vector<BYTE> BlockOf(const Generated &g)
{
    return std::vector<BYTE>(g.out.begin() + kBlock, g.out.begin() + kBlock + 4096);
}

TEST(GenerateMFiFirmware, EmptyIniIntoASmallImage)
{
    TempDir dir;
    Generated g = Generate(dir, Image(0x1000), "");
    ASSERT_EQ(g.code, 0);
    // The block's zero padding runs to 0x6FFF, so the image always reaches
    // past the block's header.
    EXPECT_EQ(g.len, 0x7000u);
    const BYTE head[] = {0x99, 0x01, 0x00, 0xC8, 0x60, 0x40};
    EXPECT_TRUE(std::equal(head, head + 6, g.out.begin() + kBlock));
    EXPECT_EQ(g.out[0x40], 'C');
    EXPECT_EQ(g.out[0x1000], 0xFF) << "bytes beyond the file are erased flash";
    EXPECT_EQ(g.out[0x7000], 0xA5) << "nothing is copied past the length";
    EXPECT_EQ(IniGet(dir.Path("mfi.ini"), "MFiSerialNumber"), "000000000002");
}

TEST(GenerateMFiFirmware, LengthFollowsTheLastProgrammedByte)
{
    TempDir dir;
    std::vector<uint8_t> img = Image(0x8000);
    std::fill(img.end() - 0x100, img.end(), 0xFF);
    Generated g = Generate(dir, img, "");
    ASSERT_EQ(g.code, 0);
    EXPECT_EQ(g.len, 0x7F00u);

    img = Image(0x8000);
    img[0x7F00] = 0x00;
    std::fill(img.begin() + 0x7F01, img.end(), 0xFF);
    g = Generate(dir, img, "");
    ASSERT_EQ(g.code, 0);
    EXPECT_EQ(g.len, 0x7F20u) << "0x7F01 rounds up to 32";
}

TEST(GenerateMFiFirmware, MissingIniIsReportedBeforeTheImageIsRead)
{
    TempDir dir;
    std::vector<BYTE> out(65536, 0xA5);
    DWORD len = 7;
    EXPECT_EQ(TIVEX_GenerateMFiFirmware(dir.Narrow("absent.bin").c_str(), dir.Narrow("absent.ini").c_str(),
                                        out.data(), &len),
              11);
    EXPECT_EQ(len, 7u);
    // With the INI present the same missing image is the loader's code 2.
    WriteText(dir.Path("present.ini"), "");
    EXPECT_EQ(TIVEX_GenerateMFiFirmware(dir.Narrow("absent.bin").c_str(), dir.Narrow("present.ini").c_str(),
                                        out.data(), &len),
              2);
    EXPECT_EQ(out, std::vector<BYTE>(65536, 0xA5));
}

TEST(GenerateMFiFirmware, ErrorCodesPassThroughAndLeaveTheBufferAlone)
{
    struct Case {
        const char *name;
        size_t imageSize;
        std::string ini;
        BYTE code;
        const char *serialAfter;
    } cases[] = {
        {"image_not_whole_blocks", 1000, "[MP_FEATURES]\r\nMFiSerialNumber=5\r\n", 3, "5"},
        {"bad_digit", 4096, "[MP_FEATURES]\r\nMFiSerialNumber=5A\r\n", 8, "5A"},
        {"serial_too_long", 4096, "[MP_FEATURES]\r\nMFiSerialNumber=12345678901234567\r\n", 7, "12345678901234567"},
        {"parameters_too_long", 4096, "[MP_FEATURES]\r\nMFiSerialNumber=5\r\nMFiModelIdentifier=" +
                                          std::string(400, 'x') + "\r\n", 9, "6"},
        {"block_too_large", 4096, "[MP_FEATURES]\r\nMFiSerialNumber=5\r\nMFiBundleId=" + std::string(4000, 'b') + "\r\n",
         10, "6"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Generated g = Generate(dir, Image(c.imageSize), c.ini);
        EXPECT_EQ(g.code, c.code);
        EXPECT_EQ(g.len, 0xDEADBEEFu);
        EXPECT_EQ(g.out, std::vector<BYTE>(65536, 0xA5));
        EXPECT_EQ(IniGet(dir.Path("mfi.ini"), "MFiSerialNumber"), c.serialAfter);
    }
}

TEST(GenerateMFiFirmware, PathsLongerThanTheirBuffersFail)
{
    TempDir dir;
    WriteText(dir.Path("mfi.ini"), "");
    WriteBytes(dir.Path("fw.bin"), Image(4096));
    std::string longName = dir.Narrow("") + std::string(530, 'a') + ".bin";
    std::vector<BYTE> out(65536);
    DWORD len = 0;
    EXPECT_EQ(TIVEX_GenerateMFiFirmware(longName.c_str(), dir.Narrow("mfi.ini").c_str(), out.data(), &len), 2);
    std::string longIni = dir.Narrow("") + std::string(530, 'a') + ".ini";
    EXPECT_EQ(TIVEX_GenerateMFiFirmware(dir.Narrow("fw.bin").c_str(), longIni.c_str(), out.data(), &len), 11);
    EXPECT_EQ(TIVEX_GenerateMFiIniFromBin(longName.c_str(), dir.Narrow("mfi.ini").c_str()), 2);
    EXPECT_EQ(TIVEX_GenerateMFiIniFromBin(dir.Narrow("fw.bin").c_str(), longIni.c_str()), 11);
}

// ---- Recovery --------------------------------------------------------------

TEST(GenerateMFiIniFromBin, RecoversTheSerialSplitAndHeaderKeys)
{
    TempDir dir;
    Generated g = Generate(dir, Image(0x1000),
                           "[MP_FEATURES]\r\nMFiSnPrefix=AB\r\nMFiSerialNumber=0001\r\nMFiSnSuffix=Z\r\n"
                           "MFiAppMatchEnable=0\r\nMFiProtocolMatchAction=1\r\nMFiModeSel=3\r\nMFiPowerCharge=1\r\n");
    ASSERT_EQ(g.code, 0);
    EXPECT_EQ(g.out[kBlock + 36], 2);
    EXPECT_EQ(g.out[kBlock + 37], 1);
    EXPECT_EQ(g.out[kBlock + 22], 0x17);
    EXPECT_EQ(g.out[kBlock + 23], 0x5A);
    WriteBytes(dir.Path("stamped.bin"), std::vector<uint8_t>(g.out.begin(), g.out.begin() + g.len));
    WriteText(dir.Path("back.ini"), "[MP_FEATURES]\r\nMFiAppMatchEnable=7\r\n");
    ASSERT_EQ(TIVEX_GenerateMFiIniFromBin(dir.Narrow("stamped.bin").c_str(), dir.Narrow("back.ini").c_str()), 0);
    auto ini = dir.Path("back.ini");
    EXPECT_EQ(IniGet(ini, "MFiSnPrefix"), "AB");
    EXPECT_EQ(IniGet(ini, "MFiSerialNumber"), "0001");
    EXPECT_EQ(IniGet(ini, "MFiSnSuffix"), "Z");
    EXPECT_EQ(IniGet(ini, "MFiAppMatchTeamId"), "<absent>");
    EXPECT_EQ(IniGet(ini, "MFiAppMatchEnable"), "7");
    EXPECT_EQ(IniGet(ini, "MFiVID"), "5A17");
    EXPECT_EQ(IniGet(ini, "MFiPID"), "6104");
    EXPECT_EQ(IniGet(ini, "MFiModeSel"), "3");
    EXPECT_EQ(IniGet(ini, "MFiProtocolMatchAction"), "1");
    EXPECT_EQ(IniGet(ini, "MFiPowerCharge"), "1");
    EXPECT_EQ(IniGet(ini, "MFiBundleId"), "com.kirosdk.camera");
    EXPECT_EQ(IniGet(ini, "MFiBCD"), "0000");
    EXPECT_EQ(IniGet(ini, "MFiDeviceName"), "USB 2.0 Cam");
    EXPECT_EQ(IniGet(ini, "MFiSnCountEnable"), "1");
    EXPECT_EQ(IniGet(ini, "MFiSnConverter"), "0");
    EXPECT_EQ(IniGet(ini, "BinFile", "MP_SETTING"), "stamped.bin");
}

TEST(GenerateMFiIniFromBin, ExistingBinFileAndCountersAreKept)
{
    TempDir dir;
    Generated g = Generate(dir, Image(0x1000), "");
    ASSERT_EQ(g.code, 0);
    WriteBytes(dir.Path("stamped.bin"), std::vector<uint8_t>(g.out.begin(), g.out.begin() + g.len));
    WriteText(dir.Path("back.ini"),
              "[MP_SETTING]\r\nBinFile=original.bin\r\n[MP_FEATURES]\r\nMFiSnCountEnable=0\r\nMFiSnConverter=1\r\n");
    ASSERT_EQ(TIVEX_GenerateMFiIniFromBin(dir.Narrow("stamped.bin").c_str(), dir.Narrow("back.ini").c_str()), 0);
    EXPECT_EQ(IniGet(dir.Path("back.ini"), "BinFile", "MP_SETTING"), "original.bin");
    EXPECT_EQ(IniGet(dir.Path("back.ini"), "MFiSnCountEnable"), "0");
    EXPECT_EQ(IniGet(dir.Path("back.ini"), "MFiSnConverter"), "1");
}

TEST(GenerateMFiIniFromBin, ImageWithoutBlock)
{
    TempDir dir;
    WriteBytes(dir.Path("plain.bin"), Image(0x1000));
    EXPECT_EQ(TIVEX_GenerateMFiIniFromBin(dir.Narrow("plain.bin").c_str(), dir.Narrow("new.ini").c_str()), 12);
    EXPECT_EQ(IniGet(dir.Path("new.ini"), "BinFile", "MP_SETTING"), "plain.bin");
    EXPECT_EQ(ReadText(dir.Path("new.ini")).find("MP_FEATURES"), std::string::npos);
}

TEST(GenerateMFiIniFromBin, LoaderFailureWritesNothing)
{
    TempDir dir;
    WriteBytes(dir.Path("odd.bin"), Image(1000));
    EXPECT_EQ(TIVEX_GenerateMFiIniFromBin(dir.Narrow("odd.bin").c_str(), dir.Narrow("new.ini").c_str()), 3);
    EXPECT_FALSE(std::filesystem::exists(dir.Path("new.ini")));
    EXPECT_EQ(TIVEX_GenerateMFiIniFromBin(dir.Narrow("odd.txt").c_str(), dir.Narrow("new.ini").c_str()), 1);
    EXPECT_FALSE(std::filesystem::exists(dir.Path("new.ini")));
}

// An INI path that takes no key is a failure, not success: a folder, a
// device, a file of the system, a read-only file (root could write it, but
// a read-only INI is not the library's to change).
TEST(GenerateMFiIniFromBin, IniThatCannotBeWrittenIsReported)
{
    TempDir dir;
    Generated g = Generate(dir, Image(0x1000), "");
    ASSERT_EQ(g.code, 0);
    WriteBytes(dir.Path("stamped.bin"), std::vector<uint8_t>(g.out.begin(), g.out.begin() + g.len));
    const std::string bin = dir.Narrow("stamped.bin");
    std::filesystem::create_directories(dir.Path("folder.ini"));
    EXPECT_EQ(TIVEX_GenerateMFiIniFromBin(bin.c_str(), dir.Narrow("folder.ini").c_str()), 14);
    const std::string before = "[MP_FEATURES]\r\nMFiVID=1234\r\n";
    WriteText(dir.Path("ro.ini"), before);
    std::filesystem::permissions(dir.Path("ro.ini"), std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::group_read |
                                                         std::filesystem::perms::others_read);
    EXPECT_EQ(TIVEX_GenerateMFiIniFromBin(bin.c_str(), dir.Narrow("ro.ini").c_str()), 14);
    EXPECT_EQ(ReadText(dir.Path("ro.ini")), before);
#ifndef _WIN32
    for (const char *path : {"/dev/full", "/proc/version", "/dev/null"})
        EXPECT_EQ(TIVEX_GenerateMFiIniFromBin(bin.c_str(), path), 14) << path;
#endif
    std::filesystem::permissions(dir.Path("ro.ini"), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    EXPECT_EQ(TIVEX_GenerateMFiIniFromBin(bin.c_str(), dir.Narrow("ro.ini").c_str()), 0);
}

TEST(GenerateMFiIniFromBin, IniThatCannotBeCreated)
{
    TempDir dir;
    Generated g = Generate(dir, Image(0x1000), "");
    ASSERT_EQ(g.code, 0);
    WriteBytes(dir.Path("stamped.bin"), std::vector<uint8_t>(g.out.begin(), g.out.begin() + g.len));
    EXPECT_EQ(TIVEX_GenerateMFiIniFromBin(dir.Narrow("stamped.bin").c_str(), dir.Narrow("no/such/dir.ini").c_str()),
              11);
}

TEST(MFiRoundTrip, GenerateRecoverGenerate)
{
    TempDir dir;
    const std::string ini = "[MP_FEATURES]\r\nMFiDeviceName=Bench Cam\r\nMFiModelIdentifier=BC-1\r\n"
                            "MFiManufacturer=Example Works\r\nMFiSnPrefix=EX\r\nMFiSerialNumber=00000041\r\n"
                            "MFiSnSuffix=Q\r\nMFiFirmwareVersion=2.4\r\nMFiHwVersion=1.1\r\nMFiPowerCharge=1\r\n"
                            "MFiAppLaunchEnable=1\r\nMFiProtocolName=com.example.bench\r\n"
                            "MFiProtocolMatchAction=2\r\nMFiAppMatchTeamId=TEAM000001\r\n"
                            "MFiBundleId=com.example.benchapp\r\nMFiVID=1D6B\r\nMFiPID=0102\r\nMFiModeSel=1\r\n"
                            "MFiBCD=0200\r\n";
    Generated first = Generate(dir, Image(0x1000), ini);
    ASSERT_EQ(first.code, 0);
    WriteBytes(dir.Path("stamped.bin"), std::vector<uint8_t>(first.out.begin(), first.out.begin() + first.len));

    // The recovered INI holds the stamped serial, so generating from it gives
    // the very same block.
    ASSERT_EQ(TIVEX_GenerateMFiIniFromBin(dir.Narrow("stamped.bin").c_str(), dir.Narrow("back.ini").c_str()), 0);
    EXPECT_EQ(IniGet(dir.Path("back.ini"), "MFiSerialNumber"), "00000041");
    std::vector<BYTE> again(65536);
    DWORD len = 0;
    ASSERT_EQ(TIVEX_GenerateMFiFirmware(dir.Narrow("stamped.bin").c_str(), dir.Narrow("back.ini").c_str(),
                                        again.data(), &len),
              0);
    EXPECT_EQ(len, first.len);
    EXPECT_EQ(std::vector<BYTE>(again.begin() + kBlock, again.begin() + kBlock + 4096), BlockOf(first));

    // The original INI has moved on to the next unit: only the serial number
    // changes, once in its parameter and once in its descriptor.
    std::vector<BYTE> next(65536);
    ASSERT_EQ(TIVEX_GenerateMFiFirmware(dir.Narrow("stamped.bin").c_str(), dir.Narrow("mfi.ini").c_str(),
                                        next.data(), &len),
              0);
    std::vector<BYTE> a = BlockOf(first);
    std::vector<size_t> differ;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != next[kBlock + i])
            differ.push_back(i);
    ASSERT_EQ(differ.size(), 2u);
    for (size_t i : differ) {
        EXPECT_EQ(a[i], '1') << "byte " << i;
        EXPECT_EQ(next[kBlock + i], '2') << "byte " << i;
    }
    EXPECT_EQ(IniGet(dir.Path("mfi.ini"), "MFiSerialNumber"), "00000043");
}

// The serial counter is written back by replacing the file whole: the
// other keys, sections, comments, line ends and the encoding stay as they
// were, and only the counter's value changes.
TEST(GenerateMFiFirmware, SerialRewriteKeepsTheRestOfTheFile)
{
    const struct {
        const char *label;
        std::string before, after;
    } cases[] = {
        {"CRLF, comments, other sections, key in its own case",
         "; production line 3\r\n[MP_SETTING]\r\nBinFile=fw.bin\r\n\r\n[mp_features]\r\nMFiDeviceName=Cam\r\n"
         "  mfiserialnumber = 000000000041\r\n; keep me\r\nMFiSnSuffix=\r\n[OTHER]\r\nMFiSerialNumber=9\r\n",
         "; production line 3\r\n[MP_SETTING]\r\nBinFile=fw.bin\r\n\r\n[mp_features]\r\nMFiDeviceName=Cam\r\n"
         "  mfiserialnumber =000000000042\r\n; keep me\r\nMFiSnSuffix=\r\n[OTHER]\r\nMFiSerialNumber=9\r\n"},
        {"LF, key missing from its section",
         "[MP_FEATURES]\nMFiDeviceName=Cam\n\n[OTHER]\nx=1\n",
         "[MP_FEATURES]\nMFiDeviceName=Cam\nMFiSerialNumber=000000000002\n\n[OTHER]\nx=1\n"},
        {"no section, no final line end", "; only a comment", "; only a comment\r\n[MP_FEATURES]\r\n"
                                                              "MFiSerialNumber=000000000002\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        Generated g = Generate(dir, Image(0x1000), c.before);
        ASSERT_EQ(g.code, 0);
        EXPECT_EQ(ReadText(dir.Path("mfi.ini")), c.after);
        // Nothing but the INI is left in its folder.
        size_t files = 0;
        for (const auto &e : fs::directory_iterator(dir.Path("")))
            files += e.path().filename() != "mfi.ini" && e.path().filename() != "fw.bin";
        EXPECT_EQ(files, 0u);
    }
}

#ifndef _WIN32
// An INI the counter cannot be written to makes the build fail with code 13
// and produce nothing, so no two units get the same serial.
TEST(GenerateMFiFirmware, ReadOnlyIniIsAnErrorAndNothingIsProduced)
{
    TempDir dir;
    const std::string ini = "[MP_FEATURES]\r\nMFiSerialNumber=000000000007\r\n";
    WriteBytes(dir.Path("fw.bin"), Image(0x1000));
    WriteText(dir.Path("mfi.ini"), ini);
    fs::permissions(dir.Path("mfi.ini"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        std::vector<BYTE> out(65536, 0xA5);
        DWORD len = 0xDEADBEEF;
        EXPECT_EQ(TIVEX_GenerateMFiFirmware(dir.Narrow("fw.bin").c_str(), dir.Narrow("mfi.ini").c_str(), out.data(),
                                            &len),
                  13);
        EXPECT_EQ(len, 0xDEADBEEFu);
        EXPECT_EQ(out, std::vector<BYTE>(65536, 0xA5));
        EXPECT_EQ(ReadText(dir.Path("mfi.ini")), ini);
    }
}

// A write that fails half way (here: the file-size limit, in a child process
// of its own) leaves the INI exactly as it was, counter included.
TEST(GenerateMFiFirmware, FailedRewriteLeavesTheIniIntact)
{
    TempDir dir;
    std::string ini = "; line 3\r\n[MP_FEATURES]\r\nMFiSerialNumber=000000000041\r\n";
    while (ini.size() < 2596)
        ini += "; filler line that a cut-short rewrite would lose\r\n";
    WriteBytes(dir.Path("fw.bin"), Image(0x1000));
    WriteText(dir.Path("mfi.ini"), ini);
    const std::string fw = dir.Narrow("fw.bin"), path = dir.Narrow("mfi.ini");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {1024, 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::vector<BYTE> out(65536);
        DWORD len = 0;
        _exit(TIVEX_GenerateMFiFirmware(fw.c_str(), path.c_str(), out.data(), &len));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 13);
    EXPECT_EQ(ReadText(dir.Path("mfi.ini")), ini);
    EXPECT_EQ(IniGet(dir.Path("mfi.ini"), "MFiSerialNumber"), "000000000041");
    size_t files = 0;
    for (const auto &e : fs::directory_iterator(dir.Path("")))
        files += e.path().filename() != "mfi.ini" && e.path().filename() != "fw.bin";
    EXPECT_EQ(files, 0u);
}
#endif

}  // namespace
