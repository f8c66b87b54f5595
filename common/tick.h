// Pacing of the one-second loop against the wall clock.
#pragma once

#include <cstdint>
#include <ctime>

inline constexpr int64_t kNanosPerSecond = 1000000000;

// The main loop runs each second's pass this long after the second begins:
// enough for a real-time clock slewed against the sleep's clock (at most
// 0.5 ms a second) to have reached the new second, so that the board's line
// and the clock device's line leave a millisecond or so into their second.
inline constexpr int64_t kPassOffsetNanos = 1000000;

// Nanoseconds from now (the real-time clock, seconds and nanoseconds) until
// the pass of the second after lastSecond, the second of the last pass, is
// due at its point offsetNanos (0 <= offsetNanos < 1 s); 0 when it is due
// now. A wake-up before that point, a little early or in the same second,
// waits for the rest, so that no second gets two passes. A pass that is late
// (the loop held up, the clock set ahead) is due at once, for the second of
// now, and the seconds in between are not made up; a clock set back before
// lastSecond is due at once too, so that no sleep lasts longer than about a
// second.
int64_t nanosToPass(std::time_t nowSeconds, long nowNanos, std::time_t lastSecond,
                    int64_t offsetNanos);

// The real-time clock (CLOCK_REALTIME).
timespec wallClock();
