#include "common/tick.h"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kSecond = kNanosPerSecond;

TEST(Tick, WaitsForThePointOfTheSecondAfterTheLastPass) {
    constexpr std::time_t t = 1772694249;  // some second, that of the last pass
    struct Case {
        const char* what;
        std::time_t nowSeconds;
        long nowNanos;
        std::time_t last;
        int64_t expected;
    } cases[] = {
        {"the pass just ended: the next second's point", t, 1 * kMs + 200000, t, kSecond - 200000},
        {"a pass that took 300 ms", t, 301 * kMs, t, 700 * kMs},
        {"at the start of its own second", t, 0, t, kSecond + 1 * kMs},
        {"woken a little early, still in the last second", t, 999 * kMs + 700000, t,
         1 * kMs + 300000},
        {"woken in the next second before its point", t + 1, 400000, t, 600000},
        {"woken on the point", t + 1, 1 * kMs, t, 0},
        {"woken late in the next second", t + 1, 30 * kMs, t, 0},
        {"a pass late by more than a second: due at once, not made up", t + 2, 700 * kMs, t, 0},
        {"the clock set ahead a year", t + 365 * 86400, 500 * kMs, t, 0},
        {"the clock set back before the last pass: due at once", t - 10, 500 * kMs, t, 0},
        {"the first pass (no last second)", t, 500 * kMs, LONG_MIN, 0},
        {"before 1970", -1, 999 * kMs, -1, 2 * kMs},
        {"after 2038", 4102444800, 100 * kMs, 4102444800, 901 * kMs},
        {"the end of time_t", LONG_MAX, 0, LONG_MAX - 1, 1 * kMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(nanosToPass(c.nowSeconds, c.nowNanos, c.last, kPassOffsetNanos), c.expected);
    }
}

// A loop that sleeps as told, each sleep off by `ppm` millionths of it (the
// real-time clock slewed against the sleep's clock, early when negative) and
// late by `latency` ns, each pass taking `work` ns: it passes through every
// second once, never twice, and each pass lies near its point.
TEST(Tick, EverySecondOncePassesNearTheirPoint) {
    struct Wake {
        int64_t ppm;
        int64_t latency;
    } wakes[] = {{-500, 50000}, {0, 0}, {0, 60000}, {0, 3 * kMs}, {500, 50000}};
    for (int64_t start : {int64_t{0}, 123 * kMs, 987 * kMs, kSecond - 1}) {
        for (int64_t work : {int64_t{0}, int64_t{300000}, 400 * kMs}) {
            for (const Wake& wake : wakes) {
                SCOPED_TRACE(testing::Message() << "start " << start << ", work " << work << ", "
                                                << wake.ppm << " ppm, latency " << wake.latency);
                int64_t now = 1772694249 * kSecond + start;
                std::time_t last = LONG_MIN;
                std::time_t previous = LONG_MIN;
                int sleeps = 0;
                bool slept = false;
                for (int passes = 0; passes < 20;) {
                    const int64_t wait =
                        nanosToPass(now / kSecond, now % kSecond, last, kPassOffsetNanos);
                    ASSERT_LE(wait, kSecond + kPassOffsetNanos);
                    ASSERT_LT(++sleeps, 100) << "a loop that never passes";
                    if (wait > 0) {
                        now += wait + wait * wake.ppm / 1000000 + wake.latency;
                        slept = true;
                        continue;
                    }
                    last = now / kSecond;
                    if (previous != LONG_MIN) {
                        ASSERT_EQ(last, previous + 1);
                    }
                    if (slept) {
                        // Not before the point; after it by the wake-up's own
                        // latency and at most a second's slew.
                        EXPECT_GE(now % kSecond, kPassOffsetNanos);
                        EXPECT_LE(now % kSecond, kPassOffsetNanos + wake.latency + 501000);
                    }
                    slept = false;
                    previous = last;
                    ++passes;
                    now += work;
                }
            }
        }
    }
}

}  // namespace
