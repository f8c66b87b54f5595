// alarm_server --check: the port and the broker's login, against sockets of
// the test's own on loopback ports the kernel picks.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "server/check.h"
#include "server/mqtt/check.h"

namespace {

// A loopback TCP socket on a port the kernel picks; listening if asked.
struct Held {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    uint16_t port = 0;
    explicit Held(bool listening, bool reuse = false) {
        const int on = 1;
        if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), length), 0);
        if (listening) {
            EXPECT_EQ(listen(fd, 0), 0);
        }
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
        port = ntohs(a.sin_port);
    }
    ~Held() { close(fd); }
};

TEST(ServerCheck, APortSomeoneHoldsCantBeBound) {
    // The board listener binds with SO_REUSEADDR: it shares a port only with
    // a socket that does the same and does not listen, and so does the check.
    struct Case {
        bool listening;
        bool reuse;  // SO_REUSEADDR on the holder
        bool bindable;
    } cases[] = {
        {true, false, false}, {true, true, false}, {false, false, false}, {false, true, true}};
    for (const Case& c : cases) {
        Held held(c.listening, c.reuse);
        const CheckResult r = checkPort(INADDR_LOOPBACK, held.port);
        EXPECT_EQ(r.passed, c.bindable) << c.listening << c.reuse;
        EXPECT_EQ(r.what, "port 127.0.0.1:" + std::to_string(held.port));
        EXPECT_EQ(r.detail,
                  c.bindable ? "can be bound" : "can't be bound (Address already in use)");
    }
}

MqttSettings broker(uint16_t port) {
    MqttSettings s;
    s.host = "127.0.0.1";
    s.port = port;
    return s;
}

TEST(ServerCheck, ABrokerThatNeverAnswersIsGivenUpOn) {
    // The kernel completes the TCP handshake for the one queued client; no
    // CONNACK ever comes.
    Held silent(true);
    const auto start = std::chrono::steady_clock::now();
    const CheckResult r = checkBroker(broker(silent.port), 300);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.what, "broker 127.0.0.1:" + std::to_string(silent.port));
    EXPECT_EQ(r.detail, "not reached (no answer within 300 ms)");
}

TEST(ServerCheck, ABrokerNobodyListensForIsNotReached) {
    Held closed(false);
    const CheckResult r = checkBroker(broker(closed.port), 5000);
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.detail, "not reached (Connection refused)");
}

}  // namespace
