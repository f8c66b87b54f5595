/*
 * Sends whole buffers to peers and prepares a process's descriptors, signals and console. Of the
 * two send loops, one has no time limit and the other stops at a deadline; when either returns
 * false, part of the data may already be sent. The standard descriptors must be filled before the
 * console setup uses them.
 */
#include "io.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "console_writer.h"
#include "end_signals.h"

bool writeAll(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t written = send(fd, p, n, MSG_NOSIGNAL);
        // Pipes and files refuse send, and write has no MSG_NOSIGNAL, so there a closed reader
        // gives EPIPE only while SIGPIPE is ignored, as setUpProcessIo arranges.
        if (written < 0 && errno == ENOTSOCK) written = write(fd, p, n);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) return false;
        p += written;
        n -= static_cast<std::size_t>(written);
    }
    return true;
}

bool writeAllWithin(int fd, const void* data, std::size_t n, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // Fixed once, so a peer that takes a few bytes at a time can't extend it.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t written = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written > 0) {
            p += written;
            n -= static_cast<std::size_t>(written);
            continue;
        }
        if (written == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The cast drops fractions: 0.9 ms left counts as 0 and ends the wait.
        if (left <= 0) return false;
        pollfd wait{fd, POLLOUT, 0};
        // An interrupted poll or an error on the socket goes round to send, which reports what is
        // wrong.
        if (poll(&wait, 1, static_cast<int>(left)) == 0) return false;
    }
    return true;
}

void keepStandardDescriptorsOpen() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor: fd itself, as those below it are open.
        const int null = open("/dev/null", O_RDWR);
        if (null == -1) std::_Exit(1);  // nowhere to say so
        if (null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

void setUpProcessIo() {
    std::signal(SIGPIPE, SIG_IGN);
    // Still matters when the console writer can't start and this stdout stays in use.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    startConsoleWriter();
    startEndSignals();
}

void enableKeepAlive(int fd) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdle, sizeof kKeepAliveIdle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveInterval, sizeof kKeepAliveInterval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
    // In milliseconds: 60 + 10 * 6 = 120 s gives 120000.
    const unsigned int timeoutMs = kPeerTimeoutSeconds * 1000u;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeoutMs, sizeof timeoutMs);
}
