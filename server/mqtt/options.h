// The MQTT options of alarm_server and their checks.
#pragma once

#include <string>

#include "server/mqtt/format.h"

struct MqttSettings {
    std::string host;  // empty: no MQTT
    int port = 1883;
    std::string topic = "alarm_clock";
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
