// Command-line port numbers.
#pragma once

#include <cstdint>

// A TCP port given as plain decimal digits, 1 to 65535; 0 for anything else
// (signs, blanks, letters, an empty text, values out of range).
uint16_t parsePort(const char* text);

// parsePort, or a message on standard error and exit status 1 for a text
// that is not a valid port.
uint16_t requirePort(const char* text);
