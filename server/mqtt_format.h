// What the server says and hears over MQTT: the state message, the Home
// Assistant discovery messages, the command payloads and the state file.
// Pure functions; the client in mqtt.cpp does the I/O.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "schedule.h"

// Weekdays are bits as the schedule counts them (Sunday bit 0).

const char* phaseName(Phase phase);

// The phase from what the alarm's threads show: ringing while the buzzer is
// on, acknowledged while the acknowledgement holds in the window, window
// while the countdown is in it.
Phase phaseOf(bool inWindow, bool buzzer, bool acknowledged);

// Everything the state message tells.
struct StateView {
    int32_t alarm;  // minute of the day, kAlarmOneMinute or kAlarmOff
    int32_t days;   // weekday bits
    Phase phase;
    bool hasRemaining;  // false when no alarm is ahead
    int32_t remainingHours;
    int32_t remainingMinutes;
    int32_t led, buzzer, motor;
    bool board;
    bool clockDevice;
    std::string next;  // local ISO 8601 date and time; empty for none
};

// {"alarm":"06:45","days":"mon-fri","phase":"idle","remaining":"7:05",...}
std::string formatStateJson(const StateView& state);

// "HH:MM" of a minute of the day.
std::string formatAlarm(int32_t minuteOfDay);

// "HH:MM" (one- or two-digit hour 0..23, two-digit minute) or "off", with
// surrounding white space allowed; false for anything else.
bool parseAlarmPayload(std::string_view payload, int32_t& alarm);

// A day list as --days takes it, with surrounding white space allowed; false
// for anything else, an empty list and one over kLongestDayList characters
// included.
inline constexpr std::size_t kLongestDayList = 64;
bool parseDayList(std::string_view text, int32_t& days);

// The shortest list of the days, Monday first, that --days takes: runs of
// three or more as ranges (mon-sun for every day).
std::string formatDayList(int32_t days);

// Local date and time with the zone's offset: 2026-03-05T07:05:00+01:00.
std::string formatLocalIso(const std::tm& local);

struct MqttMessage {
    std::string topic;
    std::string payload;
};

// The retained discovery config messages under discoveryPrefix for the
// server publishing under topicPrefix: one device, its entities available
// while topicPrefix/status is "online".
std::vector<MqttMessage> discoveryMessages(const std::string& topicPrefix,
                                           const std::string& discoveryPrefix,
                                           const std::string& version);

// The device's unique id: the topic prefix with every character other than
// letters, digits, '_' and '-' replaced by '_'.
std::string deviceId(const std::string& topicPrefix);

// True when a topic prefix or discovery prefix is usable: non-empty, no
// wildcard (+ #), no NUL, not starting or ending with '/'.
bool isValidTopicPrefix(std::string_view prefix);

// The state file: "alarm=HH:MM|off", "days=LIST" and "acknowledged=SECONDS"
// (the start of the last acknowledged alarm, in seconds since 1970) lines,
// each optional.
struct SavedSettings {
    bool hasAlarm = false;
    int32_t alarm = kAlarmOff;
    bool hasDays = false;
    int32_t days = kEveryDay;
    bool hasAcknowledged = false;
    int64_t acknowledged = 0;
};

std::string formatStateFile(const SavedSettings& settings);

// False for a file that is not made of those lines.
bool parseStateFile(std::string_view text, SavedSettings& settings);

// HOST[:PORT] (an IPv6 address in brackets: [::1]:1883); the port defaults to
// 1883 and must be 1..65535. False for an empty host or a bad port.
bool parseBrokerAddress(std::string_view text, std::string& host, int& port);
