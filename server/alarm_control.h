// What the MQTT client sees of the alarm and what it asks of it. The alarm's
// threads publish into atomics and the client reads them; the client posts
// requests into atomics and the main loop takes them. Neither side ever
// waits for the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "mqtt_format.h"

struct AlarmRecord;

inline constexpr int32_t kNoRequest = -100;

struct AlarmControl {
    // Written by the main thread: the setting and the minute the countdown runs to.
    std::atomic<int32_t> alarm{kAlarmOneMinute};
    std::atomic<int32_t> days{kEveryDay};
    std::atomic<int32_t> countdownMinute{-1};
    // The main loop's last clock reading. The client reads the clock here
    // rather than calling time() itself: a preloaded test clock
    // (libfaketime) is not safe to call from two threads.
    std::atomic<int64_t> clockSeconds{0};
    // Written by the board thread: led | buzzer << 1 | motor << 2.
    std::atomic<int32_t> levels{0};
    std::atomic<int32_t> board{0};
    // Written by the clock feed.
    std::atomic<int32_t> clockDevice{0};
    // Written by the MQTT client, taken by the main loop.
    std::atomic<int32_t> requestedAlarm{kNoRequest};
    std::atomic<int32_t> requestedDays{kNoRequest};
};

// The process's one control record.
AlarmControl* alarmControl();

// Board thread: the levels it just sent.
void publishLevels(int32_t led, int32_t buzzer, int32_t motor);
void publishBoard(bool connected);
void publishClockDevice(bool connected);

// Main thread, once a second before the countdown is recomputed: applies a
// setting the client posted. Logs what it changed.
void applyAlarmRequests(AlarmRecord* record, AlarmControl* control);

// Main thread at start: a setting from the state file or the options.
void setAlarmSetting(AlarmRecord* record, AlarmControl* control, int32_t alarm, int32_t days);

// Main thread, after each clock reading.
void publishClock(const AlarmRecord* record, AlarmControl* control);

// The state as the client publishes it, read from the atomics alone.
StateView readState(const AlarmRecord* record, const AlarmControl* control);

// The client: acknowledges the alarm as the board's button word does, when
// it is ringing; false (and nothing done) otherwise.
bool acknowledgeFromMqtt(AlarmRecord* record, const AlarmControl* control);
