/*
 * Checks the encoding of trace lines into log records and the way back. A record has 0x80 added to
 * each byte except spaces up to the line's first line feed, plain bytes after it, and carriage
 * return, line feed and space at its end. The first tests send lines through the encoder and
 * decoder together or compare literal bytes. The last one holds the narrow encoder against a
 * simple byte-by-byte model and against the wide encoder.
 */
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
    // All records go into one buffer, so the decoder has to find the borders itself, even where a
    // text contains a line feed of its own.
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
    // Four bytes of the second record, without its ending; the decoder still returns them as a
    // line.
    rec.insert(rec.end(), part.begin(), part.begin() + 4);
    std::vector<std::string> lines = kiro::DecodeTraceLog(rec.data(), rec.size());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "first");
    EXPECT_EQ(lines[1], "seco");
    EXPECT_TRUE(kiro::DecodeTraceLog(nullptr, 0).empty());
}

// The writer encodes narrow lines eight bytes at a time: every byte value,
// every length around a word and every place of the first line feed must
// give the record the layout defines.
TEST(TraceCodec, NarrowRecordsFollowTheLayoutAtEveryOffset)
{
    auto expected = [](const std::string &line) {
        std::vector<uint8_t> out;
        // A line that starts with a line feed is plain from its first byte.
        bool scrambled = !line.empty() && line[0] != '\n';
        for (char c : line) {
            if (c == '\n')
                scrambled = false;
            const uint8_t b = static_cast<uint8_t>(c);
            out.push_back(scrambled && c != ' ' ? static_cast<uint8_t>(b + 0x80) : b);
        }
        // The carriage return replaces the last character, whatever it is. An empty line has none
        // to replace and becomes just line feed and space.
        if (!out.empty())
            out.back() = '\r';
        out.push_back('\n');
        out.push_back(' ');
        return out;
    };
    // `feed` equal to `len` stands for a line without a line feed.
    for (size_t len = 0; len <= 40; ++len)
        for (size_t feed = 0; feed <= len; ++feed) {
            std::string line;
            // Gives values from 1 to 127, so no zero byte gets into the text.
            for (size_t i = 0; i < len; ++i)
                line.push_back(static_cast<char>(1 + (i * 37 + len * 11) % 127));
            for (size_t i = 3; i < len; i += 5)
                line[i] = ' ';
            // Removes line feeds the formula happened to produce; otherwise the one planted below
            // might not be the first.
            for (char &c : line)
                if (c == '\n')
                    c = 'n';
            if (feed < len)
                line[feed] = '\n';
            std::vector<uint8_t> narrow(len + 2);
            ASSERT_EQ(kiro::EncodeTraceRecordTo(line.data(), len, narrow.data()), len + 2);
            EXPECT_EQ(narrow, expected(line)) << "length " << len << ", feed at " << feed;
            EXPECT_EQ(narrow, kiro::EncodeTraceRecord(std::wstring(line.begin(), line.end())));
        }
    // Sixteen equal bytes fill two whole words, so each value passes through every position of a
    // word.
    for (int c = 1; c < 0x80; ++c) {
        const std::string line(16, static_cast<char>(c));
        std::vector<uint8_t> narrow(18);
        kiro::EncodeTraceRecordTo(line.data(), line.size(), narrow.data());
        EXPECT_EQ(narrow, expected(line)) << "byte " << c;
    }
}

}  // namespace
