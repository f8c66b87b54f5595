// What the MQTT client sees of the alarm and what it changes: the one
// interface between the core and server/mqtt/. The alarm's threads publish
// into atomics and the client reads them; the client changes the plan
// through its one atomic word, which the main loop and the board thread read
// every pass. The alarm's threads never wait for an adapter; an adapter
// waits only for the state file to hold a command (waitUntilKept). The control record is
// made once in main and handed by pointer, as the alarm record is.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "alarm.h"
#include "schedule.h"

struct AlarmRecord;

// Everything the state message tells.
struct StateView {
    int32_t alarm;  // minute of the day, kAlarmOneMinute or kAlarmOff
    int32_t days;   // weekday bits
    Phase phase;
    bool phaseOfThePlan;  // the phase was decided under the plan of now
    bool hasRemaining;    // false when no alarm is ahead
    int32_t remainingHours;
    int32_t remainingMinutes;
    int32_t led, buzzer, motor;
    bool board;
    bool clockDevice;
    std::string next;  // local ISO 8601 date and time; empty for none
    bool skipNext;
    std::vector<AlarmTime> alarms;  // the daily alarms, none for off or the one-minute alarm
    std::string lastRang;           // local ISO 8601 date and time; empty for none
    const char* lastEnded;          // "button", "mqtt", "limit", or null
};

// How the last ring ended, as the board thread publishes it.
enum class RingEnd : int32_t { None, Button, Mqtt, Limit };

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
    // Written by the board thread from its alarm state: the Phase shown, and
    // the start of the last acknowledged occurrence (minutes since 1970, -1).
    std::atomic<int32_t> phase{0};
    std::atomic<int32_t> acknowledged{-1};
    std::atomic<int64_t> phasePlan{-1};  // the version of the plan it was decided under
    // The occurrence that will ring next under that plan (nextRinging), -1 none.
    std::atomic<int32_t> nextRing{-1};
    // The start of the last ring (seconds since 1970, -1 none) and how it
    // ended (a RingEnd); written by the board thread.
    std::atomic<int64_t> lastRang{-1};
    std::atomic<int32_t> lastEnded{0};
    // 1: the next alarm that would ring stays dark. Set by the MQTT client,
    // cleared by it or by the board thread once the skipped alarm's minute
    // has passed.
    std::atomic<int32_t> skipNext{0};
    // Written by the clock feed.
    std::atomic<int32_t> clockDevice{0};
    // When the alarms were last set at run time (seconds since 1970, -1:
    // never; they are the options') and from where (a SetBy); written with
    // the plan, read by the main loop, which keeps them in the state file.
    std::atomic<int64_t> setAt{-1};
    std::atomic<int32_t> setBy{0};
    // The MQTT client's wake-up (an eventfd; -1 without MQTT): the alarm's
    // threads signal it when what the state shows has changed, so that the
    // client sleeps until then instead of polling.
    std::atomic<int32_t> wakeFd{-1};
    // A command is answered once the state file holds it. runCommand counts
    // the commands it applies (commands; secondCommand: the latest that the
    // alarm takes at its next second, acknowledge and snooze) and wakes the
    // main loop, which writes the file at once and says how far its last
    // write got: kept for the commands applied before it, keptBySecond for
    // those applied before the alarm second it follows, failed for those a
    // failed write left out (keptError says why, under keptLock). keeping is
    // 1 when a state directory is kept; without one nothing waits.
    std::atomic<int32_t> keeping{0};
    std::atomic<int64_t> commands{0};
    std::atomic<int64_t> secondCommand{0};
    std::atomic<int64_t> kept{0};
    std::atomic<int64_t> keptBySecond{0};
    std::atomic<int64_t> failed{0};
    // The end by a signal: 1 asked (the main loop writes what is pending),
    // 2 done.
    std::atomic<int32_t> ending{0};
    std::mutex keptLock;
    std::condition_variable keptChanged;
    std::string keptError;
};

// Main loop: something waits for it before the next second (a command to
// keep, the end); it then writes the state file and sleeps on.
inline bool mainCalled(const AlarmControl* control) {
    if (control->ending.load(std::memory_order_acquire) == 1) return true;
    const int64_t done = std::max(control->kept.load(std::memory_order_acquire),
                                  control->failed.load(std::memory_order_acquire));
    return control->commands.load(std::memory_order_acquire) > done;
}

// True while a command applied is not yet in the state file, nor known to
// have failed to reach it (false without a state directory).
bool keepPending(const AlarmControl* control);

// Main loop: its write of the state file covered the commands up to upTo
// (those taken at an alarm second up to bySecond; -1: none more) or failed
// (error); wakes whoever waits.
void publishKept(AlarmControl* control, int64_t upTo, int64_t bySecond, bool written,
                 const std::string& error);

// An adapter, after a command applied: waits until the state file holds it.
enum class KeptAnswer { Kept, Failed, TimedOut };
KeptAnswer waitUntilKept(AlarmControl* control, int64_t generation, bool bySecond,
                         std::chrono::milliseconds limit, std::string& error);

// Where a setting at run time came from.
enum SetBy : int32_t { kSetByNone = 0, kSetByMqtt = 1, kSetByHttp = 2 };

// Wakes the MQTT client, if there is one; never waits.
inline void wakeClient(AlarmControl* control) {
    const int fd = control->wakeFd.load(std::memory_order_acquire);
    if (fd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
}
// Stores value into field; true when that changed it.
template <typename T, typename V>
inline bool storeField(std::atomic<T>& field, V value) {
    return field.exchange(static_cast<T>(value), std::memory_order_relaxed) !=
           static_cast<T>(value);
}
// Stores value into field; wakes the client when that changed it.
template <typename T, typename V>
inline void publishField(AlarmControl* control, std::atomic<T>& field, V value) {
    if (storeField(field, value)) wakeClient(control);
}

// The publishing is inline, so that the board thread and the clock feed need
// no more code to link (the fuzz target of the board thread builds them on
// their own).

// The alarm's second, stored without waking the client, so that one
// wake-up follows the whole second (a state read after the first field alone
// would show a ring ended with the phase still ringing): true when a field
// changed.
// The levels it just sent.
inline bool storeLevels(AlarmControl* control, int32_t led, int32_t buzzer, int32_t motor) {
    return storeField(control->levels,
                      (led != 0 ? 1 : 0) | (buzzer != 0 ? 2 : 0) | (motor != 0 ? 4 : 0));
}
inline bool storeAlarm(AlarmControl* control, Phase phase, int32_t acknowledged, int32_t nextRing,
                       uint32_t planVersion) {
    bool changed = storeField(control->phase, static_cast<int32_t>(phase));
    changed |= storeField(control->acknowledged, acknowledged);
    changed |= storeField(control->nextRing, nextRing);
    // Last: a reader that sees the plan sees the phase decided under it.
    changed |=
        control->phasePlan.exchange(planVersion, std::memory_order_release) != int64_t{planVersion};
    return changed;
}
// A ring began at this wall-clock second, or the last one ended.
inline bool storeRingStart(AlarmControl* control, int64_t at) {
    control->lastRang.store(at, std::memory_order_relaxed);
    control->lastEnded.store(static_cast<int32_t>(RingEnd::None), std::memory_order_relaxed);
    return true;
}
inline bool storeRingEnd(AlarmControl* control, RingEnd end) {
    return storeField(control->lastEnded, static_cast<int32_t>(end));
}
// The same, each waking the client itself.
inline void publishRingStart(AlarmControl* control, int64_t at) {
    if (storeRingStart(control, at)) wakeClient(control);
}
inline void publishRingEnd(AlarmControl* control, RingEnd end) {
    if (storeRingEnd(control, end)) wakeClient(control);
}
inline void publishBoard(AlarmControl* control, bool connected) {
    publishField(control, control->board, connected ? 1 : 0);
}
// Clock feed: the device connected or lost.
inline void publishClockDevice(AlarmControl* control, bool connected) {
    publishField(control, control->clockDevice, connected ? 1 : 0);
}
// Main thread, each second: a new minute changes the countdown shown.
inline void publishMinute(AlarmControl* control, int32_t minute, int32_t& shown) {
    if (minute == shown) return;
    shown = minute;
    wakeClient(control);
}

// Sets the alarm (a minute of the day, kAlarmOff, or kAlarmOneMinute to keep
// the one-minute alarm) and its days: the plan follows, keeping its ring
// minutes. A time and days change the first of several daily alarms and
// switch it on; off switches the first alarm off, keeping its time, days and
// the later alarms (a plan without daily alarms becomes a daily plan without
// days); when and from where (by) is noted for the state file. Main thread
// at start (the state file's alarm), then the MQTT client.
void setAlarmSetting(AlarmRecord* record, AlarmControl* control, int32_t alarm, int32_t days,
                     int32_t by = kSetByMqtt);

// Replaces the daily alarms (none: off), keeping the ring minutes; an alarm
// without days (-1) takes those of the first alarm, or when it names none
// either, those of the setting. The setting and its days
// become the first alarm's (the setting off while it is switched off). The
// MQTT client.
void setAlarmList(AlarmRecord* record, AlarmControl* control, std::vector<AlarmTime> alarms,
                  int32_t by = kSetByMqtt);

// The daily alarms in the --alarm form ("off" for none).
std::string alarmList(const AlarmRecord* record);

// The daily alarms, the first one first, those switched off included (none
// for off or the one-minute alarm).
std::vector<AlarmTime> dailyAlarms(const AlarmRecord* record);

// The state as the client publishes it, read from the atomics alone.
StateView readState(const AlarmRecord* record, const AlarmControl* control);

// The client: acknowledges the alarm as the board's button word does, when
// it is ringing or snoozed; false (and nothing done) otherwise. by says
// which adapter (kAcknowledgedByMqtt or kAcknowledgedByHttp), for the log.
bool acknowledgeFromMqtt(AlarmRecord* record, const AlarmControl* control,
                         int32_t by = kAcknowledgedByMqtt);

// The client: snoozes the alarm when it is ringing; false (and nothing
// done) otherwise. The board thread takes it at its next second.
bool snoozeFromMqtt(AlarmRecord* record, const AlarmControl* control);

// The client: the next daily alarm that would ring stays dark (on), or not
// (off). Switching it on does nothing (false) while an alarm rings or is
// snoozed, or when no daily alarm is switched on.
bool setSkipNext(const AlarmRecord* record, AlarmControl* control, bool on);

// The commands that change the alarm from outside, one table for every
// adapter (MQTT, HTTP): each command's name, how its value is read and
// checked, what it changes and its log line. Each means the same when it
// arrives twice: it sets, never toggles or counts places.
enum class CommandSource : int32_t { Mqtt, Http };
struct CommandResult {
    bool known = false;      // the name is a command of the table
    bool applied = false;    // false: refused (value bad, or not possible now), nothing changed
    std::string error;       // when refused: why, as the adapter's log line gives it
    std::string notice;      // when applied: the notice line to log, e.g. "alarm set to 06:45 from
                             // MQTT\n" ("from HTTP" for CommandSource::Http); may be empty
    int64_t generation = 0;  // when applied: its number, for waitUntilKept
    bool bySecond = false;   // when applied: the alarm takes it at its next second
};

// No command's value is longer: a longer one is refused before it is read.
inline constexpr std::size_t kLongestCommandValue = 255;

// Runs one command by name: "alarm", "days", "alarms", "alarm_2".."alarm_4",
// "days_2".."days_4", "acknowledge", "snooze", "skip" (the MQTT topic's leaf
// without "/set"), value as the MQTT payload. alarm and alarm_N take HH:MM
// (set and switched on), on or off (switched, the time kept); days and
// days_N a day list; alarms the --alarm form; skip ON or OFF; acknowledge and
// snooze any value. The main loop is woken to keep the state file.
CommandResult runCommand(AlarmRecord* record, AlarmControl* control, std::string_view name,
                         std::string_view value, CommandSource source);
