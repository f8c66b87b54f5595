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

TEST(BoardSilence, OnlyDataOrProbesLeftUnacknowledgedPastTheLimit) {
    // {unacked, retransmits, probes, ms since the last acknowledgement}
    struct Case {
        PeerAcks acks;
        bool silent;
    } cases[] = {
        {{1, 3, 0, 2500}, true},             // lines out, timed out, no answer for 2.5 s
        {{0, 0, 2, 5000}, true},             // zero-window probes unanswered
        {{1, 1, 0, kSilentBoardMs}, false},  // not past the limit yet
        {{1, 0, 0, 60000}, false},           // a line just sent after a quiet spell: no timeout yet
        {{0, 0, 0, 60000}, false},           // all acknowledged, nothing out
        {{0, 2, 0, 60000}, false},           // timeouts counted but nothing out any more
        {{4, 5, 0, 300}, false},             // lost lines, but it acknowledged 0.3 s ago
    };
    for (const Case& c : cases)
        EXPECT_EQ(boardSilent(c.acks), c.silent)
            << c.acks.unacked << " " << c.acks.retransmits << " " << c.acks.probes << " "
            << c.acks.msSinceAck;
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
