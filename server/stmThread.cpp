#include "stmThread.h"

#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "alarm_control.h"
#include "common/console.h"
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

bool ringOver(const AlarmPlan& plan, int32_t alarmMinute, int32_t clockMinute) {
    return plan.daily && alarmMinute >= 0 && clockMinute - alarmMinute >= plan.ringMinutes;
}

bool isButtonWord(const char* chunk, std::size_t n) {
    return std::strncmp(chunk, "BUTTON_PRESSED", n) == 0;
}

bool holdsButtonWord(const char* data, std::size_t n) {
    for (std::size_t at = 0; at < n; at += kButtonPiece)
        if (isButtonWord(data + at, n - at < kButtonPiece ? n - at : kButtonPiece)) return true;
    return false;
}

void formatCommand(Levels levels, char* out, std::size_t size) {
    std::snprintf(out, size, "LED@%d@buzzer@%d@motor@%d\n", levels.led, levels.buzzer,
                  levels.motor);
}

namespace {

constexpr std::size_t kCommandSize = 100;

// What the board thread knows of the board of the moment.
struct BoardState {
    BoardConnection* board;
    pthread_t watcher;
    bool watching;       // a watcher was started and not yet joined
    bool idlePassMade;   // this board has seen a pass outside the window
    bool gone;           // a write failed or the watcher's read failed
    int writesAfterEnd;  // successful writes since its stream ended
    bool saidHalfClosed;
};

void resetState(BoardState& state) {
    state.watching = false;
    state.idlePassMade = false;
    state.gone = false;
    state.writesAfterEnd = 0;
    state.saidHalfClosed = false;
}

// Sends one command line; false once the board has gone. A board whose
// stream ended but that still takes lines has only shut its sending side:
// said once, after two more lines have reached it (a board that closed
// altogether fails the second one).
bool sendCommand(BoardState& state, const char* line) {
    BoardConnection* board = state.board;
    if (state.gone || board->readEnd.load(std::memory_order_relaxed) == kReadFailed ||
        boardSuperseded(board) || !writeAll(board->boardSocket, line, std::strlen(line))) {
        state.gone = true;
        return false;
    }
    if (board->readEnd.load(std::memory_order_relaxed) == kStreamEnded && !state.saidHalfClosed &&
        ++state.writesAfterEnd == 2) {
        say(kNotice, "board stopped sending; its button can no longer arrive\n");
        state.saidHalfClosed = true;
    }
    return true;
}

void joinWatcher(BoardState& state) {
    if (!state.watching) return;
    pthread_join(state.watcher, nullptr);
    state.watching = false;
}

void sayAcknowledged(const BoardState& state, int32_t acknowledged) {
    if (acknowledged == kAcknowledgedByButton)
        sayf(kNotice, "alarm acknowledged by the board's button word (ip:%s)\n",
             state.board->peerAddress);
    else if (acknowledged == kAcknowledgedByMqtt)
        sayf(kNotice, "alarm acknowledged from MQTT\n");
    else
        sayf(kNotice, "alarm acknowledged by a remote command\n");
}

void setLevels(AlarmRecord* record, AlarmControl* control, Levels levels);

// The board is gone: logged, its connection closed (which ends a watcher
// still reading it), and the next client accepted as the board. A watcher
// that recognised the word before the board thread saw it (a board that
// pressed and left at once) has acknowledged the alarm: taken and logged
// here, so that it is not lost with the board.
void replaceBoard(BoardState& state) {
    BoardConnection* board = state.board;
    publishBoard(board->control, false);
    say(kNotice, "board disconnected; the clock feed goes on\n");
    shutdown(board->boardSocket, SHUT_RDWR);
    const bool watching = state.watching;
    joinWatcher(state);
    const int32_t acknowledged = board->record->buttonPressed.load(std::memory_order_relaxed);
    if (watching && acknowledged != 0) {
        setLevels(board->record, board->control, {0, 0, 0});
        sayAcknowledged(state, acknowledged);
    }
    close(board->boardSocket);
    acceptNextBoard(board);
    resetState(state);
}

// Reads and drops, without waiting, whatever the board has sent so far.
void dropPending(int fd) {
    char scratch[4096];
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) == -1) return;
    while (queued > 0) {
        const ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        queued -= static_cast<int>(n);
    }
}

void startWatcher(BoardState& state) {
    if (state.idlePassMade) dropPending(state.board->boardSocket);  // sent long before the window
    state.board->record->watcherWanted.store(1, std::memory_order_relaxed);
    if (pthread_create(&state.watcher, nullptr, buttonThread, state.board) == 0)
        state.watching = true;
    else
        say(kErr, "button watcher can't be started\n");
}

Levels levelsOf(const AlarmRecord* record) {
    return {record->led, record->buzzer, record->motor};
}

void setLevels(AlarmRecord* record, AlarmControl* control, Levels levels) {
    record->led = levels.led;
    record->buzzer = levels.buzzer;
    record->motor = levels.motor;
    publishLevels(control, levels.led, levels.buzzer, levels.motor);
}

// Rings until the button word has been recognised, or for a daily plan until
// its ring time is over; false once the board has gone. ringingFor: the
// alarm minute of this window.
bool alarmPhase(BoardState& state, int32_t ringingFor) {
    AlarmRecord* record = state.board->record;
    const bool watching = state.watching;  // else it was acknowledged before
    char command[kCommandSize];
    for (;;) {
        std::memset(command, 0, sizeof command);
        const int32_t acknowledged = record->buttonPressed.load(std::memory_order_relaxed);
        if (acknowledged != 0) {
            // A watcher ends once it has set the flag; one still reading
            // (acknowledged from elsewhere) is told to end.
            record->watcherWanted.store(0, std::memory_order_relaxed);
            joinWatcher(state);
            setLevels(record, state.board->control, {0, 0, 0});
            formatCommand({0, 0, 0}, command, sizeof command);
            if (watching) sayAcknowledged(state, acknowledged);
            return sendCommand(state, command);
        }
        const AlarmPlan plan = loadPlan(record->settings);
        if (ringOver(plan, ringingFor, record->clockMinute.load(std::memory_order_relaxed))) {
            record->watcherWanted.store(0, std::memory_order_relaxed);
            joinWatcher(state);
            setLevels(record, state.board->control, {0, 0, 0});
            formatCommand({0, 0, 0}, command, sizeof command);
            sayf(kNotice, "alarm stopped unacknowledged after %d min\n", plan.ringMinutes);
            return sendCommand(state, command);
        }
        // Moved or switched off (over MQTT) before it rang: this window is
        // over. Off is a daily plan without days, which has no next alarm.
        const bool off = plan.daily && plan.days == 0;
        if (record->buzzer == 0 && plan.daily &&
            (off || record->nextAlarmMinute.load(std::memory_order_acquire) != ringingFor)) {
            record->watcherWanted.store(0, std::memory_order_relaxed);
            joinWatcher(state);
            setLevels(record, state.board->control, {0, 0, 0});
            formatCommand({0, 0, 0}, command, sizeof command);
            say(kNotice, off ? "alarm switched off before it rang; its window is over\n"
                             : "alarm moved before it rang; its window is over\n");
            return sendCommand(state, command);
        }
        const int32_t remaining = loadCountdown(record).minutes;
        const bool wasRinging = record->buzzer != 0;
        setLevels(record, state.board->control, alarmLevels(levelsOf(record), remaining));
        formatCommand(levelsOf(record), command, sizeof command);
        if (!sendCommand(state, command)) return false;
        const ClockTime now = loadClock(record);
        sayf(kDebug, "%d:%d:%d, msg:%s\n", now.hour, now.minute, now.second, command);
        if (!wasRinging && record->buzzer != 0)  // the once-only alarm time is fixed at creation
            sayf(kNotice, "alarm ringing (%02d:%02d)\n", plan.daily ? plan.hour : record->alarmHour,
                 plan.daily ? plan.minute : record->alarmMinute);
        sleepToTick(kReaderOffsetNanos);
    }
}

}  // namespace

void* stm_connection(void* arg) {
    BoardState state{};
    state.board = static_cast<BoardConnection*>(arg);
    resetState(state);
    AlarmRecord* record = state.board->record;
    say(kInfo, "start stm thread\n");
    sayf(kInfo, "stm thread, first fd:%d\n", state.board->boardSocket);
    char command[kCommandSize];
    int32_t windowOf = -1;  // the alarm minute of the last window entered
    for (;;) {
        if (state.gone) replaceBoard(state);
        // Loaded first: the countdown read after it is of the same refresh or newer.
        const int32_t alarmAt = record->nextAlarmMinute.load(std::memory_order_acquire);
        const Countdown left = loadCountdown(record);
        sayf(kDebug, "%d, %d\n", left.hours, left.minutes);
        // The buzzer still on: the board went while the alarm rang, past its
        // window maybe; the alarm rings on for the next board until it is
        // acknowledged or its ring time is over.
        const bool ringsOn = record->buzzer != 0;
        const bool inWindow = inAlarmWindow(left.hours, left.minutes);
        // A daily alarm's acknowledgement holds until its window has ended:
        // a pass outside it, or in the window of another day, clears it.
        if (loadPlan(record->settings).daily && !ringsOn && (!inWindow || alarmAt != windowOf))
            record->buttonPressed.store(0, std::memory_order_relaxed);
        if (inWindow || ringsOn) {
            if (!ringsOn) windowOf = alarmAt;
            // Resumed, it is watched even if acknowledged meanwhile, so that
            // the acknowledgement is logged.
            if (ringsOn || record->buttonPressed.load(std::memory_order_relaxed) == 0)
                startWatcher(state);
            if (!alarmPhase(state, windowOf)) continue;
        } else {
            state.idlePassMade = true;
        }
        std::memset(command, 0, sizeof command);
        formatCommand({0, 0, 0}, command, sizeof command);
        sayf(kDebug, "%s\n", command);
        if (!sendCommand(state, command)) continue;
        sleepToTick(kReaderOffsetNanos);
    }
}

void* buttonThread(void* arg) {
    auto* board = static_cast<BoardConnection*>(arg);
    char chunk[kWatcherRead];
    for (;;) {
        // Waits in steps and looks at the wish before each, so that a watcher
        // whose alarm ended otherwise ends within a second, however often
        // the board sends.
        if (board->record->watcherWanted.load(std::memory_order_relaxed) == 0) return nullptr;
        pollfd wait{board->boardSocket, POLLIN, 0};
        if (poll(&wait, 1, 1000) == 0) continue;
        const ssize_t n = read(board->boardSocket, chunk, sizeof chunk);
        if (n == 0) {  // the board's stream has ended: the word can't come any more
            board->readEnd.store(kStreamEnded, std::memory_order_relaxed);
            return nullptr;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            say(kErr, "read error\n");
            if (errno == EAGAIN) continue;
            // Reset or timed out: the connection is dead.
            board->readEnd.store(kReadFailed, std::memory_order_relaxed);
            return nullptr;
        }
        if (holdsButtonWord(chunk, static_cast<std::size_t>(n))) {
            board->record->buttonPressed.store(kAcknowledgedByButton, std::memory_order_relaxed);
            return nullptr;
        }
    }
}
