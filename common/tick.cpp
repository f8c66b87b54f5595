#include "tick.h"

#include <cerrno>
#include <ctime>
#include <mutex>

int64_t nanosToTick(int64_t now_ns, int64_t offset_ns) {
    // Floor modulo: also right before 1970, where now_ns is negative.
    int64_t into = now_ns % kNanosPerSecond;
    if (into < 0) into += kNanosPerSecond;
    int64_t wait = offset_ns - into;
    while (wait < kTickGuardNanos) wait += kNanosPerSecond;
    return wait;
}

int64_t wallClockNanos() {
    // One reading at a time: a clock preloaded for tests (libfaketime) keeps
    // the state of each reading in globals and is not safe across threads.
    static std::mutex oneAtATime;
    timespec now{};
    {
        std::lock_guard<std::mutex> held(oneAtATime);
        clock_gettime(CLOCK_REALTIME, &now);
    }
    return static_cast<int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

void sleepToTick(int64_t offset_ns) {
    const int64_t wait = nanosToTick(wallClockNanos(), offset_ns);
    timespec request{static_cast<std::time_t>(wait / kNanosPerSecond),
                     static_cast<long>(wait % kNanosPerSecond)};
    timespec remaining{};
    while (nanosleep(&request, &remaining) == -1 && errno == EINTR) request = remaining;
}
