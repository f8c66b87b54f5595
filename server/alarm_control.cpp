#include "alarm_control.h"

#include "stmThread.h"
#include "time.h"

namespace {
bool ringingOrSnoozed(const AlarmControl* control) {
    const auto phase = static_cast<Phase>(control->phase.load(std::memory_order_relaxed));
    return (control->levels.load(std::memory_order_relaxed) & 2) != 0 || phase == Phase::Snoozed;
}
}  // namespace

void setAlarmSetting(AlarmRecord* record, AlarmControl* control, int32_t alarm, int32_t days) {
    AlarmPlan plan = loadPlan(record->settings);
    if (alarm >= 0) {
        plan.daily = true;
        plan.hour = alarm / 60;
        plan.minute = alarm % 60;
        plan.days = days;
    } else if (alarm == kAlarmOff) {
        plan = withAlarms(plan, nullptr, 0);  // no alarm: the countdown never reaches a window
    }
    control->days.store(days, std::memory_order_relaxed);
    control->alarm.store(alarm, std::memory_order_relaxed);
    storePlan(record->settings, plan);
}

void setAlarmList(AlarmRecord* record, AlarmControl* control, std::vector<AlarmTime> alarms) {
    const int32_t days = control->days.load(std::memory_order_relaxed);
    for (AlarmTime& alarm : alarms)
        if (alarm.days == -1) alarm.days = days;
    const AlarmPlan plan =
        withAlarms(loadPlan(record->settings), alarms.data(), static_cast<int32_t>(alarms.size()));
    if (!alarms.empty()) control->days.store(alarms[0].days, std::memory_order_relaxed);
    control->alarm.store(alarms.empty() ? kAlarmOff : alarms[0].hour * 60 + alarms[0].minute,
                         std::memory_order_relaxed);
    storePlan(record->settings, plan);
}

std::string alarmList(const AlarmRecord* record) {
    return formatAlarmList(loadPlan(record->settings));
}

std::vector<AlarmTime> dailyAlarms(const AlarmRecord* record) {
    const AlarmPlan plan = loadPlan(record->settings);
    std::vector<AlarmTime> alarms;
    for (int32_t i = 0; i < alarmCount(plan); ++i) alarms.push_back(alarmOf(plan, i));
    return alarms;
}

StateView readState(const AlarmRecord* record, const AlarmControl* control) {
    StateView s{};
    s.alarm = control->alarm.load(std::memory_order_relaxed);
    s.days = control->days.load(std::memory_order_relaxed);
    uint32_t version = 0;
    const AlarmPlan plan = loadPlan(record->settings, &version);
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
    s.phaseOfThePlan = control->phasePlan.load(std::memory_order_acquire) == version;
    s.phase = static_cast<Phase>(control->phase.load(std::memory_order_relaxed));
    s.board = control->board.load(std::memory_order_relaxed) != 0;
    s.clockDevice = control->clockDevice.load(std::memory_order_relaxed) != 0;
    if (next != -1) {
        const std::time_t at = static_cast<std::time_t>(next) * 60;
        std::tm local{};
        toLocalTime(at, local);
        s.next = formatLocalIso(local);
    }
    s.skipNext = control->skipNext.load(std::memory_order_relaxed) != 0;
    for (int32_t i = 0; i < alarmCount(plan); ++i) s.alarms.push_back(alarmOf(plan, i));
    const std::time_t rang = control->lastRang.load(std::memory_order_relaxed);
    if (rang >= 0) {
        std::tm local{};
        toLocalTime(rang, local);
        s.lastRang = formatLocalIso(local);
    }
    static constexpr const char* kEnds[] = {nullptr, "button", "mqtt", "limit"};
    const int32_t ended = control->lastEnded.load(std::memory_order_relaxed);
    s.lastEnded = ended > 0 && ended < 4 ? kEnds[ended] : nullptr;
    return s;
}

bool acknowledgeFromMqtt(AlarmRecord* record, const AlarmControl* control) {
    if (!ringingOrSnoozed(control)) return false;
    record->buttonPressed.store(kAcknowledgedByMqtt, std::memory_order_relaxed);
    return true;
}

bool snoozeFromMqtt(AlarmRecord* record, const AlarmControl* control) {
    if ((control->levels.load(std::memory_order_relaxed) & 2) == 0) return false;
    record->snoozeRequested.store(1, std::memory_order_relaxed);
    return true;
}

bool setSkipNext(const AlarmRecord* record, AlarmControl* control, bool on) {
    if (on && (ringingOrSnoozed(control) || alarmCount(loadPlan(record->settings)) == 0))
        return false;
    control->skipNext.store(on ? 1 : 0, std::memory_order_relaxed);
    return true;
}
