#include "server/schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "server/stmThread.h"

namespace {

// Runs a test body in a time zone, restoring the previous one afterwards.
class Zone {
public:
    explicit Zone(const char* tz) {
        const char* old = std::getenv("TZ");
        hadOld_ = old != nullptr;
        // Copied before setenv, which may invalidate the pointer getenv returned.
        if (hadOld_) old_ = old;
        setenv("TZ", tz, 1);
        // Makes the C library read TZ again, which localtime_r, unlike localtime, need not do by
        // itself.
        tzset();
    }
    ~Zone() {
        // An unset TZ and an empty one are different settings, so an unset one is removed again
        // and not set to empty text.
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool hadOld_ = false;
    std::string old_;
};

// Counts weekdays from Sunday, as tm_wday does: bit(0) is 1 for Sunday, bit(6) is 64 for Saturday.
constexpr int32_t bit(int weekday) {
    return 1 << weekday;
}
constexpr int32_t kMonFri = bit(1) | bit(2) | bit(3) | bit(4) | bit(5);

AlarmPlan daily(int32_t hour, int32_t minute, int32_t days = kEveryDay, int32_t ring = 60) {
    return {true, hour, minute, days, ring};
}

struct TimeCase {
    const char* text;
    bool ok;
    int32_t hour, minute;
};

TEST(AlarmTime, AcceptsOnlyHoursAndTwoDigitMinutesOfTheDay) {
    const TimeCase cases[] = {
        {"06:45", true, 6, 45}, {"6:45", true, 6, 45},   {"0:00", true, 0, 0},
        {"00:00", true, 0, 0},  {"23:59", true, 23, 59}, {"24:00", false, 0, 0},
        {"12:60", false, 0, 0}, {"6:5", false, 0, 0},    {"06:45:00", false, 0, 0},
        {"", false, 0, 0},      {" 6:45", false, 0, 0},  {"6:45 ", false, 0, 0},
        {"06-45", false, 0, 0}, {"+6:45", false, 0, 0},  {"006:45", false, 0, 0},
        {"ab:cd", false, 0, 0}, {"0x6:45", false, 0, 0}, {":45", false, 0, 0},
    };
    for (const TimeCase& c : cases) {
        // Start from -1, which no case expects, so a time that is accepted but not written shows
        // up, even for 0:00.
        int32_t hour = -1, minute = -1;
        EXPECT_EQ(parseAlarmTime(c.text, hour, minute), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(hour, c.hour) << c.text;
            EXPECT_EQ(minute, c.minute) << c.text;
        }
    }
}

struct DaysCase {
    const char* text;
    bool ok;
    int32_t days;
    const char* formatted;
};

TEST(Days, NamesRangesAndCommas) {
    // fri-mon is bits 5, 6, 0 and 1, 32 + 64 + 1 + 2 = 99. The text is put together from Monday
    // on, so it reads mon,fri-sun. Two days in a row keep their comma (sat,sun), three or more
    // take a dash (wed-fri), and all seven become every day.
    const DaysCase cases[] = {
        {"mon", true, bit(1), "mon"},
        {"sun", true, bit(0), "sun"},
        {"mon-fri", true, kMonFri, "mon-fri"},
        {"sat,sun", true, bit(6) | bit(0), "sat,sun"},
        {"fri-mon", true, bit(5) | bit(6) | bit(0) | bit(1), "mon,fri-sun"},  // wraps
        {"sun-sat", true, kEveryDay, "every day"},
        {"mon-sun", true, kEveryDay, "every day"},
        {"mon,wed-fri", true, bit(1) | bit(3) | bit(4) | bit(5), "mon,wed-fri"},
        {"Mon-FRI", true, kMonFri, "mon-fri"},
        {"wed-wed", true, bit(3), "wed"},
        {"tue,tue", true, bit(2), "tue"},
        {"", false, 0, ""},
        {"monday", false, 0, ""},
        {"mon,", false, 0, ""},
        {",mon", false, 0, ""},
        {"mon-", false, 0, ""},
        {"mon--fri", false, 0, ""},
        {"mon-fri-sat", false, 0, ""},
        {"mon fri", false, 0, ""},
        {"mo", false, 0, ""},
        {"xyz", false, 0, ""},
    };
    for (const DaysCase& c : cases) {
        int32_t days = -1;
        EXPECT_EQ(parseDays(c.text, days), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(days, c.days) << c.text;
        EXPECT_EQ(formatDays(days), c.formatted) << c.text;
    }
}

TEST(Plan, SurvivesPackingWholeAtTheLimits) {
    // The largest and the smallest hour and minute, with long and short ring times, where a field
    // packed too narrowly would lose bits or spill into its neighbour.
    const AlarmPlan plans[] = {daily(23, 59, kEveryDay, kMaxRingMinutes),
                               daily(0, 0, bit(0), 1),
                               {false, 7, 5, kEveryDay, kDefaultRingMinutes}};
    for (const AlarmPlan& p : plans) {
        AlarmSettings settings;
        storePlan(settings, p);
        const AlarmPlan q = loadPlan(settings);
        EXPECT_EQ(q.daily, p.daily);
        EXPECT_EQ(q.hour, p.hour);
        EXPECT_EQ(q.minute, p.minute);
        EXPECT_EQ(q.days, p.days);
        EXPECT_EQ(q.ringMinutes, p.ringMinutes);
    }
}

// A change at run time is seen whole, the alarms after the first with it.
TEST(Plan, SeveralAlarmsSurviveTheSettingsWhole) {
    const AlarmTime list[] = {
        {6, 45, kMonFri}, {9, 0, bit(6) | bit(0)}, {23, 59, bit(3)}, {0, 0, kEveryDay}};
    AlarmSettings settings;
    for (int32_t n = 4; n >= 0; --n) {
        const AlarmPlan p = withAlarms(daily(0, 0, kEveryDay, 30), list, n);
        uint32_t before = 0, after = 0;
        loadPlan(settings, &before);
        storePlan(settings, p);
        const AlarmPlan q = loadPlan(settings, &after);
        EXPECT_NE(before, after) << n;
        EXPECT_TRUE(samePlan(p, q)) << n;
        ASSERT_EQ(alarmCount(q), n) << n;
        for (int32_t i = 0; i < n; ++i) {
            EXPECT_EQ(alarmOf(q, i).hour, list[i].hour) << n << " " << i;
            EXPECT_EQ(alarmOf(q, i).minute, list[i].minute) << n << " " << i;
            EXPECT_EQ(alarmOf(q, i).days, list[i].days) << n << " " << i;
        }
        EXPECT_EQ(q.ringMinutes, 30);
    }
    EXPECT_FALSE(samePlan(withAlarms(daily(0, 0), list, 2), withAlarms(daily(0, 0), list, 3)));
    // Each alarm's on, the first's included, goes along with it.
    for (int32_t off = 0; off < 4; ++off) {
        AlarmTime switched[4] = {list[0], list[1], list[2], list[3]};
        switched[off].on = false;
        const AlarmPlan p = withAlarms(daily(0, 0), switched, 4);
        storePlan(settings, p);
        const AlarmPlan q = loadPlan(settings);
        EXPECT_TRUE(samePlan(p, q)) << off;
        EXPECT_FALSE(samePlan(q, withAlarms(daily(0, 0), list, 4))) << off;
        for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(alarmOf(q, i).on, i != off) << off << " " << i;
        EXPECT_TRUE(anyAlarmOn(q));
    }
}

// 2026-03-02 is a Monday.
constexpr std::time_t kMonday0700Utc = 1772434800;
constexpr std::time_t kDay = 86400;

struct NextCase {
    const char* what;
    std::time_t now;
    AlarmPlan plan;
    int32_t minutes;  // countdown from now
};

// Each case: an alarm follows, and the countdown to it.
template <size_t N>
void expectNext(const NextCase (&cases)[N]) {
    for (const NextCase& c : cases) {
        const std::time_t at = nextAlarm(c.now, c.plan);
        // -1 means no alarm. ASSERT leaves this helper at the first such row, as a countdown to -1
        // would mean nothing.
        ASSERT_NE(at, -1) << c.what;
        EXPECT_EQ(minutesUntil(c.now, at), c.minutes) << c.what;
    }
}

// The nearest of several alarms, and the time of the alarm it belongs to.
TEST(NextAlarm, SeveralAlarmsTheNearestOfThem) {
    Zone utc("UTC");
    const AlarmTime bedside[] = {{6, 45, kMonFri}, {9, 0, bit(6) | bit(0)}};
    const AlarmPlan plan = withAlarms(daily(0, 0), bedside, 2);
    struct Case {
        const char* what;
        std::time_t now;
        int32_t next;  // minutes from now
        int32_t nextTime;
        int32_t since;  // minutes since the last alarm began
        int32_t lastTime;
    } cases[] = {
        {"Mon 07:00", kMonday0700Utc, 23 * 60 + 45, 6 * 60 + 45, 15, 6 * 60 + 45},
        {"Fri 07:00: Saturday 09:00", kMonday0700Utc + 4 * kDay, 26 * 60, 9 * 60, 15, 6 * 60 + 45},
        {"Sat 12:00: Sunday 09:00", kMonday0700Utc + 5 * kDay + 5 * 3600, 21 * 60, 9 * 60, 3 * 60,
         9 * 60},
        {"Sun 12:00: Monday 06:45", kMonday0700Utc + 6 * kDay + 5 * 3600, 18 * 60 + 45, 6 * 60 + 45,
         3 * 60, 9 * 60},
    };
    for (const Case& c : cases) {
        const Occurrence next = nextOccurrence(c.now, plan);
        const Occurrence last = previousOccurrence(c.now, plan);
        EXPECT_EQ(minutesUntil(c.now, next.at), c.next) << c.what;
        EXPECT_EQ(next.time, c.nextTime) << c.what;
        EXPECT_EQ((c.now - last.at) / 60, c.since) << c.what;
        EXPECT_EQ(last.time, c.lastTime) << c.what;
    }
    // Two at the same minute of the same day are one occurrence; off has none.
    const AlarmTime twice[] = {{6, 45, kMonFri}, {6, 45, bit(1)}};
    EXPECT_EQ(nextAlarm(kMonday0700Utc, withAlarms(daily(0, 0), twice, 2)),
              kMonday0700Utc + kDay - 15 * 60);
    EXPECT_EQ(nextAlarm(kMonday0700Utc, withAlarms(daily(0, 0), twice, 0)), -1);
    EXPECT_EQ(previousAlarm(kMonday0700Utc, withAlarms(daily(0, 0), twice, 0)), -1);
    // An alarm switched off is passed over; all of them off, none rings.
    AlarmTime weekdayOff[] = {{6, 45, kMonFri, false}, {9, 0, bit(6) | bit(0)}};
    EXPECT_EQ(nextAlarm(kMonday0700Utc, withAlarms(daily(0, 0), weekdayOff, 2)),
              kMonday0700Utc + 5 * kDay + 2 * 3600);
    EXPECT_EQ(previousAlarm(kMonday0700Utc, withAlarms(daily(0, 0), weekdayOff, 2)),
              kMonday0700Utc - kDay + 2 * 3600);
    weekdayOff[1].on = false;
    EXPECT_FALSE(anyAlarmOn(withAlarms(daily(0, 0), weekdayOff, 2)));
    EXPECT_EQ(nextAlarm(kMonday0700Utc, withAlarms(daily(0, 0), weekdayOff, 2)), -1);
    EXPECT_EQ(previousAlarm(kMonday0700Utc, withAlarms(daily(0, 0), weekdayOff, 2)), -1);
}

TEST(NextAlarm, EveryWeekdayAndTheWrapAroundInUtc) {
    Zone utc("UTC");
    const std::time_t mon0645 = kMonday0700Utc - 15 * 60;
    // The countdown goes by clock minutes and leaves out the seconds of now: at 06:45:59 it is
    // still 0, and from Saturday 06:45:30 to Monday 06:45 it is 48 * 60, though 47 h 59 min 30 s
    // remain. Friday 07:00 to Monday 06:45 is three days less 15 minutes, 71 * 60 + 45.
    const NextCase cases[] = {
        // mon-fri at 06:45, asked at 07:00 of each day of the week.
        {"Mon 07:00: Tuesday", kMonday0700Utc, daily(6, 45, kMonFri), 23 * 60 + 45},
        {"Tue 07:00: Wednesday", kMonday0700Utc + kDay, daily(6, 45, kMonFri), 23 * 60 + 45},
        {"Wed 07:00: Thursday", kMonday0700Utc + 2 * kDay, daily(6, 45, kMonFri), 23 * 60 + 45},
        {"Thu 07:00: Friday", kMonday0700Utc + 3 * kDay, daily(6, 45, kMonFri), 23 * 60 + 45},
        {"Fri 07:00: Monday", kMonday0700Utc + 4 * kDay, daily(6, 45, kMonFri), 71 * 60 + 45},
        {"Sat 07:00: Monday", kMonday0700Utc + 5 * kDay, daily(6, 45, kMonFri), 47 * 60 + 45},
        {"Sun 07:00: Monday", kMonday0700Utc + 6 * kDay, daily(6, 45, kMonFri), 23 * 60 + 45},
        // Before the alarm on a listed day: today.
        {"Mon 06:00", kMonday0700Utc - 3600, daily(6, 45, kMonFri), 45},
        {"Mon 06:35, the window", mon0645 - 600, daily(6, 45, kMonFri), 10},
        // Throughout the alarm minute, and just after it.
        {"Mon 06:45:00", mon0645, daily(6, 45, kMonFri), 0},
        {"Mon 06:45:59", mon0645 + 59, daily(6, 45, kMonFri), 0},
        {"Mon 06:46:00", mon0645 + 60, daily(6, 45, kMonFri), 23 * 60 + 59},
        // The alarm minute on a day that is not listed: no window, Monday next.
        {"Sat 06:45:30", mon0645 + 5 * kDay + 30, daily(6, 45, kMonFri), 48 * 60},
        {"Sat 06:35", mon0645 + 5 * kDay - 600, daily(6, 45, kMonFri), 48 * 60 + 10},
        // One day a week, asked just after it: six days and 23:59 on.
        {"Mon 06:46, mon only", mon0645 + 60, daily(6, 45, bit(1)), 7 * 24 * 60 - 1},
        // Across midnight.
        {"Sun 23:50, 00:05 daily", kMonday0700Utc - 7 * 3600 - 600, daily(0, 5), 15},
        {"Fri 23:59, sat,sun 00:00", kMonday0700Utc + 4 * kDay + 17 * 3600 - 60,
         daily(0, 0, bit(6) | bit(0)), 1},
        {"Sun 00:01, sat,sun 00:00", kMonday0700Utc - 7 * 3600 - 23 * 3600 - 59 * 60,
         daily(0, 0, bit(6) | bit(0)), 6 * 24 * 60 - 1},
    };
    expectNext(cases);
}

TEST(NextAlarm, NoListedDayHasNoAlarm) {
    Zone utc("UTC");
    // A mask with no day in it must end the search with -1 in both directions.
    EXPECT_EQ(nextAlarm(kMonday0700Utc, daily(6, 45, 0)), -1);
    EXPECT_EQ(previousAlarm(kMonday0700Utc, daily(6, 45, 0)), -1);
}

TEST(NextAlarm, PreviousAlarmIsTheLastThatBegan) {
    Zone utc("UTC");
    const std::time_t mon0645 = kMonday0700Utc - 15 * 60;
    EXPECT_EQ(previousAlarm(kMonday0700Utc, daily(6, 45, kMonFri)), mon0645);
    // An alarm that begins at this very second has begun; one second earlier the last one is
    // Friday's, three days back.
    EXPECT_EQ(previousAlarm(mon0645, daily(6, 45, kMonFri)), mon0645);
    EXPECT_EQ(previousAlarm(mon0645 - 1, daily(6, 45, kMonFri)), mon0645 - 3 * kDay);  // Friday
}

// Europe/Berlin: summer time from 2026-03-29 02:00 CET to 03:00 CEST, back on
// 2026-10-25 from 03:00 CEST to 02:00 CET.
TEST(NextAlarm, DaylightSavingDaysHaveTheirTrueLength) {
    Zone berlin("Europe/Berlin");
    const std::time_t sat0700Mar28 = 1774677600;  // 06:00 UTC
    const std::time_t sat0700Oct24 = 1792818000;  // 05:00 UTC
    // The usual wait from 07:00 to 06:45 is 23 h 45 min; the spring night takes an hour off and
    // the autumn night adds one. The week case starts on Monday 07:00, five days before that
    // Saturday, and loses the same hour. The skipped case starts on Sunday at 01:00 CET: 90
    // minutes on, the clock has jumped and shows 03:30 CEST.
    const NextCase cases[] = {
        // A 23-hour night: Sunday 06:45 CEST is 22 h 45 min away.
        {"spring forward", sat0700Mar28, daily(6, 45), 22 * 60 + 45},
        // A 25-hour night.
        {"fall back", sat0700Oct24, daily(6, 45), 24 * 60 + 45},
        // Sunday-only alarm asked from the previous Monday across the change.
        {"week across spring", sat0700Mar28 - 5 * kDay, daily(6, 45, bit(0)),
         5 * 24 * 60 + 23 * 60 + 45 - 60},
        // The skipped hour: 02:30 does not exist; mktime makes it 03:30 CEST.
        {"skipped time", sat0700Mar28 + 18 * 3600, daily(2, 30), 90},
    };
    expectNext(cases);
}

TEST(NextAlarm, ATimeTheClockShowsTwiceRingsOnce) {
    Zone berlin("Europe/Berlin");
    // 2026-10-25 00:00 CEST to 05:00 CET: 02:30 is shown twice.
    const std::time_t from = 1792879200, to = from + 6 * 3600;
    int rings = 0;
    // Each round asks again one minute after the alarm found, past its own minute, in which it
    // would be found once more. A second ring at the repeated 02:30 would make rings 2.
    for (std::time_t t = from; t < to;) {
        const std::time_t at = nextAlarm(t, daily(2, 30));
        ASSERT_NE(at, -1);
        if (at >= to) break;
        ++rings;
        t = at + 60;
    }
    EXPECT_EQ(rings, 1);
}

TEST(NextAlarm, ATimeTheClockShowsTwiceIsItsFirstShowing) {
    Zone berlin("Europe/Berlin");
    // 2026-10-25 00:00 CEST; 02:30 CEST is 2.5 hours on, 02:30 CET an hour later.
    const std::time_t from = 1792879200, first = from + 9000;
    EXPECT_EQ(nextAlarm(from, daily(2, 30)), first);
    EXPECT_EQ(previousAlarm(first + 3600, daily(2, 30)), first);          // at the second showing
    // From 02:30 CEST to the next day's 02:30 CET is 25 hours, hence the extra 3600.
    EXPECT_EQ(nextAlarm(first + 60, daily(2, 30)), first + kDay + 3600);  // Monday 02:30 CET
}

TEST(RingOver, AfterTheRingMinutesOfADailyAlarmOnly) {
    struct Case {
        AlarmPlan plan;
        // Both are minutes on one running count, with -1 in alarm standing for no alarm. Ringing
        // is over once clock - alarm reaches the plan's ring minutes: 1059 - 1000 = 59 is under
        // 60, 1060 - 1000 = 60 is not.
        int32_t alarm, clock;
        bool over;
    } cases[] = {
        {daily(6, 45, kEveryDay, 1), 1000, 1000, false},  // the alarm minute
        {daily(6, 45, kEveryDay, 1), 1000, 1001, true},   // one minute after it began
        {daily(6, 45, kEveryDay, 60), 1000, 1059, false},
        {daily(6, 45, kEveryDay, 60), 1000, 1060, true},
        {daily(6, 45, kEveryDay, 60), 1000, 990, false},    // in the window before it
        {daily(6, 45, kEveryDay, 60), -1, 5000, false},     // no alarm known
        {{false, 6, 45, kEveryDay, 1}, 1000, 9000, false},  // once: rings until acknowledged
    };
    for (const Case& c : cases)
        EXPECT_EQ(ringOver(c.plan, c.alarm, c.clock), c.over) << c.alarm << " " << c.clock;
}

TEST(Describe, NamesTimeDaysAndRingLimitOrTheStartRule) {
    EXPECT_EQ(describeAlarm(daily(6, 45, kMonFri, 30), 0, 0),
              "daily at 06:45, mon-fri, an unacknowledged alarm stops after 30 min");
    EXPECT_EQ(describeAlarm({false, 0, 0, kEveryDay, 60}, 7, 5),
              "one minute after start (07:05), rings once");
    AlarmTime two[] = {{6, 45, kMonFri, false}, {9, 0, bit(6) | bit(0)}};
    EXPECT_EQ(describeAlarm(withAlarms(daily(0, 0, kEveryDay, 30), two, 2), 0, 0),
              "daily at 06:45, mon-fri (switched off) and 09:00, sat,sun, an unacknowledged "
              "alarm stops after 30 min");
    two[1].on = false;
    EXPECT_EQ(describeAlarm(withAlarms(daily(0, 0, kEveryDay, 30), two, 2), 0, 0), "off");
}

// What came from outside, fit for a log line: nothing that moves the
// terminal, no bytes that are not ASCII, no quote that ends the quote early,
// and cut.
TEST(QuoteForLog, EscapesAndCuts) {
    const struct {
        std::string text;
        const char* quoted;
    } rows[] = {
        {"07:15", "07:15"},
        {"", ""},
        {"\x1b[2J\x1b[31mFAKE", "\\x1b[2J\\x1b[31mFAKE"},
        {std::string("07:15\0garbage", 13), "07:15\\x00garbage"},
        {"\xff\xfe\xc3\xa9", "\\xff\\xfe\\xc3\\xa9"},
        {"it's \\ \n\r\t\x7f", "it\\'s \\\\ \\x0a\\x0d\\x09\\x7f"},
        {std::string(40, 'a'), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {std::string(41, 'a'), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa..."},
        // An escape is never split at the cut.
        {std::string(38, 'a') + "\x1b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa..."},
        {std::string(16 << 20, '\x1b'), "\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b..."},
    };
    for (const auto& row : rows) EXPECT_EQ(quoteForLog(row.text), row.quoted) << row.quoted;
}

}  // namespace
