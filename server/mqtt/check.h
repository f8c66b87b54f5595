// alarm_server --check's MQTT part: does the broker accept the login?
#pragma once

#include "common/check.h"
#include "server/mqtt/options.h"

// Connects to the broker as the client does (user, password, TLS), waits at
// most timeoutMs for its CONNACK, then disconnects: no will, nothing
// published or subscribed. Runs in the caller's thread and leaves nothing open.
CheckResult checkBroker(const MqttSettings& settings, int timeoutMs);
