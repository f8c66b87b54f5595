// The log's lines as the console gets them, and the ends on a fatal error:
// at once on the main thread, through the main thread from any other.
#include "common/log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

namespace {

TEST(LogLine, MessageReasonLineEndAndAPrefixOnEveryLine) {
    struct Case {
        int priority;
        bool prefixes;
        const char* reason;
        const char* message;
        const char* line;
    } cases[] = {
        {kNotice, false, nullptr, "alarm ringing (06:45)", "alarm ringing (06:45)\n"},
        {kNotice, true, nullptr, "alarm ringing (06:45)", "<5>alarm ringing (06:45)\n"},
        {kErr, false, "Bad file descriptor", "socket()", "socket(): Bad file descriptor\n"},
        {kErr, true, "Bad file descriptor", "socket()", "<3>socket(): Bad file descriptor\n"},
        // A message of several lines: each gets the prefix, the reason the last.
        {kInfo, true, nullptr, "alarm 06:45; clock device X\nno state directory",
         "<6>alarm 06:45; clock device X\n<6>no state directory\n"},
        {kErr, true, "No route to host", "connect(): tried\nthe device",
         "<3>connect(): tried\n<3>the device: No route to host\n"},
        {kDebug, false, nullptr, "", "\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(logLine(c.priority, c.prefixes, c.reason, "%s", c.message), c.line) << c.message;
}

TEST(LogLine, LongerThanTheStackBufferIsWholeWithItsReason) {
    for (const std::size_t length : {509, 510, 511, 512, 2000}) {
        const std::string message(length, 'x');
        EXPECT_EQ(logLine(kErr, false, "why", "%s", message.c_str()), message + ": why\n")
            << length;
        EXPECT_EQ(logLine(kErr, true, nullptr, "%s", message.c_str()), "<3>" + message + "\n")
            << length;
    }
}

TEST(FatalOnTheMainThread, EndsAtOnceWithItsLine) {
    EXPECT_EXIT(fatalx("bind() error"), testing::ExitedWithCode(1), "^bind\\(\\) error\n$");
    EXPECT_EXIT(
        {
            errno = EADDRINUSE;
            fatal("listen()");
        },
        testing::ExitedWithCode(1), "^listen\\(\\): Address already in use\n$");
}

// The main loop as the server runs it, for at most a minute of passes: it
// sleeps until woken, then ends the process with the worker's line. The
// worker must not end it itself: the line the main thread writes when woken
// comes first.
[[noreturn]] void mainLoopWithFailingWorker(bool withErrno) {
    watchWorkerFailures();
    std::thread([withErrno] {
        if (withErrno) {
            errno = EBADF;
            fatal("accept()");
        }
        fatalx("accept() error");
    }).detach();
    for (int pass = 0; pass < 60 && !workerHasFailed(); ++pass) {
        const timespec second{1, 0};
        nanosleep(&second, nullptr);  // cut short by the worker's wake-up
    }
    if (!workerHasFailed()) std::exit(2);
    std::fputs("main woken\n", stderr);
    endIfWorkerFailed();
    std::exit(3);  // not reached when the worker's error arrived
}

TEST(FatalOnAWorkerThread, ReachesTheMainThreadWhichEndsWithTheLine) {
    // Forked, not run again from the start: an emulated build (qemu-user)
    // cannot execute its own binary again.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(mainLoopWithFailingWorker(false), testing::ExitedWithCode(1),
                "^main woken\naccept\\(\\) error\n$");
    EXPECT_EXIT(mainLoopWithFailingWorker(true), testing::ExitedWithCode(1),
                "^main woken\naccept\\(\\): Bad file descriptor\n$");
}

TEST(FatalOnAWorkerThread, NoneFailedLeavesTheMainLoopGoing) {
    endIfWorkerFailed();
    EXPECT_FALSE(workerHasFailed());
}

}  // namespace
