#include "tick.h"

#include <ctime>
#include <mutex>

int64_t nanosToPass(std::time_t nowSeconds, long nowNanos, std::time_t lastSecond,
                    int64_t offsetNanos) {
    if (nowSeconds == lastSecond) return kNanosPerSecond - nowNanos + offsetNanos;
    // The second after lastSecond, before its point: the rest of the way.
    // (Compared, not subtracted: lastSecond may be far from now.)
    if (nowSeconds > lastSecond && nowSeconds - 1 == lastSecond && nowNanos < offsetNanos)
        return offsetNanos - nowNanos;
    return 0;
}

timespec wallClock() {
    // One reading at a time: a clock preloaded for tests (libfaketime) keeps
    // the state of each reading in globals and is not safe across threads.
    static std::mutex oneAtATime;
    timespec now{};
    std::lock_guard<std::mutex> held(oneAtATime);
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}
