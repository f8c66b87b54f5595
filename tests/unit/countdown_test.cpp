#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "server/time.h"

namespace {

struct CountdownCase {
    int alarmHour, alarmMinute, hour, minute;
    // Clock against alarm within one day: -1 before the alarm, 0 in its minute, 1 after it. It
    // does not wrap, so 23:30 against an alarm at 0:30 gives 1 although the alarm is an hour
    // ahead.
    int compare;
    int hours, minutes;
};

class CountdownTable : public testing::TestWithParam<CountdownCase> {};

TEST_P(CountdownTable, MatchesWorkedExamples) {
    const CountdownCase& c = GetParam();
    // The row names the alarm first, but both functions take the clock first.
    EXPECT_EQ(compareClock(c.hour, c.minute, c.alarmHour, c.alarmMinute), c.compare);
    const Countdown left = computeCountdown(c.hour, c.minute, c.alarmHour, c.alarmMinute);
    EXPECT_EQ(left.hours, c.hours);
    EXPECT_EQ(left.minutes, c.minutes);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, CountdownTable,
    testing::Values(CountdownCase{7, 30, 7, 30, 0, 0, 0},     // the alarm minute
                    CountdownCase{7, 30, 7, 29, -1, 0, 1},    //
                    CountdownCase{7, 30, 7, 31, 1, 23, 59},   // just passed: tomorrow
                    CountdownCase{7, 30, 7, 20, -1, 0, 10},   //
                    CountdownCase{7, 30, 7, 19, -1, 0, 11},   //
                    CountdownCase{7, 30, 6, 45, -1, 0, 45},   // borrow
                    CountdownCase{7, 30, 6, 30, -1, 1, 0},    // no borrow
                    CountdownCase{7, 30, 8, 0, 1, 23, 30},    // carry
                    CountdownCase{7, 30, 9, 15, 1, 22, 15},   // carry
                    CountdownCase{7, 10, 9, 15, 1, 21, 55},   // no carry
                    CountdownCase{0, 30, 23, 30, 1, 1, 0},    // carry over midnight
                    CountdownCase{0, 30, 23, 20, 1, 1, 10},   //
                    CountdownCase{0, 5, 23, 55, 1, 0, 10},    //
                    CountdownCase{0, 5, 23, 54, 1, 0, 11},    //
                    CountdownCase{23, 59, 0, 0, -1, 23, 59},  //
                    CountdownCase{0, 0, 23, 59, 1, 0, 1},     // started at 23:59
                    CountdownCase{0, 0, 0, 1, 1, 23, 59}),
    [](const testing::TestParamInfo<CountdownCase>& info) {
        // Test names may hold only letters, digits and underscores and must not repeat, so both
        // times go in, joined by underscores: alarm7_30_at7_29.
        const CountdownCase& c = info.param;
        return "alarm" + std::to_string(c.alarmHour) + "_" + std::to_string(c.alarmMinute) + "_at" +
               std::to_string(c.hour) + "_" + std::to_string(c.minute);
    });

// Every alarm minute against every clock minute: the countdown is the minutes
// to the next alarm, modulo a day, and never an intermediate value.
TEST(Countdown, EqualsMinutesToNextAlarmForEveryPair) {
    int failures = 0;
    for (int alarm = 0; alarm < 1440; ++alarm) {
        for (int now = 0; now < 1440; ++now) {
            const Countdown left = computeCountdown(now / 60, now % 60, alarm / 60, alarm % 60);
            // The remainder of a negative number is negative in C++, hence the added day: alarm
            // 0:00 at 23:59 gives -1439, then 1. The second modulo takes the day off again when
            // the alarm lies ahead.
            const int expected = ((alarm - now) % 1440 + 1440) % 1440;
            const bool ok = left.hours >= 0 && left.hours <= 23 && left.minutes >= 0 &&
                            left.minutes <= 59 && left.hours * 60 + left.minutes == expected;
            // Counts each failing pair but prints the first five, as a wrong formula could fail on
            // a large part of two million pairs.
            if (!ok && ++failures <= 5)
                ADD_FAILURE() << "alarm " << alarm / 60 << ':' << alarm % 60 << " at " << now / 60
                              << ':' << now % 60 << " gives " << left.hours << ':' << left.minutes;
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(AlarmTime, IsOneMinuteAfterStartWrappingAtMidnight) {
    struct {
        int hour, minute, alarmHour, alarmMinute;
    } cases[] = {{7, 15, 7, 16}, {7, 59, 8, 0}, {23, 59, 0, 0}, {0, 0, 0, 1}};
    for (const auto& c : cases) {
        // -1 is no hour or minute, so an output left unwritten cannot pass.
        int32_t h = -1, m = -1;
        alarmAfter(c.hour, c.minute, h, m);
        EXPECT_EQ(h, c.alarmHour) << c.hour << ':' << c.minute;
        EXPECT_EQ(m, c.alarmMinute) << c.hour << ':' << c.minute;
    }
}

// A record made at a reading, then refreshed at a later one: the alarm is one
// minute after the first reading's wall-clock time, and the refresh counts
// down to it from the second's, whatever the calendar did in between.
TEST(AlarmRecord, SetsTheAlarmOneMinuteAheadAndCountsDownFromTheRefresh) {
    struct {
        const char* what;
        const char* zone;
        std::time_t made, refreshed;
        int alarmHour, alarmMinute;
        int compare, left;  // after the refresh, left in minutes
    } cases[] = {
        {"same minute", "UTC", 1810106110, 1810106140, 7, 16, -1, 1},  // 07:15:10, 07:15:40
        {"alarm minute", "UTC", 1810106110, 1810106165, 7, 16, 0, 0},  // 07:16:05
        {"hour turns", "UTC", 1810126799, 1810126800, 13, 0, 0, 0},    // 12:59:59, 13:00:00
        // 23:59:10: the alarm is 0:00 tomorrow, earlier in the day than 23:59.
        {"before midnight", "UTC", 1810166350, 1810166380, 0, 0, 1, 1},
        {"midnight", "UTC", 1810166350, 1810166405, 0, 0, 0, 0},  // 00:00:05
        // 01:59:30 CET, refreshed at 03:00 CEST: the skipped 02:00 is a day away.
        {"spring forward", "Europe/Berlin", 1806195570, 1806195600, 2, 0, 1, 23 * 60},
        // 02:59:30 CEST, refreshed at 02:00 CET: an hour to go again.
        {"fall back", "Europe/Berlin", 1824944370, 1824944400, 3, 0, -1, 60},
    };
    for (const auto& c : cases) {
        setenv("TZ", c.zone, 1);
        tzset();
        AlarmRecord* record = createRecord(c.made);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->alarmHour * 100 + record->alarmMinute, c.alarmHour * 100 + c.alarmMinute)
            << c.what;
        EXPECT_EQ(loadCountdown(record).hours * 60 + loadCountdown(record).minutes, 0) << c.what;
        EXPECT_EQ(record->buttonPressed.load(), 0) << c.what;
        updateTime(record, c.refreshed);
        EXPECT_EQ(isCurrentTimeBig(record), c.compare) << c.what;
        EXPECT_EQ(loadCountdown(record).hours * 60 + loadCountdown(record).minutes, c.left)
            << c.what;
        delete record;
    }
    setenv("TZ", "UTC", 1);
    tzset();
}

TEST(StatusLine, PrintsNumbersWithoutLeadingZeros) {
    char line[128];
    formatStatus(7, 5, 9, 0, 45, line, sizeof line);
    EXPECT_STREQ(line, "current time is------(7:5:9), remaining time until alarm------(0:45)\n");
}

}  // namespace
