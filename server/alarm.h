// The alarm's decisions, one second at a time: a plain state, what a second
// sees, and one function that gives the next state, the line for the board
// and the event to log. No I/O, no clocks, no atomics: the main loop reads
// the record, calls stepAlarm every second, board or not, logs the event and
// hands the board's part of the step to the board thread.
//
// A daily alarm is a series of occurrences, each the start of its alarm
// minute on a listed date (minutes since 1970). An occurrence whose start
// has passed, that is neither acknowledged nor over its ring time, rings,
// whether or not a pass saw its first minute; its ring time ends by the wall
// clock or by the monotonic clock, whichever comes first, so no step of the
// wall clock makes it ring longer. The one-minute alarm follows the
// countdown alone and its acknowledgement lasts for the process's life.
#pragma once

#include <cstdint>
#include <ctime>

#include "schedule.h"

struct Levels {
    int32_t led;
    int32_t buzzer;
    int32_t motor;
};

// What set the button flag: the board's button word; any other non-zero
// value is an acknowledgement from elsewhere (a remote command).
inline constexpr int32_t kAcknowledgedByButton = 1;
inline constexpr int32_t kAcknowledgedByMqtt = 2;
inline constexpr int32_t kAcknowledgedByHttp = 4;

// The levels for a second of the alarm phase with R minutes left: the LED on
// except when exactly 10 minutes remain; buzzer and motor on from R = 0 and
// staying on.
Levels alarmLevels(Levels previous, int32_t remainingMinutes);

// True when the countdown is in the alarm window (0 hours, at most 10 minutes).
bool inAlarmWindow(int32_t remainingHours, int32_t remainingMinutes);

// True when a daily alarm that began at alarmMinute (minutes since 1970; -1
// for none) has rung its ring minutes at clockMinute.
bool ringOver(const AlarmPlan& plan, int32_t alarmMinute, int32_t clockMinute);

// The phase shown outside, from the alarm state: ringing while the buzzer is
// on, snoozed while a snooze lasts, acknowledged while its acknowledged
// window lasts, window while a phase (or the window) is open.
Phase phaseOf(bool inWindow, bool buzzer, bool acknowledged, bool snoozed = false);

// What was decided about one occurrence of a daily alarm. Each decision
// applies to its occurrence alone; one older than the longest ring time is
// forgotten.
enum class Decision : int32_t {
    None,
    Acknowledged,  // by the button or a remote command (Decided::by)
    Skipped,       // kept dark by the skip
    Ended,         // its ring time was over, or it was switched off while it rang
    Passed,        // its plan was set after it began: it never rings
};
struct Decided {
    int32_t occurrence;  // its start, minutes since 1970
    Decision what;
    int32_t by;  // Acknowledged: the flag's value (kAcknowledgedByButton, ...)
};
inline constexpr int32_t kMaxDecided = 16;

// The occurrences of a daily plan that have begun at now and whose ring
// time is not over, newest first, at most kMaxBegun (minutes since 1970).
inline constexpr int32_t kMaxBegun = 8;
int32_t begunOccurrences(std::time_t now, const AlarmPlan& plan, int32_t* out);

// The decision about an occurrence, Decision::None when there is none.
struct AlarmState;
Decision decisionAbout(const AlarmState& state, int32_t occurrence);

// What one second sees.
struct AlarmPass {
    AlarmPlan plan;
    int32_t remainingHours;  // the countdown
    int32_t remainingMinutes;
    int32_t nextAlarm;  // daily: start of the first occurrence not ended, -1 none
    int32_t lastAlarm;  // daily: start of the latest occurrence begun, -1 none
    int32_t nextTime;   // the time of day (h * 60 + m) of their alarms
    int32_t lastTime;
    int32_t clockMinute;       // the wall clock, minutes since 1970
    int64_t monotonicSeconds;  // a clock no one sets
    int32_t button;            // the flag: 0, or what set it
    bool freshBoard;           // the first second with the board of the moment
    bool boardGone;            // the board has gone: nothing is sent this second
    bool noBoard;              // none connected: the alarm goes on, nothing is sent
    int32_t onceHour;          // the one-minute alarm's time
    int32_t onceMinute;
    bool snooze;            // a snooze was asked for
    int32_t snoozeMinutes;  // 1 to kMaxSnoozeMinutes
    bool skip;  // the skip is on: it names the next occurrence that would ring, which stays dark
    int32_t begun[kMaxBegun];  // daily: begunOccurrences of the plan
    int32_t begunCount;
};

struct AlarmState {
    bool inPhase = false;               // between a window's first line and its end
    bool watching = false;              // a button watcher was started for the phase
    bool idlePassMade = false;          // the board of the moment has seen an idle pass
    Levels levels{0, 0, 0};             // as last sent
    AlarmPlan phasePlan{};              // the plan when the phase began
    int32_t occurrence = -1;            // daily: the phase's occurrence
    int32_t occurrenceTime = 0;         // the time of day of its alarm
    bool snoozed = false;               // rung, and quiet until snoozeUntil
    int64_t snoozeUntil = 0;            // monotonic second
    int32_t snoozeUntilMinute = 0;      // the same by the wall clock, minutes since 1970
    int32_t skipFor = -1;               // daily: the occurrence the skip names, -1 none
    int64_t ringUntil = 0;              // monotonic second its ring time ends
    int32_t acknowledged = -1;          // the latest acknowledged occurrence, as shown outside
    Decided decided[kMaxDecided] = {};  // what was decided, occurrence by occurrence
    int32_t decidedCount = 0;
    bool planSeen = false;
    AlarmPlan plan{};           // as the last second saw it
    Phase phase = Phase::Idle;  // as shown outside
};

// The occurrence of a daily plan that will ring next, minutes since 1970
// (-1 none): the first from clockMinute's on (that minute's included) with
// no decision and not kept dark by the skip (skip on: the one it names, or
// before it is named the first undecided one).
int32_t nextRinging(const AlarmState& state, const AlarmPlan& plan, int32_t clockMinute, bool skip);

// Records a decision about an occurrence (replacing an earlier one), and
// forgets those more than kMaxRingMinutes before clockMinute; when all places
// are taken the oldest goes.
void decide(AlarmState& state, int32_t occurrence, Decision what, int32_t by, int32_t clockMinute);

// What the board receives this second.
enum class BoardLine : int32_t {
    Idle,   // the all-off line, printed too (the closing line of a pass)
    Alarm,  // the command line of a second of the alarm phase
    Ended,  // the all-off line that ends the phase, then the closing one
    None,   // nothing: the board has gone, or there is none
};

enum class AlarmEvent : int32_t {
    None,
    Ringing,               // the buzzer came on
    AcknowledgedByButton,  // by the board's button word
    AcknowledgedFromMqtt,
    AcknowledgedFromHttp,
    AcknowledgedRemotely,   // by another remote command
    StoppedUnacknowledged,  // its ring time is over
    MovedBeforeRinging,     // the window is over: the alarm is elsewhere now
    SwitchedOffBeforeRinging,
    SwitchedOffWhileRinging,  // also while snoozed: it ends
    Snoozed,                  // until eventAt
    RingingAgain,             // after a snooze
    Skipped,                  // the occurrence at eventAt stayed dark
};

struct AlarmStep {
    AlarmState state;
    bool passBegins = false;    // the countdown line is printed first
    bool startWatcher = false;  // before the board's line
    bool dropPending = false;   // what the board sent so far is dropped before it
    bool stopWatcher = false;   // after starting one, if both
    bool clearButton = false;   // the flag was taken (or meant no alarm)
    bool clearSkip = false;     // the skip has done its work
    BoardLine line = BoardLine::Idle;
    AlarmEvent event = AlarmEvent::None;
    int32_t eventHour = 0;  // Ringing, RingingAgain: the alarm's time
    int32_t eventMinute = 0;
    int32_t eventAt = 0;  // Snoozed, Skipped: minutes since 1970
};

// One second: the state before it and what it sees.
AlarmStep stepAlarm(const AlarmState& state, const AlarmPass& pass);
