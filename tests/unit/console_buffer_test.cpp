#include "common/console_buffer.h"

#include <gtest/gtest.h>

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
    b.capacity = 10;
    consoleAppend(b, "12345\n");  // 6 of 10
    consoleAppend(b, "abcd\n");   // 11 > 10: dropped
    consoleAppend(b, "xyz");      // not a line yet: not judged
    consoleAppend(b, "\n");       // "xyz\n": 10, fits, after the notice
    consoleAppend(b, "no\n");     // dropped
    consoleAppend(b, "nope\n");   // dropped
    std::string chunk;
    ASSERT_TRUE(consoleTake(b, chunk, 6));
    EXPECT_EQ(chunk, "12345\n");
    EXPECT_EQ(takeAll(b),
              "console too slow: 1 line dropped\nxyz\nconsole too slow: 2 lines dropped\n");
    consoleAppend(b, "late\n");  // room again, nothing more to report
    EXPECT_EQ(takeAll(b), "late\n");
    EXPECT_EQ(b.droppedTotal, 3u);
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
