#include "relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/io.h"
#include "common/log.h"
#include "line_gatherer.h"

namespace {

constexpr std::size_t kChunk = 120;
constexpr int kWaitSeconds = 1;
// Each read takes what has arrived, up to this much, and hands it on in the
// pieces of the framing (chunks of at most kChunk down, whole lines of at
// most kMaxLine up): the pieces are those that a read of one piece at a time
// would give, with one read for many of them while data keeps flowing.
constexpr std::size_t kReadSize = 4096;

constexpr char kServerTag[] = "SRV:";
constexpr char kDeviceTag[] = "ARD:";
constexpr std::size_t kConfirmationSize = 48;  // "bluetooth fd N write ok\n", any int N

// A read error that will not go away: the connection is dead.
bool readErrorIsFinal(int error) {
    return error != EINTR && error != EAGAIN;
}

// The echoes of the pieces of one read, handed to the console together:
// one console write for a read instead of one for each piece. Room for the
// echoes of a whole read as a rule; when full, what it holds goes first.
struct Echoes {
    char text[8192];
    std::size_t size = 0;
};

void echoFlush(Echoes& e) {
    if (e.size == 0) return;
    log_debug_lines(e.text, e.size);
    e.size = 0;
}

// Adds one echo: the tag, the text and its end (confirmation or line feed).
void echoAdd(Echoes& e, std::string_view tag, std::string_view text, std::string_view end) {
    const std::size_t n = tag.size() + text.size() + end.size();
    if (sizeof e.text - e.size < n) echoFlush(e);
    char* at = e.text + e.size;
    for (const std::string_view part : {tag, text, end}) {
        std::memcpy(at, part.data(), part.size());
        at += part.size();
    }
    e.size += n;
}

// Sends all n bytes to fd, in one send as a rule (flags: MSG_MORE or 0).
// When the peer can't take them at once, the echoes gathered so far go to
// the console first, so that they never wait for a slow peer; then the send
// waits (writeAll). False, with errno, when the peer can't take them.
bool deliver(int fd, const char* data, std::size_t n, int flags, Echoes& echoes) {
    if (n == 0) return true;
    const ssize_t sent = send(fd, data, n, flags | MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(n)) return true;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOTSOCK)
        return false;
    echoFlush(echoes);
    const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    return writeAll(fd, data + done, n - done);
}

// Sends on what sends with MSG_MORE have left waiting on a TCP connection.
void push(int fd) {
    const int off = 0;
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

}  // namespace

void* recv_msg(void* arg) {
    auto* sockets = static_cast<BridgeSockets*>(arg);
    const int device = sockets->deviceSocket.load(std::memory_order_relaxed);
    // A device write that sends nothing for this long fails with EAGAIN.
    const timeval stallLimit{kDeviceStallSeconds, 0};
    setsockopt(device, SOL_SOCKET, SO_SNDTIMEO, &stallLimit, sizeof stallLimit);

    char confirmation[kConfirmationSize];
    const auto confirmationSize = static_cast<std::size_t>(
        std::snprintf(confirmation, sizeof confirmation, "bluetooth fd %d write ok\n", device));
    const std::string_view confirmed(confirmation, confirmationSize);

    char input[kReadSize];
    Echoes echoes;
    for (;;) {
        const ssize_t n =
            read(sockets->serverSocket.load(std::memory_order_relaxed), input, sizeof input);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            sockets->serverSocket.store(-1, std::memory_order_relaxed);
            return nullptr;
        }
        for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += kChunk) {
            const std::size_t size = std::min(kChunk, static_cast<std::size_t>(n) - at);
            // The chunk's text ends at its first NUL byte.
            const void* nul = std::memchr(input + at, '\0', size);
            const std::string_view text(
                input + at, nul != nullptr ? static_cast<std::size_t>(
                                                 static_cast<const char*>(nul) - (input + at))
                                           : size);
            // Each echo follows its chunk's device write, confirmed once the
            // device has taken the chunk.
            if (deliver(device, text.data(), text.size(), 0, echoes)) {
                echoAdd(echoes, kServerTag, text, confirmed);
                continue;
            }
            const bool stalled = errno == EAGAIN || errno == EWOULDBLOCK;
            // No confirmation ends the echo's line: it ends with a line feed
            // of its own, so that the next echo starts a line.
            echoAdd(echoes, kServerTag, text, text.empty() || text.back() != '\n' ? "\n" : "");
            if (stalled) {
                echoFlush(echoes);  // before the error line
                log_errx("device took nothing for %d s: treated as gone", kDeviceStallSeconds);
                // send_msg, blocked on the device, then sees its end.
                shutdown(device, SHUT_RDWR);
                sockets->serverSocket.store(-1, std::memory_order_relaxed);
                return nullptr;
            }
        }
        echoFlush(echoes);
    }
}

void* send_msg(void* arg) {
    auto* sockets = static_cast<BridgeSockets*>(arg);
    const int device = sockets->deviceSocket.load(std::memory_order_relaxed);
    // Reads wait at most this long, so that a closed server side is noticed
    // while the device is silent; a flowing device costs no extra call.
    const timeval waitLimit{kWaitSeconds, 0};
    setsockopt(device, SOL_SOCKET, SO_RCVTIMEO, &waitLimit, sizeof waitLimit);

    LineGatherer gathered;
    char input[kReadSize];
    Echoes echoes;
    for (;;) {
        const ssize_t n = read(device, input, sizeof input);
        if (n < 0 && errno == EAGAIN) {  // the time limit passed with nothing to read
            if (sockets->serverSocket.load(std::memory_order_relaxed) == -1) return nullptr;
            continue;
        }
        if (n < 0 && !readErrorIsFinal(errno)) continue;
        if (n <= 0) {  // the device's stream has ended (or broke): what is gathered is dropped
            sockets->serverSocket.store(-1, std::memory_order_relaxed);
            return nullptr;
        }
        std::string_view fresh(input, static_cast<std::size_t>(n));
        int held = -1;  // the server connection while MSG_MORE holds lines on it
        while (!fresh.empty()) {
            if (!gatherFrom(gathered, fresh)) continue;

            const std::string_view text = gatherTake(gathered);
            // Lines with more of the read behind them go with MSG_MORE, so
            // that the connection carries a read's lines in few segments; the
            // read's last line sends them on.
            const int more = gatherMoreDue(gathered, fresh) ? MSG_MORE : 0;
            // An empty text has nothing to deliver: not a failed delivery.
            const int server = sockets->serverSocket.load(std::memory_order_relaxed);
            const bool delivered =
                text.empty() ||
                (server != -1 && deliver(server, text.data(), text.size(), more, echoes));
            if (!text.empty() && delivered) held = more != 0 ? server : -1;
            // The echo follows its line's send, and ends its line.
            echoAdd(echoes, kDeviceTag, text, text.empty() || text.back() != '\n' ? "\n" : "");
            if (!delivered) {
                echoFlush(echoes);
                sockets->serverSocket.store(-1, std::memory_order_relaxed);
                return nullptr;
            }
        }
        if (held != -1) push(held);  // the read's last piece was empty: nothing sent them on
        echoFlush(echoes);
    }
}
