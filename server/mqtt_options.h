// The MQTT options of alarm_server and their checks.
#pragma once

#include <string>

#include "mqtt.h"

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
