#include "bluetoothThread.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/device_address.h"
#include "common/io.h"
#include "common/tick.h"
#include "time.h"

void formatClockLine(int32_t hour, int32_t minute, int32_t second, char* out, std::size_t size) {
    std::snprintf(out, size, "%d:%d:%d\n", hour, minute, second);
}

void bluetoothConnect(const char* address, AlarmRecord* record) {
    auto* feed = new ClockFeed{};
    makeRfcommAddress(address, kRfcommChannel, feed->address);
    const int fd = rfcommSocket();
    if (fd == -1) {
        std::perror("socket()");
        std::exit(1);
    }
    std::puts("bluetooth socket ok");
    if (rfcommConnect(fd, feed->address) == -1) {
        std::perror("connect()");
        std::exit(1);
    }
    std::puts("connect ok");
    feed->clockSocket = fd;
    feed->record = record;
    std::puts("before bt thread");
    pthread_t thread;
    if (pthread_create(&thread, nullptr, bluetoothThread, feed) != 0) {
        std::fputs("clock feed can't be started\n", stderr);
        std::exit(1);
    }
    pthread_detach(thread);
    std::puts("bluetooth done");
}

namespace {

// The device sends nothing we use; a readable socket that reads 0 (or fails)
// has been closed by the device. Anything it did send is dropped.
bool deviceClosed(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
        char scratch[256];
        const ssize_t n = read(fd, scratch, sizeof scratch);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
    return false;
}

// Replaces the lost connection, retrying every few seconds until it stands.
void reconnect(ClockFeed* feed) {
    close(feed->clockSocket);
    std::printf("clock device lost; reconnecting every %u s\n", kReconnectSeconds);
    for (;;) {
        sleep(kReconnectSeconds);
        const int fd = rfcommSocket();
        if (fd == -1) continue;
        if (rfcommConnect(fd, feed->address) == 0) {
            feed->clockSocket = fd;
            std::puts("clock device reconnected");
            return;
        }
        close(fd);
    }
}

}  // namespace

void* bluetoothThread(void* arg) {
    auto* feed = static_cast<ClockFeed*>(arg);
    AlarmRecord* record = feed->record;
    char line[121];
    for (;;) {
        std::memset(line, 0, sizeof line);
        formatClockLine(record->currentHour.load(std::memory_order_relaxed),
                        record->currentMinute.load(std::memory_order_relaxed),
                        record->currentSecond.load(std::memory_order_relaxed), line, sizeof line);
        if (deviceClosed(feed->clockSocket) ||
            !writeAll(feed->clockSocket, line, std::strlen(line))) {
            reconnect(feed);
            continue;  // the new connection gets a fresh line at once
        }
        sleepToTick(kReaderOffsetNanos);
    }
}
