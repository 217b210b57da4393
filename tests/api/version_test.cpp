#include "KiroSDK.h"
#include "KiroSDKEx.h"
#include "common/TestFiles.h"
#include "common/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cwchar>
#include <filesystem>
#include <future>
#include <string>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace kirotest;

namespace {

std::wstring OtherVersionFile()
{
    std::string f = KIRO_OTHER_VERSION_FILE;
    std::wstring w(f.begin(), f.end());
#ifdef _WIN32
    return SelfDir() + w;
#else
    return w;
#endif
}

TEST(ProductVersion, OwnLibraryTextAndWordsAgree)
{
    std::wstring lib = LoadedLibraryPath();
    ASSERT_FALSE(lib.empty());
    WCHAR text[64] = {};
    KIRO_WSTRING s{text, 64};
    ASSERT_TRUE(TIVEX_GetProductVersion(lib.c_str(), &s));
    DWORD ms = 0, ls = 0;
    ASSERT_TRUE(TIVEX_GetProductVersionDw(lib.c_str(), &ms, &ls));
    wchar_t fromWords[64];
    std::swprintf(fromWords, 64, L"%u.%u.%u.%u", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
    EXPECT_EQ(std::wstring(text), std::wstring(fromWords));
    EXPECT_NE(ms | ls, 0u);
}

TEST(ProductVersion, AnotherTranslationHasNoTextButHasWords)
{
    std::wstring other = OtherVersionFile();
    WCHAR text[64] = L"unchanged";
    KIRO_WSTRING s{text, 64};
    EXPECT_FALSE(TIVEX_GetProductVersion(other.c_str(), &s));
    EXPECT_EQ(std::wstring(text), L"unchanged");
    DWORD ms = 0, ls = 0;
    ASSERT_TRUE(TIVEX_GetProductVersionDw(other.c_str(), &ms, &ls));
    EXPECT_EQ(ms, 0x00020003u);
    EXPECT_EQ(ls, 0x00040005u);
}

TEST(ProductVersion, MissingOrPlainFilesLeaveOutputsAlone)
{
    const std::wstring paths[] = {SelfDir() + L"no-such-library.bin", SelfPath(), L""};
    for (const auto &p : paths) {
        WCHAR text[16] = L"unchanged";
        KIRO_WSTRING s{text, 16};
        DWORD ms = 7, ls = 9;
        EXPECT_FALSE(TIVEX_GetProductVersion(p.c_str(), &s)) << Utf8(p);
        EXPECT_EQ(std::wstring(text), L"unchanged");
        EXPECT_FALSE(TIVEX_GetProductVersionDw(p.c_str(), &ms, &ls)) << Utf8(p);
        EXPECT_EQ(ms, 7u);
        EXPECT_EQ(ls, 9u);
    }
}

// A FIFO (a named pipe on Windows) is not a library file: refused at once,
// not waited on until some writer comes. If the query blocks, the test opens
// the other end itself so that it can end and fail.
TEST(ProductVersion, PipeIsRefusedWithoutWaiting)
{
#ifdef _WIN32
    const std::wstring pipe = L"\\\\.\\pipe\\kiro-version-test-" + std::to_wstring(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 4, 4096, 4096, 0,
                                     nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    auto unblock = [&] { CloseHandle(server); server = INVALID_HANDLE_VALUE; };
#else
    TempDir dir;
    const std::string fifo = dir.Narrow("lib.so");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::wstring pipe(fifo.begin(), fifo.end());
    auto unblock = [&] {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
    };
#endif
    for (int form = 0; form < 2; ++form) {
        auto query = std::async(std::launch::async, [&] {
            WCHAR text[16] = L"unchanged";
            KIRO_WSTRING s{text, 16};
            DWORD ms = 7, ls = 9;
            return form == 0 ? TIVEX_GetProductVersion(pipe.c_str(), &s) : TIVEX_GetProductVersionDw(pipe.c_str(), &ms, &ls);
        });
        const bool answered = query.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        while (query.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
            unblock();
        EXPECT_TRUE(answered) << "the version query waited on a pipe (form " << form << ")";
        EXPECT_FALSE(query.get());
    }
#ifdef _WIN32
    if (server != INVALID_HANDLE_VALUE)
        CloseHandle(server);
#endif
}

TEST(ProductVersion, TextMustFitTheCallersCapacity)
{
    std::wstring lib = LoadedLibraryPath();
    WCHAR full[64] = {};
    KIRO_WSTRING big{full, 64};
    ASSERT_TRUE(TIVEX_GetProductVersion(lib.c_str(), &big));
    const DWORD need = static_cast<DWORD>(std::wcslen(full) + 1);

    WCHAR text[64];
    std::wmemset(text, L'#', 64);
    KIRO_WSTRING tight{text, need - 1};
    EXPECT_FALSE(TIVEX_GetProductVersion(lib.c_str(), &tight));
    for (WCHAR c : text)
        ASSERT_EQ(c, L'#');
    KIRO_WSTRING exact{text, need};
    EXPECT_TRUE(TIVEX_GetProductVersion(lib.c_str(), &exact));
    EXPECT_EQ(std::wstring(text), std::wstring(full));
    EXPECT_EQ(text[need], L'#');

    KIRO_WSTRING noBuffer{nullptr, 64};
    EXPECT_FALSE(TIVEX_GetProductVersion(lib.c_str(), &noBuffer));
    EXPECT_FALSE(TIVEX_GetProductVersion(lib.c_str(), nullptr));
    EXPECT_FALSE(TIVEX_GetProductVersion(nullptr, &big));
    DWORD ms;
    EXPECT_FALSE(TIVEX_GetProductVersionDw(lib.c_str(), &ms, nullptr));
}

// A host that linked against the library by its soname learns the file's
// path from the library itself, and that path answers the version queries.
TEST(LibraryPath, NamesTheLoadedFileAndAnswersTheVersionQueries)
{
    WCHAR path[4096];
    std::wmemset(path, L'#', 4096);
    ASSERT_TRUE(TIVEX_ExGetLibraryPath(path, 4096));
    const std::wstring lib(path);
    EXPECT_TRUE(std::filesystem::path(lib).is_absolute()) << Utf8(lib);
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::equivalent(lib, LoadedLibraryPath(), ec)) << Utf8(lib) << " " << ec.message();
#ifndef _WIN32
    // The file itself, not the soname's link to it.
    EXPECT_FALSE(std::filesystem::is_symlink(lib)) << Utf8(lib);
#endif
    WCHAR text[64] = {};
    KIRO_WSTRING s{text, 64};
    ASSERT_TRUE(TIVEX_GetProductVersion(path, &s));
    DWORD ms = 0, ls = 0;
    ASSERT_TRUE(TIVEX_GetProductVersionDw(path, &ms, &ls));
    wchar_t fromWords[64];
    std::swprintf(fromWords, 64, L"%u.%u.%u.%u", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
    EXPECT_EQ(std::wstring(text), std::wstring(fromWords));
    EXPECT_NE(ms | ls, 0u);
}

TEST(LibraryPath, PathMustFitTheCallersCapacity)
{
    WCHAR full[4096];
    ASSERT_TRUE(TIVEX_ExGetLibraryPath(full, 4096));
    const DWORD need = static_cast<DWORD>(std::wcslen(full) + 1);

    std::wstring buf(need + 1, L'#');
    EXPECT_FALSE(TIVEX_ExGetLibraryPath(&buf[0], need - 1));
    EXPECT_EQ(buf, std::wstring(need + 1, L'#'));
    ASSERT_TRUE(TIVEX_ExGetLibraryPath(&buf[0], need));
    EXPECT_EQ(std::wstring(buf.c_str()), std::wstring(full));
    EXPECT_EQ(buf[need], L'#');
    EXPECT_FALSE(TIVEX_ExGetLibraryPath(nullptr, 4096));
    EXPECT_FALSE(TIVEX_ExGetLibraryPath(&buf[0], 0));
}

}  // namespace
