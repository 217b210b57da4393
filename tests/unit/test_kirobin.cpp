// The image loader's result codes and their order, and the CRC-16.
#include "common/TestFiles.h"
#include "ctrl/KiroCtrl.h"
#include "image/KiroBin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace kirotest;

namespace {

struct CrcCase {
    const char *name;
    std::string data;
    WORD crc;
};

TEST(CRC16Calculate, PublishedCheckValues)
{
    const CrcCase cases[] = {
        {"standard check input", "123456789", 0xAEE7},
        {"abc", "abc", 0x44D8},
        {"no bytes", "", 0xFFFF},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CKiroBin::CRC16Calculate(reinterpret_cast<const BYTE *>(c.data.data()),
                                           static_cast<DWORD>(c.data.size())),
                  c.crc)
            << c.name;
}

struct LoadCase {
    const char *name;
    const char *file;  // nullptr: an empty path
    long size;         // -1: do not create the file
    DWORD option;
    BYTE code;
};

class LoaderCodes : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoaderCodes, CodeAndSize)
{
    const LoadCase &c = GetParam();
    TempDir dir;
    CKiroCtrl ctrl;
    CKiroBin bin;
    bin.m_pCtrl = &ctrl;
    std::wstring path = c.file ? dir.Wide(c.file) : std::wstring();
    if (c.size >= 0)
        WriteBytes(dir.Path(c.file), Image(static_cast<size_t>(c.size), 0x5A));
    std::vector<BYTE> dst(CKiroBin::kImageSize, 0xEE);
    EXPECT_EQ(bin.LoadBinFileFromPath2(dst.data(), path.c_str(), c.option), c.code);
    EXPECT_EQ(bin.LoadBinFileFromPath(dst.data(), path.c_str(), c.option) ? 0 : 1, c.code == 0 ? 0 : 1);
    if (c.code == 0) {
        EXPECT_EQ(bin.m_dwBinSize, static_cast<DWORD>(c.size));
        EXPECT_EQ(dst[0], 0x5A);
        EXPECT_EQ(dst[0x40], 'C');
        EXPECT_EQ(dst[c.size - 1], 0x5A);
        if (c.size < static_cast<long>(CKiroBin::kImageSize)) {
            EXPECT_EQ(dst[c.size], 0xEE) << "bytes after the image are not the loader's";
        }
    }
}

constexpr DWORD kValidate = 0, kNoValidate = 1;

INSTANTIATE_TEST_SUITE_P(
    Loader, LoaderCodes,
    ::testing::Values(LoadCase{"full_64k", "fw.bin", 65536, kValidate, 0},
                      LoadCase{"one_over_unvalidated", "fw.bin", 65537, kNoValidate, 4},
                      LoadCase{"one_over_validated_size_rule_first", "fw.bin", 65537, kValidate, 3},
                      LoadCase{"odd_size_validated", "fw.bin", 1000, kValidate, 3},
                      LoadCase{"odd_size_unvalidated", "fw.bin", 1000, kNoValidate, 0},
                      LoadCase{"any_nonzero_option_skips_checks", "fw.bin", 1000, 0xFFFFFFFF, 0},
                      LoadCase{"upper_case_inside_name", "fw.BIN.bak", 512, kValidate, 0},
                      LoadCase{"mixed_case_extension", "fw.Bin", 512, kValidate, 1},
                      LoadCase{"name_test_before_open", "missing.txt", -1, kValidate, 1},
                      LoadCase{"missing_file", "missing.bin", -1, kValidate, 2},
                      LoadCase{"empty_path", nullptr, -1, kValidate, 2},
                      // an empty file passes the size rules but holds no image
                      LoadCase{"empty_file_validated", "fw.bin", 0, kValidate, CKiroBin::BIN_EMPTY},
                      LoadCase{"empty_file_unvalidated", "fw.bin", 0, kNoValidate, CKiroBin::BIN_EMPTY}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LoaderCodes, FolderNamedLikeAnImageCannotBeOpened)
{
    TempDir dir;
    std::filesystem::create_directories(dir.Path("dir.bin"));
    CKiroBin bin;
    std::vector<BYTE> dst(CKiroBin::kImageSize);
    EXPECT_EQ(bin.LoadBinFileFromPath2(dst.data(), dir.Wide("dir.bin").c_str(), kNoValidate), 2);
}

TEST(LoaderCodes, SizeOfTheLastLoadIsKept)
{
    TempDir dir;
    CKiroBin bin;
    EXPECT_EQ(bin.m_dwBinSize, 0u);
    WriteBytes(dir.Path("a.bin"), Image(1000));
    std::vector<BYTE> dst(CKiroBin::kImageSize);
    ASSERT_EQ(bin.LoadBinFileFromPath2(dst.data(), dir.Wide("a.bin").c_str(), kNoValidate), 0);
    EXPECT_EQ(bin.m_dwBinSize, 1000u);
    // A failing name check does not touch the size.
    EXPECT_EQ(bin.LoadBinFileFromPath2(dst.data(), dir.Wide("a.txt").c_str(), kNoValidate), 1);
    EXPECT_EQ(bin.m_dwBinSize, 1000u);
}

TEST(LoaderSignature, SkippedWithoutCamera)
{
    TempDir dir;
    CKiroCtrl ctrl;
    CKiroBin bin;
    bin.m_pCtrl = &ctrl;
    std::vector<uint8_t> img = Image(512);
    img[0x40] = 'Z';
    img[0x41] = 'Z';
    WriteBytes(dir.Path("zz.bin"), img);
    std::vector<BYTE> dst(CKiroBin::kImageSize);
    EXPECT_EQ(bin.LoadBinFileFromPath2(dst.data(), dir.Wide("zz.bin").c_str(), kValidate), 0);
    char sig[4];
    EXPECT_FALSE(ctrl.FirstDeviceSignature(sig));
}

#ifndef _WIN32
// Sets an environment variable for one test and restores it afterwards.
class EnvVar {
public:
    EnvVar(const char *name, const char *value) : name_(name)
    {
        const char *old = std::getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

TEST(LoadBinFileDialog, NoDesktopFails)
{
    EnvVar x("DISPLAY", nullptr), w("WAYLAND_DISPLAY", nullptr);
    CKiroBin bin;
    std::vector<BYTE> dst(CKiroBin::kImageSize);
    EXPECT_FALSE(bin.LoadBinFile(dst.data(), kNoValidate));
}

// A chooser program on PATH stands in for the desktop's: it prints the path
// the user would pick, or exits 1 as a cancel does.
void WriteChooser(const TempDir &dir, const std::string &body)
{
    WriteText(dir.Path("zenity"), "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(dir.Path("zenity"), std::filesystem::perms::owner_all);
}

TEST(LoadBinFileDialog, ChosenFileLoadsThroughTheImageBuffer)
{
    TempDir dir;
    std::vector<uint8_t> img = Image(1536, 0x11);
    WriteBytes(dir.Path("pick.bin"), img);
    WriteChooser(dir, "echo '" + dir.Narrow("pick.bin") + "'");
    EnvVar x("DISPLAY", ":99"), path("PATH", (dir.Narrow("") + ":/usr/bin:/bin").c_str());
    CKiroBin bin;
    std::vector<BYTE> dst(CKiroBin::kImageSize, 0xEE);
    ASSERT_TRUE(bin.LoadBinFile(dst.data(), kValidate));
    EXPECT_EQ(bin.m_dwBinSize, 1536u);
    EXPECT_EQ(dst[0], 0x11);
    EXPECT_EQ(dst[0x41], 'K');
    EXPECT_EQ(std::wstring(bin.m_szFileName), dir.Wide("pick.bin")) << "the dialog keeps the last choice";
    EXPECT_EQ(bin.m_pBinBuf[1535], 0x11);
}

TEST(LoadBinFileDialog, CancelAndChecks)
{
    TempDir dir;
    WriteBytes(dir.Path("odd.bin"), Image(1000));
    EnvVar x("DISPLAY", ":99"), path("PATH", (dir.Narrow("") + ":/usr/bin:/bin").c_str());
    CKiroBin bin;
    std::vector<BYTE> dst(CKiroBin::kImageSize);
    WriteChooser(dir, "exit 1");
    EXPECT_FALSE(bin.LoadBinFile(dst.data(), kNoValidate));
    WriteChooser(dir, "echo '" + dir.Narrow("odd.bin") + "'");
    EXPECT_FALSE(bin.LoadBinFile(dst.data(), kValidate)) << "1000 bytes are not a whole number of 512-byte blocks";
    EXPECT_TRUE(bin.LoadBinFile(dst.data(), kNoValidate));
    EXPECT_EQ(bin.m_dwBinSize, 1000u);
    WriteChooser(dir, "echo '" + dir.Narrow("gone.bin") + "'");
    EXPECT_FALSE(bin.LoadBinFile(dst.data(), kNoValidate));
    WriteBytes(dir.Path("empty.bin"), {});
    WriteChooser(dir, "echo '" + dir.Narrow("empty.bin") + "'");
    EXPECT_FALSE(bin.LoadBinFile(dst.data(), kNoValidate)) << "an empty file is no image";
    EXPECT_FALSE(bin.LoadBinFile(dst.data(), kValidate));
}
#endif

}  // namespace
