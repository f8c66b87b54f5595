// The --check of both programs: each peer tried once, also after an earlier
// one failed, one line each, then a last line and the exit status.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

// How long each peer of a check may take to answer.
inline constexpr int kCheckTimeoutMs = 10000;

struct CheckResult {
    std::string what;  // "port 5000", "clock device 00:11:22:33:44:55"
    bool passed;
    std::string detail;  // "can be bound", "not reached (Connection refused)"
};

// "what: detail".
std::string checkLine(const CheckResult& result);

// The last line: "all N checks passed" or "K of N checks failed".
std::string checkSummary(const std::vector<CheckResult>& results);

// 0 when there were checks and every one passed, else 1.
int checkStatus(const std::vector<CheckResult>& results);

// "10 s", or "300 ms" below a second.
std::string waitText(int timeoutMs);

// "not reached (the system's text)"; ETIMEDOUT reads "no answer within ...".
std::string notReached(int error, int timeoutMs);

// connect(2) that gives up after timeoutMs (SO_SNDTIMEO, which bounds the
// connect of TCP, RFCOMM and Unix sockets alike, and later sends): 0, or -1
// with errno set, ETIMEDOUT when the peer did not answer in time.
int connectWithin(int fd, const sockaddr* address, socklen_t length, int timeoutMs);

// A connected RFCOMM socket to the device at addressText (channel 1), or -1
// with errno set; bounded as connectWithin.
int rfcommConnectWithin(const char* addressText, int timeoutMs);

// One peer tried once. connectPeer gives a connected socket, or -1 with errno
// set: the check of what then fails with notReached. A reached peer passes as
// "reached" unless reached(fd, result) says otherwise; its socket is closed
// again before the result is returned.
CheckResult checkPeer(std::string what, int timeoutMs, const std::function<int()>& connectPeer,
                      const std::function<void(int fd, CheckResult& result)>& reached = nullptr);

// Prints the result's line on standard output (err priority when it failed)
// at once, as the next peer may take its time, and adds it to results.
void recordCheck(std::vector<CheckResult>& results, CheckResult result);

// Prints the last line and returns the exit status.
int finishCheck(const std::vector<CheckResult>& results);
