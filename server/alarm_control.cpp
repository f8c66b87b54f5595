/*
 * Turns outside commands into changes of the shared alarm atomics, gives the state back in
 * readable form and tells waiting callers when a change has reached the state file. runCommand
 * finds the command in a table, reads its value, then applies it under a mutex. Alarm changes go
 * through setters that load the plan, alter the copy and store it whole; these take no lock
 * themselves, so their callers must not overlap. Each applied command gets a rising number, which
 * keepPending and waitUntilKept compare with the marks publishKept raises.
 */
#include "alarm_control.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "common/log.h"
#include "common/tick.h"
#include "stmThread.h"
#include "time.h"

namespace {
// Bit 2 of levels is the buzzer. A snoozed alarm has its buzzer off, so the phase has to be asked
// as well.
bool ringingOrSnoozed(const AlarmControl* control) {
    const auto phase = static_cast<Phase>(control->phase.load(std::memory_order_relaxed));
    return (control->levels.load(std::memory_order_relaxed) & 2) != 0 || phase == Phase::Snoozed;
}
}  // namespace

namespace {
void noteSetting(AlarmControl* control, int32_t by) {
    control->setBy.store(by, std::memory_order_relaxed);
    control->setAt.store(wallClock().tv_sec, std::memory_order_relaxed);
}
}  // namespace

// A value that is neither a time nor kAlarmOff, such as kAlarmOneMinute, matches no branch: the
// plan is stored back as loaded and only the setting and its days change.
void setAlarmSetting(AlarmRecord* record, AlarmControl* control, int32_t alarm, int32_t days,
                     int32_t by) {
    noteSetting(control, by);
    AlarmPlan plan = loadPlan(record->settings);
    // A minute of the day splits into hour and minute: 405 gives 6 and 45.
    if (alarm >= 0) {
        plan.daily = true;
        plan.hour = alarm / 60;
        plan.minute = alarm % 60;
        plan.days = days;
        plan.on = true;
    } else if (alarm == kAlarmOff && alarmCount(plan) > 0 && (days & kEveryDay) != 0) {
        // Hour and minute stay in the plan, so a later switch-on finds the time again. This needs
        // an alarm to keep and at least one weekday bit; otherwise the next branch empties the
        // list.
        plan.days = days;
        plan.on = false;
    } else if (alarm == kAlarmOff) {
        plan = withAlarms(plan, nullptr, 0);  // no alarm: the countdown never reaches a window
    }
    // Kept beside the plan because a plan without alarms holds no days; applyTime takes them from
    // here when the next time is set.
    control->days.store(days, std::memory_order_relaxed);
    control->alarm.store(alarm, std::memory_order_relaxed);
    storePlan(record->settings, plan);
}

void setAlarmList(AlarmRecord* record, AlarmControl* control, std::vector<AlarmTime> alarms,
                  int32_t by) {
    noteSetting(control, by);
    // The first alarm's days when it names them: the setting's days become
    // those, so the same list set again means the same.
    const int32_t days = !alarms.empty() && alarms[0].days != -1
                             ? alarms[0].days
                             : control->days.load(std::memory_order_relaxed);
    // The vector is this function's own copy, so filling in days leaves the caller's list alone.
    // It has to happen before withAlarms, which is given the finished entries.
    for (AlarmTime& alarm : alarms)
        if (alarm.days == -1) alarm.days = days;
    const AlarmPlan plan =
        withAlarms(loadPlan(record->settings), alarms.data(), static_cast<int32_t>(alarms.size()));
    // An empty list leaves the stored days as they were, ready for the next alarm. Otherwise the
    // first entry's -1 has been replaced by now.
    if (!alarms.empty()) control->days.store(alarms[0].days, std::memory_order_relaxed);
    // The setting mirrors the first alarm alone: it reads kAlarmOff when that one is switched off,
    // even if later alarms in the plan are on.
    control->alarm.store(
        alarms.empty() || !alarms[0].on ? kAlarmOff : alarms[0].hour * 60 + alarms[0].minute,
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

// Collects the view from separate atomics, one load after another. The source of the next alarm
// depends on whether the board thread has already decided under the plan just loaded.
StateView readState(const AlarmRecord* record, const AlarmControl* control) {
    StateView s{};
    s.alarm = control->alarm.load(std::memory_order_relaxed);
    s.days = control->days.load(std::memory_order_relaxed);
    uint32_t version = 0;
    const AlarmPlan plan = loadPlan(record->settings, &version);
    const int32_t now = record->clockMinute.load(std::memory_order_relaxed);
    int32_t next = -1;
    // The acquire pairs with the release in storeAlarm, which writes phasePlan last: when the
    // versions match, the nextRing and phase loaded below are at least as new as that decision.
    // The initial -1 matches no version, since an unsigned 32-bit value widened to 64 bits is
    // never negative.
    s.phaseOfThePlan = control->phasePlan.load(std::memory_order_acquire) == version;
    if (plan.daily && s.phaseOfThePlan) {
        // The alarm's own word: what it decided (an acknowledgement, the
        // skip) leaves out the occurrences that will not ring.
        next = control->nextRing.load(std::memory_order_relaxed);
    } else if (plan.daily) {
        // A plan changed since the alarm's last second: from the plan itself,
        // so that a state sent right after a change already shows its next
        // alarm and countdown.
        const std::time_t at = nextAlarm(static_cast<std::time_t>(now) * 60, plan);
        // The test for -1 must come before the division: -1 / 60 is 0, which would pass for a real
        // minute in 1970.
        if (at != -1) next = static_cast<int32_t>(at / 60);
    } else {
        const int32_t once = control->onceMinute.load(std::memory_order_relaxed);
        // The alarm's own minute still counts as ahead, with 0 hours and 0 minutes left; once it
        // is past there is no next alarm.
        if (once >= now) next = once;
    }
    s.hasRemaining = next != -1;
    if (s.hasRemaining) {
        // For example, 125 minutes left become 2 hours and 5 minutes.
        const int32_t left = next - now;
        s.remainingHours = left / 60;
        s.remainingMinutes = left % 60;
    }
    // One load serves all three outputs, so they belong to the same store. A value of 6 means LED
    // off, buzzer and motor on.
    const int32_t levels = control->levels.load(std::memory_order_relaxed);
    s.led = levels & 1;
    s.buzzer = (levels >> 1) & 1;
    s.motor = (levels >> 2) & 1;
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
    // Indexed by RingEnd, so the order must follow that enum. None gives null, which is also what
    // a ring in progress shows, because storeRingStart resets lastEnded.
    static constexpr const char* kEnds[] = {nullptr, "button", "mqtt", "limit"};
    const int32_t ended = control->lastEnded.load(std::memory_order_relaxed);
    s.lastEnded = ended > 0 && ended < 4 ? kEnds[ended] : nullptr;
    return s;
}

// Only raises the flag that the button word uses too; by must not be 0, which stands for no press.
bool acknowledgeFromMqtt(AlarmRecord* record, const AlarmControl* control, int32_t by) {
    if (!ringingOrSnoozed(control)) return false;
    record->buttonPressed.store(by, std::memory_order_relaxed);
    return true;
}

bool snoozeFromMqtt(AlarmRecord* record, const AlarmControl* control) {
    // The buzzer bit alone decides, so an alarm already snoozed is refused here, while
    // acknowledgeFromMqtt accepts it.
    if ((control->levels.load(std::memory_order_relaxed) & 2) == 0) return false;
    record->snoozeRequested.store(1, std::memory_order_relaxed);
    return true;
}

bool setSkipNext(const AlarmRecord* record, AlarmControl* control, bool on) {
    // Only switching on can be refused; switching off goes through even while the alarm rings.
    if (on && (ringingOrSnoozed(control) || !anyAlarmOn(loadPlan(record->settings)))) return false;
    control->skipNext.store(on ? 1 : 0, std::memory_order_relaxed);
    return true;
}

namespace {

// A command's value once read: a time (a minute of the day, kAlarmOff or
// kSwitchOn), weekday bits, a switch, or a list of alarms.
constexpr int32_t kSwitchOn = -3;
// A reader fills just the field its command needs, and the apply function in the same table row
// must read that same field.
struct CommandValue {
    int32_t number = 0;
    bool on = false;
    std::vector<AlarmTime> alarms;
};

// Lives for one runCommand call: value refers to a local there, and the pointers are borrowed. The
// notice parts are used only when the apply function returned an empty string.
struct CommandRun {
    AlarmRecord* record;
    AlarmControl* control;
    int index;  // the alarm of the list the command is about (0: the first)
    const CommandValue& value;
    int32_t by;          // where it came from (a SetBy), kept with the alarms
    std::string notice;  // filled when applied: what changed, before its source
    std::string more;    // and after it
};

// Reads a value: "" when good, else what was expected.
using ReadValue = std::string (*)(std::string_view, CommandValue&);
// Applies it: "" when done, else why not (nothing changed then).
using ApplyValue = std::string (*)(CommandRun&);

std::string readTime(std::string_view text, CommandValue& v) {
    // The blanks are cut here only to recognise the word on; parseAlarmPayload still gets the
    // whole text. For " on\n", first is 1 and last is 2, so two characters are compared. Text of
    // blanks alone gives npos and skips the substr.
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    if (first != std::string_view::npos && text.substr(first, last - first + 1) == "on") {
        v.number = kSwitchOn;
        return "";
    }
    return parseAlarmPayload(text, v.number) ? "" : "expected HH:MM, on or off";
}
std::string readDays(std::string_view text, CommandValue& v) {
    return parseDayList(text, v.number) ? "" : "expected days such as mon-fri or sat,sun";
}
std::string readSwitch(std::string_view text, CommandValue& v) {
    return parseSwitchPayload(text, v.on) ? "" : "expected ON or OFF";
}
// The off flag is not passed on: applyList works from the list alone, and setAlarmList takes an
// empty one as off.
std::string readList(std::string_view text, CommandValue& v) {
    bool off = false;
    return parseAlarmList(text, v.alarms, off);
}
// Lets runCommand call read for every row without testing for a missing reader.
std::string readAnything(std::string_view, CommandValue&) {
    return "";
}

std::string number(const CommandRun& run) {
    return run.index == 0 ? "alarm" : "alarm " + std::to_string(run.index + 1);
}

std::string noSuchAlarm(const CommandRun& run, std::size_t held) {
    // Reached for the first alarm only by a switch-on with an empty list, since its times, off and
    // days go through setAlarmSetting.
    if (run.index == 0) return "no alarm is set to switch on (HH:MM sets one)";
    return "there is no alarm " + std::to_string(run.index + 1) + " (the list holds " +
           std::to_string(held) + "; alarms/set adds one)";
}

// alarm and alarm_N: a time sets the alarm and switches it on; on and off
// switch it, its time kept. The first alarm goes through the setting, which
// also makes the one-minute alarm daily.
std::string applyTime(CommandRun& run) {
    const int32_t value = run.value.number;
    std::vector<AlarmTime> alarms = dailyAlarms(run.record);
    // Switching on needs a time that is already stored, so for the first alarm too it takes the
    // list path below, not the setting.
    if (run.index == 0 && value != kSwitchOn) {
        setAlarmSetting(run.record, run.control, value,
                        run.control->days.load(std::memory_order_relaxed), run.by);
        run.notice = "alarm set to " + (value == kAlarmOff ? "off" : formatAlarm(value));
        return "";
    }
    // Checked before anything is stored, so a refusal leaves the plan and the setting untouched.
    if (static_cast<std::size_t>(run.index) >= alarms.size())
        return noSuchAlarm(run, alarms.size());
    AlarmTime& alarm = alarms[static_cast<std::size_t>(run.index)];
    alarm.on = value != kAlarmOff;
    // Both switch values are negative, so they leave hour and minute alone; 405 would set 6 and
    // 45.
    if (value >= 0) {
        alarm.hour = value / 60;
        alarm.minute = value % 60;
    }
    // The whole list goes back with one entry changed. It is passed as a copy, so the reference
    // alarm stays valid for the notice.
    setAlarmList(run.record, run.control, alarms, run.by);
    const std::string time = formatAlarm(alarm.hour * 60 + alarm.minute);
    if (value >= 0)
        run.notice = number(run) + " set to " + time;
    else {
        run.notice = number(run) + " switched " + (alarm.on ? "on" : "off");
        run.more = " (" + time + "); alarms now " + alarmList(run.record);
    }
    return "";
}

// days and days_N: the alarm's days; on or off as it was. The first alarm's
// days are kept also while no daily alarm is set, for the next one.
std::string applyDays(CommandRun& run) {
    const int32_t days = run.value.number;
    if (run.index == 0) {
        // The present setting is handed back with the new days, so an alarm that is off stays off
        // and the one-minute alarm stays as it is.
        setAlarmSetting(run.record, run.control, run.control->alarm.load(std::memory_order_relaxed),
                        days, run.by);
        run.notice = "alarm days set to " + formatDayList(days);
        return "";
    }
    std::vector<AlarmTime> alarms = dailyAlarms(run.record);
    if (static_cast<std::size_t>(run.index) >= alarms.size())
        return noSuchAlarm(run, alarms.size());
    alarms[static_cast<std::size_t>(run.index)].days = days;
    setAlarmList(run.record, run.control, alarms, run.by);
    run.notice = number(run) + " days set to " + formatDayList(days);
    return "";
}

std::string applyList(CommandRun& run) {
    setAlarmList(run.record, run.control, run.value.alarms, run.by);
    run.notice = "alarms set to " + alarmList(run.record);
    return "";
}

// The board thread logs the acknowledgement and the snooze when it takes them.
std::string applyAcknowledge(CommandRun& run) {
    // The two sets of constants differ and must be translated: kSetByMqtt is 1, which as a flag
    // value would mean the button.
    return acknowledgeFromMqtt(run.record, run.control,
                               run.by == kSetByHttp ? kAcknowledgedByHttp : kAcknowledgedByMqtt)
               ? ""
               : "the alarm is neither ringing nor snoozed";
}
std::string applySnooze(CommandRun& run) {
    return snoozeFromMqtt(run.record, run.control) ? "" : "the alarm is not ringing";
}

std::string applySkip(CommandRun& run) {
    if (!setSkipNext(run.record, run.control, run.value.on))
        return "the alarm rings (acknowledge it) or none is set";
    run.notice = run.value.on ? "next alarm to be skipped" : "next alarm no longer skipped";
    return "";
}

// Index counts from 0, so alarm_2 carries 1.
struct CommandRow {
    const char* name;
    int index;
    ReadValue read;
    ApplyValue apply;
};
constexpr CommandRow kCommands[] = {
    {"alarm", 0, readTime, applyTime},        {"days", 0, readDays, applyDays},
    {"alarms", 0, readList, applyList},       {"alarm_2", 1, readTime, applyTime},
    {"days_2", 1, readDays, applyDays},       {"alarm_3", 2, readTime, applyTime},
    {"days_3", 2, readDays, applyDays},       {"alarm_4", 3, readTime, applyTime},
    {"days_4", 3, readDays, applyDays},       {"acknowledge", 0, readAnything, applyAcknowledge},
    {"snooze", 0, readAnything, applySnooze}, {"skip", 0, readSwitch, applySkip},
};

}  // namespace

// Refusals return early with known set, applied false and a reason in error; an unknown name
// returns the result with nothing filled in.
CommandResult runCommand(AlarmRecord* record, AlarmControl* control, std::string_view name,
                         std::string_view value, CommandSource source) {
    CommandResult result;
    const CommandRow* row = nullptr;
    for (const CommandRow& r : kCommands)
        if (name == r.name) row = &r;
    if (row == nullptr) return result;
    result.known = true;
    // Whatever the transport lets through: a value longer than any command
    // takes is not read at all.
    if (value.size() > kLongestCommandValue) {
        result.error = std::to_string(value.size()) + " bytes, longer than any command takes (" +
                       std::to_string(kLongestCommandValue) + ")";
        return result;
    }
    // Parsing touches only locals, so it can run before the lock is taken and a bad value holds up
    // no other command.
    CommandValue parsed;
    if (std::string error = row->read(value, parsed); !error.empty()) {
        result.error = std::move(error);
        return result;
    }
    // One command at a time, whichever adapter it comes from: the plan has
    // one writer at a time, and a command reads what it changes.
    static std::mutex oneAtATime;
    // Held until the return, so it also covers the numbering below, where a load plus one and a
    // later store would otherwise let two commands share a number.
    const std::lock_guard<std::mutex> held(oneAtATime);
    CommandRun run{record,
                   control,
                   row->index,
                   parsed,
                   source == CommandSource::Http ? kSetByHttp : kSetByMqtt,
                   {},
                   {}};
    if (std::string error = row->apply(run); !error.empty()) {
        result.error = std::move(error);
        return result;
    }
    result.applied = true;
    // These two only raise a flag, so a file written before the alarm's next second does not
    // reflect them yet; waiters must then look at keptBySecond.
    result.bySecond = row->apply == applyAcknowledge || row->apply == applySnooze;
    result.generation = control->commands.load(std::memory_order_relaxed) + 1;
    // Stored before commands, so a reader that sees the new count there by an acquire load also
    // sees this one.
    if (result.bySecond) control->secondCommand.store(result.generation, std::memory_order_release);
    // The release makes the relaxed stores of the apply step visible to whoever reads this number
    // with acquire. It comes before the wake-up so that mainCalled finds work to do.
    control->commands.store(result.generation, std::memory_order_release);
    wakeMainThread();
    // The source goes between the two parts, as in "alarm 2 switched off from MQTT (06:45); alarms
    // now ...". Acknowledge and snooze leave the notice empty.
    if (!run.notice.empty())
        result.notice = run.notice + (source == CommandSource::Http ? " from HTTP" : " from MQTT") +
                        run.more + "\n";
    return result;
}

bool keepPending(const AlarmControl* control) {
    if (control->keeping.load(std::memory_order_relaxed) == 0) return false;
    // A failed write settles its commands as well, so a failure does not keep this true for good.
    // With commands at 5, kept at 4 and failed at 5, the first comparison is false.
    const int64_t failed = control->failed.load(std::memory_order_acquire);
    const int64_t kept = std::max(control->kept.load(std::memory_order_acquire), failed);
    const int64_t bySecond =
        std::max(control->keptBySecond.load(std::memory_order_acquire), failed);
    // Both marks must catch up: if command 5 is a snooze, kept at 5 with keptBySecond at 4 is
    // still pending.
    return control->commands.load(std::memory_order_acquire) > kept ||
           control->secondCommand.load(std::memory_order_acquire) > bySecond;
}

void publishKept(AlarmControl* control, int64_t upTo, int64_t bySecond, bool written,
                 const std::string& error) {
    {
        // The marks are atomics, yet they change under the lock: otherwise a waiter could test
        // them, miss the change and the notification, and sleep until its limit.
        const std::lock_guard<std::mutex> held(control->keptLock);
        if (written) {
            // The marks only move forward, so a late report with a lower number takes nothing
            // back, and a bySecond of -1 changes nothing.
            if (upTo > control->kept.load(std::memory_order_relaxed))
                control->kept.store(upTo, std::memory_order_release);
            if (bySecond > control->keptBySecond.load(std::memory_order_relaxed))
                control->keptBySecond.store(bySecond, std::memory_order_release);
        } else {
            control->keptError = error;
            if (upTo > control->failed.load(std::memory_order_relaxed))
                control->failed.store(upTo, std::memory_order_release);
        }
    }
    // Notified after the lock is released, so a woken waiter can take it at once.
    control->keptChanged.notify_all();
    wakeClient(control);
}

KeptAnswer waitUntilKept(AlarmControl* control, int64_t generation, bool bySecond,
                         std::chrono::milliseconds limit, std::string& error) {
    if (control->keeping.load(std::memory_order_relaxed) == 0) return KeptAnswer::Kept;
    const auto kept = [&] {
        return (bySecond ? control->keptBySecond : control->kept).load(std::memory_order_acquire) >=
               generation;
    };
    const auto failed = [&] {
        return control->failed.load(std::memory_order_acquire) >= generation;
    };
    std::unique_lock<std::mutex> held(control->keptLock);
    // The condition is tested before sleeping, so a command already settled returns without
    // waiting. The lock is held again afterwards, also on a timeout, which protects the read of
    // keptError.
    control->keptChanged.wait_for(held, limit, [&] { return kept() || failed(); });
    // Success is tested first: if command 5 failed but a later write covered everything up to 6,
    // both conditions hold and the answer is Kept.
    if (kept()) return KeptAnswer::Kept;
    if (!failed()) return KeptAnswer::TimedOut;
    error = control->keptError;
    return KeptAnswer::Failed;
}
