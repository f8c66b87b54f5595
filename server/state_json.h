// The state as JSON: the object the MQTT state message and the HTTP API
// both carry. A pure function of the state view.
#pragma once

#include <string>

#include "alarm_control.h"

const char* phaseName(Phase phase);

// {"alarm":"06:45","days":"mon-fri","phase":"idle","remaining":"7:05",...}
std::string formatStateJson(const StateView& state);
