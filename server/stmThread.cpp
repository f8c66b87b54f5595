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
#include <ctime>
#include <string>

#include "alarm_control.h"
#include "common/io.h"
#include "common/log.h"
#include "common/tick.h"
#include "socket.h"
#include "time.h"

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
    bool gone;           // a write failed or the watcher's read failed
    int writesAfterEnd;  // successful writes since its stream ended
    bool saidHalfClosed;
};

void resetState(BoardState& state) {
    state.watching = false;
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
        log_notice("board stopped sending; its button can no longer arrive");
        state.saidHalfClosed = true;
    }
    return true;
}

void joinWatcher(BoardState& state) {
    if (!state.watching) return;
    pthread_join(state.watcher, nullptr);
    state.watching = false;
}

// The board is gone: logged, and its connection shut, which ends a watcher
// still reading it. The board thread then takes the second of its end (a
// watcher that recognised the word before the board left has acknowledged
// the alarm) and accepts the next client as the board (nextBoard).
void boardGone(BoardState& state) {
    BoardConnection* board = state.board;
    publishBoard(board->control, false);
    log_notice("board disconnected; the clock feed goes on");
    shutdown(board->boardSocket, SHUT_RDWR);
    joinWatcher(state);
}

void nextBoard(BoardState& state) {
    close(state.board->boardSocket);
    acceptNextBoard(state.board);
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

void startWatcher(BoardState& state, bool dropFirst) {
    if (dropFirst) dropPending(state.board->boardSocket);
    state.board->record->watcherWanted.store(1, std::memory_order_relaxed);
    if (pthread_create(&state.watcher, nullptr, buttonThread, state.board) == 0)
        state.watching = true;
    else
        log_warnx("button watcher can't be started");
}

int64_t monotonicSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// What this second of the board thread sees of the record.
AlarmPass readPass(const BoardConnection* board, bool freshBoard, bool boardLeft,
                   uint32_t& planVersion) {
    AlarmRecord* record = board->record;
    AlarmPass pass{};
    // Loaded first: the countdown read after it is of the same refresh or newer.
    pass.nextAlarm = record->nextAlarmMinute.load(std::memory_order_acquire);
    pass.lastAlarm = record->lastAlarmMinute.load(std::memory_order_relaxed);
    pass.nextTime = record->nextAlarmTime.load(std::memory_order_relaxed);
    pass.lastTime = record->lastAlarmTime.load(std::memory_order_relaxed);
    const Countdown left = loadCountdown(record);
    pass.remainingHours = left.hours;
    pass.remainingMinutes = left.minutes;
    pass.plan = loadPlan(record->settings, &planVersion);
    pass.clockMinute = record->clockMinute.load(std::memory_order_relaxed);
    pass.monotonicSeconds = monotonicSeconds();
    pass.button = record->buttonPressed.load(std::memory_order_relaxed);
    pass.freshBoard = freshBoard;
    pass.boardGone = boardLeft;
    if (!pass.plan.daily) {  // else the main thread writes them; fixed at creation here
        pass.onceHour = record->alarmHour;
        pass.onceMinute = record->alarmMinute;
    }
    // Taken: a snooze is for this second or for none.
    pass.snooze = record->snoozeRequested.exchange(0, std::memory_order_relaxed) != 0;
    pass.snoozeMinutes = record->snoozeMinutes;
    pass.skip = board->control->skipNext.load(std::memory_order_relaxed) != 0;
    return pass;
}

// The events whose line is fixed.
struct EventLine {
    AlarmEvent event;
    const char* line;
};
constexpr EventLine kEventLines[] = {
    {AlarmEvent::AcknowledgedFromMqtt, "alarm acknowledged from MQTT"},
    {AlarmEvent::AcknowledgedRemotely, "alarm acknowledged by a remote command"},
    {AlarmEvent::MovedBeforeRinging, "alarm moved before it rang; its window is over"},
    {AlarmEvent::SwitchedOffBeforeRinging, "alarm switched off before it rang; its window is over"},
    {AlarmEvent::SwitchedOffWhileRinging, "alarm switched off while it rang"},
};

// "HH:MM" of a wall-clock minute (minutes since 1970), local time.
std::string localMinute(int32_t minute) {
    const std::time_t at = static_cast<std::time_t>(minute) * 60;
    std::tm local{};
    toLocalTime(at, local);
    return formatAlarm(local.tm_hour * 60 + local.tm_min);
}

// The events that MQTT shows: when the last ring began and how it ended.
void publishRing(AlarmControl* control, AlarmEvent event) {
    switch (event) {
        case AlarmEvent::Ringing:
            publishRingStart(control, wallClock().tv_sec);
            break;
        case AlarmEvent::AcknowledgedByButton:
            publishRingEnd(control, RingEnd::Button);
            break;
        case AlarmEvent::AcknowledgedFromMqtt:
        case AlarmEvent::AcknowledgedRemotely:
        case AlarmEvent::SwitchedOffWhileRinging:  // only MQTT switches it off
            publishRingEnd(control, RingEnd::Mqtt);
            break;
        case AlarmEvent::StoppedUnacknowledged:
            publishRingEnd(control, RingEnd::Limit);
            break;
        default:
            break;
    }
}

void logEvent(const AlarmStep& step, const BoardConnection* board, int32_t ringMinutes) {
    publishRing(board->control, step.event);
    if (step.event == AlarmEvent::Ringing)
        log_notice("alarm ringing (%02d:%02d)", step.eventHour, step.eventMinute);
    else if (step.event == AlarmEvent::RingingAgain)
        log_notice("alarm ringing again after its snooze (%02d:%02d)", step.eventHour,
                   step.eventMinute);
    else if (step.event == AlarmEvent::Snoozed)
        log_notice("alarm snoozed until %s", localMinute(step.eventAt).c_str());
    else if (step.event == AlarmEvent::Skipped)
        log_notice("alarm skipped (%s)", localMinute(step.eventAt).c_str());
    else if (step.event == AlarmEvent::AcknowledgedByButton)
        log_notice("alarm acknowledged by the board's button word (ip:%s)", board->peerAddress);
    else if (step.event == AlarmEvent::StoppedUnacknowledged)
        log_notice("alarm stopped unacknowledged after %d min", ringMinutes);
    for (const EventLine& e : kEventLines)
        if (e.event == step.event) log_notice("%s", e.line);
}

// A second of the alarm phase as the step says: its command line (printed
// with the time), or the all-off line that ends it; false once the board
// has gone. The closing line of the pass follows an ending.
bool alarmPhase(BoardState& state, const AlarmStep& step, const AlarmPass& pass) {
    AlarmRecord* record = state.board->record;
    char command[kCommandSize];
    std::memset(command, 0, sizeof command);
    formatCommand(step.state.levels, command, sizeof command);
    if (step.line == BoardLine::Ended) {
        logEvent(step, state.board, pass.plan.ringMinutes);
        return sendCommand(state, command);
    }
    const bool sent = sendCommand(state, command);
    if (sent) {
        const ClockTime now = loadClock(record);
        log_debug("%d:%d:%d, msg:%s", now.hour, now.minute, now.second, command);
    }
    logEvent(step, state.board, pass.plan.ringMinutes);
    return sent;
}

}  // namespace

void* stm_connection(void* arg) {
    BoardState state{};
    state.board = static_cast<BoardConnection*>(arg);
    resetState(state);
    AlarmRecord* record = state.board->record;
    log_info("start stm thread");
    log_info("stm thread, first fd:%d", state.board->boardSocket.load());
    char command[kCommandSize];
    AlarmState alarm;
    // An occurrence acknowledged before a restart (the state file) stays so.
    alarm.acknowledged = alarm.done =
        state.board->control->acknowledged.load(std::memory_order_relaxed);
    bool freshBoard = true;
    for (;;) {
        if (state.gone) boardGone(state);
        uint32_t planVersion = 0;
        const AlarmPass pass = readPass(state.board, freshBoard, state.gone, planVersion);
        freshBoard = false;
        const AlarmStep step = stepAlarm(alarm, pass);
        alarm = step.state;
        if (step.clearButton) record->buttonPressed.store(0, std::memory_order_relaxed);
        if (step.clearSkip) publishField(state.board->control, state.board->control->skipNext, 0);
        if (step.passBegins) log_debug("%d, %d", pass.remainingHours, pass.remainingMinutes);
        if (step.startWatcher) startWatcher(state, step.dropPending);
        if (step.stopWatcher) {
            // A watcher ends once it has set the flag; one still reading
            // (the alarm ended otherwise) is told to end.
            record->watcherWanted.store(0, std::memory_order_relaxed);
            joinWatcher(state);
        }
        publishLevels(state.board->control, alarm.levels.led, alarm.levels.buzzer,
                      alarm.levels.motor);
        publishAlarm(state.board->control, alarm.phase, alarm.acknowledged, planVersion);
        if (step.line == BoardLine::None) {  // the board has gone
            logEvent(step, state.board, pass.plan.ringMinutes);
            nextBoard(state);
            freshBoard = true;
            continue;
        }
        if (step.line == BoardLine::Idle) logEvent(step, state.board, pass.plan.ringMinutes);
        if (step.line != BoardLine::Idle && !alarmPhase(state, step, pass)) continue;
        if (step.line != BoardLine::Alarm) {
            // The closing line of every pass.
            std::memset(command, 0, sizeof command);
            formatCommand({0, 0, 0}, command, sizeof command);
            log_debug("%s", command);
            if (!sendCommand(state, command)) continue;
        }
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
            log_warnx("read error");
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
