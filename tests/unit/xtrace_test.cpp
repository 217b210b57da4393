/*
 * Checks the trace log from its settings to the bytes on disk. Settings come from an ini file
 * beside the program and from per-user values, the trace macros append scrambled lines, and
 * DecodeTraceLog turns the file back into text for comparison. The trace state belongs to the
 * whole process, so the fixture resets it and removes settings, ini and log around each test, and
 * a test must call Configure before it traces. For the shared-log test the program starts itself
 * twice more, and those children run only the Writer test.
 */
#include "trace/TraceCodec.h"
#include "trace/XTrace.h"
#include "port/port.h"

#include "KiroSDK.h"
#include "common/TestFiles.h"
#include "common/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using kiro::XTrace;
using namespace kirotest;

namespace {

// The settings that ClearUserSettings takes away. One that a test sets but that is not listed here
// would stay in force for the tests after it.
const char *const kUserSettings[] = {"LOGFILE", "VIEW", "LEVEL_0", "LEVEL_1", "LEVEL_2", "LEVEL_3", "LEVEL_X"};

// The user's folder for logs: XTRACE_LOGDIR, or the LOGDIR string value of
// the registry key; nullptr removes it.
void SetUserLogDir(const wchar_t *dir)
{
#ifdef _WIN32
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"XTrace", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return;
    // The size of a REG_SZ value is given in bytes and includes the closing zero, hence the + 1.
    if (dir)
        RegSetValueExW(key, L"LOGDIR", 0, REG_SZ, reinterpret_cast<const BYTE *>(dir),
                       static_cast<DWORD>((std::wcslen(dir) + 1) * sizeof(wchar_t)));
    else
        RegDeleteValueW(key, L"LOGDIR");
    RegCloseKey(key);
#else
    if (dir)
        setenv("XTRACE_LOGDIR", Utf8(dir).c_str(), 1);
    else
        unsetenv("XTRACE_LOGDIR");
#endif
}

// A value of -1 removes a setting, which is not the same as 0: a stored 0 would still override the
// ini file. This also removes such settings of the user who runs the tests.
void ClearUserSettings()
{
    for (const char *n : kUserSettings)
        SetUserTraceSetting(n, -1);
    SetUserLogDir(nullptr);
}

std::vector<std::string> DecodeFile(const std::wstring &path)
{
    std::vector<uint8_t> b = ReadBytes(path);
    return kiro::DecodeTraceLog(b.data(), b.size());
}

// Sorted, so that two listings of the same folder compare equal whatever order the system returns.
std::vector<std::wstring> LogFilesIn(const std::wstring &dir)
{
    std::vector<std::wstring> logs;
    for (const auto &n : ListDir(dir))
        if (n.size() > 4 && n.compare(n.size() - 4, 4, L".log") == 0)
            logs.push_back(n);
    std::sort(logs.begin(), logs.end());
    return logs;
}

bool Contains(const std::vector<std::string> &lines, const std::string &text)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

// Each test starts with no user settings, no ini file and an unconfigured trace, and leaves none
// of them behind. The ini file has a name of its own beside the program, where Configure looks it
// up by name.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearUserSettings();
        XTrace::ResetForTest();
        m_ini = SelfDir() + m_iniName;
        // An earlier run that broke off may have left the file, and the test without configuration
        // depends on its absence.
        RemoveFile(m_ini);
    }

    void TearDown() override
    {
        // Taken before the reset, after which the path can no longer be asked for. The file is
        // deleted last, when the trace is no longer set up to write to it.
        std::wstring log = XTrace::LogFilePath();
        XTrace::ResetForTest();
        ClearUserSettings();
        RemoveFile(m_ini);
        if (!log.empty())
            RemoveFile(log);
    }

    // The ini must be on disk before XTrace::Configure reads it. A failed ASSERT leaves only this
    // helper, so the calling test goes on without a configured trace.
    void Configure(const std::string &iniText)
    {
        ASSERT_TRUE(WriteText(m_ini, iniText));
        XTrace::Configure(m_iniName.c_str());
    }

    std::vector<std::string> Lines() { return DecodeFile(XTrace::LogFilePath()); }

    const std::wstring m_iniName = L"kiro_trace_test.ini";
    std::wstring m_ini;
};

TEST_F(TraceTest, NothingIsWrittenWithoutConfiguration)
{
    auto before = LogFilesIn(SelfDir());
    XTrace::Configure(m_iniName.c_str());
    // Levels 0 to 3 are the numbered ones, and 4 is the one that LEVEL_X switches.
    for (int level = 0; level <= 4; ++level)
        EXPECT_FALSE(XTrace::Enabled(level)) << level;
    testing::internal::CaptureStderr();
    XTRACE0("general %d", 1);
    XTRACEX("failure XXXXXXXXXX");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(XTrace::LogFilePath().empty());
    EXPECT_EQ(LogFilesIn(SelfDir()), before);
}

TEST_F(TraceTest, FileOutputHonoursLevelSwitches)
{
    // LEVEL_3 is the only level named, so the test also shows that the others are on by default
    // once there is an output.
    Configure("[OUTPUT]\r\nFILE=1\r\nLEVEL_3=0\r\n");
    std::wstring log = XTrace::LogFilePath();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.substr(0, SelfDir().size()), SelfDir());
    std::string name = Utf8(log.substr(SelfDir().size()));
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d\d\.\d\d\.\d\d-\d{6}\.log)"))) << name;
    EXPECT_TRUE(FileExists(log));

    XTRACE0("general line");
    XTRACE3("device traffic");
    XTRACEX("failure line XXXXXXXXXX");
    auto lines = Lines();
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_TRUE(Contains(lines, "general line"));
    EXPECT_FALSE(Contains(lines, "device traffic"));
    EXPECT_TRUE(Contains(lines, "failure line XXXXXXXXXX"));
}

TEST_F(TraceTest, UserSettingsOverrideTheIniValueByValue)
{
    SetUserTraceSetting("LOGFILE", 0);
    Configure("[OUTPUT]\r\nFILE=1\r\n");
    EXPECT_TRUE(XTrace::LogFilePath().empty());
    // A level counts as enabled only if there is somewhere to write. No level was switched off
    // here, yet with the log file gone the answer is FALSE.
    EXPECT_FALSE(XTrace::Enabled(4));

    XTrace::ResetForTest();
    ClearUserSettings();
    SetUserTraceSetting("LEVEL_X", 0);
    Configure("[OUTPUT]\r\nFILE=1\r\nLEVEL_X=1\r\n");
    ASSERT_FALSE(XTrace::LogFilePath().empty());
    // Only LEVEL_X is overridden. FILE=1 still comes from the ini, so the log exists and level 0
    // stays on.
    EXPECT_TRUE(XTrace::Enabled(0));
    EXPECT_FALSE(XTrace::Enabled(4));
}

struct HeaderCase {
    const wchar_t *file;
    int line;
    const char *prefix;  // what precedes "(line) : [tid] "
};

TEST_F(TraceTest, HeaderCarriesBaseNameLineAndThread)
{
    Configure("[OUTPUT]\nFILE=1\n");
    // The name is right-aligned in 20 columns (8 spaces + 12 characters for KiroCtrl.cpp) and a
    // longer one is not cut. The line has at least four digits, so 64 becomes 0064 and 12345 keeps
    // five. Both kinds of slash end a folder, whatever the system.
    const HeaderCase cases[] = {
        {L"C:\\src\\ctrl\\KiroCtrl.cpp", 64, "        KiroCtrl.cpp(0064)"},
        {L"/work/src/dev/KiroDev.cpp", 12345, "         KiroDev.cpp(12345)"},
        {L"NoFolder.cpp", 7, "        NoFolder.cpp(0007)"},
        {L"C:\\src\\AVeryLongSourceFileName_x.cpp", 1, "AVeryLongSourceFileName_x.cpp(0001)"},
    };
    for (const auto &c : cases)
        XTrace::TraceA(kiro::XTraceSite{c.file, c.line, 0}, "%s ===>", "CKiroCtrl::EnumDevs");
    auto lines = Lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    char tid[32];
    // The id appears in upper-case hexadecimal without leading zeros.
    std::snprintf(tid, sizeof tid, "%X", static_cast<unsigned>(kiro::port::CurrentThreadId()));
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Brackets and dots of the prefix get a backslash, or the pattern would take them as regex
        // signs and not as text.
        std::regex re(std::string("^") + std::regex_replace(cases[i].prefix, std::regex(R"([().])"), R"(\$&)") +
                      " : \\[" + tid + R"(\] CKiroCtrl::EnumDevs ===>$)");
        EXPECT_TRUE(std::regex_match(lines[i], re)) << lines[i];
    }
}

TEST_F(TraceTest, OverlongLineIsCutAndStillTerminated)
{
    Configure("[OUTPUT]\nFILE=1\n");
    std::string big(5000, 'a');
    XTRACE0("%s", big.c_str());
    std::vector<uint8_t> bytes = ReadBytes(XTrace::LogFilePath());
    // 4095 characters, the last one replaced by the carriage return, then LF and space.
    ASSERT_EQ(bytes.size(), 4097u);
    // The limit includes the header. Characters 0 to 4093 survive, the carriage return replaces
    // number 4094, and the line feed and space bring the file to 4097 bytes. The decoded line
    // therefore has 4094 characters.
    EXPECT_EQ(bytes[4094], '\r');
    EXPECT_EQ(bytes[4095], '\n');
    EXPECT_EQ(bytes[4096], ' ');
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 4094u);
    EXPECT_EQ(lines[0].back(), 'a');
}

TEST_F(TraceTest, TextAfterALineFeedIsNotScrambled)
{
    Configure("[OUTPUT]\nFILE=1\n");
    XTRACE0("\nplain text %d", 42);
    XTRACE0("hidden text");
    std::vector<uint8_t> bytes = ReadBytes(XTrace::LogFilePath());
    std::string raw(bytes.begin(), bytes.end());
    // The part behind the line feed is readable in the raw file, as is the ending of carriage
    // return, line feed and space.
    EXPECT_NE(raw.find("\nplain text 42\r\n "), std::string::npos);
    EXPECT_EQ(raw.find("hidden"), std::string::npos);
    EXPECT_EQ(raw.find("xtrace_test"), std::string::npos);  // the header before the line feed is scrambled
    auto lines = Lines();
    // A line feed inside the text does not end a record for the decoder, so two calls still give
    // two lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\nplain text 42"), std::string::npos);
    EXPECT_NE(lines[1].find("hidden text"), std::string::npos);
}

TEST_F(TraceTest, WideAndNarrowArgumentsPrintOnEverySystem)
{
    Configure("[OUTPUT]\nFILE=1\n");
    // In a narrow format %s is narrow and %S wide; in the wide format below it is the other way
    // round. %ws is wide in both. The C library on Linux does not treat a wide format this way by
    // itself.
    XTRACE0("ws=%ws S=%S s=%s", L"wide", L"upper", "narrow");
    XTRACEW0(L"s=%s S=%S ws=%ws", L"wide", "narrow", L"again");
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("ws=wide S=upper s=narrow"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("s=wide S=narrow ws=again"), std::string::npos) << lines[1];
}

// Lines of plain "%s" conversions and "%%" (the entry and exit lines) read
// as printf would write them, narrow and wide.
TEST_F(TraceTest, PlainStringLinesReadAsPrintfWritesThem)
{
    Configure("[OUTPUT]\nFILE=1\n");
    XTRACE0("%s ===>", "CKiroCtrl::EnumDevs");
    XTRACE0("100%% of %s%s", "ab", "cd");
    // A null string must print as (null) and not crash, also on the path for plain %s lines.
    XTRACE0("name %s", static_cast<const char *>(nullptr));
    XTRACEW0(L"%s <=== %%", L"wide");
    // Each text starts at the bracket that closes the thread id, so nothing extra can stand
    // between header and message.
    const char *const expected[] = {"] CKiroCtrl::EnumDevs ===>", "] 100% of abcd", "] name (null)", "] wide <=== %"};
    auto lines = Lines();
    ASSERT_EQ(lines.size(), std::size(expected));
    for (size_t i = 0; i < lines.size(); ++i) {
        // The min keeps the start position from going below zero when a line is shorter than the
        // expected text, so the check fails with a message and substr does not throw.
        const std::string tail = lines[i].substr(lines[i].size() - std::min(lines[i].size(), std::strlen(expected[i])));
        EXPECT_EQ(tail, expected[i]) << lines[i];
    }
}

// Text beyond ASCII reaches the log as UTF-8, whatever the locale (the
// program's default "C" one here) and whichever writer and argument width
// carries it: none of it is dropped, cut or reduced to a byte.
TEST_F(TraceTest, TextBeyondAsciiIsStoredAsUtf8)
{
    Configure("[OUTPUT]\nFILE=1\n");
    XTRACE0("caf%s!", kiro::port::Narrow(L"\u00E9").c_str());
    XTRACE0("wide %S and %ws, %d", L"caf\u00E9 \u4E2D", L"\u00FC", 7);
    XTRACEW0(L"wide line %s", L"\u4E2D\u00E9");
    XTRACE0("char %C.", static_cast<wint_t>(L'\u00E9'));
    // U+00E9 becomes the two bytes C3 A9 and U+4E2D the three bytes E4 B8 AD. Some are written as
    // separate letters of a string because they must match byte for byte.
    const char *const expected[] = {"caf\xC3\xA9!", "wide caf\xC3\xA9 \xE4\xB8\xAD and \xC3\xBC, 7",
                                    "wide line \xE4\xB8\xAD\xC3\xA9", "char \xC3\xA9."};
    auto lines = Lines();
    ASSERT_EQ(lines.size(), std::size(expected));
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
}

// Where the program's folder cannot be written, the user names another for
// the logs; nothing then goes beside the program, and a folder that does not
// exist gets no log at all (and no other place does).
TEST_F(TraceTest, TheUsersLogFolderReplacesTheProgramsFolder)
{
    TempDir dir;
    const std::wstring plain = dir.Path("logs").wstring();
    fs::create_directories(plain);
    const std::wstring missing = dir.Path("missing").wstring();
    const std::wstring sep(1, static_cast<wchar_t>(fs::path::preferred_separator));
    const struct {
        std::wstring given;
        std::wstring expected;  // folder of the log; empty: no log file
    } cases[] = {
        {plain, plain + sep},
        {plain + sep, plain + sep},
        {missing, L""},
    };
    const auto before = LogFilesIn(SelfDir());
    for (const auto &c : cases) {
        // The configuration of the previous round has to go first, or its log file would stay in
        // use.
        XTrace::ResetForTest();
        SetUserLogDir(c.given.c_str());
        Configure("[OUTPUT]\nFILE=1\n");
        const std::wstring log = XTrace::LogFilePath();
        XTRACE0("where the log goes");
        if (c.expected.empty()) {
            // A missing folder must not be created either.
            EXPECT_FALSE(fs::exists(missing)) << Utf8(c.given);
        } else {
            EXPECT_EQ(log.substr(0, c.expected.size()), c.expected) << Utf8(log);
            EXPECT_TRUE(Contains(Lines(), "where the log goes")) << Utf8(c.given);
        }
        EXPECT_EQ(LogFilesIn(SelfDir()), before) << Utf8(c.given);
        // The log is deleted here for each round, since the fixture only knows the path in force
        // at the end.
        XTrace::ResetForTest();
        if (!log.empty())
            RemoveFile(log);
    }
}

#ifndef _WIN32
// A log file someone else made under the log's name (in a folder both may
// write) is refused like a link or a FIFO: the trace carries device data.
TEST_F(TraceTest, ALogFileOfAnotherUserGetsNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a file owned by another user";
    TempDir dir;
    const fs::path planted = dir.Path("24.01.01-000003.log");
    ASSERT_TRUE(WriteText(planted.wstring(), ""));
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    // Open to everyone, so the file mode is no reason to refuse it and the owner alone decides.
    ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
    Configure("[OUTPUT]\nFILE=1\n");
    // Remembered before the trace is pointed at the planted file, because this first log has to be
    // deleted by hand below.
    const std::wstring own = XTrace::LogFilePath();
    XTrace::UseLogFileForTest(planted.wstring());
    XTRACE0("a line for the owner only");
    EXPECT_EQ(fs::file_size(planted), 0u);
    RemoveFile(own);
}

// A thread's id is looked up once; a forked child's thread is another one.
TEST_F(TraceTest, AForkedChildTracesItsOwnThreadId)
{
    Configure("[OUTPUT]\nFILE=1\n");
    // Makes the parent look up its thread id before the fork. Without this line the child would
    // have no inherited id to get wrong, and the test would prove nothing.
    XTRACE0("parent line");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        XTRACE0("child line");
        // Leaves without running exit handlers or the fixture's TearDown, which would delete the
        // log that the parent is about to read.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    char expected[64];
    // On Linux the id of a process's first thread equals its process id, so the parent can work
    // out the expected text from fork's result.
    std::snprintf(expected, sizeof expected, "[%X] child line", static_cast<unsigned>(child));
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(expected), std::string::npos) << lines[1];
}
#endif

TEST_F(TraceTest, BoundedTextStopsAtTheFieldEnd)
{
    const char field[11] = {'T', 'V', '5', '6', '0', '1', '-', 'A', 'B', 'C', 'D'};  // no terminator
    // The guard follows the field directly, so reading even one character too far would add a Z to
    // the result.
    struct {
        char f[11];
        char guard[8];
    } rec{};
    std::copy(field, field + 11, rec.f);
    std::fill(rec.guard, rec.guard + 8, 'Z');
    EXPECT_EQ(kiro::BoundedText(rec.f, sizeof rec.f), "TV5601-ABCD");
    // Text ends at the first zero or at the given length, whichever comes first: here after 2 of 5
    // characters.
    EXPECT_EQ(kiro::BoundedText("ab\0cd", 5), "ab");
    EXPECT_EQ(kiro::BoundedText(nullptr, 4), "");
}

TEST_F(TraceTest, ConcurrentThreadsAppendWholeRecords)
{
    Configure("[OUTPUT]\nFILE=1\n");
    // 8 threads with 300 lines each must give exactly 2400 lines. A lost or torn record changes
    // the count or fails the pattern.
    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                XTRACE3("thread %d line %d payload %s", t, i, "0123456789abcdefghijklmnopqrstuvwxyz");
        });
    for (auto &th : threads)
        th.join();
    auto lines = Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::set<std::string> seen;
    std::regex re(R"(^ +xtrace_test\.cpp\(\d{4}\) : \[[0-9A-F]+\] thread (\d) line (\d+) payload 0123456789abcdefghijklmnopqrstuvwxyz$)");
    for (const auto &l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, re)) << l;
        // insert reports false for a pair already seen, so a line written twice is caught.
        EXPECT_TRUE(seen.insert(m[1].str() + ":" + m[2].str()).second);
    }
}

// Child side of the two-process test: writes its lines into the shared log.
TEST(TraceChild, Writer)
{
    const char *log = std::getenv("KIRO_TRACE_CHILD_LOG");
    const char *id = std::getenv("KIRO_TRACE_CHILD_ID");
    if (!log || !id)
        GTEST_SKIP() << "runs only as a child of TraceTest.TwoProcessesShareOneLog";
    // The id is part of the name because both children run in the same folder and each deletes its
    // ini at the end.
    std::wstring ini = L"kiro_trace_child" + std::wstring(id, id + std::strlen(id)) + L".ini";
    ASSERT_TRUE(WriteText(SelfDir() + ini, "[OUTPUT]\nFILE=1\n"));
    XTrace::ResetForTest();
    XTrace::Configure(ini.c_str());
    std::wstring logPath(log, log + std::strlen(log));
    // Configure has already opened a log for this child. Its path is kept so that it can be
    // removed after the switch to the shared one.
    std::wstring own = XTrace::LogFilePath();
    XTrace::UseLogFileForTest(logPath);
    for (int i = 0; i < 1000; ++i)
        XTRACE0("process %s line %d padding-padding-padding-padding", id, i);
    RemoveFile(SelfDir() + ini);
    // The shared log must survive the child, since the parent still reads it.
    if (own != logPath)
        RemoveFile(own);
}

TEST_F(TraceTest, TwoProcessesShareOneLog)
{
    Configure("[OUTPUT]\nFILE=1\n");
    std::wstring shared = SelfDir() + L"kiro_trace_shared.log";
    // Lines left from an earlier run would be added to the count of 3000.
    RemoveFile(shared);
    std::wstring own = XTrace::LogFilePath();
    XTrace::UseLogFileForTest(shared);
    RemoveFile(own);

    std::string sharedUtf8 = Utf8(shared);
    // Stays -1 if a child was never run, which the checks for 0 then report.
    int rc[2] = {-1, -1};
    std::thread children[2];
    // Each child is started from its own thread because RunSelf returns only with the exit code.
    // That way both children can write while this process writes its own 1000 lines.
    for (int c = 0; c < 2; ++c)
        children[c] = std::thread([&, c] {
            rc[c] = RunSelf({"--gtest_filter=TraceChild.Writer"},
                            {{"KIRO_TRACE_CHILD_LOG", sharedUtf8}, {"KIRO_TRACE_CHILD_ID", std::to_string(c + 1)}});
        });
    for (int i = 0; i < 1000; ++i)
        XTRACE0("process %s line %d padding-padding-padding-padding", "0", i);
    for (auto &t : children)
        t.join();
    EXPECT_EQ(rc[0], 0);
    EXPECT_EQ(rc[1], 0);

    auto lines = DecodeFile(shared);
    // Deleted once it is decoded and before the checks, so a failed ASSERT cannot leave it behind.
    RemoveFile(shared);
    EXPECT_EQ(lines.size(), 3000u);
    std::set<std::string> seen;
    std::regex re(R"(^ +xtrace_test\.cpp\(\d{4}\) : \[[0-9A-F]+\] process (\d) line (\d+) padding-padding-padding-padding$)");
    for (const auto &l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, re)) << l;
        EXPECT_TRUE(seen.insert(m[1].str() + ":" + m[2].str()).second);
    }
    // Three writers with ids 0, 1 and 2 and 1000 lines each: together with the line count this
    // shows that none is missing or doubled.
    EXPECT_EQ(seen.size(), 3000u);
}

TEST_F(TraceTest, VersionQueryFailureIsTraced)
{
    Configure("[OUTPUT]\nFILE=1\n");
    // A known text, so that the check below can tell whether the failed call wrote to the caller's
    // buffer.
    WCHAR text[32] = L"unchanged";
    KIRO_WSTRING s{text, 32};
    EXPECT_FALSE(TIVEX_GetProductVersion(L"no-such-file.dll", &s));
    EXPECT_EQ(std::wstring(text), L"unchanged");
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Can't obtain VerInfoValue from resources.XXXXXXXXXX"), std::string::npos);
}

}  // namespace
