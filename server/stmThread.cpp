#include "stmThread.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "alarm_control.h"
#include "common/console.h"
#include "common/io.h"
#include "socket.h"
#include "time.h"

Levels alarmLevels(Levels previous, int32_t remainingMinutes) {
    Levels next;
    next.led = (10 - remainingMinutes) != 0 ? 1 : 0;
    next.buzzer = previous.buzzer != 0 || remainingMinutes == 0 ? 1 : 0;
    next.motor = previous.motor != 0 || remainingMinutes == 0 ? 1 : 0;
    return next;
}

bool inAlarmWindow(int32_t remainingHours, int32_t remainingMinutes) {
    return remainingHours == 0 && remainingMinutes <= 10;
}

bool ringOver(const AlarmPlan& plan, int32_t alarmMinute, int32_t clockMinute) {
    return plan.daily && alarmMinute >= 0 && clockMinute - alarmMinute >= plan.ringMinutes;
}

bool isButtonWord(const char* chunk, std::size_t n) {
    return std::strncmp(chunk, "BUTTON_PRESSED", n) == 0;
}

void formatCommand(Levels levels, char* out, std::size_t size) {
    std::snprintf(out, size, "LED@%d@buzzer@%d@motor@%d\n", levels.led, levels.buzzer,
                  levels.motor);
}

namespace {

constexpr std::size_t kCommandSize = 100;

// Said once, by whichever of the two board threads notices first.
void reportBoardGone() {
    static std::atomic<bool> reported{false};
    publishBoard(false);
    if (!reported.exchange(true)) say(kNotice, "board disconnected; the clock feed goes on\n");
}

// Sends one command line; false once the board has gone.
bool sendCommand(BoardConnection* board, const char* line) {
    if (writeAll(board->boardSocket, line, std::strlen(line))) return true;
    reportBoardGone();
    return false;
}

Levels levelsOf(const AlarmRecord* record) {
    return {record->led, record->buzzer, record->motor};
}

void setLevels(AlarmRecord* record, Levels levels) {
    record->led = levels.led;
    record->buzzer = levels.buzzer;
    record->motor = levels.motor;
    publishLevels(levels.led, levels.buzzer, levels.motor);
}

// Rings until the button word has been recognised, or for a daily plan until
// its ring time is over; false once the board has gone. watching: a watcher
// was started for this phase (else it was acknowledged before).
bool alarmPhase(BoardConnection* board, bool watching, int32_t ringingFor) {
    AlarmRecord* record = board->record;
    char command[kCommandSize];
    for (;;) {
        std::memset(command, 0, sizeof command);
        const int32_t acknowledged = record->buttonPressed.load(std::memory_order_relaxed);
        if (acknowledged != 0) {
            setLevels(record, {0, 0, 0});
            formatCommand({0, 0, 0}, command, sizeof command);
            if (watching && acknowledged == kAcknowledgedByButton)
                sayf(kNotice, "alarm acknowledged by the board's button word (ip:%s)\n",
                     board->peerAddress);
            else if (watching && acknowledged == kAcknowledgedByMqtt)
                sayf(kNotice, "alarm acknowledged from MQTT\n");
            else if (watching)
                sayf(kNotice, "alarm acknowledged by a remote command\n");
            return sendCommand(board, command);
        }
        const AlarmPlan plan = loadPlan(record->settings);
        if (ringOver(plan, ringingFor, record->clockMinute.load(std::memory_order_relaxed))) {
            record->watcherWanted.store(0, std::memory_order_relaxed);
            setLevels(record, {0, 0, 0});
            formatCommand({0, 0, 0}, command, sizeof command);
            sayf(kNotice, "alarm stopped unacknowledged after %d min\n", plan.ringMinutes);
            return sendCommand(board, command);
        }
        // Moved or switched off (over MQTT) before it rang: this window is over.
        if (record->buzzer == 0 && plan.daily &&
            record->nextAlarmMinute.load(std::memory_order_acquire) != ringingFor) {
            record->watcherWanted.store(0, std::memory_order_relaxed);
            setLevels(record, {0, 0, 0});
            formatCommand({0, 0, 0}, command, sizeof command);
            say(kNotice, "alarm moved before it rang; its window is over\n");
            return sendCommand(board, command);
        }
        const int32_t remaining = record->remainingMinutes.load(std::memory_order_relaxed);
        const bool wasRinging = record->buzzer != 0;
        setLevels(record, alarmLevels(levelsOf(record), remaining));
        formatCommand(levelsOf(record), command, sizeof command);
        if (!sendCommand(board, command)) return false;
        sayf(kDebug, "%d:%d:%d, msg:%s\n", record->currentHour.load(std::memory_order_relaxed),
             record->currentMinute.load(std::memory_order_relaxed),
             record->currentSecond.load(std::memory_order_relaxed), command);
        if (!wasRinging && record->buzzer != 0)  // the once-only alarm time is fixed at creation
            sayf(kNotice, "alarm ringing (%02d:%02d)\n", plan.daily ? plan.hour : record->alarmHour,
                 plan.daily ? plan.minute : record->alarmMinute);
        sleep(1);
    }
}

}  // namespace

void* stm_connection(void* arg) {
    auto* board = static_cast<BoardConnection*>(arg);
    AlarmRecord* record = board->record;
    say(kInfo, "start stm thread\n");
    sayf(kInfo, "stm thread, first fd:%d\n", board->boardSocket);
    char command[kCommandSize];
    int32_t windowOf = -1;  // the alarm minute of the last window entered
    for (;;) {
        // Loaded first: the countdown read after it is of the same refresh or newer.
        const int32_t alarmAt = record->nextAlarmMinute.load(std::memory_order_acquire);
        const int32_t hours = record->remainingHours.load(std::memory_order_acquire);
        const int32_t minutes = record->remainingMinutes.load(std::memory_order_relaxed);
        sayf(kDebug, "%d, %d\n", hours, minutes);
        // A daily alarm's acknowledgement holds until its window has ended:
        // a pass outside it, or in the window of another day, clears it.
        if (loadPlan(record->settings).daily &&
            (!inAlarmWindow(hours, minutes) || alarmAt != windowOf))
            record->buttonPressed.store(0, std::memory_order_relaxed);
        if (inAlarmWindow(hours, minutes)) {
            windowOf = alarmAt;
            const bool watching = record->buttonPressed.load(std::memory_order_relaxed) == 0;
            if (watching) {
                record->watcherWanted.store(1, std::memory_order_relaxed);
                pthread_t watcher;
                if (pthread_create(&watcher, nullptr, buttonThread, board) == 0)
                    pthread_detach(watcher);
                else
                    say(kErr, "button watcher can't be started\n");
            }
            if (!alarmPhase(board, watching, alarmAt)) return nullptr;
        }
        std::memset(command, 0, sizeof command);
        formatCommand({0, 0, 0}, command, sizeof command);
        sayf(kDebug, "%s\n", command);
        if (!sendCommand(board, command)) return nullptr;
        sleep(1);
    }
}

void* buttonThread(void* arg) {
    auto* board = static_cast<BoardConnection*>(arg);
    char chunk[100];
    for (;;) {
        // Waits in steps, so that a watcher whose alarm stopped unacknowledged ends.
        pollfd wait{board->boardSocket, POLLIN, 0};
        if (poll(&wait, 1, 1000) == 0) {
            if (board->record->watcherWanted.load(std::memory_order_relaxed) == 0) return nullptr;
            continue;
        }
        const ssize_t n = read(board->boardSocket, chunk, sizeof chunk);
        if (n == 0) {  // the board's stream has ended: the word can't come any more
            reportBoardGone();
            return nullptr;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            say(kErr, "read error\n");
            if (errno == EAGAIN) continue;
            reportBoardGone();  // reset or timed out: the connection is dead
            return nullptr;
        }
        if (isButtonWord(chunk, static_cast<std::size_t>(n))) {
            board->record->buttonPressed.store(kAcknowledgedByButton, std::memory_order_relaxed);
            return nullptr;
        }
    }
}
