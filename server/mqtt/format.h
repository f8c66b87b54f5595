// What the server says and hears over MQTT: the state message, the Home
// Assistant discovery messages, the command payloads and the state file.
// Pure functions; the client in client.cpp does the I/O.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "server/alarm_control.h"
#include "server/schedule.h"
#include "server/state_json.h"

// The topic prefix when none is given.
inline constexpr const char* kDefaultTopicPrefix = "alarm_clock";

// The state is published on every change and at least this often; the
// hub's sensors of it expire after a longer silence (a few states missed).
inline constexpr int kStateIntervalSeconds = 60;
inline constexpr int kStateExpirySeconds = 150;
// The QoS of the commands and subscriptions, and of what the server publishes.
inline constexpr int kCommandQos = 1;

struct MqttMessage {
    std::string topic;
    std::string payload;
};

// The retained discovery config messages under discoveryPrefix for the
// server publishing under topicPrefix: one device (named after the topic
// prefix when it is not the default, so that two alarm clocks can be told
// apart), its entities available while topicPrefix/status is "online", each
// config with the origin block (this program and its version). Of the
// daily alarms (alarms: how many the list holds) the first has the entities
// alarm and days, each later one alarm_N and days_N of its own (N = 2..4);
// the entity alarms shows and sets the whole list. Every entity that
// commands asks the hub for QoS 1; every sensor of the state expires after
// kStateExpirySeconds without one.
std::vector<MqttMessage> discoveryMessages(const std::string& topicPrefix,
                                           const std::string& discoveryPrefix,
                                           const std::string& version, int alarms);

// The alarms whose entities an announcement of a list of `alarms` holds: 1
// (the first alarm's entities are there also for none) to kMaxAlarms.
int announcedAlarmCount(int alarms);

// The device's unique id: the topic prefix with every character other than
// letters, digits, '_' and '-' replaced by '_'.
std::string deviceId(const std::string& topicPrefix);

// True when a topic prefix or discovery prefix is usable: non-empty, no
// wildcard (+ #), no NUL, not starting or ending with '/'.
bool isValidTopicPrefix(std::string_view prefix);

// The state file: "alarm=HH:MM|off", "days=LIST", "acknowledged=SECONDS"
// (the start of the last acknowledged alarm, in seconds since 1970) and
// announced=["DISCOVERY","TOPIC"] (the prefixes of the discovery configs last
// announced; ["DISCOVERY","TOPIC",N] when the entities of N > 1 daily alarms
// were among them) lines, "alarms=LIST" (the daily alarms in the --alarm form,
// which win over alarm= and days=) and "skip=on" while the next alarm is to
// stay dark, each optional.
struct SavedSettings {
    bool hasAlarm = false;
    int32_t alarm = kAlarmOff;
    bool hasDays = false;
    int32_t days = kEveryDay;
    bool hasAcknowledged = false;
    int64_t acknowledged = 0;
    bool skipNext = false;
    bool hasAlarms = false;
    std::string alarms;  // the list in the --alarm form, as alarms/set took it
    bool hasAnnounced = false;
    std::string announcedDiscovery;
    std::string announcedTopic;
    int announcedAlarms = 1;  // as announcedAlarmCount gives it
};

// The discovery config topics announced before (as saved) that the
// announcement of a list of `alarms` under these prefixes (discovery empty:
// none) leaves out: each gets an empty retained message, so that no orphaned
// device or entity stays behind.
std::vector<std::string> discoveryTopicsToRemove(const SavedSettings& saved,
                                                 const std::string& topicPrefix,
                                                 const std::string& discoveryPrefix, int alarms);

// What takes the hub from the announcement saved to that of a list of
// `alarms` under these prefixes: an empty retained config for each topic
// left out, then the configs not announced before.
std::vector<MqttMessage> discoveryChanges(const SavedSettings& saved,
                                          const std::string& topicPrefix,
                                          const std::string& discoveryPrefix,
                                          const std::string& version, int alarms);

// Records in saved what is announced under these prefixes (discovery empty:
// nothing) for a list of `alarms`; true when that changed it, and the state
// file is then due.
bool recordAnnouncement(SavedSettings& saved, const std::string& topicPrefix,
                        const std::string& discoveryPrefix, int alarms);

std::string formatStateFile(const SavedSettings& settings);

// False for a file that is not made of those lines.
bool parseStateFile(std::string_view text, SavedSettings& settings);

// HOST[:PORT] (an IPv6 address in brackets: [::1]:1883); the port defaults to
// 1883 and must be 1..65535. False for an empty host or a bad port.
bool parseBrokerAddress(std::string_view text, std::string& host, int& port);
