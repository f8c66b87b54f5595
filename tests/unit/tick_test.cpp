#include "common/tick.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kSecond = kNanosPerSecond;

TEST(Tick, SleepsToTheNextPointOfTheWallClockSecond) {
    constexpr int64_t t = 1772694249 * kSecond;  // the start of some second
    struct Case {
        const char* what;
        int64_t now;
        int64_t offset;
        int64_t expected;
    } cases[] = {
        {"at the start of the second: the next second's point", t, 50 * kMs, kSecond + 50 * kMs},
        {"before the point (a board that connected 10 ms in): the next second's", t + 10 * kMs,
         50 * kMs, kSecond + 40 * kMs},
        {"just after the point: the next second's", t + 51 * kMs, 50 * kMs, 999 * kMs},
        {"a pass that took 300 ms", t + 350 * kMs, 50 * kMs, 700 * kMs},
        {"a pass late by more than a second is not made up", t + 2 * kSecond + 700 * kMs, 50 * kMs,
         350 * kMs},
        {"woken a little early: not the same point twice", t + 49 * kMs, 50 * kMs,
         kSecond + 1 * kMs},
        {"woken on the point", t + 5 * kMs, 5 * kMs, kSecond},
        {"refresh point right after the second began", t + 999 * kMs, 5 * kMs, 6 * kMs},
        {"woken early across a second boundary", t - 1 * kMs, 2 * kMs, kSecond + 3 * kMs},
        {"offset 0", t + 400 * kMs, 0, 600 * kMs},
        {"before 1970", -kSecond + 10 * kMs, 50 * kMs, kSecond + 40 * kMs},
        {"after 2038", int64_t{4102444800} * kSecond + 100 * kMs, 50 * kMs, 950 * kMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t wait = nanosToTick(c.now, c.offset);
        EXPECT_EQ(wait, c.expected);
        // Never an absolute time: at most a second and the point away.
        EXPECT_GT(wait, kTickGuardNanos);
        EXPECT_LE(wait, kSecond + std::max(c.offset, kTickGuardNanos));
    }
}

int64_t secondOf(int64_t ns) {
    return ns / kSecond - (ns % kSecond < 0 ? 1 : 0);
}

TEST(Tick, NoTwoPassesInOneWallClockSecond) {
    // Wherever in a second a pass ends, the next one runs at the point of a
    // later second: the following one, or the one after when the point is
    // closer than the guard.
    for (int64_t offset : {int64_t{0}, 5 * kMs, 50 * kMs}) {
        for (int64_t into = 0; into < kSecond; into += kMs / 4) {
            for (int64_t second : {int64_t{1772694249}, int64_t{-1}}) {
                const int64_t now = second * kSecond + into;
                const int64_t next = now + nanosToTick(now, offset);
                ASSERT_EQ(next - secondOf(next) * kSecond, offset) << into;
                // A wake-up just before the following second's point.
                const bool pointTooClose = kSecond - into + offset < kTickGuardNanos;
                ASSERT_EQ(secondOf(next), second + (pointTooClose ? 2 : 1))
                    << "offset " << offset << ", ended " << into << " ns into its second";
            }
        }
    }
}

TEST(Tick, ConsecutivePassesLandOnConsecutiveSeconds) {
    // A loop whose pass takes w, woken up late by l each time, passes through
    // the point of every second once, whatever its start.
    for (int64_t start : {int64_t{0}, 123 * kMs, 987 * kMs}) {
        for (int64_t work : {int64_t{0}, 1 * kMs, 400 * kMs}) {
            int64_t now = 1772694249 * kSecond + start;
            int64_t previousSecond = -1;
            for (int pass = 0; pass < 10; ++pass) {
                now += work;
                now += nanosToTick(now, 50 * kMs) + 3 * kMs;  // wakes 3 ms late
                const int64_t second = now / kSecond;
                EXPECT_EQ(now % kSecond, 53 * kMs);
                if (previousSecond != -1) {
                    EXPECT_EQ(second, previousSecond + 1);
                }
                previousSecond = second;
            }
        }
    }
}

}  // namespace
