#include "tick.h"

#include <cerrno>
#include <ctime>
#include <mutex>

int64_t nanosToTick(int64_t now_ns, int64_t offset_ns) {
    // Floor modulo: also right before 1970, where now_ns is negative.
    int64_t into = now_ns % kNanosPerSecond;
    if (into < 0) into += kNanosPerSecond;
    int64_t wait = kNanosPerSecond - into + offset_ns;
    if (wait < kTickGuardNanos) wait += kNanosPerSecond;
    return wait;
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

void sleepToTick(int64_t offset_ns, bool (*stop)()) {
    // Only the position within the second matters: the nanoseconds since the
    // epoch would overflow for a clock set absurdly far ahead.
    const int64_t wait = nanosToTick(wallClock().tv_nsec, offset_ns);
    timespec request{static_cast<std::time_t>(wait / kNanosPerSecond),
                     static_cast<long>(wait % kNanosPerSecond)};
    timespec remaining{};
    while (nanosleep(&request, &remaining) == -1 && errno == EINTR) {
        if (stop != nullptr && stop()) return;
        request = remaining;
    }
}

void sleepToTick(int64_t offset_ns) {
    sleepToTick(offset_ns, nullptr);
}
