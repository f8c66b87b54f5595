// The --check's lines, last line and exit status, and its bounded connect.
#include "common/check.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

TEST(Check, LinesLastLineAndStatus) {
    const CheckResult port{"port 5000", true, "can be bound"};
    const CheckResult clock{"clock device 00:11:22:33:44:55", true, "reached, sent 6:45:3"};
    const CheckResult broker{"broker 127.0.0.1:1883", false, "not reached (Connection refused)"};
    const CheckResult device{"device 00:11:22:33:44:55", false, "not reached (Host is down)"};
    struct Case {
        std::vector<CheckResult> results;
        std::string last;
        int status;
    } cases[] = {
        {{port, clock}, "all 2 checks passed", 0},
        {{port, clock, broker}, "1 of 3 checks failed", 1},
        {{broker, port, clock}, "1 of 3 checks failed", 1},  // a failure first counts alike
        {{port, broker, device}, "2 of 3 checks failed", 1},
        {{device}, "1 of 1 checks failed", 1},
        {{}, "all 0 checks passed", 1},  // nothing tried is no success
    };
    for (const Case& c : cases) {
        EXPECT_EQ(checkSummary(c.results), c.last);
        EXPECT_EQ(checkStatus(c.results), c.status) << c.last;
    }
    EXPECT_EQ(checkLine(clock), "clock device 00:11:22:33:44:55: reached, sent 6:45:3");
    EXPECT_EQ(checkLine(broker), "broker 127.0.0.1:1883: not reached (Connection refused)");
}

TEST(Check, NotReachedNamesTheErrorOrTheWait) {
    EXPECT_EQ(notReached(ECONNREFUSED, 10000), "not reached (Connection refused)");
    EXPECT_EQ(notReached(EHOSTDOWN, 10000), "not reached (Host is down)");
    EXPECT_EQ(notReached(ETIMEDOUT, 10000), "not reached (no answer within 10 s)");
    EXPECT_EQ(notReached(ETIMEDOUT, 300), "not reached (no answer within 300 ms)");
}

TEST(Check, PeerNotReachedSaysWhyAndTalksToNone) {
    const struct {
        int error;
        const char* detail;
    } cases[] = {
        {ECONNREFUSED, "not reached (Connection refused)"},
        {ETIMEDOUT, "not reached (no answer within 300 ms)"},
    };
    for (const auto& c : cases) {
        bool talked = false;
        const CheckResult result = checkPeer(
            "device 00:11:22:33:44:55", 300,
            [&c] {
                errno = c.error;
                return -1;
            },
            [&talked](int, CheckResult&) { talked = true; });
        EXPECT_EQ(checkLine(result), std::string("device 00:11:22:33:44:55: ") + c.detail);
        EXPECT_FALSE(result.passed) << c.detail;
        EXPECT_FALSE(talked) << c.detail;
    }
}

TEST(Check, PeerReachedIsTalkedToAndClosed) {
    // One end of a socket pair stands for the peer's connection: once the
    // check has closed it, the other end reads the end of the stream.
    struct Case {
        std::function<void(int, CheckResult&)> reached;
        bool passed;
        std::string detail;
        ssize_t sent;  // what the other end reads before the end of the stream
    } cases[] = {
        {nullptr, true, "reached", 0},
        {[](int fd, CheckResult& r) { r.detail = "sent " + std::to_string(write(fd, "x", 1)); },
         true, "sent 1", 1},
        {[](int, CheckResult& r) {
             r = {r.what, false, "reached, but it did not answer"};
         },
         false, "reached, but it did not answer", 0},
    };
    for (const Case& c : cases) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        const CheckResult result = checkPeer(
            "server 127.0.0.1:7000", 300, [&pair] { return pair[0]; }, c.reached);
        EXPECT_EQ(result.what, "server 127.0.0.1:7000");
        EXPECT_EQ(result.passed, c.passed) << c.detail;
        EXPECT_EQ(result.detail, c.detail);
        char rest[8];
        EXPECT_EQ(recv(pair[1], rest, sizeof rest, MSG_DONTWAIT), c.sent) << c.detail;
        EXPECT_EQ(recv(pair[1], rest, sizeof rest, MSG_DONTWAIT), 0) << c.detail << ": left open";
        close(pair[1]);
    }
}

// A Unix listener (abstract name) with a queue of one that never accepts:
// once a client waits in it, the next connect waits for room.
struct FullListener {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    int queued = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    socklen_t length = 0;
    FullListener() {
        address.sun_family = AF_UNIX;
        const std::string name = "check-test-" + std::to_string(getpid());
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(listen(fd, 0), 0);
        EXPECT_EQ(connect(queued, reinterpret_cast<sockaddr*>(&address), length), 0);
    }
    ~FullListener() {
        close(queued);
        close(fd);
    }
};

TEST(Check, ConnectGivesUpOnAPeerThatNeverAnswers) {
    FullListener listener;
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(
        connectWithin(fd, reinterpret_cast<sockaddr*>(&listener.address), listener.length, 200),
        -1);
    EXPECT_EQ(errno, ETIMEDOUT) << std::strerror(errno);
    // Bounded: well before a minute, however loaded the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    close(fd);

    // Room again once the listener takes the waiting client: the same connect succeeds.
    const int taken = accept(listener.fd, nullptr, nullptr);
    EXPECT_NE(taken, -1);
    const int next = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(
        connectWithin(next, reinterpret_cast<sockaddr*>(&listener.address), listener.length, 200),
        0)
        << std::strerror(errno);
    close(taken);
    close(next);
}

TEST(Check, ConnectRefusedKeepsItsError) {
    // A port held by a socket that does not listen: refused, at once.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connectWithin(fd, reinterpret_cast<sockaddr*>(&address), length, 5000), -1);
    EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
    close(fd);
    close(holder);
}

}  // namespace
