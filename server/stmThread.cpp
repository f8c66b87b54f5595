#include "stmThread.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/io.h"
#include "common/tick.h"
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
    if (!reported.exchange(true)) std::puts("board disconnected; the clock feed goes on");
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
}

// Rings until the button word has been recognised; false once the board has gone.
bool alarmPhase(BoardConnection* board) {
    AlarmRecord* record = board->record;
    char command[kCommandSize];
    for (;;) {
        std::memset(command, 0, sizeof command);
        if (record->buttonPressed.load(std::memory_order_relaxed) != 0) {
            setLevels(record, {0, 0, 0});
            formatCommand({0, 0, 0}, command, sizeof command);
            return sendCommand(board, command);
        }
        const int32_t remaining = record->remainingMinutes.load(std::memory_order_relaxed);
        setLevels(record, alarmLevels(levelsOf(record), remaining));
        formatCommand(levelsOf(record), command, sizeof command);
        if (!sendCommand(board, command)) return false;
        std::printf("%d:%d:%d, msg:%s\n", record->currentHour.load(std::memory_order_relaxed),
                    record->currentMinute.load(std::memory_order_relaxed),
                    record->currentSecond.load(std::memory_order_relaxed), command);
        sleepToTick(kReaderOffsetNanos);
    }
}

}  // namespace

void* stm_connection(void* arg) {
    auto* board = static_cast<BoardConnection*>(arg);
    AlarmRecord* record = board->record;
    std::puts("start stm thread");
    std::printf("stm thread, first fd:%d\n", board->boardSocket);
    char command[kCommandSize];
    for (;;) {
        const int32_t hours = record->remainingHours.load(std::memory_order_acquire);
        const int32_t minutes = record->remainingMinutes.load(std::memory_order_relaxed);
        std::printf("%d, %d\n", hours, minutes);
        if (inAlarmWindow(hours, minutes)) {
            if (record->buttonPressed.load(std::memory_order_relaxed) == 0) {
                pthread_t watcher;
                if (pthread_create(&watcher, nullptr, buttonThread, board) == 0)
                    pthread_detach(watcher);
                else
                    std::puts("button watcher can't be started");
            }
            if (!alarmPhase(board)) return nullptr;
        }
        std::memset(command, 0, sizeof command);
        formatCommand({0, 0, 0}, command, sizeof command);
        std::printf("%s\n", command);
        if (!sendCommand(board, command)) return nullptr;
        sleepToTick(kReaderOffsetNanos);
    }
}

void* buttonThread(void* arg) {
    auto* board = static_cast<BoardConnection*>(arg);
    char chunk[100];
    for (;;) {
        const ssize_t n = read(board->boardSocket, chunk, sizeof chunk);
        if (n == 0) {  // the board's stream has ended: the word can't come any more
            reportBoardGone();
            return nullptr;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            std::puts("read error");
            if (errno == EAGAIN) continue;
            reportBoardGone();  // reset or timed out: the connection is dead
            return nullptr;
        }
        if (isButtonWord(chunk, static_cast<std::size_t>(n))) {
            board->record->buttonPressed.store(1, std::memory_order_relaxed);
            return nullptr;
        }
    }
}
