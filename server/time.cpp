#include "time.h"

#include <cstdio>
#include <new>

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

namespace {
void readClock(AlarmRecord* record) {
    // The real-time clock, not time(): that reads a coarse clock which can
    // still show the second before for a few milliseconds after it ended.
    record->clockSeconds = static_cast<std::time_t>(wallClockNanos() / kNanosPerSecond);
    record->clockBreakdown = std::localtime(&record->clockSeconds);
    record->currentHour.store(record->clockBreakdown->tm_hour, std::memory_order_relaxed);
    record->currentMinute.store(record->clockBreakdown->tm_min, std::memory_order_relaxed);
    record->currentSecond.store(record->clockBreakdown->tm_sec, std::memory_order_relaxed);
}
}  // namespace

AlarmRecord* createRecord() {
    auto* record = new (std::nothrow) AlarmRecord{};
    if (record == nullptr) return nullptr;
    readClock(record);
    alarmAfter(record->currentHour.load(std::memory_order_relaxed),
               record->currentMinute.load(std::memory_order_relaxed), record->alarmHour,
               record->alarmMinute);
    return record;
}

int isCurrentTimeBig(AlarmRecord* record) {
    return compareClock(record->currentHour.load(std::memory_order_relaxed),
                        record->currentMinute.load(std::memory_order_relaxed), record->alarmHour,
                        record->alarmMinute);
}

AlarmRecord* updateTime(AlarmRecord* record) {
    readClock(record);
    const Countdown left = computeCountdown(record->currentHour.load(std::memory_order_relaxed),
                                            record->currentMinute.load(std::memory_order_relaxed),
                                            record->alarmHour, record->alarmMinute);
    record->remainingMinutes.store(left.minutes, std::memory_order_relaxed);
    record->remainingHours.store(left.hours, std::memory_order_release);
    return record;
}

void formatStatus(int32_t hour, int32_t minute, int32_t second, int32_t remainingHours,
                  int32_t remainingMinutes, char* out, std::size_t size) {
    std::snprintf(out, size,
                  "current time is------(%d:%d:%d), remaining time until alarm------(%d:%d)\n",
                  hour, minute, second, remainingHours, remainingMinutes);
}

void printTime(AlarmRecord* record) {
    char line[128];
    formatStatus(record->currentHour.load(std::memory_order_relaxed),
                 record->currentMinute.load(std::memory_order_relaxed),
                 record->currentSecond.load(std::memory_order_relaxed),
                 record->remainingHours.load(std::memory_order_acquire),
                 record->remainingMinutes.load(std::memory_order_relaxed), line, sizeof line);
    std::fputs(line, stdout);
}
