// Command-line port numbers.
#pragma once

#include <cstdint>

// A TCP port given as plain decimal digits, 1 to 65535; 0 for anything else
// (signs, blanks, letters, an empty text, values out of range).
uint16_t parsePort(const char* text);
