#include "relay.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/console.h"
#include "common/io.h"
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
constexpr std::size_t kTagSize = sizeof kServerTag - 1;
constexpr std::size_t kConfirmationSize = 48;  // "bluetooth fd N write ok\n", any int N

// A read error that will not go away: the connection is dead.
bool readErrorIsFinal(int error) {
    return error != EINTR && error != EAGAIN;
}

// One console call per echo, so that each echo costs one write however the
// console is buffered, and the echoes of the two workers never interleave.
void echo(const char* text, std::size_t n) {
    sayBytes(kDebug, text, n);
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

    // The echo is composed in place: the tag, the chunk as read, and, once the
    // device has taken the chunk, the confirmation line.
    char input[kReadSize];
    char line[kTagSize + kChunk + kConfirmationSize];
    std::memcpy(line, kServerTag, kTagSize);
    char* const chunk = line + kTagSize;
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
            const std::size_t text =
                nul != nullptr
                    ? static_cast<std::size_t>(static_cast<const char*>(nul) - (input + at))
                    : size;
            std::memcpy(chunk, input + at, text);
            if (writeAll(device, chunk, text)) {
                std::memcpy(chunk + text, confirmation, confirmationSize);
                echo(line, kTagSize + text + confirmationSize);
                continue;
            }
            const bool stalled = errno == EAGAIN || errno == EWOULDBLOCK;
            // No confirmation ends the echo's line: it ends with a line feed
            // of its own, so that the next echo starts a line.
            std::size_t echoed = kTagSize + text;
            if (text == 0 || chunk[text - 1] != '\n') line[echoed++] = '\n';
            echo(line, echoed);
            if (stalled) {
                complainf("device took nothing for %d s: treated as gone\n", kDeviceStallSeconds);
                // send_msg, blocked on the device, then sees its end.
                shutdown(device, SHUT_RDWR);
                sockets->serverSocket.store(-1, std::memory_order_relaxed);
                return nullptr;
            }
        }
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
    char line[kTagSize + kMaxLine + 1];
    std::memcpy(line, kDeviceTag, kTagSize);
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
        while (!fresh.empty()) {
            if (!gatherFrom(gathered, fresh)) continue;

            const std::string_view text = gatherTake(gathered);
            std::memcpy(line + kTagSize, text.data(), text.size());
            std::size_t size = kTagSize + text.size();
            if (text.empty() || text.back() != '\n') line[size++] = '\n';
            echo(line, size);
            if (text.empty()) continue;  // nothing to deliver: not a failed delivery
            const int server = sockets->serverSocket.load(std::memory_order_relaxed);
            if (server == -1 || !writeAll(server, text.data(), text.size())) {
                sockets->serverSocket.store(-1, std::memory_order_relaxed);
                return nullptr;
            }
        }
    }
}
