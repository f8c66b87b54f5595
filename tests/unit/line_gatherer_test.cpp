#include "bridge/line_gatherer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// Feeds the reads one by one, as the device worker does, and returns what
// goes to the server.
std::vector<std::string> relay(const std::vector<std::string>& reads) {
    LineGatherer g;
    std::vector<std::string> sent;
    for (const std::string& read : reads) {
        std::string_view fresh(read);
        while (!fresh.empty()) {
            const std::size_t before = fresh.size();
            const bool due = gatherFrom(g, fresh);
            if (fresh.size() == before) {  // a full buffer must have been handed on already
                ADD_FAILURE() << "no room left to read into";
                return sent;
            }
            if (due) sent.emplace_back(gatherTake(g));
        }
    }
    return sent;
}

struct Case {
    const char* what;
    std::vector<std::string> reads;
    std::vector<std::string> sent;
};

// Test listings show the case's description rather than its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

class Gathering : public testing::TestWithParam<Case> {};

TEST_P(Gathering, SendsWholeLinesAsTheyComplete) {
    EXPECT_EQ(relay(GetParam().reads), GetParam().sent) << GetParam().what;
}

const std::string k99(99, 'x');
const std::string k100(100, 'y');

INSTANTIATE_TEST_SUITE_P(
    Table, Gathering,
    testing::Values(
        Case{"partial line completed later", {"12", "3\n"}, {"123\n"}},
        Case{"nothing until a line feed", {"12", "34"}, {}},
        Case{"two lines in one read go together", {"A\nB\n"}, {"A\nB\n"}},
        Case{"a line goes out at once, the start of the next stays",
             {"A\nB", "C\n"},
             {"A\n", "BC\n"}},
        Case{
            "a complete line is not held behind a partial one", {"alarm ack\nte"}, {"alarm ack\n"}},
        Case{"up to the last line feed of a read", {"A\nB\nC", "D", "\n"}, {"A\nB\n", "CD\n"}},
        Case{"a line feed after a full buffer's worth",
             {k99 + "\nab", "c\n"},
             {k99 + "\n", "abc\n"}},
        Case{"99 characters and a line feed", {k99 + "\n"}, {k99 + "\n"}},
        Case{"100 characters without a line feed go out as they are", {k100 + "\n"}, {k100, "\n"}},
        Case{"a long run is cut every 100 bytes", {k100 + k100 + "z\n"}, {k100, k100, "z\n"}},
        Case{"text stops at a NUL byte; the line end stays",
             {std::string("AB\0CD\n", 6), "EF\n"},
             {"AB\n", "EF\n"}},
        Case{"a NUL in the second of two lines",
             {std::string("A\nB\0C\nD", 8), "\n"},
             {"A\nB\n", "D\n"}},
        Case{"a NUL that starts the second line adds no line",
             {std::string("A\n\0B\n", 5)},
             {"A\n"}},
        Case{"a full buffer without a line end is cut at its NUL as it is",
             {std::string("AB\0", 3) + std::string(97, 'z'), "\n"},
             {"AB", "\n"}},
        Case{"a line starting with NUL is empty", {std::string("\0X\n", 3)}, {""}}),
    [](const testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

// Without NUL bytes the server receives exactly the bytes the device sent, in
// order, whatever the read sizes.
TEST(Gathering, LosesAndReordersNothing) {
    std::string stream;
    for (int i = 0; i < 2000; ++i)
        stream += std::string(static_cast<std::size_t>(i * 7 % 130), char('a' + i % 26)) +
                  (i % 3 ? "\n" : "");
    for (std::size_t readSize : {1u, 7u, 100u, 101u, 4096u}) {
        std::vector<std::string> reads;
        for (std::size_t i = 0; i < stream.size(); i += readSize)
            reads.push_back(stream.substr(i, readSize));
        std::string received;
        for (const std::string& s : relay(reads)) {
            EXPECT_LE(s.size(), kMaxLine);
            received += s;
        }
        // Only a trailing run without a line feed may still be gathered.
        EXPECT_EQ(received, stream.substr(0, received.size())) << "read size " << readSize;
        EXPECT_EQ(stream.find('\n', received.size()), std::string::npos)
            << "read size " << readSize;
    }
}

// After each piece, whether another piece of the same read follows: what
// lets the worker tell the server's connection to wait for more.
TEST(Gathering, KnowsWhetherAnotherPieceOfTheReadIsDue) {
    std::string stream;
    for (int i = 0; i < 600; ++i)
        stream += std::string(static_cast<std::size_t>(i * 11 % 230), char('a' + i % 26)) +
                  (i % 4 ? "\n" : "") + (i % 5 ? "" : "\n\n");
    for (std::size_t readSize : {1u, 2u, 50u, 99u, 100u, 101u, 250u, 4096u}) {
        LineGatherer g;
        for (std::size_t at = 0; at < stream.size(); at += readSize) {
            std::string_view fresh = std::string_view(stream).substr(at, readSize);
            std::vector<bool> said;  // gatherMoreDue after each piece of this read
            while (!fresh.empty()) {
                if (!gatherFrom(g, fresh)) continue;
                gatherTake(g);
                said.push_back(gatherMoreDue(g, fresh));
            }
            for (std::size_t k = 0; k < said.size(); ++k)
                ASSERT_EQ(said[k], k + 1 < said.size())
                    << "read size " << readSize << ", read at " << at << ", piece " << k;
        }
    }
}

}  // namespace
