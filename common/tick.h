// Pacing of the one-second loops against the wall clock.
#pragma once

#include <cstdint>
#include <ctime>

inline constexpr int64_t kNanosPerSecond = 1000000000;

// A wake-up closer than this to the point it aimed at counts as that point:
// a sleep that ends a little early (the real-time clock slewed against the
// sleep's clock, a sped-up test clock rounding) must not run the same
// second's pass twice.
inline constexpr int64_t kTickGuardNanos = 5000000;

// Nanoseconds from now_ns (wall-clock nanoseconds since the epoch) to the
// next point offset_ns (0 <= offset_ns < 1 s) after the start of a second.
// A point less than kTickGuardNanos away is skipped for the one a second
// later, so the result lies in (guard, 1 s + guard]. A pass that ran late
// therefore waits for the next point and is not made up.
int64_t nanosToTick(int64_t now_ns, int64_t offset_ns);

// The real-time clock (CLOCK_REALTIME).
timespec wallClock();

// Sleeps until the next point offset_ns after the start of a wall-clock
// second: a relative sleep computed from the real-time clock now, so that a
// clock step never makes it last much longer than a second.
void sleepToTick(int64_t offset_ns);

// The server's loops: the main loop refreshes the record just after each
// second begins; the board thread and the clock feed run a few tens of
// milliseconds later, so each pass reads the refresh of its own second.
inline constexpr int64_t kRefreshOffsetNanos = 5000000;
inline constexpr int64_t kReaderOffsetNanos = 50000000;
