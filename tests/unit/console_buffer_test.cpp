#include "common/console_buffer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Everything the writer would write, in chunks of at most max bytes.
std::string takeAll(ConsoleBuffer& b, std::size_t max = 1 << 20) {
    std::string all, chunk;
    while (consoleTake(b, chunk, max)) {
        EXPECT_LE(chunk.size(), max);
        all += chunk;
    }
    EXPECT_FALSE(consoleHasOutput(b));
    return all;
}

TEST(ConsoleBuffer, KeepsTextAndOrderWhileTheConsoleKeepsUp) {
    struct Case {
        const char* what;
        std::vector<std::string> printed;
        std::string written;     // what the writer writes
        std::string unfinished;  // what still waits for its line feed
    } cases[] = {
        {"one line", {"IoT Server Start!!\n"}, "IoT Server Start!!\n", ""},
        {"several lines in one print", {"a\nb\n\nc\n"}, "a\nb\n\nc\n", ""},
        {"a line in pieces", {"SRV:ab", "c", "\n"}, "SRV:abc\n", ""},
        {"text after the last line feed waits", {"ARD:x\nSRV:half"}, "ARD:x\n", "SRV:half"},
        {"empty prints", {"", "x\n", ""}, "x\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConsoleBuffer b;
        for (const std::string& text : c.printed) consoleAppend(b, text);
        EXPECT_EQ(takeAll(b, 3), c.written);
        EXPECT_EQ(b.partial, c.unfinished);
        consoleEndLine(b);
        EXPECT_EQ(takeAll(b), c.unfinished);
    }
}

TEST(ConsoleBuffer, FullQueueDropsWholeLinesAndSaysHowManyWhereTheyWent) {
    ConsoleBuffer b;
    b.capacity = 40;
    const std::string first = "0123456789abcdefghi\n";  // 20 of 40
    consoleAppend(b, first);
    consoleAppend(b, "0123456789abcdefghij\n");  // 20 + 21 > 40: dropped
    consoleAppend(b, "xyz");                     // not a line yet: not judged
    std::string chunk;
    ASSERT_TRUE(consoleTake(b, chunk, 20));  // the console takes the first line
    EXPECT_EQ(chunk, first);
    consoleAppend(b, "\n");      // "xyz\n" after its notice: 33 + 4 of 40, fits
    consoleAppend(b, "nope\n");  // 37 + 5: dropped
    consoleAppend(b, "no!\n");   // 37 + 4: dropped
    EXPECT_EQ(takeAll(b),
              "console too slow: 1 line dropped\nxyz\nconsole too slow: 2 lines dropped\n");
    consoleAppend(b, "late\n");  // room again, nothing more to report
    EXPECT_EQ(takeAll(b), "late\n");
    EXPECT_EQ(b.droppedTotal, 3u);
}

TEST(ConsoleBuffer, ALineFitsAfterDroppedOnesOnlyWithItsNotice) {
    // A short line (an empty one above all) that fits by itself but not with
    // the notice before it is dropped too: one notice for the whole run, and
    // the queue never holds more than its capacity.
    for (const char* prefix : {"", "<4>"}) {
        SCOPED_TRACE(prefix);
        ConsoleBuffer b;
        b.capacity = 40;
        b.noticePrefix = prefix;
        const std::string kept = std::string(prefix) + "0123456789abcdefghijklmnopqrstu\n";
        consoleAppend(b, kept);
        for (const char* line : {"<7>ARD:dropped\n", "\n", "<7>\n", "<7>ARD:dropped too\n"}) {
            consoleAppend(b, line);
            EXPECT_LE(b.queued.size() - b.head, b.capacity);
        }
        EXPECT_EQ(takeAll(b), kept + prefix + "console too slow: 4 lines dropped\n");
    }
}

TEST(ConsoleBuffer, NoticeCarriesThePriorityPrefixOfTheJournal) {
    ConsoleBuffer b;
    b.capacity = 60;
    b.noticePrefix = "<4>";
    consoleAppend(b, "<7>ARD:0123456789abcdefghijklmnopqrstuvwxyz\n");  // 44 of 60
    consoleAppend(b, "<7>ARD:gone away now\n");                         // dropped
    std::string chunk;
    ASSERT_TRUE(consoleTake(b, chunk, 44));
    consoleAppend(b, "<7>ARD:back\n");  // after "<4>console too slow: 1 line dropped"
    consoleAppend(b, "<7>ARD:0123456789abcdefghijklmnop\n");  // dropped
    EXPECT_EQ(takeAll(b),
              "<4>console too slow: 1 line dropped\n<7>ARD:back\n"
              "<4>console too slow: 1 line dropped\n");
}

TEST(ConsoleBuffer, WriteErrorsThatPassAreWaitedOutOthersLoseTheText) {
    const struct {
        int error;
        ConsoleRefusal refusal;
    } cases[] = {
        {EAGAIN, ConsoleRefusal::NotNow},   {EWOULDBLOCK, ConsoleRefusal::NotNow},
        {ENOSPC, ConsoleRefusal::Full},     {EDQUOT, ConsoleRefusal::Full},
        {EFBIG, ConsoleRefusal::Full},      {ENOBUFS, ConsoleRefusal::Full},
        {ENOMEM, ConsoleRefusal::Full},     {EPIPE, ConsoleRefusal::Gone},
        {EIO, ConsoleRefusal::Gone},        {EBADF, ConsoleRefusal::Gone},
        {ECONNRESET, ConsoleRefusal::Gone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(consoleRefusal(c.error), c.refusal);
    }
}

TEST(ConsoleBuffer, NoticeComesOnceTheConsoleTakesTextEvenIfNothingFollows) {
    ConsoleBuffer b;
    b.capacity = 4;
    consoleAppend(b, "abc\n");
    consoleAppend(b, "d\n");
    EXPECT_EQ(takeAll(b), "abc\nconsole too slow: 1 line dropped\n");
    consoleAppend(b, "e\n");  // counted afresh: no second notice
    EXPECT_EQ(takeAll(b), "e\n");
}

TEST(ConsoleBuffer, TextNotTakenByTheConsoleGoesBackInFront) {
    ConsoleBuffer b;
    consoleAppend(b, "first line\nsecond\n");
    std::string chunk;
    ASSERT_TRUE(consoleTake(b, chunk, 100));
    consoleAppend(b, "third\n");                            // printed while the chunk was out
    consoleGiveBack(b, std::string_view(chunk).substr(6));  // the console took "first "
    EXPECT_EQ(takeAll(b, 4), "line\nsecond\nthird\n");
}

TEST(ConsoleBuffer, LineLongerThanAnyBufferIsQueuedInPieces) {
    ConsoleBuffer b;
    const std::string longLine(kConsoleLongestLine * 2 + 10, 'x');
    consoleAppend(b, longLine.substr(0, 100));
    consoleAppend(b, longLine.substr(100) + "\n");
    const std::string all = takeAll(b, 1000);
    EXPECT_EQ(all, longLine + "\n");
    EXPECT_TRUE(b.partial.empty());
}

TEST(ConsoleBuffer, DropsStayBoundedUnderAFlood) {
    ConsoleBuffer b;
    std::string expected;
    for (int i = 0; i < 100000; ++i) {
        const std::string line = "ARD:" + std::to_string(i) + " the quick brown fox\n";
        if (b.queued.size() - b.head + line.size() <= b.capacity) expected += line;
        consoleAppend(b, line);
        EXPECT_LE(b.queued.size() - b.head, b.capacity);
    }
    EXPECT_GT(b.droppedTotal, 0u);
    const std::string all = takeAll(b, 4096);
    EXPECT_EQ(all, expected + consoleDroppedNotice(b.droppedTotal));
}

}  // namespace
