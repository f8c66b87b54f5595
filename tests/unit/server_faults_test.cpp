// Faults the server must survive or end cleanly on: accept errors, a clock
// that local time can't express, and the timestamp's own storage.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/utils.h"
#include "server/socket.h"
#include "server/time.h"

namespace {

TEST(AcceptErrors, RetryPauseOrGiveUp) {
    struct Case {
        int error;
        int pause;
    } cases[] = {
        {EINTR, 0},
        {ECONNABORTED, 0},
        {ENETDOWN, 0},
        {EPROTO, 0},
        {ENOPROTOOPT, 0},
        {EHOSTDOWN, 0},
        {ENONET, 0},
        {EHOSTUNREACH, 0},
        {EOPNOTSUPP, 0},
        {ENETUNREACH, 0},
        {EMFILE, kAcceptPauseSeconds},
        {ENFILE, kAcceptPauseSeconds},
        {ENOBUFS, kAcceptPauseSeconds},
        {ENOMEM, kAcceptPauseSeconds},
        {EBADF, -1},
        {EINVAL, -1},
        {ENOTSOCK, -1},
        {EFAULT, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(acceptPause(c.error), c.pause) << std::strerror(c.error);
}

// The last second local time can express in UTC: the end of the year
// 2147483647 + 1900, the largest tm_year.
constexpr std::time_t kLastUtcSecond = 67768036191676799;

TEST(ClockReading, TooFarAheadForLocalTimeKeepsThePreviousReading) {
    setenv("TZ", "UTC", 1);
    tzset();
    AlarmRecord* record = createRecord();
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(takeReading(record, kLastUtcSecond - 1));
    ASSERT_EQ(loadClock(record).hour, 23);
    for (std::time_t absurd : {kLastUtcSecond + 1, std::time_t{INT64_MAX}}) {
        EXPECT_FALSE(takeReading(record, absurd));
        const ClockTime kept = loadClock(record);
        EXPECT_EQ(kept.hour * 3600 + kept.minute * 60 + kept.second, 23 * 3600 + 59 * 60 + 58);
        EXPECT_EQ(record->clockSeconds, kLastUtcSecond - 1);
    }
    // The main loop's refresh after such readings goes on with the kept one.
    EXPECT_TRUE(takeReading(record, 1772694249));  // 2026-03-05 07:04:09
    EXPECT_EQ(loadClock(record).hour * 100 + loadClock(record).minute, 704);
    delete record;
    unsetenv("TZ");
    tzset();
}

// The record keeps the pointer that localtime returned; the timestamp must
// not overwrite what it points to.
TEST(Timestamp, LeavesTheStorageOfLocaltimeAlone) {
    setenv("TZ", "UTC", 1);
    tzset();
    const std::time_t epoch = 0;  // 1970, never the current time
    std::tm* shared = std::localtime(&epoch);
    ASSERT_NE(shared, nullptr);
    const std::tm before = *shared;
    char line[kTimestampSize];
    getlocaltime(line);
    EXPECT_EQ(shared->tm_year, before.tm_year);
    EXPECT_EQ(shared->tm_yday, before.tm_yday);
    EXPECT_EQ(shared->tm_hour * 3600 + shared->tm_min * 60 + shared->tm_sec, 0);
    unsetenv("TZ");
    tzset();
}

}  // namespace
