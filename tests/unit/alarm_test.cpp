// The alarm function over simulated days: each row runs the board thread's
// seconds through stepAlarm, with the main loop's countdown and occurrences
// worked out from the wall clock as the server does, and the board's button,
// MQTT, clock steps and a board that goes away acted out. The trace is what
// the board thread would do: its line kind and levels, the watcher started
// (+w, +w! dropping what the board sent before) or stopped (-w), the second
// it finds the board gone, and the events it logs, one entry each time one of
// them changes. Snooze and skip come as MQTT gives them: a snooze only while
// it rings, a skip switched on only while it neither rings nor is snoozed.
#include "server/alarm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "server/schedule.h"
#include "server/state_file.h"
#include "server/time.h"

namespace {

// Days are a bit mask with Sunday in bit 0 and Saturday in bit 6. Monday to Friday are bits 1 to
// 5, 2 + 4 + 8 + 16 + 32 = 0x3e.
constexpr int32_t kMonFri = 0x3e;

// Builds a plan with one alarm in daily mode. The rows pass days as 0 to switch the alarm off
// while keeping its time, as in daily(7, 5, 0).
AlarmPlan daily(int32_t hour, int32_t minute, int32_t days = kEveryDay,
                int32_t ringMinutes = kDefaultRingMinutes) {
    // Filled by position: the daily flag, hour, minute, day mask, ring minutes. The last four are
    // plain integers, so two of them swapped would still compile and show up just as a wrong
    // trace.
    return {true, hour, minute, days, ringMinutes};
}
// The hour and minute here are placeholders. The time this alarm rings at is worked out in
// Simulation::run from the row's start and handed to stepAlarm as onceHour and onceMinute.
const AlarmPlan kOneMinute{false, 0, 0, kEveryDay, kDefaultRingMinutes};
// Bits 0 and 6, Sunday and Saturday: 1 + 64 = 0x41.
constexpr int32_t kWeekend = 0x41;

// Several daily alarms, each {hour, minute, days}.
AlarmPlan alarms(std::vector<AlarmTime> list, int32_t ringMinutes = kDefaultRingMinutes) {
    // The base plan supplies the daily mode and the ring minutes; its own 00:00 alarm gives way to
    // the list. An empty list goes in with a count of 0 and makes the plan that the rows use for
    // off.
    return withAlarms(daily(0, 0, kEveryDay, ringMinutes), list.data(),
                      static_cast<int32_t>(list.size()));
}

// What can happen from outside between two seconds. Press becomes the button word at once if a
// watcher runs, while PressEarly waits unread in the connection even then. The two restarts differ
// in whether the decisions and the skip survive.
enum class Act {
    Press,
    PressEarly,
    Mqtt,
    ClockTo,
    Away,
    Back,
    SetPlan,
    Restart,
    RestartWithoutState,
    Snooze,
    Skip,
    Unskip
};

// One event and the wall clock second it falls on. That second must be one the simulated clock
// really shows: if a ClockTo jumps over it, the action is never done and Simulation::run, which
// waits for every action, doesn't come to an end.
struct Action {
    // Days are counted from Row::firstDay, so with a Monday there "4" is Friday and "7" the Monday
    // after.
    const char* at;  // "D HH:MM:SS": day D of the row, local time
    Act act;
    const char* to = nullptr;  // ClockTo: the wall clock's new reading
    AlarmPlan plan{};          // SetPlan
};

// One scenario and the exact trace it must give. Rows are written by position and most stop at
// trace, so a new field belongs at the end with a default, or each row would have to change.
struct Row {
    const char* what;
    const char* start;  // the first second
    // May lie before the start when an action sets the clock back. The run then goes on until that
    // action is done, and from there to this second as the clock reaches it again.
    const char* end;    // the last second (after the last action's)
    AlarmPlan plan;     // kOneMinute: one minute after start
    std::vector<Action> actions;
    const char* trace;
    // Any zone but UTC also puts its abbreviation into each trace entry, which tells the two
    // 02:30s of the night summer time ends apart.
    const char* zone = "UTC";
    const char* firstDay = "2026-03-02";  // a Monday
    int32_t snoozeMinutes = kDefaultSnoozeMinutes;
};

// Plays the parts around stepAlarm for one row: the main loop, the board, its connection and the
// clocks. For each second the due actions change the members below, then second() builds one pass
// from them, steps the alarm, carries out what the step asks for and adds to the trace if
// something changed.
class Simulation {
public:
    // Keeps a reference to the row, which must outlive the simulation. The zone has to be set
    // before mktime is called, since mktime reads the date in the zone then in force.
    explicit Simulation(const Row& row) : row_(row) {
        setenv("TZ", row.zone, 1);
        tzset();
        // Zeroed first because strptime fills in just the date here; hour, minute and second stay
        // 0, so firstDay_ is local midnight.
        std::tm day{};
        strptime(row.firstDay, "%Y-%m-%d", &day);
        // Minus one lets mktime find out whether summer time holds on that date. The zero from
        // above would claim standard time and put a summer date an hour off.
        day.tm_isdst = -1;
        firstDay_ = std::mktime(&day);
        plan_ = row.plan;
    }
    // The zone belongs to the whole process, so it is put back to UTC; otherwise the next test
    // would work out its times in this row's zone.
    ~Simulation() {
        setenv("TZ", "UTC", 1);
        tzset();
    }

    // Local "D HH:MM:SS" on the row's days.
    std::time_t at(const char* text) const {
        // The day counts from 0. A field the text leaves out stays 0.
        int d = 0, h = 0, m = 0, s = 0;
        std::sscanf(text, "%d %d:%d:%d", &d, &h, &m, &s);
        std::tm t{};
        localtime_r(&firstDay_, &t);
        // Adds calendar days, not multiples of 86400 seconds, and mktime carries any overflow into
        // the next month. From 2026-10-19 day 6 is the 25th, and "6 05:00:00" is 05:00 local time
        // although that day has 25 hours in Berlin.
        t.tm_mday += d;
        t.tm_hour = h;
        t.tm_min = m;
        t.tm_sec = s;
        // localtime_r has left the first day's summer time flag here, which may not hold on the
        // day asked for, so mktime is made to decide again.
        t.tm_isdst = -1;
        return std::mktime(&t);
    }

    // Steps through the row one second at a time and returns the trace, its entries joined by
    // commas. To be called once per object, as the clocks, the alarm state and the done list
    // aren't reset.
    std::string run() {
        wall_ = at(row_.start);
        const std::time_t last = at(row_.end);
        std::tm local{};
        localtime_r(&wall_, &local);
        // Sets the one-minute alarm's time once, from the first second's hour and minute: a start
        // at 07:04:55 gives 07:05. Later clock steps don't move it.
        alarmAfter(local.tm_hour, local.tm_min, onceHour_, onceMinute_);
        std::vector<std::time_t> when;
        // Worked out before the loop, one time for each action at the same index, so a clock step
        // during the run changes nothing about when an action is due.
        for (const Action& a : row_.actions) when.push_back(at(a.at));

        // To the last second, and on past it until every action has been done.
        while (wall_ <= last || done_.size() < row_.actions.size()) {
            // Actions come before the second they belong to, and several in one second in the
            // order the row lists them. In "pressed, and the board gone before the next second"
            // Press must set the flag before Away takes the board. A ClockTo changes wall_ right
            // here, so the second that follows already reads the new time.
            for (std::size_t i = 0; i < when.size(); ++i)
                if (when[i] == wall_ && !acted(&row_.actions[i])) act(row_.actions[i]);
            second();
            ++wall_;
            // Goes on by one each second whatever ClockTo does to wall_. This difference is what
            // lets the rows tell ring and snooze times measured by the monotonic clock from those
            // read off the wall.
            ++mono_;
        }
        return trace_;
    }

private:
    // Answers whether the action was done before and, if not, records it as done. Actions are told
    // apart by address, so two equal ones in a row both count; the row's list must not change
    // during the run.
    bool acted(const Action* a) {
        for (const Action* done : done_)
            if (done == a) return true;
        done_.push_back(a);
        return false;
    }

    // Apart from the restarts, an action just sets inputs; the alarm state doesn't react until
    // second() passes them to stepAlarm.
    void act(const Action& a) {
        switch (a.act) {
            case Act::Press:  // the board's button word: read if a watcher runs
                // With a watcher the press reaches the flag at once. Without one it waits in
                // pending_ until a watcher starts, which reads or drops it, or until the board
                // goes away.
                if (state_.watching)
                    flag_ = kAcknowledgedByButton;
                else
                    pending_ = true;
                break;
            case Act::PressEarly:
                pending_ = true;
                break;
            case Act::Mqtt:  // taken only while it rings
                // The buzzer level tells whether it rings, and it stays set while the board is
                // away. That is why an acknowledgement at 06:47 ends an alarm whose board left at
                // 06:46.
                if (state_.levels.buzzer != 0) flag_ = kAcknowledgedByMqtt;
                break;
            case Act::ClockTo:
                // Moves the wall clock alone. mono_ keeps its count, as a monotonic clock does
                // when someone sets the time.
                wall_ = at(a.to);
                break;
            case Act::Away:  // found gone this second, unless it never saw one
                // Must be worked out before away_ is set. In a row that begins with Away, fresh_
                // is still true from the start, so no loss is reported and the passes simply run
                // without a board.
                gone_ = !fresh_ && !away_;
                away_ = true;
                // What the board sent and nobody read is lost with its connection.
                pending_ = false;
                break;
            case Act::Back:
                away_ = false;
                // The board that comes back counts as a new one, so the next pass has stepAlarm
                // start over with it: a ringing alarm shows "+w" again.
                fresh_ = true;
                break;
            case Act::SetPlan:
                // No cache needs clearing here: second() compares the plan with the one its
                // occurrences were worked out from.
                plan_ = a.plan;
                break;
            case Act::Snooze:
                if (state_.levels.buzzer != 0) snooze_ = true;
                break;
            case Act::Skip:
                // Once set it stands until Unskip, a step that asks for it to be cleared, or a
                // restart without state.
                if (state_.levels.buzzer == 0 && state_.phase != Phase::Snoozed) skip_ = true;
                break;
            case Act::Unskip:
                skip_ = false;
                break;
            case Act::Restart: {  // a new process: its state is new but for what the file kept
                KeptState kept;
                // The decisions take the whole way through the state file: gathered from the old
                // state, written as text, read back, checked against the clock and restored.
                // Whatever the text form loses is thus missing afterwards and changes the trace.
                keepDecisions(state_, kept);
                // The skip isn't part of AlarmState, so keepDecisions can't supply it and it is
                // added by hand.
                kept.skip = skip_;
                std::vector<std::string> problems;
                KeptState back = parseKeptState(formatKeptState(kept), problems);
                dropImpossible(back, wall_, plan_.ringMinutes, problems);
                // State written a moment ago must come back without complaint. The message is
                // evaluated only when the check fails, and then there is at least one problem for
                // front() to return.
                EXPECT_TRUE(problems.empty()) << problems.front();
                // Cleared before restoring, so that nothing but what went through the file reaches
                // the new process. Phase, levels and watcher start from their defaults.
                state_ = AlarmState{};
                restoreDecisions(back, plan_, wall_, mono_, state_);
                // The button word lives in the process's memory, so a press not yet taken doesn't
                // survive; fresh_ then makes the board new to the process.
                flag_ = 0;
                fresh_ = true;
                break;
            }
            case Act::RestartWithoutState:  // nothing kept, the skip neither
                state_ = AlarmState{};
                flag_ = 0;
                skip_ = false;
                fresh_ = true;
                break;
        }
    }

    // The main loop's refresh and its second of the alarm, board or not.
    void second() {
        // Being found gone lasts a single pass, so it is taken and cleared here. The later seconds
        // without a board are told by noBoard instead.
        const bool gone = gone_;
        gone_ = false;
        AlarmPass pass{};
        pass.plan = plan_;
        // Minutes since 1970 in UTC, the seconds cut off. Occurrences are handed over in the same
        // unit, so they can be compared directly.
        pass.clockMinute = static_cast<int32_t>(wall_ / 60);
        pass.monotonicSeconds = mono_;
        if (plan_.daily) {
            // As updateTime works them out; the same all minute long.
            if (pass.clockMinute != cachedMinute_ || !cachedDaily_ ||
                !samePlan(plan_, cachedPlan_)) {
                // Remembers what the values below were worked out from. They are worked out again
                // when the minute or the plan changes, or on coming from the one-minute alarm,
                // which leaves left_ with its own countdown.
                cachedMinute_ = pass.clockMinute;
                cachedPlan_ = plan_;
                cachedDaily_ = true;
                const Occurrence next = nextOccurrence(wall_, plan_);
                // Minus one means that no alarm comes. The countdown then reads 9999 hours, far
                // from any alarm window; otherwise it is in whole minutes, later split into hours
                // and minutes.
                left_ = next.at == -1 ? 9999 * 60 : minutesUntil(wall_, next.at);
                next_ = next.at == -1 ? -1 : static_cast<int32_t>(next.at / 60);
                nextTime_ = next.time;
                // The latest alarm time already begun. A process that starts at 07:30, or a clock
                // that jumped over 07:00, learns from it and from the begun list that the 07:00
                // alarm is still in its ring time.
                const Occurrence previous = previousOccurrence(wall_, plan_);
                last_ = previous.at == -1 ? -1 : static_cast<int32_t>(previous.at / 60);
                lastTime_ = previous.time;
                begunCount_ = begunOccurrences(wall_, plan_, begun_);
            }
            pass.remainingHours = left_ / 60;
            pass.remainingMinutes = left_ % 60;
            pass.nextAlarm = next_;
            pass.lastAlarm = last_;
            pass.nextTime = nextTime_;
            pass.lastTime = lastTime_;
        } else {
            // The plan isn't compared in this branch because the one-minute alarm takes its time
            // from onceHour_ and onceMinute_. A change from daily mode still has to refresh left_,
            // which held the daily countdown.
            if (pass.clockMinute != cachedMinute_ || cachedDaily_) {
                cachedMinute_ = pass.clockMinute;
                cachedDaily_ = false;
                std::tm local{};
                localtime_r(&wall_, &local);
                // Works on times of day without a date, so the alarm comes round again the next
                // day. That is why the first row's trace goes on at Tue 06:55:00, ten minutes
                // before 07:05.
                const Countdown c =
                    computeCountdown(local.tm_hour, local.tm_min, onceHour_, onceMinute_);
                left_ = c.hours * 60 + c.minutes;
            }
            pass.remainingHours = left_ / 60;
            pass.remainingMinutes = left_ % 60;
            // Minus one stands for no occurrence, as this alarm has none; zero would be read as a
            // minute in 1970. The begun count is reset too, so that nothing left from a daily plan
            // is copied into the pass.
            pass.nextAlarm = pass.lastAlarm = -1;
            begunCount_ = 0;
        }
        // Passed on each second until a step asks for it to be cleared, so an acknowledgement
        // isn't lost if a step doesn't take it.
        pass.button = flag_;
        pass.freshBoard = fresh_;
        pass.boardGone = gone;
        // Kept apart from boardGone: the second in which the loss is found sets that one, the
        // seconds after it this one, and no pass carries both.
        pass.noBoard = away_ && !gone;
        pass.onceHour = onceHour_;
        pass.onceMinute = onceMinute_;
        pass.snooze = snooze_;
        pass.snoozeMinutes = row_.snoozeMinutes;
        pass.skip = skip_;
        std::copy(begun_, begun_ + begunCount_, pass.begun);
        pass.begunCount = begunCount_;
        fresh_ = gone;    // the seconds without a board begin as if one had come
        snooze_ = false;  // taken by the second

        // The state goes in and the new one comes back in the step, so everything the alarm
        // remembers from one second to the next is in state_. The requests in the step are then
        // carried out here, as the board thread would.
        const AlarmStep step = stepAlarm(state_, pass);
        state_ = step.state;
        if (step.clearButton) flag_ = 0;
        if (step.clearSkip) skip_ = false;
        std::string marks;
        // The order matters: an unread press is dropped first if the step says so, and only what
        // remains becomes the button flag. This second's pass has already run, so the press takes
        // effect in the next one: started at 07:04:50, acknowledged at 07:04:51.
        if (step.startWatcher) {
            marks += step.dropPending ? " +w!" : " +w";
            if (step.dropPending) pending_ = false;
            if (pending_) flag_ = kAcknowledgedByButton;  // waited in the connection
            pending_ = false;
        }
        if (step.stopWatcher) marks += " -w";
        marks += eventName(step);
        if (step.clearSkip) marks += " (skip cleared)";
        std::string kind;
        if (step.line == BoardLine::Idle) kind = "off";
        if (step.line == BoardLine::Ended) kind = "end";
        if (step.line == BoardLine::None) kind = "gone";
        // Three digits for LED, buzzer and motor: 100 is the LED alone, 111 all three, and 011 a
        // ringing alarm with its LED off.
        if (step.line == BoardLine::Alarm)
            kind = std::to_string(state_.levels.led) + std::to_string(state_.levels.buzzer) +
                   std::to_string(state_.levels.motor);
        // The phase is written even when no board is there, so "gone R" shows that the alarm rings
        // on without one.
        kind += std::string(" ") + phaseLetter(state_.phase);
        // A second that changes nothing leaves no entry. Marks force one even when levels and
        // phase are as before, as after a restart in the window: "06:39:00 100 W +w, 06:40:00 100
        // W +w".
        if (kind == lastKind_ && marks.empty()) return;
        lastKind_ = kind;
        std::tm local{};
        localtime_r(&wall_, &local);
        char when[40];
        std::strftime(when, sizeof when, "%a %H:%M:%S", &local);
        if (!trace_.empty()) trace_ += ", ";
        trace_ += when;
        if (std::string(row_.zone) != "UTC") trace_ += std::string(" ") + local.tm_zone;
        trace_ += " " + kind + marks;
    }

    // Turns a phase into its trace letter. Idle leaves the switch for the return below it; with no
    // default label, a compiler can warn when a phase is added and not listed here.
    static const char* phaseLetter(Phase p) {
        switch (p) {
            case Phase::Window:
                return "W";
            case Phase::Ringing:
                return "R";
            case Phase::Acknowledged:
                return "A";
            case Phase::Snoozed:
                return "S";
            case Phase::Idle:
                break;
        }
        return "I";
    }

    // Gives the step's event as trace text with a leading space, or nothing for None. Ringing
    // events show the hour and minute of the alarm itself; Snoozed and Skipped show eventAt, the
    // minute the snooze ends or the skipped alarm's own, in local time.
    static std::string eventName(const AlarmStep& step) {
        char ringing[32];
        std::snprintf(ringing, sizeof ringing, "(%02d:%02d)", step.eventHour, step.eventMinute);
        const std::time_t at = static_cast<std::time_t>(step.eventAt) * 60;
        std::tm local{};
        // The conversion uses the row's zone, so this time can be compared with the one at the
        // head of the entry. Seconds are gone: a snooze of 2 minutes from 07:05:30 reads (07:07),
        // though it rings again at 07:07:30.
        localtime_r(&at, &local);
        char until[16];
        std::strftime(until, sizeof until, "(%H:%M)", &local);
        switch (step.event) {
            case AlarmEvent::None:
                return "";
            case AlarmEvent::Ringing:
                return std::string(" ringing") + ringing;
            case AlarmEvent::RingingAgain:
                return std::string(" again") + ringing;
            case AlarmEvent::Snoozed:
                return std::string(" snoozed") + until;
            case AlarmEvent::Skipped:
                return std::string(" skipped") + until;
            case AlarmEvent::AcknowledgedByButton:
                return " ack:button";
            case AlarmEvent::AcknowledgedFromMqtt:
                return " ack:mqtt";
            case AlarmEvent::AcknowledgedFromHttp:
                return " ack:http";
            case AlarmEvent::AcknowledgedRemotely:
                return " ack:remote";
            case AlarmEvent::StoppedUnacknowledged:
                return " stopped";
            case AlarmEvent::MovedBeforeRinging:
                return " moved";
            case AlarmEvent::SwitchedOffBeforeRinging:
                return " switched-off";
            case AlarmEvent::SwitchedOffWhileRinging:
                return " off-while-ringing";
        }
        // An event not listed above still shows up in the trace and fails the comparison, instead
        // of passing unseen.
        return " ?";
    }

    const Row& row_;
    std::time_t firstDay_ = 0;
    std::time_t wall_ = 0;
    // Starts at a value unlike any wall time in the rows, so code that mixed up the two clocks
    // would give a wrong trace.
    int64_t mono_ = 1000;  // a clock no one sets
    AlarmPlan plan_;
    int32_t onceHour_ = 0, onceMinute_ = 0;
    // A cached minute of -1 matches no real minute, which makes the first pass work everything
    // out.
    int32_t cachedMinute_ = -1, left_ = 0, next_ = -1, last_ = -1, nextTime_ = 0, lastTime_ = 0;
    int32_t begun_[kMaxBegun] = {}, begunCount_ = 0;
    AlarmPlan cachedPlan_{};
    bool cachedDaily_ = false;
    bool snooze_ = false;  // asked for, taken by the next second
    bool skip_ = false;
    AlarmState state_;
    // Zero means that nobody has acknowledged; otherwise it holds who did, the button or MQTT.
    int32_t flag_ = 0;
    bool pending_ = false;  // the button word waits unread in the connection
    bool away_ = false;
    bool gone_ = false;  // found gone at the coming second
    // True at the start, so the first pass sees a board just connected, and also after a restart.
    // A watcher started then keeps what the board already sent, shown as "+w" and not "+w!".
    bool fresh_ = true;
    std::vector<const Action*> done_;
    // Empty at the start and unlike any kind, so the first second always gives an entry.
    std::string lastKind_;
    std::string trace_;
};

// Each row gets a simulation of its own, so neither state nor zone passes from one to the next.
// EXPECT_EQ lets the remaining rows run after one fails, and the row's text says which it was.
void expectRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        Simulation simulation(row);
        EXPECT_EQ(simulation.run(), row.trace) << row.what;
    }
}

// Ended inside the window or the alarm minute, the phase reads A until that minute is over:
// pressed at 07:05:10 it shows A until 07:06:00. Ended later, it goes straight to I. The LED gap
// at 07:55 comes from the countdown, which then reads 23:10 to the next 07:05.
TEST(AlarmFunction, OneMinuteAlarm) {
    expectRows({
        {"rings from the start, buzzer at its minute, quiet for good after the press",
         "0 07:04:55",
         "1 07:06:00",
         kOneMinute,
         {{"0 07:05:10", Act::Press}},
         "Mon 07:04:55 100 W +w, Mon 07:05:00 111 R ringing(07:05), Mon 07:05:10 end A -w "
         "ack:button, Mon 07:06:00 off I, Tue 06:55:00 end A, Tue 07:06:00 off I"},
        {"unacknowledged it rings for ever, the LED off each hour while R is 10",
         "0 07:04:58",
         "0 09:11:00",
         kOneMinute,
         {},
         "Mon 07:04:58 100 W +w, Mon 07:05:00 111 R ringing(07:05), Mon 07:55:00 011 R, "
         "Mon 07:56:00 111 R, Mon 08:55:00 011 R, Mon 08:56:00 111 R"},
        {"a board that connects after its minute finds it over; the next day's window rings",
         "0 07:04:30",
         "1 07:05:00",
         kOneMinute,
         {{"0 07:04:30", Act::Away}, {"0 07:06:30", Act::Back}},
         "Mon 07:04:30 gone I, Mon 07:06:30 off I, Tue 06:55:00 000 W +w!, Tue 06:56:00 100 W, "
         "Tue 07:05:00 111 R ringing(07:05)"},
        {"a press long before the window is dropped with what else the board sent",
         "0 07:04:30",
         "1 06:55:01",
         kOneMinute,
         {{"0 07:04:30", Act::Away}, {"0 07:06:00", Act::Back}, {"0 08:00:00", Act::PressEarly}},
         "Mon 07:04:30 gone I, Mon 07:06:00 off I, Tue 06:55:00 000 W +w!"},
        {"a press before the first window, with nothing else sent, is read at once",
         "0 07:04:50",
         "0 07:04:52",
         kOneMinute,
         {{"0 07:04:50", Act::PressEarly}},
         "Mon 07:04:50 100 W +w, Mon 07:04:51 end A -w ack:button"},
        {"switched off in its window: the window is over",
         "0 07:04:30",
         "0 07:05:30",
         kOneMinute,
         {{"0 07:04:40", Act::SetPlan, nullptr, daily(7, 5, 0)}},
         "Mon 07:04:30 100 W +w, Mon 07:04:40 end I -w switched-off, Mon 07:04:41 off I"},
        {"moved to a daily time in its window: over, and the new time rings",
         "0 07:04:30",
         "0 07:10:00",
         kOneMinute,
         {{"0 07:04:40", Act::SetPlan, nullptr, daily(7, 8)}},
         "Mon 07:04:30 100 W +w, Mon 07:04:40 end I -w moved, Mon 07:04:41 100 W +w, "
         "Mon 07:08:00 111 R ringing(07:08)"},
        {"switched off while it rings: it ends at once",
         "0 07:04:50",
         "0 07:07:00",
         kOneMinute,
         {{"0 07:05:30", Act::SetPlan, nullptr, daily(7, 5, 0)}, {"0 07:06:00", Act::Mqtt}},
         "Mon 07:04:50 100 W +w, Mon 07:05:00 111 R ringing(07:05), Mon 07:05:30 end I -w "
         "off-while-ringing, Mon 07:05:31 off I"},
        {"the board gone while it rings: the next one finds it ringing, watched anew",
         "0 07:04:50",
         "0 07:10:00",
         kOneMinute,
         {{"0 07:06:00", Act::Away}, {"0 07:08:00", Act::Back}, {"0 07:09:00", Act::Press}},
         "Mon 07:04:50 100 W +w, Mon 07:05:00 111 R ringing(07:05), Mon 07:06:00 gone R, "
         "Mon 07:08:00 111 R +w, "
         "Mon 07:09:00 end I -w ack:button, Mon 07:09:01 off I"},
    });
}

// The window opens ten minutes ahead, at 06:35, and an alarm nobody acknowledges stops 60 minutes
// after its time, at 07:45. Friday's press at 05:00 finds no watcher and waits; the "+w!" at 06:35
// drops it, so that day rings its hour out too.
TEST(AlarmFunction, DailyAlarmOverAWeek) {
    // Mon-Fri at 06:45: acknowledged Monday in the window before it rang,
    // Tuesday while ringing, from MQTT on Wednesday; Thursday it rings its
    // hour out; Friday the board's press waits from long before; the weekend
    // is quiet; Monday rings again.
    expectRows({{"mon-fri",
                 "0 06:00:00",
                 "7 06:46:00",
                 daily(6, 45, kMonFri),
                 {{"0 06:40:00", Act::Press},
                  {"1 06:45:30", Act::Press},
                  {"2 06:46:00", Act::Mqtt},
                  {"4 05:00:00", Act::PressEarly}},
                 "Mon 06:00:00 off I, Mon 06:35:00 000 W +w!, Mon 06:36:00 100 W, "
                 "Mon 06:40:00 end A -w ack:button, Mon 06:46:00 off I, Tue 06:35:00 000 W +w!, "
                 "Tue 06:36:00 100 W, Tue 06:45:00 111 R ringing(06:45), "
                 "Tue 06:45:30 end A -w ack:button, Tue 06:46:00 off I, Wed 06:35:00 000 W +w!, "
                 "Wed 06:36:00 100 W, Wed 06:45:00 111 R ringing(06:45), "
                 "Wed 06:46:00 end I -w ack:mqtt, Wed 06:46:01 off I, Thu 06:35:00 000 W +w!, "
                 "Thu 06:36:00 100 W, Thu 06:45:00 111 R ringing(06:45), "
                 "Thu 07:45:00 end I -w stopped, Thu 07:45:01 off I, Fri 06:35:00 000 W +w!, "
                 "Fri 06:36:00 100 W, Fri 06:45:00 111 R ringing(06:45), "
                 "Fri 07:45:00 end I -w stopped, Fri 07:45:01 off I, Mon 06:35:00 000 W +w!, "
                 "Mon 06:36:00 100 W, Mon 06:45:00 111 R ringing(06:45)"}});
}

// Both rows turn on a countdown whose minutes read 10. At 08:20 the next 07:30 is 23 hours and 10
// minutes off, and a ringing alarm must keep its LED. At 07:20 exactly 10 minutes remain and the
// LED is off; at 07:21 it is 9 and the LED comes on.
TEST(AlarmFunction, DailyAlarmLevels) {
    expectRows({
        {"ringing, the LED stays on when the countdown to the next day reads x:10",
         "0 07:29:00",
         "0 08:21:00",
         daily(7, 30, kEveryDay, 120),
         {},
         "Mon 07:29:00 100 W +w, Mon 07:30:00 111 R ringing(07:30)"},
        {"in the window the LED is off while exactly 10 minutes remain",
         "0 07:19:00",
         "0 07:30:00",
         daily(7, 30),
         {},
         "Mon 07:19:00 off I, Mon 07:20:00 000 W +w!, Mon 07:21:00 100 W, "
         "Mon 07:30:00 111 R ringing(07:30)"},
    });
}

// A decision belongs to one occurrence, date included: Tuesday's 06:45 acknowledged says nothing
// about Monday's. One press, though, decides every alarm begun by then. Two that overlap stop
// together at the first one's limit, 06:45 plus 60 minutes, not at 08:00.
TEST(AlarmFunction, EachDecisionForItsOwnOccurrence) {
    const AlarmPlan two = alarms({{6, 45, kEveryDay}, {7, 0, kEveryDay}});
    expectRows({
        {"one press ends both alarms that have begun",
         "0 06:44:50",
         "0 07:10:00",
         two,
         {{"0 07:05:00", Act::Press}},
         "Mon 06:44:50 100 W +w, Mon 06:45:00 111 R ringing(06:45), "
         "Mon 07:05:00 end I -w ack:button, Mon 07:05:01 off I"},
        {"the second begins while the first is snoozed: one press ends both",
         "0 06:44:50",
         "0 07:10:00",
         two,
         {{"0 06:55:00", Act::Snooze}, {"0 07:02:00", Act::Press}},
         "Mon 06:44:50 100 W +w, Mon 06:45:00 111 R ringing(06:45), "
         "Mon 06:55:00 100 S snoozed(07:04), Mon 07:02:00 end I -w ack:button, Mon 07:02:01 off I"},
        {"unacknowledged, the two ring as one until the first one's limit",
         "0 06:44:50",
         "0 08:05:00",
         two,
         {},
         "Mon 06:44:50 100 W +w, Mon 06:45:00 111 R ringing(06:45), "
         "Mon 07:45:00 end I -w stopped, Mon 07:45:01 off I"},
        {"acknowledged on Tuesday, the clock set back to Monday: Monday's rings",
         "1 06:44:50",
         "0 06:46:00",
         daily(6, 45),
         {{"1 06:46:00", Act::Press}, {"1 06:47:00", Act::ClockTo, "0 06:44:00"}},
         "Tue 06:44:50 100 W +w, Tue 06:45:00 111 R ringing(06:45), "
         "Tue 06:46:00 end I -w ack:button, Tue 06:46:01 off I, Mon 06:44:00 100 W +w!, "
         "Mon 06:45:00 111 R ringing(06:45)"},
        {"set after its minute it rings nothing, also after a restart",
         "0 07:03:00",
         "0 07:08:00",
         daily(6, 0),
         {{"0 07:04:00", Act::SetPlan, nullptr, daily(6, 50)}, {"0 07:06:00", Act::Restart}},
         "Mon 07:03:00 off I"},
    });
}

// The process restarts in each phase, most times through the text of the state file. An undecided
// alarm in its ring time rings again and logs it anew; a decided one stays dark. In the row with a
// ring time of 1 minute, the end at 06:46 must count as a decision, or the 60 minutes set
// afterwards would make it ring once more.
TEST(AlarmFunction, Restarts) {
    expectRows({
        {"in the window: it rings at its minute",
         "0 06:39:00",
         "0 06:45:00",
         daily(6, 45),
         {{"0 06:40:00", Act::Restart}},
         "Mon 06:39:00 100 W +w, Mon 06:40:00 100 W +w, Mon 06:45:00 111 R ringing(06:45)"},
        {"while it rings: it rings on at once",
         "0 06:44:50",
         "0 06:48:00",
         daily(6, 45),
         {{"0 06:47:00", Act::Restart}},
         "Mon 06:44:50 100 W +w, Mon 06:45:00 111 R ringing(06:45), "
         "Mon 06:47:00 111 R +w ringing(06:45)"},
        {"while snoozed: snoozed on, and it rings again when the snooze is over",
         "0 06:44:50",
         "0 06:56:00",
         daily(6, 45),
         {{"0 06:46:00", Act::Snooze}, {"0 06:48:00", Act::Restart}},
         "Mon 06:44:50 100 W +w, Mon 06:45:00 111 R ringing(06:45), "
         "Mon 06:46:00 100 S snoozed(06:55), Mon 06:48:00 100 S +w, "
         "Mon 06:55:00 111 R again(06:45)"},
        {"after a press: dark",
         "0 06:44:50",
         "0 06:49:00",
         daily(6, 45),
         {{"0 06:46:00", Act::Press}, {"0 06:47:00", Act::Restart}},
         "Mon 06:44:50 100 W +w, Mon 06:45:00 111 R ringing(06:45), "
         "Mon 06:46:00 end I -w ack:button, Mon 06:46:01 off I"},
        {"after an acknowledgement from MQTT: dark",
         "0 06:44:50",
         "0 06:49:00",
         daily(6, 45),
         {{"0 06:46:00", Act::Mqtt}, {"0 06:47:00", Act::Restart}},
         "Mon 06:44:50 100 W +w, Mon 06:45:00 111 R ringing(06:45), "
         "Mon 06:46:00 end I -w ack:mqtt, Mon 06:46:01 off I"},
        {"after a skip spent at its minute: dark",
         "0 06:20:00",
         "0 06:49:00",
         daily(6, 45),
         {{"0 06:20:00", Act::Skip}, {"0 06:47:00", Act::Restart}},
         "Mon 06:20:00 off I, Mon 06:46:00 off I skipped(06:45) (skip cleared)"},
        {"a skip set before it: kept, the alarm stays dark",
         "0 06:20:00",
         "0 06:49:00",
         daily(6, 45),
         {{"0 06:20:00", Act::Skip}, {"0 06:30:00", Act::Restart}},
         "Mon 06:20:00 off I, Mon 06:46:00 off I skipped(06:45) (skip cleared)"},
        {"after it ended at its limit: dark, also with a ring time longer now",
         "0 06:44:50",
         "0 06:49:00",
         daily(6, 45, kEveryDay, 1),
         {{"0 06:47:00", Act::SetPlan, nullptr, daily(6, 45)}, {"0 06:48:00", Act::Restart}},
         "Mon 06:44:50 100 W +w, Mon 06:45:00 111 R ringing(06:45), "
         "Mon 06:46:00 end I -w stopped, Mon 06:46:01 off I"},
        {"without a state directory a press is forgotten: it rings again",
         "0 06:44:50",
         "0 06:49:00",
         daily(6, 45),
         {{"0 06:46:00", Act::Press}, {"0 06:47:00", Act::RestartWithoutState}},
         "Mon 06:44:50 100 W +w, Mon 06:45:00 111 R ringing(06:45), "
         "Mon 06:46:00 end I -w ack:button, Mon 06:46:01 off I, "
         "Mon 06:47:00 111 R +w ringing(06:45)"},
    });
}

// Two rows end at a time before their start, since the clock is set back on the way. A snooze runs
// on the monotonic clock: taken at 06:46 for 9 minutes, it has 8 left at 06:47, so after the step
// to 05:47 it rings again at 05:55.
TEST(AlarmFunction, ClockStepsOverDecisions) {
    expectRows({
        {"skipped on Tuesday, the clock set back to Monday: Monday's rings",
         "1 06:20:00",
         "0 06:46:00",
         daily(6, 45),
         {{"1 06:20:00", Act::Skip}, {"1 06:47:00", Act::ClockTo, "0 06:44:00"}},
         "Tue 06:20:00 off I, Tue 06:46:00 off I skipped(06:45) (skip cleared), "
         "Mon 06:44:00 100 W +w!, Mon 06:45:00 111 R ringing(06:45)"},
        {"snoozed, the clock set back an hour: it rings again when the snooze is over",
         "0 06:44:50",
         "0 06:00:00",
         daily(6, 45),
         {{"0 06:46:00", Act::Snooze}, {"0 06:47:00", Act::ClockTo, "0 05:47:00"}},
         "Mon 06:44:50 100 W +w, Mon 06:45:00 111 R ringing(06:45), "
         "Mon 06:46:00 100 S snoozed(06:55), Mon 05:55:00 111 R again(06:45)"},
        {"acknowledged, the clock set forward a day: the next day's rings",
         "0 06:44:50",
         "1 06:46:00",
         daily(6, 45),
         {{"0 06:46:00", Act::Press}, {"0 06:47:00", Act::ClockTo, "1 06:44:00"}},
         "Mon 06:44:50 100 W +w, Mon 06:45:00 111 R ringing(06:45), "
         "Mon 06:46:00 end I -w ack:button, Mon 06:46:01 off I, Tue 06:44:00 100 W +w!, "
         "Tue 06:45:00 111 R ringing(06:45)"},
    });
}

// A new time ends an alarm that is still in its window but not one that rings; switching off, here
// with no days, ends both. The phases go on without a board: away from 06:42, the alarm still
// begins to ring at 06:45, and the board that returns at 06:48 finds it so.
TEST(AlarmFunction, DailyAlarmMovedOffAndTheBoardAway) {
    expectRows({
        {"moved in the window before it rang: over; the new time opens its own",
         "0 06:40:00",
         "0 06:51:00",
         daily(6, 45),
         {{"0 06:42:00", Act::SetPlan, nullptr, daily(6, 50)}},
         "Mon 06:40:00 100 W +w, Mon 06:42:00 end I -w moved, Mon 06:42:01 100 W +w, "
         "Mon 06:50:00 111 R ringing(06:50)"},
        {"moved to a time just gone: nothing rings today",
         "0 06:40:00",
         "0 06:52:00",
         daily(6, 45),
         {{"0 06:42:00", Act::SetPlan, nullptr, daily(6, 41)}},
         "Mon 06:40:00 100 W +w, Mon 06:42:00 end I -w moved, Mon 06:42:01 off I"},
        {"switched off in the window, and while ringing (which ends it)",
         "0 06:40:00",
         "1 06:47:00",
         daily(6, 45),
         {{"0 06:42:00", Act::SetPlan, nullptr, daily(6, 45, 0)},
          {"0 12:00:00", Act::SetPlan, nullptr, daily(6, 45)},
          {"1 06:46:00", Act::SetPlan, nullptr, daily(6, 45, 0)}},
         "Mon 06:40:00 100 W +w, Mon 06:42:00 end I -w switched-off, Mon 06:42:01 off I, "
         "Tue 06:35:00 000 W +w!, Tue 06:36:00 100 W, Tue 06:45:00 111 R ringing(06:45), "
         "Tue 06:46:00 end I -w off-while-ringing, Tue 06:46:01 off I"},
        {"moved while ringing: it rings on until acknowledged; the new time rings too",
         "0 06:44:50",
         "0 07:31:00",
         daily(6, 45),
         {{"0 06:50:00", Act::SetPlan, nullptr, daily(7, 30)}, {"0 06:55:00", Act::Press}},
         "Mon 06:44:50 100 W +w, Mon 06:45:00 111 R ringing(06:45), "
         "Mon 06:55:00 end I -w ack:button, Mon 06:55:01 off I, Mon 07:20:00 000 W +w!, "
         "Mon 07:21:00 100 W, Mon 07:30:00 111 R ringing(07:30)"},
        {"days changed in the window, today still listed: it rings",
         "0 06:40:00",
         "0 06:45:00",
         daily(6, 45),
         {{"0 06:42:00", Act::SetPlan, nullptr, daily(6, 45, kMonFri)}},
         "Mon 06:40:00 100 W +w, Mon 06:45:00 111 R ringing(06:45)"},
        {"the board away in the window, back while ringing",
         "0 06:40:00",
         "0 06:51:00",
         daily(6, 45),
         {{"0 06:42:00", Act::Away}, {"0 06:48:00", Act::Back}, {"0 06:50:00", Act::Press}},
         "Mon 06:40:00 100 W +w, Mon 06:42:00 gone W, Mon 06:45:00 gone R ringing(06:45), "
         "Mon 06:48:00 111 R +w, Mon 06:50:00 end I -w ack:button, Mon 06:50:01 off I"},
        {"the board away while ringing, acknowledged from MQTT meanwhile: ends at once",
         "0 06:44:50",
         "0 06:53:00",
         daily(6, 45),
         {{"0 06:46:00", Act::Away}, {"0 06:47:00", Act::Mqtt}, {"0 06:52:00", Act::Back}},
         "Mon 06:44:50 100 W +w, Mon 06:45:00 111 R ringing(06:45), Mon 06:46:00 gone R, "
         "Mon 06:47:00 gone I ack:mqtt, Mon 06:52:00 off I"},
        {"pressed, and the board gone before the next second: acknowledged all the same",
         "0 06:44:50",
         "0 06:52:00",
         daily(6, 45),
         {{"0 06:46:00", Act::Press}, {"0 06:46:00", Act::Away}, {"0 06:50:00", Act::Back}},
         "Mon 06:44:50 100 W +w, Mon 06:45:00 111 R ringing(06:45), "
         "Mon 06:46:00 gone I ack:button, Mon 06:50:00 off I"},
        {"the ring limit reached while the board is away: over at its limit, board or not",
         "0 06:44:50",
         "0 06:48:00",
         daily(6, 45, kEveryDay, 1),
         {{"0 06:45:30", Act::Away}, {"0 06:47:00", Act::Back}},
         "Mon 06:44:50 100 W +w, Mon 06:45:00 111 R ringing(06:45), Mon 06:45:30 gone R, "
         "Mon 06:46:00 gone I stopped, Mon 06:47:00 off I"},
    });
}

// The faults of a daily alarm that decided from the countdown alone.
TEST(AlarmFunction, OccurrencesThatThePassesDidNotSeeBegin) {
    // Ringing is decided from the occurrences begun, not from seeing the countdown reach zero, and
    // the hour counts from the alarm's own time: back at 07:01:30, it still stops at 08:00:00. An
    // alarm newly set to a past time must stay quiet, although 07:00 seen at 07:21 would otherwise
    // be within its hour.
    expectRows({
        {"the board away over the alarm minute rings when it is back, until the hour is up",
         "0 06:55:00",
         "0 08:01:00",
         daily(7, 0),
         {{"0 06:58:00", Act::Away}, {"0 07:01:30", Act::Back}},
         "Mon 06:55:00 100 W +w, Mon 06:58:00 gone W, Mon 07:00:00 gone R ringing(07:00), "
         "Mon 07:01:30 111 R +w, Mon 08:00:00 end I -w stopped, Mon 08:00:01 off I"},
        {"a server started during the ring time rings",
         "0 07:30:00",
         "0 07:31:00",
         daily(7, 0),
         {},
         "Mon 07:30:00 111 R +w ringing(07:00)"},
        {"restarted during the ring time after the acknowledgement: quiet",
         "0 06:59:50",
         "0 07:31:00",
         daily(7, 0),
         {{"0 07:00:20", Act::Press}, {"0 07:30:00", Act::Restart}},
         "Mon 06:59:50 100 W +w, Mon 07:00:00 111 R ringing(07:00), "
         "Mon 07:00:20 end A -w ack:button, Mon 07:01:00 off I"},
        {"restarted during the ring time, unacknowledged: rings on",
         "0 06:59:50",
         "0 07:31:00",
         daily(7, 0),
         {{"0 07:30:00", Act::Restart}},
         "Mon 06:59:50 100 W +w, Mon 07:00:00 111 R ringing(07:00), "
         "Mon 07:30:00 111 R +w ringing(07:00)"},
        {"a server started after the ring time: quiet",
         "0 08:00:00",
         "0 08:01:00",
         daily(7, 0),
         {},
         "Mon 08:00:00 off I"},
        {"the clock stepped forward over the alarm minute",
         "0 06:30:00",
         "0 07:06:00",
         daily(7, 0),
         {{"0 06:30:10", Act::ClockTo, "0 07:05:00"}},
         "Mon 06:30:00 off I, Mon 07:05:00 111 R +w! ringing(07:00)"},
        {"the clock stepped forward over the alarm minute from its window",
         "0 06:59:40",
         "0 07:02:00",
         daily(7, 0),
         {{"0 06:59:50", Act::ClockTo, "0 07:01:05"}},
         "Mon 06:59:40 100 W +w, Mon 07:01:05 111 R ringing(07:00)"},
        {"the clock stepped forward past the ring time from the window",
         "0 06:59:40",
         "0 09:00:03",
         daily(7, 0),
         {{"0 06:59:50", Act::ClockTo, "0 09:00:00"}},
         "Mon 06:59:40 100 W +w, Mon 09:00:00 end I -w stopped, Mon 09:00:01 off I"},
        {"an alarm set after its time has passed does not ring",
         "0 07:20:00",
         "0 07:22:00",
         daily(9, 0),
         {{"0 07:21:00", Act::SetPlan, nullptr, daily(7, 0)}},
         "Mon 07:20:00 off I"},
        {"an alarm set for the current minute rings",
         "0 07:20:00",
         "0 07:21:01",
         daily(9, 0),
         {{"0 07:21:00", Act::SetPlan, nullptr, daily(7, 21)}},
         "Mon 07:20:00 off I, Mon 07:21:00 111 R +w! ringing(07:21)"},
    });
}

// With 10 ring minutes and a step back at 07:00:30, half a minute is used up and 9:30 remain, so
// it stops at 06:09:30. In the Berlin row, 60 minutes after 02:30 CEST the clock reads 02:30
// again, now CET: the alarm stops just then and must not begin a second time.
TEST(AlarmFunction, ClockStepsBackAndTheDaylightSavingNight) {
    expectRows({
        {"stepped back an hour while ringing: the ring time is the monotonic one",
         "0 06:59:55",
         "0 06:13:00",
         daily(7, 0, kEveryDay, 10),
         {{"0 07:00:30", Act::ClockTo, "0 06:00:00"}},
         "Mon 06:59:55 100 W +w, Mon 07:00:00 111 R ringing(07:00), "
         "Mon 06:09:30 end I -w stopped, Mon 06:09:31 off I"},
        {"acknowledged, then stepped back into the window: it does not ring again",
         "0 06:59:55",
         "0 07:02:00",
         daily(7, 0),
         {{"0 07:00:20", Act::Press}, {"0 07:00:30", Act::ClockTo, "0 06:56:00"}},
         "Mon 06:59:55 100 W +w, Mon 07:00:00 111 R ringing(07:00), "
         "Mon 07:00:20 end A -w ack:button, Mon 07:01:00 off I"},
        {"acknowledged, stepped back after the window: it does not ring again",
         "0 06:59:55",
         "0 07:02:00",
         daily(7, 0),
         {{"0 07:00:20", Act::Press}, {"0 07:20:00", Act::ClockTo, "0 06:58:00"}},
         "Mon 06:59:55 100 W +w, Mon 07:00:00 111 R ringing(07:00), "
         "Mon 07:00:20 end A -w ack:button, Mon 07:01:00 off I, Mon 06:58:00 end A, "
         "Mon 07:01:00 off I"},
        {"rung out, stepped back before it: quiet",
         "0 06:59:55",
         "0 07:01:00",
         daily(7, 0, kEveryDay, 1),
         {{"0 07:01:10", Act::ClockTo, "0 06:58:00"}},
         "Mon 06:59:55 100 W +w, Mon 07:00:00 111 R ringing(07:00), "
         "Mon 07:01:00 end I -w stopped, Mon 07:01:01 off I"},
        {"the night summer time ends: 02:30 rings at its first showing, its hour, once",
         "6 01:00:00",
         "6 05:00:00",
         daily(2, 30),
         {},
         "Sun 01:00:00 CEST off I, Sun 02:20:00 CEST 000 W +w!, Sun 02:21:00 CEST 100 W, "
         "Sun 02:30:00 CEST 111 R ringing(02:30), Sun 02:30:00 CET end I -w stopped, "
         "Sun 02:30:01 CET off I",
         "Europe/Berlin",
         "2026-10-19"},
    });
}

// With 10 ring minutes the first alarm stops at 06:55:00, when the 07:00 window has been open
// since 06:50, so the next second is already in that window with a new watcher. An alarm that
// rings also outlives a plan in which its day is no longer listed.
TEST(AlarmFunction, SeveralAlarmsAndOff) {
    expectRows({
        {"weekday and weekend alarms, each on its days",
         "4 06:40:00",
         "5 09:01:00",
         alarms({{6, 45, kMonFri}, {9, 0, kWeekend}}),
         {{"4 06:45:30", Act::Press}, {"5 09:00:30", Act::Press}},
         "Fri 06:40:00 100 W +w, Fri 06:45:00 111 R ringing(06:45), "
         "Fri 06:45:30 end A -w ack:button, Fri 06:46:00 off I, Sat 08:50:00 000 W +w!, "
         "Sat 08:51:00 100 W, Sat 09:00:00 111 R ringing(09:00), "
         "Sat 09:00:30 end A -w ack:button, Sat 09:01:00 off I"},
        {"two on one day: each rings, stops at its limit or is acknowledged on its own",
         "0 06:44:50",
         "0 07:01:30",
         alarms({{6, 45, kEveryDay}, {7, 0, kEveryDay}}, 10),
         {{"0 07:00:30", Act::Press}},
         "Mon 06:44:50 100 W +w, Mon 06:45:00 111 R ringing(06:45), "
         "Mon 06:55:00 end I -w stopped, Mon 06:55:01 100 W +w, "
         "Mon 07:00:00 111 R ringing(07:00), Mon 07:00:30 end A -w ack:button, Mon 07:01:00 off I"},
        {"two at the same minute of the same day are one",
         "0 06:44:50",
         "0 06:50:00",
         alarms({{6, 45, kMonFri}, {6, 45, 1 << 1}}),
         {{"0 06:45:30", Act::Press}},
         "Mon 06:44:50 100 W +w, Mon 06:45:00 111 R ringing(06:45), "
         "Mon 06:45:30 end A -w ack:button, Mon 06:46:00 off I"},
        {"alarms set while it rings: it rings on until acknowledged, then the new ones ring",
         "0 06:44:50",
         "0 07:10:05",
         daily(6, 45),
         {{"0 06:50:00", Act::SetPlan, nullptr, alarms({{6, 45, kWeekend}, {7, 10, kEveryDay}})},
          {"0 06:55:00", Act::Press}},
         "Mon 06:44:50 100 W +w, Mon 06:45:00 111 R ringing(06:45), "
         "Mon 06:55:00 end I -w ack:button, Mon 06:55:01 off I, Mon 07:00:00 000 W +w!, "
         "Mon 07:01:00 100 W, Mon 07:10:00 111 R ringing(07:10)"},
        {"off: quiet until an alarm is set",
         "0 06:00:00",
         "1 07:00:00",
         alarms({}),
         {{"1 06:00:00", Act::SetPlan, nullptr, daily(7, 0)}},
         "Mon 06:00:00 off I, Tue 06:50:00 000 W +w!, Tue 06:51:00 100 W, "
         "Tue 07:00:00 111 R ringing(07:00)"},
    });
}

// Snoozing doesn't extend the ring limit: snoozed at 06:50 until 06:59 with 10 ring minutes, the
// alarm ends at 06:55. The wait is measured in monotonic seconds, so with the clock put back from
// 06:47 to 06:00 the 8 minutes left end at 06:08.
TEST(AlarmFunction, Snooze) {
    expectRows({
        {"snoozed twice, the button ends it while snoozed",
         "0 06:44:50",
         "0 07:01:00",
         daily(6, 45),
         {{"0 06:46:00", Act::Snooze}, {"0 06:56:00", Act::Snooze}, {"0 07:00:00", Act::Press}},
         "Mon 06:44:50 100 W +w, Mon 06:45:00 111 R ringing(06:45), "
         "Mon 06:46:00 100 S snoozed(06:55), Mon 06:55:00 111 R again(06:45), "
         "Mon 06:56:00 100 S snoozed(07:05), Mon 07:00:00 end I -w ack:button, "
         "Mon 07:00:01 off I"},
        {"snoozed past its ring limit: it ends at the limit",
         "0 06:44:50",
         "0 07:00:00",
         daily(6, 45, kEveryDay, 10),
         {{"0 06:50:00", Act::Snooze}},
         "Mon 06:44:50 100 W +w, Mon 06:45:00 111 R ringing(06:45), "
         "Mon 06:50:00 100 S snoozed(06:59), Mon 06:55:00 end I -w stopped, Mon 06:55:01 off I"},
        {"the clock stepped back while snoozed: it rings again after its minutes all the same",
         "0 06:44:50",
         "0 06:09:00",
         daily(6, 45),
         {{"0 06:46:00", Act::Snooze}, {"0 06:47:00", Act::ClockTo, "0 06:00:00"}},
         "Mon 06:44:50 100 W +w, Mon 06:45:00 111 R ringing(06:45), "
         "Mon 06:46:00 100 S snoozed(06:55), Mon 06:08:00 111 R again(06:45)"},
        {"the one-minute alarm, snoozed for 2 minutes",
         "0 07:04:55",
         "0 07:09:00",
         kOneMinute,
         {{"0 07:05:30", Act::Snooze}, {"0 07:08:00", Act::Mqtt}},
         "Mon 07:04:55 100 W +w, Mon 07:05:00 111 R ringing(07:05), "
         "Mon 07:05:30 100 S snoozed(07:07), Mon 07:07:30 111 R again(07:05), "
         "Mon 07:08:00 end I -w ack:mqtt, Mon 07:08:01 off I",
         "UTC",
         "2026-03-02",
         2},
        {"a snooze outside ringing does nothing",
         "0 06:44:00",
         "0 06:45:00",
         daily(6, 45),
         {{"0 06:44:30", Act::Snooze}},
         "Mon 06:44:00 100 W +w, Mon 06:45:00 111 R ringing(06:45)"},
    });
}

// A skip takes hold of one occurrence when it is asked for and is spent once that alarm's minute
// is over, hence the entries at 06:46:00 for 06:45. This holds with no board, while another alarm
// rings, and when the alarm has been moved since. Started at 07:10, past the minute, it is spent
// at once.
TEST(AlarmFunction, SkipTheNextAlarm) {
    expectRows({
        {"skip across a weekend: Monday stays dark, the skip clears, Tuesday rings",
         "4 12:00:00",
         "8 06:45:00",
         daily(6, 45, kMonFri),
         {{"4 12:00:00", Act::Skip}},
         "Fri 12:00:00 off I, Mon 06:46:00 off I skipped(06:45) (skip cleared), "
         "Tue 06:35:00 000 W +w!, Tue 06:36:00 100 W, Tue 06:45:00 111 R ringing(06:45)"},
        {"set in the window: that alarm goes dark; while ringing it does nothing",
         "0 06:40:00",
         "1 06:46:01",
         daily(6, 45),
         {{"0 06:42:00", Act::Skip}, {"1 06:45:30", Act::Skip}, {"1 06:46:00", Act::Press}},
         "Mon 06:40:00 100 W +w, Mon 06:42:00 end I -w, Mon 06:42:01 off I, "
         "Mon 06:46:00 off I skipped(06:45) (skip cleared), Tue 06:35:00 000 W +w!, "
         "Tue 06:36:00 100 W, Tue 06:45:00 111 R ringing(06:45), "
         "Tue 06:46:00 end I -w ack:button, Tue 06:46:01 off I"},
        {"taken back before the alarm minute: it rings",
         "0 06:00:00",
         "0 06:45:00",
         daily(6, 45),
         {{"0 06:00:00", Act::Skip}, {"0 06:40:00", Act::Unskip}},
         "Mon 06:00:00 off I, Mon 06:40:00 100 W +w!, Mon 06:45:00 111 R ringing(06:45)"},
        {"of two alarms on one day, only the first is dark",
         "0 06:00:00",
         "0 07:00:00",
         alarms({{6, 45, kEveryDay}, {7, 0, kEveryDay}}),
         {{"0 06:00:00", Act::Skip}},
         "Mon 06:00:00 off I, Mon 06:46:00 off I skipped(06:45) (skip cleared), "
         "Mon 06:50:00 000 W +w!, Mon 06:51:00 100 W, Mon 07:00:00 111 R ringing(07:00)"},
        {"no board over the skipped alarm: the skip is spent at its minute, Tuesday rings",
         "0 06:20:00",
         "1 06:46:00",
         daily(6, 45),
         {{"0 06:20:00", Act::Skip}, {"0 06:25:00", Act::Away}, {"0 07:50:00", Act::Back}},
         "Mon 06:20:00 off I, Mon 06:25:00 gone I, "
         "Mon 06:46:00 gone I skipped(06:45) (skip cleared), Mon 07:50:00 off I, "
         "Tue 06:35:00 000 W +w!, Tue 06:36:00 100 W, Tue 06:45:00 111 R ringing(06:45)"},
        {"it names its alarm when asked: moved after that, the new time rings",
         "0 06:00:00",
         "0 07:00:00",
         daily(6, 45),
         {{"0 06:00:00", Act::Skip}, {"0 06:10:00", Act::SetPlan, nullptr, daily(7, 0)}},
         "Mon 06:00:00 off I, Mon 06:46:00 off I skipped(06:45) (skip cleared), "
         "Mon 06:50:00 000 W +w!, Mon 06:51:00 100 W, Mon 07:00:00 111 R ringing(07:00)"},
        {"its minute passes while another alarm rings: spent then, and it never rings",
         "0 06:00:00",
         "0 07:06:00",
         daily(7, 0),
         {{"0 06:00:00", Act::Skip},
          {"0 06:50:00", Act::SetPlan, nullptr, alarms({{6, 50, kEveryDay}, {7, 0, kEveryDay}})},
          {"0 07:05:00", Act::Press}},
         "Mon 06:00:00 off I, Mon 06:50:00 111 R +w! ringing(06:50), "
         "Mon 07:01:00 111 R skipped(07:00) (skip cleared), Mon 07:05:00 end I -w ack:button, "
         "Mon 07:05:01 off I"},
        {"the server started in the ring time of a skipped alarm: dark, and cleared",
         "0 07:10:00",
         "0 07:11:00",
         daily(7, 0),
         {{"0 07:10:00", Act::Skip}},
         "Mon 07:10:00 off I skipped(07:00) (skip cleared)"},
    });
}

}  // namespace

namespace {

// Minutes since 1970 of a UTC time on Monday 2026-03-02 plus day days.
int32_t mondayMinute(int32_t day, int32_t hour, int32_t minute) {
    // Plain arithmetic with no zone in it: day 0, 06:45 is 29540160 + 405 = 29540565. It matches
    // the local times in a plan only while the process runs in UTC.
    return 29540160 + day * 1440 + hour * 60 + minute;  // 2026-03-02 00:00 UTC
}

// Checks nextRinging on its own, without a simulation: from the state, the plan, the minute and
// the skip it gives the next occurrence that will really ring, or -1 for none.
TEST(AlarmFunction, NextRingingLeavesOutWhatWillNotRing) {
    // Plans hold local times while mondayMinute counts in UTC, so the zone is fixed here and not
    // left to what ran before.
    setenv("TZ", "UTC", 1);
    tzset();
    const AlarmPlan one = daily(6, 45);
    const AlarmPlan two = alarms({{6, 45, kEveryDay}, {7, 0, kEveryDay}});
    struct Case {
        const char* what;
        AlarmPlan plan;
        int32_t now;
        int32_t acknowledged;  // an occurrence decided so, -1 none
        bool skip;
        // The occurrence the skip has taken hold of. Minus one while the skip is asked for but no
        // second has named its alarm yet; the next one to come is then left out.
        int32_t skipFor;
        int32_t next;
    };
    const int32_t today = mondayMinute(0, 6, 45), tomorrow = mondayMinute(1, 6, 45);
    const int32_t seven = mondayMinute(0, 7, 0);
    // Times near the alarm minute matter most. At 06:45 itself today's alarm still counts as next
    // unless it is decided. At 06:50 a skip that names today's is used up on an alarm already
    // begun, so tomorrow's rings and not the day after's.
    const Case cases[] = {
        {"nothing decided", one, mondayMinute(0, 6, 0), -1, false, -1, today},
        {"in its minute, undecided", one, today, -1, false, -1, today},
        {"acknowledged in its minute: tomorrow's", one, today, today, false, -1, tomorrow},
        {"skip asked, not yet named: the one after", one, mondayMinute(0, 6, 0), -1, true, -1,
         tomorrow},
        {"skip named today's", one, mondayMinute(0, 6, 0), -1, true, today, tomorrow},
        {"skip named today's first of two: the second", two, mondayMinute(0, 6, 0), -1, true, today,
         seven},
        {"first of two acknowledged: the second", two, mondayMinute(0, 6, 50), today, false, -1,
         seven},
        {"skip named one begun: the next rings", one, mondayMinute(0, 6, 50), -1, true, today,
         tomorrow},
        {"off: none", alarms({}), mondayMinute(0, 6, 0), -1, false, -1, -1},
        {"one-minute alarm: none here", kOneMinute, mondayMinute(0, 6, 0), -1, false, -1, -1},
    };
    for (const Case& c : cases) {
        // A new state for each case, so a decision made in one can't hide an alarm in the next.
        AlarmState state;
        if (c.acknowledged != -1)
            decide(state, c.acknowledged, Decision::Acknowledged, kAcknowledgedByButton, c.now);
        // Set directly, as no stepAlarm runs here to name the skipped alarm.
        state.skipFor = c.skipFor;
        EXPECT_EQ(nextRinging(state, c.plan, c.now, c.skip), c.next) << c.what;
    }
}

}  // namespace
