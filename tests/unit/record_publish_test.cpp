// The main thread publishes the countdown and the clock while the board
// thread and the clock feed read them: every reading a reader sees must be
// one that was written, never the hours of one refresh with the minutes of
// the next.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "server/time.h"

namespace {

constexpr int kWrites = 20000000;
constexpr auto kMaxDuration = std::chrono::seconds(3);  // slow builds: sanitizers, emulators

// The writer alternates between two readings that differ in every field, as
// across an hour boundary; any mixture of the two is a torn read. Returns
// how many of the reads made while the writer ran were torn.
template <typename Value, typename Store, typename Load, typename Same>
int tornReads(Value a, Value b, Store store, Load load, Same same) {
    AlarmRecord* record = createRecord();
    store(record, a);
    std::atomic<bool> reading{false};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!reading.load()) std::this_thread::yield();
        const auto end = std::chrono::steady_clock::now() + kMaxDuration;
        for (int i = 0; i < kWrites; ++i) {
            store(record, i % 2 != 0 ? a : b);
            if (i % 4096 == 0 && std::chrono::steady_clock::now() > end) break;
        }
        done.store(true);
    });
    reading.store(true);
    int torn = 0;
    while (!done.load(std::memory_order_relaxed)) {
        const Value seen = load(record);
        if (!same(seen, a) && !same(seen, b)) ++torn;
    }
    writer.join();
    delete record;
    return torn;
}

TEST(RecordPublishing, CountdownIsNeverReadHalfUpdated) {
    auto same = [](Countdown x, Countdown y) {
        return x.hours == y.hours && x.minutes == y.minutes;
    };
    // 9:00 then 8:59 left: a torn read gives 9:59 or 8:00.
    EXPECT_EQ(tornReads(Countdown{9, 0}, Countdown{8, 59}, storeCountdown, loadCountdown, same), 0);
}

TEST(RecordPublishing, ClockIsNeverReadHalfUpdated) {
    auto same = [](ClockTime x, ClockTime y) {
        return x.hour == y.hour && x.minute == y.minute && x.second == y.second;
    };
    EXPECT_EQ(tornReads(ClockTime{1, 59, 59}, ClockTime{2, 0, 0}, storeClock, loadClock, same), 0);
}

}  // namespace
