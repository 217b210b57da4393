#include "trace/TraceCodec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct CodecCase {
    const wchar_t *line;
    const char *decoded;  // the line as the decoder gives it back
};

TEST(TraceCodec, RecordsRoundTrip)
{
    const CodecCase cases[] = {
        {L"     KiroCtrl.cpp(0064) : [1F3C] CKiroCtrl::EnumDevs ===>\n",
         "     KiroCtrl.cpp(0064) : [1F3C] CKiroCtrl::EnumDevs ===>"},
        {L"a\tb ~\n", "a\tb ~"},
        {L"\nstarts with a line feed\n", "\nstarts with a line feed"},
        {L"head\ntail after the feed\n", "head\ntail after the feed"},
        // A line cut at the buffer has no line feed: its last character goes.
        {L"cut line without feed", "cut line without fee"},
    };
    std::vector<uint8_t> file;
    for (const auto &c : cases) {
        std::vector<uint8_t> rec = kiro::EncodeTraceRecord(c.line);
        file.insert(file.end(), rec.begin(), rec.end());
    }
    std::vector<std::string> lines = kiro::DecodeTraceLog(file.data(), file.size());
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], cases[i].decoded) << i;
}

TEST(TraceCodec, RecordLayout)
{
    std::vector<uint8_t> rec = kiro::EncodeTraceRecord(L"A B\n");
    // n = 5 with the terminator: 'A'+0x80, space kept, 'B'+0x80, CR, LF, space.
    const std::vector<uint8_t> expect = {0xC1, ' ', 0xC2, '\r', '\n', ' '};
    EXPECT_EQ(rec, expect);
    for (uint8_t b : kiro::EncodeTraceRecord(L"\x01\x7F~!\n"))
        EXPECT_TRUE(b != ' ' || b == rec.back());
}

TEST(TraceCodec, DecoderToleratesATruncatedFile)
{
    std::vector<uint8_t> rec = kiro::EncodeTraceRecord(L"first\n");
    std::vector<uint8_t> part = kiro::EncodeTraceRecord(L"second line\n");
    rec.insert(rec.end(), part.begin(), part.begin() + 4);
    std::vector<std::string> lines = kiro::DecodeTraceLog(rec.data(), rec.size());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "first");
    EXPECT_EQ(lines[1], "seco");
    EXPECT_TRUE(kiro::DecodeTraceLog(nullptr, 0).empty());
}

}  // namespace
