/*
 * Keeps the alarm record current and lets other threads read it without a lock. On the main
 * thread, updateTime takes one clock reading into the record and derives the countdown from it, by
 * date for a daily plan and by clock face otherwise. announceSecond then publishes that reading
 * with a counter and wakes the threads blocked in awaitSecond, so it has to run after the update.
 * Values made of several parts are packed into one atomic integer, and release stores pair with
 * the acquire loads of the readers.
 */
#include "time.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "common/log.h"
#include "common/tick.h"

int compareClock(int32_t hour, int32_t minute, int32_t alarmHour, int32_t alarmMinute) {
    if (hour > alarmHour) return 1;
    if (hour < alarmHour) return -1;
    if (minute > alarmMinute) return 1;
    if (minute < alarmMinute) return -1;
    return 0;
}

Countdown computeCountdown(int32_t hour, int32_t minute, int32_t alarmHour, int32_t alarmMinute) {
    int32_t hours = 0;
    int32_t minutes = 0;
    switch (compareClock(hour, minute, alarmHour, alarmMinute)) {
        case 1:  // passed today: the next alarm is tomorrow
            // Counts the hours left after the current one, with the rest of this hour in the
            // minutes: at 22:10 for 7:50 this gives 8 h and 100 min, carried to 9:40. The minutes
            // never exceed 119, so one carry is enough.
            hours = 23 - hour + alarmHour;
            minutes = 60 - minute + alarmMinute;
            if (minutes >= 60) {
                minutes -= 60;
                hours += 1;
            }
            break;
        case -1:  // later today
            hours = alarmHour - hour;
            minutes = alarmMinute - minute;
            // Borrows an hour: from 6:50 to 8:10 is 2 h and -40 min, which becomes 1:20.
            if (minutes < 0) {
                minutes += 60;
                hours -= 1;
            }
            break;
        default:  // the alarm minute
            break;
    }
    return {hours, minutes};
}

void alarmAfter(int32_t hour, int32_t minute, int32_t& alarmHour, int32_t& alarmMinute) {
    alarmMinute = minute + 1;
    alarmHour = hour;
    if (alarmMinute == 60) {
        alarmMinute = 0;
        alarmHour += 1;
        if (alarmHour == 24) alarmHour = 0;
    }
}

// Minutes and seconds 0 to 60 take a byte each; hours (which a daily
// countdown lets exceed 23) take the bits above.
void storeCountdown(AlarmRecord* record, Countdown left) {
    // 26:40 is stored as 26 * 256 + 40 = 6696.
    record->remaining.store(left.hours << 8 | (left.minutes & 0xFF), std::memory_order_release);
}

Countdown loadCountdown(const AlarmRecord* record) {
    const int32_t packed = record->remaining.load(std::memory_order_acquire);
    return {packed >> 8, packed & 0xFF};
}

void storeClock(AlarmRecord* record, ClockTime now) {
    record->currentTime.store(now.hour << 16 | (now.minute & 0xFF) << 8 | (now.second & 0xFF),
                              std::memory_order_release);
}

ClockTime loadClock(const AlarmRecord* record) {
    const int32_t packed = record->currentTime.load(std::memory_order_acquire);
    return {packed >> 16, packed >> 8 & 0xFF, packed & 0xFF};
}

bool takeReading(AlarmRecord* record, std::time_t now) {
    std::tm local{};
    // Returns before the first store, so a failed conversion leaves the whole previous reading in
    // place.
    if (!toLocalTime(now, local)) return false;
    record->clockSeconds = now;
    record->clockMinute.store(static_cast<int32_t>(now / 60), std::memory_order_relaxed);
    storeClock(record, {local.tm_hour, local.tm_min, local.tm_sec});
    return true;
}

namespace {
void readClock(AlarmRecord* record, std::time_t now) {
    static bool said = false;  // main thread only
    if (!takeReading(record, now) && !said) {
        log_warnx("the clock can't be read as local time; keeping the previous reading");
        said = true;
    }
}

// The real-time clock, not time(): that reads a coarse clock which can still
// show the second before for a few milliseconds after it ended.
std::time_t clockNow() {
    return wallClock().tv_sec;
}
}  // namespace

AlarmRecord* createRecord(std::time_t now) {
    // The braces zero every field, so the countdown and flags start at 0. If the first reading
    // fails, the clock stays at 0:00:00 and the alarm becomes 0:01.
    auto* record = new (std::nothrow) AlarmRecord{};
    if (record == nullptr) return nullptr;
    // -1 means no alarm, since 0 would be a real minute, the first of 1970.
    record->nextAlarmMinute.store(-1, std::memory_order_relaxed);
    record->lastAlarmMinute.store(-1, std::memory_order_relaxed);
    record->snoozeMinutes = kDefaultSnoozeMinutes;
    readClock(record, now);
    const ClockTime reading = loadClock(record);
    alarmAfter(reading.hour, reading.minute, record->alarmHour, record->alarmMinute);
    return record;
}

AlarmRecord* createRecord() {
    return createRecord(clockNow());
}

int isCurrentTimeBig(AlarmRecord* record) {
    const ClockTime now = loadClock(record);
    return compareClock(now.hour, now.minute, record->alarmHour, record->alarmMinute);
}

AlarmRecord* updateTime(AlarmRecord* record) {
    return updateTime(record, clockNow());
}

AlarmRecord* updateTime(AlarmRecord* record, std::time_t reading) {
    readClock(record, reading);
    const ClockTime now = loadClock(record);
    const AlarmPlan plan = loadPlan(record->settings);
    if (plan.daily) {
        // Main thread only: the board thread takes a daily alarm's time from the plan.
        record->alarmHour = plan.hour;
        record->alarmMinute = plan.minute;
        // Works from the reading kept in the record, not from the argument, which may have failed
        // to convert.
        const Occurrence next = nextOccurrence(record->clockSeconds, plan);
        const std::time_t at = next.at;
        // No listed day: a countdown that never reaches the window.
        const int32_t left = at == -1 ? 9999 * 60 : minutesUntil(record->clockSeconds, at);
        // 1500 minutes are stored as 25:00, and a plan without a listed day as 9999:00.
        storeCountdown(record, {left / 60, left % 60});
        const Occurrence last = previousOccurrence(record->clockSeconds, plan);
        record->lastAlarmMinute.store(last.at == -1 ? -1 : static_cast<int32_t>(last.at / 60),
                                      std::memory_order_relaxed);
        record->lastAlarmTime.store(last.time, std::memory_order_relaxed);
        record->nextAlarmTime.store(next.time, std::memory_order_relaxed);
        // Stored last: a reader that sees it sees its countdown too.
        record->nextAlarmMinute.store(at == -1 ? -1 : static_cast<int32_t>(at / 60),
                                      std::memory_order_release);
        return record;
    }
    storeCountdown(record,
                   computeCountdown(now.hour, now.minute, record->alarmHour, record->alarmMinute));
    return record;
}

// The time as storeClock packs it (21 bits), the count above it, from 1.
int32_t packAnnounced(ClockTime now, int32_t count) {
    const uint32_t time = static_cast<uint32_t>(now.hour) << 16 |
                          static_cast<uint32_t>(now.minute & 0xFF) << 8 |
                          static_cast<uint32_t>(now.second & 0xFF);
    // The count part runs from 1 to 1023 and then starts again at 1, so the word is never 0.
    // Unsigned arithmetic lets it reach the top bit, and the packed value may therefore be
    // negative.
    return static_cast<int32_t>((static_cast<uint32_t>(count) % 1023 + 1) << 21 | time);
}

ClockTime unpackAnnounced(int32_t packed) {
    // The hour is masked to its 5 bits to drop the count above it.
    return {packed >> 16 & 0x1F, packed >> 8 & 0xFF, packed & 0xFF};
}

void announceSecond(AlarmRecord* record) {
    static int32_t count = 0;  // main thread only
    // Stored before the notify, because a woken waiter compares the value again and would go back
    // to sleep on the old one. The count makes the word differ even if the clock shows the same
    // time twice running.
    record->announced.store(packAnnounced(loadClock(record), count++), std::memory_order_release);
    record->announced.notify_all();
}

int32_t awaitSecond(const AlarmRecord* record, int32_t seen) {
    record->announced.wait(seen, std::memory_order_acquire);
    // This second load may already see a later second than the one that ended the wait, so a slow
    // reader skips to the latest.
    return record->announced.load(std::memory_order_acquire);
}

void formatStatus(int32_t hour, int32_t minute, int32_t second, int32_t remainingHours,
                  int32_t remainingMinutes, char* out, std::size_t size) {
    // Numbers are not zero-padded: 7:05:09 prints as 7:5:9.
    std::snprintf(out, size,
                  "current time is------(%d:%d:%d), remaining time until alarm------(%d:%d)\n",
                  hour, minute, second, remainingHours, remainingMinutes);
}

void printTime(AlarmRecord* record) {
    char line[128];
    const ClockTime now = loadClock(record);
    const Countdown left = loadCountdown(record);
    formatStatus(now.hour, now.minute, now.second, left.hours, left.minutes, line, sizeof line);
    // Cuts the newline that formatStatus appends; without one, strcspn gives the length and the
    // write changes nothing.
    line[std::strcspn(line, "\n")] = '\0';
    log_debug("%s", line);
}
