/*
 * Tries peers under a time limit and turns each outcome into a line of text, a summary and an exit
 * status. checkPeer calls the given connect function, whose descriptor or errno becomes a
 * CheckResult; recordCheck prints it and appends it to the caller's vector, which finishCheck
 * reads at the end. Errno carries the reason for a failure between these steps, so it has to
 * survive until notReached puts it into words.
 */
#include "check.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/device_address.h"
#include "log.h"
#include "rfcomm.h"

std::string checkLine(const CheckResult& result) {
    return result.what + ": " + result.detail;
}

std::string checkSummary(const std::vector<CheckResult>& results) {
    std::size_t failed = 0;
    for (const CheckResult& r : results) failed += r.passed ? 0 : 1;
    const std::string total = std::to_string(results.size());
    if (failed == 0) return "all " + total + " checks passed";
    return std::to_string(failed) + " of " + total + " checks failed";
}

int checkStatus(const std::vector<CheckResult>& results) {
    // An empty run is refused here, as the loop below would find no failure in it and report
    // success.
    if (results.empty()) return 1;
    for (const CheckResult& r : results)
        if (!r.passed) return 1;
    return 0;
}

std::string waitText(int timeoutMs) {
    if (timeoutMs < 1000) return std::to_string(timeoutMs) + " ms";
    // Whole seconds only, the rest is cut off: 1500 gives "1 s".
    return std::to_string(timeoutMs / 1000) + " s";
}

std::string notReached(int error, int timeoutMs) {
    if (error == ETIMEDOUT) return "not reached (no answer within " + waitText(timeoutMs) + ")";
    return "not reached (" + errorText(error) + ")";
}

int connectWithin(int fd, const sockaddr* address, socklen_t length, int timeoutMs) {
    // 1500 ms becomes 1 s and 500000 microseconds, which keeps the second field below a million. A
    // limit of 0 would mean no limit at all.
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == -1) return -1;
    if (connect(fd, address, length) == 0) return 0;
    // The time ran out: TCP and RFCOMM say EINPROGRESS, a Unix socket whose
    // listener's queue stays full EAGAIN.
    if (errno == EINPROGRESS || errno == EAGAIN) errno = ETIMEDOUT;
    return -1;
}

int rfcommConnectWithin(const char* addressText, int timeoutMs) {
    const int fd = rfcommSocket();
    if (fd == -1) return -1;
    sockaddr_rc address;
    makeRfcommAddress(addressText, kRfcommChannel, address);
    if (connectWithin(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address, timeoutMs) ==
        0)
        return fd;
    // close may overwrite errno, so the connect's own error is saved and put back for the caller.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
}

CheckResult checkPeer(std::string what, int timeoutMs, const std::function<int()>& connectPeer,
                      const std::function<void(int fd, CheckResult& result)>& reached) {
    CheckResult result{std::move(what), false, ""};
    const int fd = connectPeer();
    if (fd == -1) {
        result.detail = notReached(errno, timeoutMs);
        return result;
    }
    result.passed = true;
    result.detail = "reached";
    // Runs while the socket is still open and may change passed and detail; closing stays with
    // checkPeer.
    if (reached) reached(fd, result);
    close(fd);
    return result;
}

void recordCheck(std::vector<CheckResult>& results, CheckResult result) {
    if (result.passed)
        log_info("%s", checkLine(result).c_str());
    else
        log_warnx("%s", checkLine(result).c_str());
    results.push_back(std::move(result));
}

int finishCheck(const std::vector<CheckResult>& results) {
    const int status = checkStatus(results);
    if (status == 0)
        log_info("%s", checkSummary(results).c_str());
    else
        log_warnx("%s", checkSummary(results).c_str());
    return status;
}
