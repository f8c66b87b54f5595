#include "bluetoothThread.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "alarm_control.h"
#include "common/device_address.h"
#include "common/io.h"
#include "common/log.h"
#include "time.h"

void formatClockLine(int32_t hour, int32_t minute, int32_t second, char* out, std::size_t size) {
    std::snprintf(out, size, "%d:%d:%d\n", hour, minute, second);
}

void bluetoothConnect(const char* address, AlarmRecord* record, AlarmControl* control) {
    auto* feed = new (std::nothrow) ClockFeed{};
    if (feed == nullptr) {
        fatalx("malloc error");
    }
    makeRfcommAddress(address, kRfcommChannel, feed->address);
    std::snprintf(feed->addressText, sizeof feed->addressText, "%s", address);
    const int fd = rfcommSocket();
    if (fd == -1) {
        fatal("socket()");
    }
    log_info("bluetooth socket ok");
    feed->clockSocket = fd;
    feed->record = record;
    feed->control = control;
    // The connect, which can take seconds, is the feed thread's: the main
    // loop decides the alarm on meanwhile.
    pthread_t thread;
    if (pthread_create(&thread, nullptr, bluetoothThread, feed) != 0) {
        fatalx("clock feed can't be started");
    }
    pthread_detach(thread);
}

namespace {

// The device sends nothing we use; a readable socket that reads 0 (or fails)
// has been closed by the device. Anything it did send is dropped, at most
// kDrainPerPass bytes a pass, so that a device that sends without pause
// can't hold up its clock lines; the rest waits for the next pass.
bool deviceClosed(int fd) {
    pollfd p{fd, POLLIN, 0};
    for (std::size_t drained = 0; drained < kDrainPerPass && poll(&p, 1, 0) > 0; drained += 256) {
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
    publishClockDevice(feed->control, false);
    log_notice("clock device %s lost; reconnecting every %u s", feed->addressText,
               kReconnectSeconds);
    for (;;) {
        sleep(kReconnectSeconds);
        const int fd = rfcommSocket();
        if (fd == -1) continue;
        if (rfcommConnect(fd, feed->address) == 0) {
            feed->clockSocket = fd;
            publishClockDevice(feed->control, true);
            log_notice("clock device %s reconnected", feed->addressText);
            return;
        }
        close(fd);
    }
}

}  // namespace

void* bluetoothThread(void* arg) {
    auto* feed = static_cast<ClockFeed*>(arg);
    if (rfcommConnect(feed->clockSocket, feed->address) == -1) {
        // Both lines in one message: no other thread's line comes between them.
        fatalx("connect(): %s\nthe clock device tried was %s (RFCOMM channel %u)",
               errorText(errno).c_str(), feed->addressText, unsigned{kRfcommChannel});
    }
    log_info("connect ok");
    publishClockDevice(feed->control, true);
    log_info("before bt thread");
    log_info("bluetooth done");
    AlarmRecord* record = feed->record;
    char line[121];
    // The first line at once, then one as each second is announced, each
    // showing the second it was announced with.
    int32_t second = record->announced.load(std::memory_order_acquire);
    for (;;) {
        std::memset(line, 0, sizeof line);
        const ClockTime now = second != 0 ? unpackAnnounced(second) : loadClock(record);
        formatClockLine(now.hour, now.minute, now.second, line, sizeof line);
        if (deviceClosed(feed->clockSocket) ||
            !writeAllWithin(feed->clockSocket, line, std::strlen(line),
                            kStalledSendSeconds * 1000)) {
            reconnect(feed);
            second = record->announced.load(std::memory_order_acquire);
            continue;  // the new connection gets a fresh line at once
        }
        second = awaitSecond(record, second);
    }
}
