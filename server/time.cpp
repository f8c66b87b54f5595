#include "time.h"

#include "common/console.h"

#include <cstdio>
#include <new>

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
    record->clockSeconds = std::time(nullptr);
    lockLocalTime();  // mktime of the daily schedule shares the zone state
    record->clockBreakdown = std::localtime(&record->clockSeconds);
    record->clockMinute.store(static_cast<int32_t>(record->clockSeconds / 60),
                              std::memory_order_relaxed);
    record->currentHour.store(record->clockBreakdown->tm_hour, std::memory_order_relaxed);
    record->currentMinute.store(record->clockBreakdown->tm_min, std::memory_order_relaxed);
    record->currentSecond.store(record->clockBreakdown->tm_sec, std::memory_order_relaxed);
    unlockLocalTime();
}
}  // namespace

AlarmRecord* createRecord() {
    auto* record = new (std::nothrow) AlarmRecord{};
    if (record == nullptr) return nullptr;
    record->nextAlarmMinute.store(-1, std::memory_order_relaxed);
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
    const AlarmPlan plan = loadPlan(record->settings);
    if (plan.daily) {
        // Main thread only: the board thread takes a daily alarm's time from the plan.
        record->alarmHour = plan.hour;
        record->alarmMinute = plan.minute;
        const std::time_t at = nextAlarm(record->clockSeconds, plan);
        // No listed day: a countdown that never reaches the window.
        const int32_t left = at == -1 ? 9999 * 60 : minutesUntil(record->clockSeconds, at);
        record->remainingMinutes.store(left % 60, std::memory_order_relaxed);
        record->remainingHours.store(left / 60, std::memory_order_release);
        // Stored last: a reader that sees it sees its countdown too.
        record->nextAlarmMinute.store(at == -1 ? -1 : static_cast<int32_t>(at / 60),
                                      std::memory_order_release);
        return record;
    }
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
    say(kDebug, line);
}
