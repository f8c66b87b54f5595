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

// Nanoseconds from now_ns (wall-clock nanoseconds since the epoch), the end
// of a pass, to the point offset_ns (0 <= offset_ns < 1 s) of the following
// second: a pass never runs twice in one wall-clock second, also when it ran
// early in its second (a board that connected, a clock device reached). A
// point less than kTickGuardNanos away is skipped for the one a second later
// (a wake-up a little early, just before the second it aimed at), so the
// result lies in (guard, 1 s + max(offset_ns, guard)]. A pass that ran late
// waits for the next point and is not made up.
int64_t nanosToTick(int64_t now_ns, int64_t offset_ns);

// The real-time clock (CLOCK_REALTIME).
timespec wallClock();

// Sleeps until the point offset_ns of the wall-clock second after this one
// (nanosToTick): a relative sleep computed from the real-time clock now, so
// that a clock step never makes it last much longer than a second.
void sleepToTick(int64_t offset_ns);

// The same sleep, ended early when a signal interrupts it and stop() is
// then true.
void sleepToTick(int64_t offset_ns, bool (*stop)());

// The server's loops: the main loop refreshes the record just after each
// second begins; the board thread and the clock feed run a few tens of
// milliseconds later, so each pass reads the refresh of its own second.
inline constexpr int64_t kRefreshOffsetNanos = 5000000;
inline constexpr int64_t kReaderOffsetNanos = 50000000;
