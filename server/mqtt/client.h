// The MQTT client of alarm_server (libmosquitto), in a thread of its own.
#pragma once

#include "server/mqtt/options.h"

struct AlarmRecord;
struct AlarmControl;

// Longest wait between two connection attempts.
inline constexpr int kMqttMaxBackoffSeconds = 30;

// The wait after `previous` seconds: doubling from 1 up to the maximum.
int nextBackoff(int previous);

// Starts the client thread; returns at once. The thread connects, publishes
// and reconnects on its own; the alarm's threads never wait for it.
void startMqtt(const MqttSettings& settings, AlarmRecord* record, AlarmControl* control);
