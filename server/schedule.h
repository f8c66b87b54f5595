// The alarm's vocabulary: its settings, the plan, the phase, the day lists,
// their texts, and when a daily alarm next rings.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// Weekday bits as struct tm counts them: bit 0 Sunday .. bit 6 Saturday.
inline constexpr int32_t kEveryDay = 0x7f;
inline constexpr int32_t kDefaultRingMinutes = 60;
inline constexpr int32_t kMaxRingMinutes = 720;
inline constexpr int32_t kDefaultSnoozeMinutes = 9;
inline constexpr int32_t kMaxSnoozeMinutes = 30;

// An alarm setting as one number: a minute of the day (0..1439), or one of these.
inline constexpr int32_t kAlarmOneMinute = -1;  // one minute after start
inline constexpr int32_t kAlarmOff = -2;        // disabled

// Where the alarm stands, as the server shows it outside.
// Snoozed: rung, silenced for a while, and ringing again then.
enum class Phase : int32_t { Idle, Window, Ringing, Acknowledged, Snoozed };

// Daily alarms at most in one plan.
inline constexpr int32_t kMaxAlarms = 4;

// One daily alarm: its local time, weekday bits, and whether it is on (an
// alarm switched off keeps its time and days and its place in the list).
struct AlarmTime {
    int32_t hour;
    int32_t minute;
    int32_t days;
    bool on = true;
};

struct AlarmPlan {
    bool daily;           // false: one minute after start, rings at most once
    int32_t hour;         // the first daily alarm: 0 to 23
    int32_t minute;       // 0 to 59
    int32_t days;         // weekday bits; 0 when daily means no alarm at all (off)
    int32_t ringMinutes;  // 1 to kMaxRingMinutes
    // The daily alarms after the first, each with its own days.
    int32_t moreCount = 0;
    AlarmTime more[kMaxAlarms - 1] = {};
    bool on = true;  // the first daily alarm is switched on
};

// The daily alarms of a plan, the first one first, those switched off
// included; none when it is off or not daily.
int32_t alarmCount(const AlarmPlan& plan);
// True when a daily alarm of the plan is switched on.
bool anyAlarmOn(const AlarmPlan& plan);
AlarmTime alarmOf(const AlarmPlan& plan, int32_t index);
// A daily plan of these alarms (off when there are none), keeping the ring
// minutes of base.
AlarmPlan withAlarms(const AlarmPlan& base, const AlarmTime* alarms, int32_t count);
bool samePlan(const AlarmPlan& a, const AlarmPlan& b);

// The first daily alarm and the ring minutes in one word.
inline int32_t packPlan(const AlarmPlan& p) {
    return (p.daily ? 1 : 0) | (p.hour & 0x1f) << 1 | (p.minute & 0x3f) << 6 |
           (p.days & 0x7f) << 12 | (p.ringMinutes & 0x3ff) << 19 | (p.on ? 0 : 1) << 29;
}
inline AlarmPlan unpackPlan(int32_t v) {
    AlarmPlan plan{(v & 1) != 0, v >> 1 & 0x1f, v >> 6 & 0x3f, v >> 12 & 0x7f, v >> 19 & 0x3ff};
    plan.on = (v >> 29 & 1) == 0;
    return plan;
}

// The plan as the loops that read it every pass see it, changed at run time
// by one writer at a time (main at start, then the MQTT client): a sequence
// lock over atomic words. A reader never waits for the writer; it reads again
// when a change came in between, so that it always gets one whole plan.
struct AlarmSettings {
    std::atomic<uint32_t> version{0};  // odd while a change is being written
    std::atomic<int32_t> packed{0};
    std::atomic<int32_t> moreCount{0};
    std::atomic<int32_t> more[kMaxAlarms - 1]{};
};
void storePlan(AlarmSettings& settings, const AlarmPlan& plan);
// The plan; in version (when given) the number of the change it is.
AlarmPlan loadPlan(const AlarmSettings& settings, uint32_t* version = nullptr);

// "H:MM" or "HH:MM", 00:00 to 23:59.
bool parseAlarmTime(const char* text, int32_t& hour, int32_t& minute);

// Weekday names mon..sun (any case), single days or ranges (fri-mon wraps),
// separated by commas; the weekday bits.
bool parseDays(const char* text, int32_t& days);

// "every day", or the days as ranges and commas starting Monday ("mon-fri",
// "sat,sun", "mon,wed-fri").
std::string formatDays(int32_t days);

// A day list as --days takes it, with surrounding white space allowed; false
// for anything else, an empty list and one over kLongestDayList characters
// included.
inline constexpr std::size_t kLongestDayList = 64;
bool parseDayList(std::string_view text, int32_t& days);

// The shortest list of the days, Monday first, that --days takes: runs of
// three or more as ranges (mon-sun for every day).
std::string formatDayList(int32_t days);

// Alarms as --alarm takes them: "off", or up to kMaxAlarms of
// HH:MM[@DAYS][/off] separated by blanks (days -1 where none is given; /off:
// the alarm is kept switched off). The error text, or empty when it is good;
// what it quotes of the text is escaped and cut (quoteForLog).
std::string parseAlarmList(std::string_view text, std::vector<AlarmTime>& alarms, bool& off);

// The plan's daily alarms in that form ("06:45@mon-fri 09:00@sat,sun/off"),
// or "off" when there are none.
std::string formatAlarmList(const AlarmPlan& plan);

// "HH:MM" (one- or two-digit hour 0..23, two-digit minute), the same with
// ":00" seconds, or "off", with surrounding white space allowed; false for
// anything else.
bool parseAlarmPayload(std::string_view payload, int32_t& alarm);

// A switch's payload, ON or OFF with blanks around it allowed.
bool parseSwitchPayload(std::string_view payload, bool& on);

// Text that came from outside, fit for a log line between quotes: printable
// ASCII as it is, a backslash or quote escaped, any other byte as \xNN; at
// most kQuotedLength characters, then "..." when some was left out.
inline constexpr std::size_t kQuotedLength = 40;
std::string quoteForLog(std::string_view text);

// "HH:MM" of a minute of the day.
std::string formatAlarm(int32_t minuteOfDay);

// Local date and time with the zone's offset: 2026-03-05T07:05:00+01:00.
std::string formatLocalIso(const std::tm& local);

// The start line's description of the alarm: "daily at 06:45, mon-fri, an
// unacknowledged alarm stops after 60 min" (several: "daily at 06:45, mon-fri
// and 09:00, sat,sun, ..."), "off", or "one minute after start (07:05), rings
// once".
std::string describeAlarm(const AlarmPlan& plan, int32_t onceHour, int32_t onceMinute);

// For a daily plan: the start, in calendar time, of the first alarm minute
// that has not ended at now (so during the alarm minute, that minute), or -1
// when no day is listed. Local times are converted with mktime
// (tm_isdst = -1) under the process's time lock, so daylight-saving days have
// their true length: an alarm time that the clock skips rings at the time
// mktime makes of it (the hour after), one that the clock shows twice rings once.
// With several alarms, the nearest of them; two at the same minute are one.
std::time_t nextAlarm(std::time_t now, const AlarmPlan& plan);

// The start of the last alarm minute that began at or before now, or -1.
std::time_t previousAlarm(std::time_t now, const AlarmPlan& plan);

// An alarm minute and the time of day of the alarm it belongs to (hour * 60
// + minute; the clock may show another time there on a daylight-saving day).
struct Occurrence {
    std::time_t at;  // -1: none
    int32_t time;
};
Occurrence nextOccurrence(std::time_t now, const AlarmPlan& plan);
Occurrence previousOccurrence(std::time_t now, const AlarmPlan& plan);

// Whole minutes from now's minute to the alarm minute at `at` (0 during it).
int32_t minutesUntil(std::time_t now, std::time_t at);

// localtime_r of at into out, under the lock around the C library's
// local-time conversions, which share the time zone state (localtime_r,
// mktime, tzset); false when at can't be expressed in local time.
bool toLocalTime(std::time_t at, std::tm& out);
