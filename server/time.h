// The alarm record shared by the server's threads, and its minute countdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "alarm.h"
#include "schedule.h"

struct Countdown {
    int32_t hours;
    int32_t minutes;
};

struct ClockTime {
    int32_t hour;
    int32_t minute;
    int32_t second;
};

// One per process, never freed. Each field has one writer thread. The
// current time and the countdown cross threads, each packed into one atomic
// value (storeClock, storeCountdown), so that a reader always gets one whole
// reading; the acknowledge flag is atomic too.
struct AlarmRecord {
    int32_t alarmHour;
    int32_t alarmMinute;
    std::atomic<int32_t> currentTime;  // hour << 16 | minute << 8 | second
    std::atomic<int32_t> remaining;    // hours << 8 | minutes
    std::atomic<int32_t> buttonPressed;
    std::time_t clockSeconds;
    // The alarm plan, read by the main loop and the board thread every pass.
    AlarmSettings settings;
    // The reading in whole minutes since 1970 (main thread).
    std::atomic<int32_t> clockMinute;
    // A daily plan's next alarm minute (the current one during it), in whole
    // minutes since 1970, or -1 (main thread).
    std::atomic<int32_t> nextAlarmMinute;
    // A daily plan's latest alarm minute that has begun, or -1 (main thread;
    // stored before nextAlarmMinute).
    std::atomic<int32_t> lastAlarmMinute;
    // The time of day (h * 60 + m) of the alarms of the two minutes above
    // (main thread; stored before nextAlarmMinute).
    std::atomic<int32_t> nextAlarmTime;
    std::atomic<int32_t> lastAlarmTime;
    // Set to 0 by the board thread when a watcher is no longer wanted.
    std::atomic<int32_t> watcherWanted;
    // Set to 1 by a snooze command, taken by the board thread's next second.
    std::atomic<int32_t> snoozeRequested;
    // Minutes a snooze lasts; set before the threads start.
    int32_t snoozeMinutes;
    // The main loop's last new second: its time of day with a count of
    // such seconds in one word (packAnnounced), stored (release) and notified
    // once the record holds it. The clock feed waits on it, so that its
    // line leaves with the refresh, once a second, and shows that second.
    std::atomic<int32_t> announced;
};

// The time of a second and the count of seconds announced before it
// (wrapping), as one value; 0 is never a packed value.
int32_t packAnnounced(ClockTime now, int32_t count);
ClockTime unpackAnnounced(int32_t packed);

// Main loop: the second now in the record is new; wakes the clock feed.
void announceSecond(AlarmRecord* record);

// Clock feed: waits until a second other than `seen` (a packed value) has
// been announced, and returns it.
int32_t awaitSecond(const AlarmRecord* record, int32_t seen);

// 1 when hour:minute is later in the day than alarmHour:alarmMinute, -1 when
// earlier, 0 when the same.
int compareClock(int32_t hour, int32_t minute, int32_t alarmHour, int32_t alarmMinute);

// Whole hours and minutes from hour:minute until the clock next shows the
// alarm time; 0:00 throughout the alarm minute.
Countdown computeCountdown(int32_t hour, int32_t minute, int32_t alarmHour, int32_t alarmMinute);

// The alarm one minute after hour:minute, wrapping at midnight.
void alarmAfter(int32_t hour, int32_t minute, int32_t& alarmHour, int32_t& alarmMinute);

// The countdown and the current time as the main thread published them:
// each store and load is of one whole reading, never parts of two.
void storeCountdown(AlarmRecord* record, Countdown left);
Countdown loadCountdown(const AlarmRecord* record);
void storeClock(AlarmRecord* record, ClockTime now);
ClockTime loadClock(const AlarmRecord* record);

// Takes the reading of calendar time now into the record: its local time,
// the clock fields and the current time. False, and the record unchanged,
// when now can't be converted to local time (a clock set absurdly far ahead).
bool takeReading(AlarmRecord* record, std::time_t now);

// A new record from one clock reading, with the alarm one minute ahead and
// the countdown and the flag 0; null when out of memory. The second form
// takes the reading now (calendar seconds) instead of the clock's.
AlarmRecord* createRecord();
AlarmRecord* createRecord(std::time_t now);

int isCurrentTimeBig(AlarmRecord* record);

// Takes a new clock reading and recomputes the countdown: for a daily plan to
// the next alarm that will ring (hours may then exceed 23), otherwise to the
// alarm time as the clock shows it. A reading that can't be converted keeps
// the previous one, which is said once. Main thread only. The second form
// takes the reading given (calendar seconds) instead of the clock's.
AlarmRecord* updateTime(AlarmRecord* record);
AlarmRecord* updateTime(AlarmRecord* record, std::time_t reading);

// Prints the record's status line.
void printTime(AlarmRecord* record);

// Formats the status line of printTime into out (at least 100 bytes).
void formatStatus(int32_t hour, int32_t minute, int32_t second, int32_t remainingHours,
                  int32_t remainingMinutes, char* out, std::size_t size);
