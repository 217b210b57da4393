// The image-loader exports as a host calls them.
#include "KiroSDK.h"
#include "common/TestFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kirotest;

namespace {

TEST(ImageExports, LoadCodesAndSize)
{
    struct Case {
        const char *file;
        size_t size;
        DWORD option;
        BYTE code;
    } cases[] = {
        {"a.bin", 65536, 0, 0}, {"b.bin", 65537, 1, 4}, {"c.bin", 65537, 0, 3},
        {"d.bin", 1000, 0, 3},  {"e.bin", 1000, 1, 0},  {"f.BIN.bak", 512, 0, 0},
        {"g.Bin", 512, 0, 1},
    };
    TempDir dir;
    std::vector<BYTE> dst(65536);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        WriteBytes(dir.Path(c.file), Image(c.size));
        std::wstring path = dir.Wide(c.file);
        EXPECT_EQ(TIVEX_LoadBinFileFromPath2(dst.data(), path.c_str(), c.option), c.code);
        EXPECT_EQ(TIVEX_LoadBinFileFromPath(dst.data(), path.c_str(), c.option), c.code == 0 ? TRUE : FALSE);
        if (c.code == 0) {
            DWORD size = 0;
            EXPECT_TRUE(TIVEX_GetBinFileSize(&size));
            EXPECT_EQ(size, c.size);
        }
    }
    EXPECT_EQ(TIVEX_LoadBinFileFromPath2(dst.data(), L"", 0), 2);
    EXPECT_EQ(TIVEX_LoadBinFileFromPath2(dst.data(), dir.Wide("none.bin").c_str(), 0), 2);
}

TEST(ImageExports, Crc16)
{
    BYTE digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(TIVEX_CRC16Calculate(digits, 9), 0xAEE7);
    BYTE abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(TIVEX_CRC16Calculate(abc, 3), 0x44D8);
    EXPECT_EQ(TIVEX_CRC16Calculate(digits, 0), 0xFFFF);
}

}  // namespace
