#include "alarm_control.h"

#include <cstdio>

#include "stmThread.h"
#include "time.h"

AlarmControl* alarmControl() {
    static AlarmControl control;
    return &control;
}

void publishLevels(int32_t led, int32_t buzzer, int32_t motor) {
    alarmControl()->levels.store((led != 0 ? 1 : 0) | (buzzer != 0 ? 2 : 0) | (motor != 0 ? 4 : 0),
                                 std::memory_order_relaxed);
}

void publishBoard(bool connected) {
    alarmControl()->board.store(connected ? 1 : 0, std::memory_order_relaxed);
}

void publishClockDevice(bool connected) {
    alarmControl()->clockDevice.store(connected ? 1 : 0, std::memory_order_relaxed);
}

void setAlarmSetting(AlarmRecord* record, AlarmControl* control, int32_t alarm, int32_t days) {
    if (alarm >= 0) {
        record->alarmHour = alarm / 60;
        record->alarmMinute = alarm % 60;
    }
    control->alarm.store(alarm, std::memory_order_relaxed);
    control->days.store(days, std::memory_order_relaxed);
    control->countdownMinute.store(alarm == kAlarmOff ? -1
                                                      : record->alarmHour * 60 + record->alarmMinute,
                                   std::memory_order_relaxed);
}

void applyAlarmRequests(AlarmRecord* record, AlarmControl* control) {
    const int32_t alarm = control->requestedAlarm.exchange(kNoRequest, std::memory_order_acquire);
    const int32_t days = control->requestedDays.exchange(kNoRequest, std::memory_order_acquire);
    if (alarm == kNoRequest && days == kNoRequest) return;
    const int32_t newAlarm =
        alarm != kNoRequest ? alarm : control->alarm.load(std::memory_order_relaxed);
    const int32_t newDays = days != kNoRequest ? days : control->days.load(std::memory_order_relaxed);
    setAlarmSetting(record, control, newAlarm, newDays);
    if (alarm != kNoRequest)
        std::printf("alarm set to %s from MQTT\n",
                    alarm == kAlarmOff ? "off" : formatAlarm(alarm).c_str());
    if (days != kNoRequest) std::printf("alarm days set to %s from MQTT\n", formatDayList(days).c_str());
}

void publishClock(const AlarmRecord* record, AlarmControl* control) {
    control->clockSeconds.store(static_cast<int64_t>(record->clockSeconds), std::memory_order_relaxed);
}

StateView readState(const AlarmRecord* record, const AlarmControl* control) {
    const auto now = static_cast<std::time_t>(control->clockSeconds.load(std::memory_order_relaxed));
    StateView s{};
    s.alarm = control->alarm.load(std::memory_order_relaxed);
    s.days = control->days.load(std::memory_order_relaxed);
    const int32_t hours = record->remainingHours.load(std::memory_order_acquire);
    const int32_t minutes = record->remainingMinutes.load(std::memory_order_relaxed);
    const int32_t levels = control->levels.load(std::memory_order_relaxed);
    s.led = levels & 1;
    s.buzzer = (levels >> 1) & 1;
    s.motor = (levels >> 2) & 1;
    const int32_t target = control->countdownMinute.load(std::memory_order_relaxed);
    s.hasRemaining = target >= 0;
    s.remainingHours = hours;
    s.remainingMinutes = minutes;
    const bool acknowledged = record->buttonPressed.load(std::memory_order_relaxed) != 0;
    s.phase = phaseOf(s.hasRemaining && inAlarmWindow(hours, minutes), s.buzzer != 0, acknowledged);
    s.board = control->board.load(std::memory_order_relaxed) != 0;
    s.clockDevice = control->clockDevice.load(std::memory_order_relaxed) != 0;
    const std::time_t next = nextAlarmTime(now, target, s.alarm == kAlarmOneMinute ? kEveryDay : s.days);
    if (next != -1) {
        std::tm local;
        localtime_r(&next, &local);
        s.next = formatLocalIso(local);
    }
    return s;
}

bool acknowledgeFromMqtt(AlarmRecord* record, const AlarmControl* control) {
    if ((control->levels.load(std::memory_order_relaxed) & 2) == 0) return false;
    record->buttonPressed.store(1, std::memory_order_relaxed);
    return true;
}
