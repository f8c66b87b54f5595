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

Phase phaseOf(bool inWindow, bool buzzer, bool acknowledged, bool snoozed) {
    if (buzzer) return Phase::Ringing;
    if (snoozed) return Phase::Snoozed;
    if (inWindow && acknowledged) return Phase::Acknowledged;
    if (inWindow) return Phase::Window;
    return Phase::Idle;
}

int32_t begunOccurrences(std::time_t now, const AlarmPlan& plan, int32_t* out) {
    int32_t count = 0;
    if (!plan.daily) return 0;
    const int32_t clockMinute = static_cast<int32_t>(now / 60);
    std::time_t before = now;
    while (count < kMaxBegun) {
        const Occurrence o = previousOccurrence(before, plan);
        if (o.at == -1) break;
        const int32_t minute = static_cast<int32_t>(o.at / 60);
        if (clockMinute - minute >= plan.ringMinutes) break;
        out[count++] = minute;
        before = o.at - 1;
    }
    return count;
}

Decision decisionAbout(const AlarmState& state, int32_t occurrence) {
    for (int32_t i = 0; i < state.decidedCount; ++i)
        if (state.decided[i].occurrence == occurrence) return state.decided[i].what;
    return Decision::None;
}

int32_t nextRinging(const AlarmState& state, const AlarmPlan& plan, int32_t clockMinute,
                    bool skip) {
    if (!plan.daily) return -1;
    bool skipTaken = !skip || (state.skipFor != -1 && state.skipFor < clockMinute);
    std::time_t from = static_cast<std::time_t>(clockMinute) * 60;
    // Each alarm of the list has at most a few decided or skipped
    // occurrences ahead; past that the plan has none that rings.
    for (int32_t i = 0; i < kMaxDecided + 2; ++i) {
        const std::time_t at = nextAlarm(from, plan);
        if (at == -1) return -1;
        const auto minute = static_cast<int32_t>(at / 60);
        from = at + 60;
        if (decisionAbout(state, minute) != Decision::None) continue;
        if (!skipTaken && (state.skipFor == -1 || state.skipFor == minute)) {
            skipTaken = true;
            continue;
        }
        return minute;
    }
    return -1;
}

void decide(AlarmState& s, int32_t occurrence, Decision what, int32_t by, int32_t clockMinute) {
    int32_t kept = 0;
    for (int32_t i = 0; i < s.decidedCount; ++i) {
        const Decided& d = s.decided[i];
        if (d.occurrence == occurrence || clockMinute - d.occurrence > kMaxRingMinutes) continue;
        s.decided[kept++] = d;
    }
    if (kept == kMaxDecided) {
        int32_t oldest = 0;
        for (int32_t i = 1; i < kept; ++i)
            if (s.decided[i].occurrence < s.decided[oldest].occurrence) oldest = i;
        s.decided[oldest] = s.decided[--kept];
    }
    s.decided[kept++] = {occurrence, what, by};
    s.decidedCount = kept;
    if (what == Decision::Acknowledged && occurrence > s.acknowledged) s.acknowledged = occurrence;
}

namespace {

bool isOff(const AlarmPlan& plan) {
    return plan.daily && !anyAlarmOn(plan);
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
    s.snoozed = false;
    s.levels = {0, 0, 0};
    s.phase = phaseOf(false, false, false);
}

// The phase's occurrence has had its ring, and with it every other one that
// has begun and not ended: none of them rings again.
void finish(AlarmState& s, const AlarmPass& in, Decision what, int32_t by = 0) {
    if (!s.phasePlan.daily) return;
    decide(s, s.occurrence, what, by, in.clockMinute);
    for (int32_t i = 0; i < in.begunCount; ++i)
        if (decisionAbout(s, in.begun[i]) == Decision::None)
            decide(s, in.begun[i], what, by, in.clockMinute);
}

AlarmEvent acknowledgement(int32_t button) {
    if (button == kAcknowledgedByButton) return AlarmEvent::AcknowledgedByButton;
    if (button == kAcknowledgedByMqtt) return AlarmEvent::AcknowledgedFromMqtt;
    if (button == kAcknowledgedByHttp) return AlarmEvent::AcknowledgedFromHttp;
    return AlarmEvent::AcknowledgedRemotely;
}

// The flag is set: the phase's occurrence is acknowledged and ends.
void acknowledge(AlarmStep& step, const AlarmPass& in) {
    AlarmState& s = step.state;
    // Logged only for a phase that watched for it; an acknowledgement
    // already there when the window came is not news.
    const AlarmEvent event = s.watching ? acknowledgement(in.button) : AlarmEvent::None;
    if (s.phasePlan.daily) {
        finish(s, in, Decision::Acknowledged, in.button);
        step.clearButton = true;
    }  // the one-minute alarm's flag stays: acknowledged for good
    endPhase(step, event);
    s.phase = phaseOf(windowOpen(in), false, true);
}

void ringingEvent(AlarmStep& step, const AlarmPass& in, AlarmEvent event) {
    const AlarmState& s = step.state;
    step.event = event;
    step.eventHour = s.phasePlan.daily ? s.occurrenceTime / 60 : in.onceHour;
    step.eventMinute = s.phasePlan.daily ? s.occurrenceTime % 60 : in.onceMinute;
}

// A second of a snoozed alarm: the LED alone until the snooze is over, then
// it rings again.
void snoozedSecond(AlarmStep& step, const AlarmPass& in) {
    AlarmState& s = step.state;
    step.line = BoardLine::Alarm;
    if (in.monotonicSeconds < s.snoozeUntil) {
        s.levels = {1, 0, 0};
        s.phase = phaseOf(true, false, false, true);
        return;
    }
    s.snoozed = false;
    s.levels = {1, 1, 1};
    s.phase = phaseOf(true, true, false);
    ringingEvent(step, in, AlarmEvent::RingingAgain);
}

void snooze(AlarmStep& step, const AlarmPass& in) {
    AlarmState& s = step.state;
    s.snoozed = true;
    s.snoozeUntil = in.monotonicSeconds + int64_t{in.snoozeMinutes} * 60;
    s.snoozeUntilMinute = in.clockMinute + in.snoozeMinutes;
    s.levels = {1, 0, 0};
    s.phase = phaseOf(true, false, false, true);
    step.line = BoardLine::Alarm;
    step.event = AlarmEvent::Snoozed;
    step.eventAt = in.clockMinute + in.snoozeMinutes;
}

// A second of the alarm phase: acknowledged, over, moved or skipped, else
// its line.
void alarmSecond(AlarmStep& step, const AlarmPass& in) {
    AlarmState& s = step.state;
    const bool daily = s.phasePlan.daily;
    const bool ringing = s.levels.buzzer != 0;
    const bool rang = ringing || s.snoozed;
    if (in.button != 0) return acknowledge(step, in);
    if (rang && isOff(in.plan)) {  // switched off while it rings: it ends
        finish(s, in, Decision::Ended);
        return endPhase(step, AlarmEvent::SwitchedOffWhileRinging);
    }
    const bool started = daily && in.clockMinute >= s.occurrence;
    if (!rang && in.plan.daily) {
        // Moved or switched off before it rang: this window is over; the
        // new time opens its own.
        if (isOff(in.plan)) return endPhase(step, AlarmEvent::SwitchedOffBeforeRinging);
        const int32_t now = started ? in.lastAlarm : in.nextAlarm;
        if (!daily || now != s.occurrence) return endPhase(step, AlarmEvent::MovedBeforeRinging);
        if (s.skipFor == s.occurrence)  // skipped in its window: dark from now on
            return endPhase(step, AlarmEvent::None);
    }
    if (daily) {
        // By the wall clock from the occurrence's start; once it has rung
        // also by the monotonic clock from when it began, whichever ends
        // first; a snooze changes neither.
        const bool over = (started && ringOver(in.plan, s.occurrence, in.clockMinute)) ||
                          (rang && in.monotonicSeconds >= s.ringUntil);
        if (over) {
            finish(s, in, Decision::Ended);
            return endPhase(step, AlarmEvent::StoppedUnacknowledged);
        }
    }
    if (s.snoozed) return snoozedSecond(step, in);
    if (ringing && in.snooze) return snooze(step, in);
    Levels next = alarmLevels(s.levels, in.remainingMinutes);
    // Begun, maybe unseen: it rings, the LED on throughout; the countdown,
    // which points to the next occurrence by now, no longer counts.
    if (started) next.led = next.buzzer = next.motor = 1;
    s.levels = next;
    step.line = BoardLine::Alarm;
    s.phase = phaseOf(true, next.buzzer != 0, false);
    if (!ringing && next.buzzer != 0) {
        ringingEvent(step, in, AlarmEvent::Ringing);
        if (daily)
            s.ringUntil = in.monotonicSeconds +
                          int64_t{s.occurrence + in.plan.ringMinutes - in.clockMinute} * 60;
    }
}

void enterPhase(AlarmStep& step, const AlarmPass& in, bool watch, int32_t occurrence,
                int32_t occurrenceTime, const AlarmPlan& plan) {
    AlarmState& s = step.state;
    s.inPhase = true;
    s.occurrence = occurrence;
    s.occurrenceTime = occurrenceTime;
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

// The skipped occurrence's minute has passed: the skip has done its work.
// A skip taken back before then leaves the occurrence to ring.
void settleSkip(AlarmStep& step, const AlarmPass& in) {
    AlarmState& s = step.state;
    if (s.skipFor == -1 || in.clockMinute <= s.skipFor) return;
    decide(s, s.skipFor, Decision::Skipped, 0, in.clockMinute);
    step.clearSkip = true;
    step.event = AlarmEvent::Skipped;
    step.eventAt = s.skipFor;
    s.skipFor = -1;
}

// An occurrence that would ring now: entered, or kept dark by the skip.
void ringOrSkip(AlarmStep& step, const AlarmPass& in, int32_t occurrence, int32_t time) {
    if (occurrence != step.state.skipFor)
        return enterPhase(step, in, true, occurrence, time, in.plan);
    idlePass(step);
}

// The occurrence a skip asked for now names: the latest that has begun,
// undecided, within its ring time (it would ring at once), else the next
// undecided one; -1 for none.
int32_t nextToRing(const AlarmState& s, const AlarmPass& in) {
    if (in.lastAlarm != -1 && in.clockMinute >= in.lastAlarm &&
        !ringOver(in.plan, in.lastAlarm, in.clockMinute) &&
        decisionAbout(s, in.lastAlarm) == Decision::None)
        return in.lastAlarm;
    int32_t next = in.nextAlarm;
    for (int32_t tries = 0; next != -1 && tries < kMaxDecided; ++tries) {
        if (decisionAbout(s, next) == Decision::None) return next;
        const std::time_t after = nextAlarm(static_cast<std::time_t>(next + 1) * 60, in.plan);
        next = after == -1 ? -1 : static_cast<int32_t>(after / 60);
    }
    return -1;
}

// The first second of a pass: idle, or the alarm phase begins.
void beginPass(AlarmStep& step, const AlarmPass& in) {
    AlarmState& s = step.state;
    step.passBegins = true;
    // The buzzer still on (or snoozed): the board went while the alarm rang,
    // maybe past its window; the alarm rings on for the next board, watched
    // even if acknowledged meanwhile, so that the acknowledgement is logged.
    if (s.levels.buzzer != 0 || s.snoozed)
        return enterPhase(step, in, true, s.occurrence, s.occurrenceTime, s.phasePlan);
    if (!in.plan.daily) {
        // The one-minute alarm begins only with a board there: one that
        // connects after its minute finds it over.
        if (windowOpen(in) && !in.noBoard)
            return enterPhase(step, in, in.button == 0, -1, 0, in.plan);
        return idlePass(step);
    }
    // Outside a phase the flag belongs to no occurrence.
    step.clearButton = in.button != 0;
    AlarmPass seen = in;
    seen.button = 0;
    settleSkip(step, seen);
    if (step.event == AlarmEvent::Skipped) return idlePass(step);  // its own line this second
    // Begun and in its ring time, never rung: a board that came back, a
    // server started late, a clock stepped forward. An occurrence of a plan
    // set after its start is not rung.
    const int32_t last = in.lastAlarm;
    if (last != -1 && decisionAbout(s, last) == Decision::None && in.clockMinute >= last &&
        !ringOver(in.plan, last, in.clockMinute))
        return ringOrSkip(step, seen, last, in.lastTime);
    if (windowOpen(in) && in.nextAlarm != -1) {
        const Decision next = decisionAbout(s, in.nextAlarm);
        if (next == Decision::Acknowledged) {
            // Its window after the acknowledgement: two all-off lines a pass.
            step.line = BoardLine::Ended;
            s.levels = {0, 0, 0};
            s.phase = phaseOf(true, false, true);
            return;
        }
        if (next == Decision::None) return ringOrSkip(step, seen, in.nextAlarm, in.nextTime);
    }
    idlePass(step);
}

}  // namespace

AlarmStep stepAlarm(const AlarmState& state, const AlarmPass& pass) {
    AlarmStep step;
    step.state = state;
    AlarmState& s = step.state;
    if (!s.planSeen || !samePlan(s.plan, pass.plan)) {
        // An occurrence of a plan set after it began never rings; the first
        // plan's rings as for a server started late.
        if (s.planSeen)
            for (int32_t i = 0; i < pass.begunCount; ++i)
                if (pass.begun[i] < pass.clockMinute &&
                    decisionAbout(s, pass.begun[i]) == Decision::None)
                    decide(s, pass.begun[i], Decision::Passed, 0, pass.clockMinute);
        s.plan = pass.plan;
        s.planSeen = true;
    }
    // A skip names its occurrence when it is asked for; taken back, it names none.
    if (!pass.skip || !pass.plan.daily)
        s.skipFor = -1;
    else if (s.skipFor == -1)
        s.skipFor = nextToRing(s, pass);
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
    if (s.inPhase) {
        alarmSecond(step, pass);
        // Another occurrence rings (or is snoozed) while the skipped one's
        // minute passes: the skip is spent at that minute all the same, in a
        // second with no event of its own (else the next one).
        if (step.event == AlarmEvent::None && s.skipFor != s.occurrence) settleSkip(step, pass);
    } else {
        beginPass(step, pass);
    }
    if (pass.noBoard) {
        // Decided as for a board that has just connected, and nothing sent:
        // the board of the next connection starts a pass of its own.
        step.passBegins = false;
        step.startWatcher = step.dropPending = step.stopWatcher = false;
        step.line = BoardLine::None;
    }
    return step;
}
