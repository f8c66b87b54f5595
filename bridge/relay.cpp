#include "relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/io.h"
#include "line_gatherer.h"

namespace {

constexpr std::size_t kChunk = 120;
constexpr int kWaitMilliseconds = 1000;

// A read error that will not go away: the connection is dead.
bool readErrorIsFinal(int error) {
    return error != EINTR && error != EAGAIN;
}

}  // namespace

void* recv_msg(void* arg) {
    auto* sockets = static_cast<BridgeSockets*>(arg);
    // A device write that sends nothing for this long fails with EAGAIN.
    const timeval stallLimit{kDeviceStallSeconds, 0};
    setsockopt(sockets->deviceSocket.load(std::memory_order_relaxed), SOL_SOCKET, SO_SNDTIMEO,
               &stallLimit, sizeof stallLimit);
    char chunk[kChunk + 1];
    for (;;) {
        std::memset(chunk, 0, sizeof chunk);
        const ssize_t n =
            read(sockets->serverSocket.load(std::memory_order_relaxed), chunk, kChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            sockets->serverSocket.store(-1, std::memory_order_relaxed);
            return nullptr;
        }
        std::printf("SRV:%s", chunk);
        const int device = sockets->deviceSocket.load(std::memory_order_relaxed);
        if (writeAll(device, chunk, std::strlen(chunk))) {
            std::printf("bluetooth fd %d write ok\n", device);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            std::fprintf(stderr, "device took nothing for %d s: treated as gone\n",
                         kDeviceStallSeconds);
            // send_msg, blocked on the device, then sees its end.
            shutdown(device, SHUT_RDWR);
            sockets->serverSocket.store(-1, std::memory_order_relaxed);
            return nullptr;
        }
    }
}

void* send_msg(void* arg) {
    auto* sockets = static_cast<BridgeSockets*>(arg);
    const int device = sockets->deviceSocket.load(std::memory_order_relaxed);
    LineGatherer gathered;
    for (;;) {
        pollfd wait{device, POLLIN, 0};
        const int ready = poll(&wait, 1, kWaitMilliseconds);
        if (ready == 0) {
            if (sockets->serverSocket.load(std::memory_order_relaxed) == -1) return nullptr;
            continue;
        }
        if (ready < 0) continue;  // interrupted: wait again

        const ssize_t n = read(device, gatherTail(gathered), gatherRoom(gathered));
        if (n < 0 && !readErrorIsFinal(errno)) continue;
        if (n <= 0) {  // the device's stream has ended (or broke): what is gathered is dropped
            sockets->serverSocket.store(-1, std::memory_order_relaxed);
            return nullptr;
        }
        if (!gatherCommit(gathered, static_cast<std::size_t>(n))) continue;

        const std::string_view text = gatherTake(gathered);
        const bool endsLine = !text.empty() && text.back() == '\n';
        std::printf("ARD:%.*s%s", static_cast<int>(text.size()), text.data(), endsLine ? "" : "\n");
        if (text.empty()) continue;  // nothing to deliver: not a failed delivery
        const int server = sockets->serverSocket.load(std::memory_order_relaxed);
        if (server == -1 || !writeAll(server, text.data(), text.size())) {
            sockets->serverSocket.store(-1, std::memory_order_relaxed);
            return nullptr;
        }
    }
}
