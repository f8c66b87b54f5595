// The MQTT options of alarm_server and their checks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/mqtt/format.h"

struct MqttSettings {
    std::string host;  // empty: no MQTT
    int port = 1883;
    std::string topic = kDefaultTopicPrefix;
    std::string user;      // empty: no login
    std::string password;  // from the credential; never printed
    bool tls = false;
    std::string discovery = "homeassistant";  // empty: no discovery messages
    std::string stateDirectory;               // empty: settings are not kept
    SavedSettings saved;                      // what the state file held at start
};

enum MqttOptionCode {
    kOptionMqtt = 0x300,   // --mqtt=HOST[:PORT]
    kOptionMqttTopic,      // --mqtt-topic=PREFIX
    kOptionMqttUser,       // --mqtt-user=NAME
    kOptionMqttTls,        // --mqtt-tls
    kOptionMqttDiscovery,  // --mqtt-discovery=PREFIX|off
    kOptionStateDir,       // --state-dir=DIR
};

// Takes one option's value (null for --mqtt-tls); "" when good, else the
// reason. An empty value keeps the default, so that an empty setting in the
// unit's environment file means "not set".
std::string takeMqttOption(MqttSettings& settings, int code, const char* value);

// After all options, with MQTT on: the password credential when a user is
// set, and the state directory from $STATE_DIRECTORY when none was given.
// "" when good, else the reason.
std::string finishMqttSettings(MqttSettings& settings);

// The longest topic MQTT carries, in bytes.
inline constexpr std::size_t kMaxTopicBytes = 65535;

// "" when a topic prefix or discovery prefix can begin the server's topics,
// else the reason: it must be UTF-8 that MQTT carries (no control
// characters, no NUL), without wildcards (+ #), not start with $ (the
// broker's own topics), nor start or end with /.
std::string topicPrefixProblem(std::string_view prefix);

// "" when a user name is UTF-8 that MQTT carries (the library would
// otherwise drop it and log in anonymously), else the reason.
std::string userNameProblem(std::string_view user);

// Every topic the server publishes or subscribes to under these prefixes
// (discovery empty: none of its topics).
std::vector<std::string> serverTopics(const std::string& topicPrefix,
                                      const std::string& discoveryPrefix);

// "" when every one of those topics fits in kMaxTopicBytes, else the reason.
std::string topicLengthProblem(const std::string& topicPrefix, const std::string& discoveryPrefix);

// A text for a message line: printable ASCII as it is, other bytes as \xNN,
// cut after 60 characters.
std::string shownText(std::string_view text);
