// bt_bridge --check: the server and the device, each tried once.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "common/check.h"

// Whether the server accepts a TCP connection within timeoutMs; the
// connection is closed at once, before anything is sent (no login line).
CheckResult checkServer(in_addr address, uint16_t port, int timeoutMs);

// Whether the serial device at the address answers within timeoutMs; closed
// again at once.
CheckResult checkDevice(const char* address, int timeoutMs);

// Both checks, one line each and the last line; the exit status.
int runBridgeCheck(in_addr address, uint16_t port, const char* device);
