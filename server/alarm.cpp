#include "alarm.h"

Levels alarmLevels(Levels previous, int32_t remainingMinutes) {
    Levels next;
    next.led = (10 - remainingMinutes) != 0 ? 1 : 0;
    next.buzzer = previous.buzzer != 0 || remainingMinutes == 0 ? 1 : 0;
    next.motor = previous.motor != 0 || remainingMinutes == 0 ? 1 : 0;
    return next;
}

bool inAlarmWindow(int32_t remainingHours, int32_t remainingMinutes) {
    return remainingHours == 0 && remainingMinutes <= 10;
}

bool ringOver(const AlarmPlan& plan, int32_t alarmMinute, int32_t clockMinute) {
    return plan.daily && alarmMinute >= 0 && clockMinute - alarmMinute >= plan.ringMinutes;
}

Phase phaseOf(bool inWindow, bool buzzer, bool acknowledged) {
    if (buzzer) return Phase::Ringing;
    if (inWindow && acknowledged) return Phase::Acknowledged;
    if (inWindow) return Phase::Window;
    return Phase::Idle;
}

namespace {

bool isOff(const AlarmPlan& plan) {
    return plan.daily && plan.days == 0;
}

bool sameTime(const AlarmPlan& a, const AlarmPlan& b) {
    return a.daily == b.daily && a.hour == b.hour && a.minute == b.minute;
}

bool samePlan(const AlarmPlan& a, const AlarmPlan& b) {
    return sameTime(a, b) && a.days == b.days && a.ringMinutes == b.ringMinutes;
}

bool windowOpen(const AlarmPass& in) {
    return inAlarmWindow(in.remainingHours, in.remainingMinutes);
}

// The phase ends this second: everything off, the watcher stopped.
void endPhase(AlarmStep& step, AlarmEvent event) {
    AlarmState& s = step.state;
    step.stopWatcher = s.watching;
    step.line = BoardLine::Ended;
    step.event = event;
    s.inPhase = false;
    s.watching = false;
    s.levels = {0, 0, 0};
    s.phase = phaseOf(false, false, false);
}

// The occurrence has had its ring: it never rings again.
void finish(AlarmState& s) {
    if (s.occurrence > s.done) s.done = s.occurrence;
}

AlarmEvent acknowledgement(int32_t button) {
    if (button == kAcknowledgedByButton) return AlarmEvent::AcknowledgedByButton;
    if (button == kAcknowledgedByMqtt) return AlarmEvent::AcknowledgedFromMqtt;
    return AlarmEvent::AcknowledgedRemotely;
}

// The flag is set: the phase's occurrence is acknowledged and ends.
void acknowledge(AlarmStep& step, const AlarmPass& in) {
    AlarmState& s = step.state;
    // Logged only for a phase that watched for it; an acknowledgement
    // already there when the window came is not news.
    const AlarmEvent event = s.watching ? acknowledgement(in.button) : AlarmEvent::None;
    if (s.phasePlan.daily) {
        s.acknowledged = s.occurrence;
        finish(s);
        step.clearButton = true;
    }  // the one-minute alarm's flag stays: acknowledged for good
    endPhase(step, event);
    s.phase = phaseOf(windowOpen(in), false, true);
}

// A second of the alarm phase: acknowledged, over or moved, else its line.
void alarmSecond(AlarmStep& step, const AlarmPass& in) {
    AlarmState& s = step.state;
    const bool daily = s.phasePlan.daily;
    const bool ringing = s.levels.buzzer != 0;
    if (in.button != 0) return acknowledge(step, in);
    const bool started = daily && in.clockMinute >= s.occurrence;
    if (!ringing && in.plan.daily) {
        // Moved or switched off before it rang: this window is over; the
        // new time opens its own.
        if (isOff(in.plan)) return endPhase(step, AlarmEvent::SwitchedOffBeforeRinging);
        if (!sameTime(in.plan, s.phasePlan) || (daily && !started && in.nextAlarm != s.occurrence))
            return endPhase(step, AlarmEvent::MovedBeforeRinging);
    }
    if (daily) {
        // By the wall clock from the occurrence's start; while it rings also
        // by the monotonic clock from when it began, whichever ends first.
        const bool over = (started && ringOver(in.plan, s.occurrence, in.clockMinute)) ||
                          (ringing && in.monotonicSeconds >= s.ringUntil);
        if (over) {
            finish(s);
            return endPhase(step, AlarmEvent::StoppedUnacknowledged);
        }
    }
    Levels next = alarmLevels(s.levels, in.remainingMinutes);
    if (started) next.buzzer = next.motor = 1;  // begun, maybe unseen: it rings
    s.levels = next;
    step.line = BoardLine::Alarm;
    s.phase = phaseOf(true, next.buzzer != 0, false);
    if (!ringing && next.buzzer != 0) {
        step.event = AlarmEvent::Ringing;
        step.eventHour = in.plan.daily ? in.plan.hour : in.onceHour;
        step.eventMinute = in.plan.daily ? in.plan.minute : in.onceMinute;
        if (daily)
            s.ringUntil = in.monotonicSeconds +
                          int64_t{s.occurrence + in.plan.ringMinutes - in.clockMinute} * 60;
    }
}

void enterPhase(AlarmStep& step, const AlarmPass& in, bool watch, int32_t occurrence,
                const AlarmPlan& plan) {
    AlarmState& s = step.state;
    s.inPhase = true;
    s.occurrence = occurrence;
    s.phasePlan = plan;
    s.watching = watch;
    step.startWatcher = watch;
    step.dropPending = watch && s.idlePassMade;  // sent long before the window
    alarmSecond(step, in);
}

void idlePass(AlarmStep& step) {
    step.line = BoardLine::Idle;
    step.state.idlePassMade = true;
    step.state.levels = {0, 0, 0};
    step.state.phase = phaseOf(false, false, false);
}

// The first second of a pass: idle, or the alarm phase begins.
void beginPass(AlarmStep& step, const AlarmPass& in) {
    AlarmState& s = step.state;
    step.passBegins = true;
    // The buzzer still on: the board went while the alarm rang, maybe past
    // its window; the alarm rings on for the next board, watched even if
    // acknowledged meanwhile, so that the acknowledgement is logged.
    if (s.levels.buzzer != 0) return enterPhase(step, in, true, s.occurrence, s.phasePlan);
    if (!in.plan.daily) {
        if (windowOpen(in)) return enterPhase(step, in, in.button == 0, -1, in.plan);
        return idlePass(step);
    }
    // Outside a phase the flag belongs to no occurrence.
    step.clearButton = in.button != 0;
    AlarmPass seen = in;
    seen.button = 0;
    // Begun and in its ring time, never rung: a board that came back, a
    // server started late, a clock stepped forward. An occurrence of a plan
    // set after its start is not rung.
    const int32_t last = in.lastAlarm;
    if (last != -1 && last > s.done && last >= s.planSince && in.clockMinute >= last &&
        !ringOver(in.plan, last, in.clockMinute))
        return enterPhase(step, seen, true, last, in.plan);
    if (windowOpen(in) && in.nextAlarm != -1) {
        if (in.nextAlarm == s.acknowledged) {
            // Its window after the acknowledgement: two all-off lines a pass.
            step.line = BoardLine::Ended;
            s.levels = {0, 0, 0};
            s.phase = phaseOf(true, false, true);
            return;
        }
        if (in.nextAlarm > s.done) return enterPhase(step, seen, true, in.nextAlarm, in.plan);
    }
    idlePass(step);
}

}  // namespace

AlarmStep stepAlarm(const AlarmState& state, const AlarmPass& pass) {
    AlarmStep step;
    step.state = state;
    AlarmState& s = step.state;
    if (!s.planSeen || !samePlan(s.plan, pass.plan)) {
        if (s.planSeen) s.planSince = pass.clockMinute;
        s.plan = pass.plan;
        s.planSeen = true;
    }
    if (pass.boardGone) {
        // A word the watcher recognised just before the board left
        // acknowledges the alarm; otherwise the phase ends with the board and
        // its levels stay for the next one (a ringing alarm rings on).
        if (s.inPhase && s.watching && pass.button != 0) acknowledge(step, pass);
        s.inPhase = false;
        s.watching = false;
        step.stopWatcher = false;  // the board's end has ended it
        step.line = BoardLine::None;
        return step;
    }
    if (pass.freshBoard) {
        s.inPhase = false;
        s.watching = false;
        s.idlePassMade = false;
    }
    if (s.inPhase)
        alarmSecond(step, pass);
    else
        beginPass(step, pass);
    return step;
}
