// The MQTT client of alarm_server (libmosquitto), in a thread of its own.
#pragma once

#include <string>

#include "mqtt_format.h"

struct AlarmRecord;
struct AlarmControl;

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

// Longest wait between two connection attempts.
inline constexpr int kMqttMaxBackoffSeconds = 30;

// The wait after `previous` seconds: doubling from 1 up to the maximum.
int nextBackoff(int previous);

// Starts the client thread; returns at once. The thread connects, publishes
// and reconnects on its own; the alarm's threads never wait for it.
void startMqtt(const MqttSettings& settings, AlarmRecord* record, AlarmControl* control);
