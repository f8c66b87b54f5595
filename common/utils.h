// Console utilities shared by both programs.
#pragma once

#include <ctime>

// Clock readings past January 2038 need a 64-bit time_t; 32-bit targets get
// it from _TIME_BITS=64 (cmake/TimeBits.cmake).
static_assert(sizeof(std::time_t) == 8, "time_t must be 64 bits on every target");

// Longest timestamp line, terminating NUL included, for years 1901 to 2999.
inline constexpr int kTimestampSize = 33;

// Formats "[GETTIME]yy.mm.dd hh:mm:ss Www\n" for the broken-down time into out,
// which holds at least kTimestampSize bytes.
void formatTimestamp(const std::tm& local, char* out);

// Writes the timestamp line of the current local time into out.
void getlocaltime(char* out);
