// The server's own state file, DIR/alarm.state: the alarms set at run time,
// what the alarm decided about each occurrence, a snooze, the skip and the
// last ring, kept across restarts with or without MQTT. The main loop is its
// one writer. The directory's lock and the atomic write are here too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "alarm.h"

// The state file's name inside the state directory.
inline constexpr const char* kStateFileName = "alarm.state";

// The lock file in the state directory, held by the one server using it.
inline constexpr const char* kLockFileName = "alarm.lock";

// True for the name of a temporary file that writeFileAtomically makes for
// one of the state directory's files: NAME.XXXXXX (six letters or digits),
// NAME alarm.state or mqtt.state.
bool isStateTemporary(std::string_view name);

enum class DirectoryLock {
    Taken,        // held until the process ends
    Busy,         // another process holds it
    Unavailable,  // no lock file can be made there (error says why)
};

// Takes DIR/alarm.lock (flock, exclusive, without waiting); the descriptor
// stays open for the life of the process.
DirectoryLock lockStateDirectory(const std::string& directory, std::string& error);

// Removes the temporary files of writes that a crash cut short. Only with the
// directory's lock held: then no other server is writing one.
void removeStaleTemporaries(const std::string& directory);

// Reads a whole regular file of at most maxSize bytes without ever blocking
// on what is at the path. False with a message; missing tells a file that
// is not there.
bool readSmallFile(const std::string& path, std::size_t maxSize, std::string& content,
                   std::string& error, bool& missing);

// Replaces DIR/NAME atomically and durably: a temporary file beside it,
// written, fsynced and renamed over it, then the directory fsynced. False
// with a message when any step fails; the old file then stays as it was.
bool writeFileAtomically(const std::string& directory, const char* name, const std::string& content,
                         std::string& error);

// What the state file keeps.
struct KeptDecision {
    int64_t at;  // the occurrence's start, seconds since 1970
    Decision what;
    int32_t by;  // Acknowledged: kAcknowledgedByButton, kAcknowledgedByMqtt or another
};
struct KeptState {
    bool hasOptions = false;
    std::string options;  // the --alarm value the file was made under (formatKeptOptions)
    bool hasAlarms = false;
    std::string alarms;  // set at run time, in the --alarm form
    int64_t setAt = -1;  // when, seconds since 1970 (-1: not known)
    std::string setBy;   // from where: "mqtt", ...
    // An older file's first alarm and its days (alarms= wins over them).
    bool hasAlarm = false;
    int32_t alarm = kAlarmOff;  // a minute of the day or kAlarmOff
    bool hasDays = false;
    int32_t days = kEveryDay;
    std::vector<KeptDecision> decided;
    bool skip = false;    // the skip is on
    int64_t skipAt = -1;  // the occurrence it names, seconds since 1970 (-1: not yet named)
    bool snoozed = false;
    int64_t snoozeOccurrence = 0;  // seconds since 1970
    int64_t snoozeUntil = 0;       // wall clock, seconds since 1970
    int64_t lastRang = -1;         // seconds since 1970
    std::string lastEnded;         // "button", "mqtt", "limit" or empty
};

// The file's text: one key=value a line, only the keys that hold something.
std::string formatKeptState(const KeptState& state);

// The file's text back; every line it can't use is named in problems (one
// line each, without a line end) and left out, the rest taken. Lines of other
// parts of the server (announced=) are passed over without a word.
KeptState parseKeptState(std::string_view text, std::vector<std::string>& problems);

// The value of options= for a plan made by the options: its alarms in the
// --alarm form, "off", or "once" for the one-minute alarm.
std::string formatKeptOptions(const AlarmPlan& plan, bool off);

// Drops what makes no sense at the clock `now` (seconds since 1970) for
// ring times of ringMinutes: a decision or snooze more than a ring time
// ahead of it, one older than the longest ring time (silently: forgotten).
void dropImpossible(KeptState& state, int64_t now, int32_t ringMinutes,
                    std::vector<std::string>& problems);

// The state's decisions and snooze as the file keeps them.
void keepDecisions(const AlarmState& state, KeptState& kept);

// Back into a new state at start: the decisions, and a snooze of a daily
// plan, which goes on for what is left of it by the wall clock (wallNow),
// the ring time as well, counted on the monotonic clock from monoNow.
void restoreDecisions(const KeptState& kept, const AlarmPlan& plan, int64_t wallNow,
                      int64_t monoNow, AlarmState& state);
