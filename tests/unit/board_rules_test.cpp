#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/bluetoothThread.h"
#include "server/stmThread.h"

namespace {

std::string levelsText(Levels l) {
    return std::to_string(l.led) + std::to_string(l.buzzer) + std::to_string(l.motor);
}

// A countdown from R = 10 to the alarm minute and past it, as the alarm phase sees it.
TEST(AlarmLevels, FollowTheCountdownAndLatchBuzzerAndMotor) {
    struct Step {
        int remaining;
        const char* expected;
    } steps[] = {{10, "000"},
                 {9, "100"},
                 {5, "100"},
                 {1, "100"},
                 {0, "111"},
                 // no acknowledgement: the countdown restarts at 23:59, buzzer and motor stay on
                 {59, "111"},
                 {10, "011"},
                 {9, "111"}};
    Levels levels{0, 0, 0};
    for (const Step& s : steps) {
        levels = alarmLevels(levels, s.remaining);
        EXPECT_EQ(levelsText(levels), s.expected) << "R = " << s.remaining;
    }
}

TEST(AlarmWindow, IsTheTenMinutesBeforeAndTheAlarmMinute) {
    EXPECT_TRUE(inAlarmWindow(0, 0));
    EXPECT_TRUE(inAlarmWindow(0, 10));
    EXPECT_FALSE(inAlarmWindow(0, 11));
    EXPECT_FALSE(inAlarmWindow(1, 0));
    EXPECT_FALSE(inAlarmWindow(23, 59));
}

TEST(ButtonWord, MatchesTheWordAndItsPrefixesOnly) {
    struct Case {
        std::string chunk;
        bool matches;
    } cases[] = {
        {"BUTTON_PRESSED", true},
        {"B", true},
        {"BUTTON", true},
        {std::string("BUTTON_PRESSED\0junk after", 25), true},
        {std::string("BUTTON_PRESSED\0", 15), true},
        {"BUTTON_PRESSED\n", false},
        {"BUTTON_PRESSED\r\n", false},
        {"BUTTON_PRESSEDBUTTON_PRESSED", false},
        {"xBUTTON_PRESSED", false},
        {"button_pressed", false},
        {std::string("BUT\0TON_PRESSED", 15), false},
        {std::string("\0", 1), false},
        {"\n", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isButtonWord(c.chunk.data(), c.chunk.size()), c.matches)
            << testing::PrintToString(c.chunk);
}

TEST(ButtonWord, AReadIsMatchedInThePiecesThatSmallReadsWouldGive) {
    const std::string word = "BUTTON_PRESSED";
    const auto noise = [](std::size_t n) { return std::string(n, 'x'); };
    const std::size_t lastPiece = kWatcherRead - kButtonPiece;
    struct Case {
        std::string read;
        bool matches;
    } cases[] = {
        {word, true},
        {noise(kButtonPiece) + word, true},          // the second piece is the word
        {noise(kButtonPiece) + "BUT", true},         // a last piece that is a prefix
        {noise(kButtonPiece - 1) + word, false},     // the word across two pieces
        {noise(kButtonPiece + 1) + word, false},     // the word after a byte of its piece
        {noise(kButtonPiece) + word + "\n", false},  // a piece of the word and a line feed
        {noise(kButtonPiece) + word + std::string(1, '\0') + noise(85), true},
        {noise(2 * kButtonPiece) + word + noise(kButtonPiece - word.size()), false},
        {word + noise(kButtonPiece - word.size()) + "B", true},  // two pieces, the second a prefix
        {noise(lastPiece) + word, true},                         // the last piece of a full read
        {noise(kWatcherRead), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(holdsButtonWord(c.read.data(), c.read.size()), c.matches)
            << testing::PrintToString(c.read.substr(c.read.size() > 120 ? c.read.size() - 120 : 0));
}

TEST(BoardLines, CommandAndClockLinesAreExact) {
    char line[121];
    formatCommand({1, 0, 1}, line, sizeof line);
    EXPECT_STREQ(line, "LED@1@buzzer@0@motor@1\n");
    EXPECT_EQ(std::strlen(line), 23u);

    formatClockLine(7, 4, 9, line, sizeof line);
    EXPECT_STREQ(line, "7:4:9\n");
    formatClockLine(23, 59, 59, line, sizeof line);
    EXPECT_STREQ(line, "23:59:59\n");
    formatClockLine(0, 0, 0, line, sizeof line);
    EXPECT_STREQ(line, "0:0:0\n");
}

}  // namespace
