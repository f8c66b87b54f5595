#include "alarm_control.h"

#include "stmThread.h"
#include "time.h"

Phase phaseOf(bool inWindow, bool buzzer, bool acknowledged) {
    if (buzzer) return Phase::Ringing;
    if (inWindow && acknowledged) return Phase::Acknowledged;
    if (inWindow) return Phase::Window;
    return Phase::Idle;
}

void setAlarmSetting(AlarmRecord* record, AlarmControl* control, int32_t alarm, int32_t days) {
    AlarmPlan plan = loadPlan(record->settings);
    if (alarm >= 0) {
        plan.daily = true;
        plan.hour = alarm / 60;
        plan.minute = alarm % 60;
        plan.days = days;
    } else if (alarm == kAlarmOff) {
        plan.daily = true;
        plan.days = 0;  // no day listed: the countdown never reaches a window
    }
    control->days.store(days, std::memory_order_relaxed);
    control->alarm.store(alarm, std::memory_order_relaxed);
    storePlan(record->settings, plan);
}

StateView readState(const AlarmRecord* record, const AlarmControl* control) {
    StateView s{};
    s.alarm = control->alarm.load(std::memory_order_relaxed);
    s.days = control->days.load(std::memory_order_relaxed);
    const AlarmPlan plan = loadPlan(record->settings);
    const int32_t now = record->clockMinute.load(std::memory_order_relaxed);
    int32_t next = -1;
    if (plan.daily) {
        // From the plan itself, so that a state sent right after a change
        // already shows its next alarm and countdown.
        const std::time_t at = nextAlarm(static_cast<std::time_t>(now) * 60, plan);
        if (at != -1) next = static_cast<int32_t>(at / 60);
    } else {
        const int32_t once = control->onceMinute.load(std::memory_order_relaxed);
        if (once >= now) next = once;
    }
    s.hasRemaining = next != -1;
    if (s.hasRemaining) {
        const int32_t left = next - now;
        s.remainingHours = left / 60;
        s.remainingMinutes = left % 60;
    }
    const int32_t levels = control->levels.load(std::memory_order_relaxed);
    s.led = levels & 1;
    s.buzzer = (levels >> 1) & 1;
    s.motor = (levels >> 2) & 1;
    const bool acknowledged = record->buttonPressed.load(std::memory_order_relaxed) != 0;
    s.phase = phaseOf(s.hasRemaining && inAlarmWindow(s.remainingHours, s.remainingMinutes),
                      s.buzzer != 0, acknowledged);
    s.board = control->board.load(std::memory_order_relaxed) != 0;
    s.clockDevice = control->clockDevice.load(std::memory_order_relaxed) != 0;
    if (next != -1) {
        const std::time_t at = static_cast<std::time_t>(next) * 60;
        std::tm local;
        lockLocalTime();
        localtime_r(&at, &local);
        unlockLocalTime();
        s.next = formatLocalIso(local);
    }
    return s;
}

bool acknowledgeFromMqtt(AlarmRecord* record, const AlarmControl* control) {
    if ((control->levels.load(std::memory_order_relaxed) & 2) == 0) return false;
    record->buttonPressed.store(kAcknowledgedByMqtt, std::memory_order_relaxed);
    return true;
}
