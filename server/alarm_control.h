// What the MQTT client sees of the alarm and what it changes: the one
// interface between the core and server/mqtt/. The alarm's threads publish
// into atomics and the client reads them; the client changes the plan
// through its one atomic word, which the main loop and the board thread read
// every pass. Neither side ever waits for the other. The control record is
// made once in main and handed by pointer, as the alarm record is.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "schedule.h"

struct AlarmRecord;

// The phase from what the alarm's threads show: ringing while the buzzer is
// on, acknowledged while the acknowledgement holds in the window, window
// while the countdown is in it.
Phase phaseOf(bool inWindow, bool buzzer, bool acknowledged);

// Everything the state message tells.
struct StateView {
    int32_t alarm;  // minute of the day, kAlarmOneMinute or kAlarmOff
    int32_t days;   // weekday bits
    Phase phase;
    bool hasRemaining;  // false when no alarm is ahead
    int32_t remainingHours;
    int32_t remainingMinutes;
    int32_t led, buzzer, motor;
    bool board;
    bool clockDevice;
    std::string next;  // local ISO 8601 date and time; empty for none
};

struct AlarmControl {
    // The setting as MQTT shows it (kAlarmOneMinute, kAlarmOff or a minute of
    // the day) and its days, also while the one-minute alarm runs. Written at
    // start by the main thread, then by the MQTT client alone.
    std::atomic<int32_t> alarm{kAlarmOneMinute};
    std::atomic<int32_t> days{kEveryDay};
    // The one-minute alarm's minute, in minutes since 1970 (-1: none).
    std::atomic<int32_t> onceMinute{-1};
    // Written by the board thread: led | buzzer << 1 | motor << 2.
    std::atomic<int32_t> levels{0};
    std::atomic<int32_t> board{0};
    // Written by the clock feed.
    std::atomic<int32_t> clockDevice{0};
};

// The publishing is inline, so that the board thread and the clock feed need
// no more code to link (the fuzz target of the board thread builds them on
// their own).

// Board thread: the levels it just sent; board connected or gone.
inline void publishLevels(AlarmControl* control, int32_t led, int32_t buzzer, int32_t motor) {
    control->levels.store((led != 0 ? 1 : 0) | (buzzer != 0 ? 2 : 0) | (motor != 0 ? 4 : 0),
                          std::memory_order_relaxed);
}
inline void publishBoard(AlarmControl* control, bool connected) {
    control->board.store(connected ? 1 : 0, std::memory_order_relaxed);
}
// Clock feed: the device connected or lost.
inline void publishClockDevice(AlarmControl* control, bool connected) {
    control->clockDevice.store(connected ? 1 : 0, std::memory_order_relaxed);
}

// Sets the alarm (a minute of the day, kAlarmOff, or kAlarmOneMinute to keep
// the one-minute alarm) and its days: the plan follows, keeping its ring
// minutes; off is a daily plan without days. Main thread at start, then the
// MQTT client.
void setAlarmSetting(AlarmRecord* record, AlarmControl* control, int32_t alarm, int32_t days);

// The state as the client publishes it, read from the atomics alone.
StateView readState(const AlarmRecord* record, const AlarmControl* control);

// The client: acknowledges the alarm as the board's button word does, when
// it is ringing; false (and nothing done) otherwise.
bool acknowledgeFromMqtt(AlarmRecord* record, const AlarmControl* control);
