// alarm_server --check: the settings as at start, then the board port, the
// clock device and, with MQTT on, the broker's login, each tried once.
#pragma once

#include <cstdint>

#include "common/check.h"
#include "options.h"

// Whether the port can be bound and listened on at the address (host byte
// order, 0 for all), as the board listener does; closed again at once.
CheckResult checkPort(uint32_t listenAddress, uint16_t port);

// Whether the clock device at the address answers within timeoutMs; if so
// it gets one clock line of the current local time and is closed again.
CheckResult checkClockDevice(const char* address, int timeoutMs);

// The whole check: ends the process as a bad start would on a wrong argument
// count or port (nothing tried yet), else after the checks with status 0 when
// all passed, 1 otherwise. broker checks the MQTT login (null: not linked in).
[[noreturn]] void runServerCheck(const char* argv0, const ServerOptions& options,
                                 CheckResult (*broker)(const MqttSettings&, int timeoutMs));
