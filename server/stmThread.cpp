#include "stmThread.h"

#include <arpa/inet.h>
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
#include <mutex>
#include <string>
#include <vector>

#include "alarm_control.h"
#include "common/io.h"
#include "common/log.h"
#include "common/tick.h"
#include "init.h"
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
constexpr std::size_t kMaxOrders = 8;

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
// still reading it. The main loop then takes the second of its end (a
// watcher that recognised the word before the board left has acknowledged
// the alarm) while the board thread accepts the next client (nextBoard).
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

// What this second sees of the record (main loop).
AlarmPass readPass(AlarmRecord* record, AlarmControl* control, uint32_t& planVersion) {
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
    if (!pass.plan.daily) {  // fixed at creation; the main loop's own fields
        pass.onceHour = record->alarmHour;
        pass.onceMinute = record->alarmMinute;
    }
    // Taken: a snooze is for this second or for none.
    pass.snooze = record->snoozeRequested.exchange(0, std::memory_order_relaxed) != 0;
    pass.snoozeMinutes = record->snoozeMinutes;
    pass.skip = control->skipNext.load(std::memory_order_relaxed) != 0;
    pass.begunCount = begunOccurrences(record->clockSeconds, pass.plan, pass.begun);
    return pass;
}

// The events whose line is fixed.
struct EventLine {
    AlarmEvent event;
    const char* line;
};
constexpr EventLine kEventLines[] = {
    {AlarmEvent::AcknowledgedFromMqtt, "alarm acknowledged from MQTT"},
    {AlarmEvent::AcknowledgedFromHttp, "alarm acknowledged from HTTP"},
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
bool storeRing(AlarmControl* control, AlarmEvent event) {
    switch (event) {
        case AlarmEvent::Ringing:
            return storeRingStart(control, wallClock().tv_sec);
        case AlarmEvent::AcknowledgedByButton:
            return storeRingEnd(control, RingEnd::Button);
        case AlarmEvent::AcknowledgedFromMqtt:
        case AlarmEvent::AcknowledgedFromHttp:
        case AlarmEvent::AcknowledgedRemotely:
        case AlarmEvent::SwitchedOffWhileRinging:  // only MQTT switches it off
            return storeRingEnd(control, RingEnd::Mqtt);
        case AlarmEvent::StoppedUnacknowledged:
            return storeRingEnd(control, RingEnd::Limit);
        default:
            return false;
    }
}

// The event's console line, empty for none.
std::string eventText(const AlarmStep& step, const char* peer, int32_t ringMinutes) {
    char line[160] = "";
    if (step.event == AlarmEvent::Ringing)
        std::snprintf(line, sizeof line, "alarm ringing (%02d:%02d)", step.eventHour,
                      step.eventMinute);
    else if (step.event == AlarmEvent::RingingAgain)
        std::snprintf(line, sizeof line, "alarm ringing again after its snooze (%02d:%02d)",
                      step.eventHour, step.eventMinute);
    else if (step.event == AlarmEvent::Snoozed)
        std::snprintf(line, sizeof line, "alarm snoozed until %s",
                      localMinute(step.eventAt).c_str());
    else if (step.event == AlarmEvent::Skipped)
        std::snprintf(line, sizeof line, "alarm skipped (%s)", localMinute(step.eventAt).c_str());
    else if (step.event == AlarmEvent::AcknowledgedByButton)
        std::snprintf(line, sizeof line, "alarm acknowledged by the board's button word (ip:%s)",
                      peer);
    else if (step.event == AlarmEvent::StoppedUnacknowledged)
        std::snprintf(line, sizeof line, "alarm stopped unacknowledged after %d min", ringMinutes);
    for (const EventLine& e : kEventLines)
        if (e.event == step.event) return e.line;
    return line;
}

// The event lines of orders taken, in turn.
void logEvents(const std::vector<BoardOrder>& orders) {
    for (const BoardOrder& order : orders)
        if (!order.event.empty()) log_notice("%s", order.event.c_str());
}

// The order's line, or the all-off line that ends the phase, with the
// closing line of the pass after an ending or an idle pass; false once the
// board has gone.
bool sendOrder(BoardState& state, const BoardOrder& order) {
    char command[kCommandSize];
    if (order.line != BoardLine::Idle) {
        std::memset(command, 0, sizeof command);
        formatCommand(order.levels, command, sizeof command);
        if (!sendCommand(state, command)) return false;
        if (order.line == BoardLine::Alarm) {
            const ClockTime now = loadClock(state.board->record);
            log_debug("%d:%d:%d, msg:%s", now.hour, now.minute, now.second, command);
            return true;
        }
    }
    std::memset(command, 0, sizeof command);
    formatCommand({0, 0, 0}, command, sizeof command);
    log_debug("%s", command);
    return sendCommand(state, command);
}

// The orders posted since the last call, once there is one.
std::vector<BoardOrder> takeOrders(BoardConnection* board) {
    std::unique_lock<std::mutex> hold(board->orderLock);
    board->orderCame.wait(hold, [board] { return !board->orders.empty(); });
    std::vector<BoardOrder> taken;
    taken.swap(board->orders);
    return taken;
}

// Main loop: hands the board thread its part of the step; false, and
// nothing handed, when the board it was decided for is no longer there.
// Orders pile up only while the board thread is held up; a few are plenty
// for its watcher, and the event lines of those dropped are logged here.
bool postOrder(BoardConnection* board, const BoardOrder& order) {
    std::vector<BoardOrder> dropped;
    {
        std::lock_guard<std::mutex> hold(board->orderLock);
        if (board->current.load(std::memory_order_relaxed) != order.board) return false;
        if (board->orders.size() >= kMaxOrders) {
            dropped.push_back(board->orders.front());
            board->orders.erase(board->orders.begin());
        }
        board->orders.push_back(order);
    }
    board->orderCame.notify_one();
    logEvents(dropped);
    return true;
}

// Board thread: no board from now on; the orders not yet taken are not
// sent, their event lines logged.
void orderNoBoard(BoardConnection* board) {
    std::vector<BoardOrder> left;
    {
        std::lock_guard<std::mutex> hold(board->orderLock);
        board->current.store(0, std::memory_order_release);
        left.swap(board->orders);
    }
    wakeMainThread();
    logEvents(left);
}

// The board's address for a log line, as the board thread recorded it.
std::string peerOf(const BoardConnection* board) {
    in_addr address{board->peerIpv4.load(std::memory_order_relaxed)};
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// One second of the alarm for the board of the moment, or none.
void alarmSecond(AlarmCore& core, BoardConnection* board, bool gone, bool fresh) {
    AlarmRecord* record = board->record;
    AlarmControl* control = board->control;
    uint32_t planVersion = 0;
    AlarmPass pass = readPass(record, control, planVersion);
    pass.boardGone = gone;
    pass.freshBoard = fresh;
    pass.noBoard = !gone && core.board == 0;
    const AlarmStep step = stepAlarm(core.state, pass);
    core.state = step.state;
    if (step.clearButton) record->buttonPressed.store(0, std::memory_order_relaxed);
    if (step.clearSkip) publishField(control, control->skipNext, 0);
    // The whole second first, then one wake-up of the client.
    bool changed = storeLevels(control, core.state.levels.led, core.state.levels.buzzer,
                               core.state.levels.motor);
    changed |=
        storeAlarm(control, core.state.phase, core.state.acknowledged,
                   nextRinging(core.state, pass.plan, pass.clockMinute, pass.skip), planVersion);
    changed |= storeRing(control, step.event);
    if (changed) wakeClient(control);
    const std::string peer =
        step.event == AlarmEvent::AcknowledgedByButton ? peerOf(board) : std::string();
    std::string event = eventText(step, peer.c_str(), pass.plan.ringMinutes);
    // With a board the event is logged once the board has its line.
    if (!gone && core.board != 0 && step.line != BoardLine::None &&
        postOrder(board, {core.board, step.passBegins, step.startWatcher, step.dropPending,
                          step.stopWatcher, step.line, core.state.levels, pass.remainingHours,
                          pass.remainingMinutes, event}))
        return;
    if (!event.empty()) log_notice("%s", event.c_str());
}

}  // namespace

void advanceAlarm(AlarmCore& core, BoardConnection* board) {
    const int32_t now = board->current.load(std::memory_order_acquire);
    if (core.board != 0 && now != core.board) {
        // Found gone: its own second (a word recognised just before counts).
        alarmSecond(core, board, true, false);
        core.board = 0;
        core.freshNone = true;
        if (now == 0) return;
    }
    if (now != core.board) {  // a board has just been greeted
        core.board = now;
        return alarmSecond(core, board, false, true);
    }
    const bool fresh = core.board == 0 && core.freshNone;
    core.freshNone = false;
    alarmSecond(core, board, false, fresh);
}

bool waitForSecond(const AlarmCore& core, const BoardConnection* board, std::time_t& lastSecond) {
    // Sleeps to the next second's point, cut short when the board thread says
    // a board has come or gone (its first line follows its greeting at once)
    // or a worker has failed; no polling while nothing happens. Each sleep is
    // measured anew from the real-time clock, so that a wake-up a little
    // early waits for the rest instead of running its second twice.
    for (;;) {
        if (board->current.load(std::memory_order_acquire) != core.board || workerHasFailed() ||
            mainCalled(board->control))
            return false;
        const timespec now = wallClock();
        const int64_t wait = nanosToPass(now.tv_sec, now.tv_nsec, lastSecond, kPassOffsetNanos);
        if (wait == 0) {
            lastSecond = now.tv_sec;
            return true;
        }
        const timespec request{static_cast<std::time_t>(wait / kNanosPerSecond),
                               static_cast<long>(wait % kNanosPerSecond)};
        nanosleep(&request, nullptr);
    }
}

void* stm_connection(void* arg) {
    BoardState state{};
    state.board = static_cast<BoardConnection*>(arg);
    resetState(state);
    BoardConnection* board = state.board;
    AlarmRecord* record = board->record;
    acceptFirstBoard(board);
    log_info("start stm thread");
    log_info("stm thread, first fd:%d", board->boardSocket.load());
    int32_t number = 1;
    board->current.store(number, std::memory_order_release);
    wakeMainThread();
    for (;;) {
        if (state.gone) {
            boardGone(state);
            orderNoBoard(board);
            nextBoard(state);
            board->current.store(++number, std::memory_order_release);
            wakeMainThread();
        }
        // The watcher as each order says, in turn; the pass line of the
        // last pass begun and the board's line of the latest alone, so that
        // the board never gets two in one second (a board thread held up
        // makes up no second).
        const BoardOrder* latest = nullptr;
        const BoardOrder* begun = nullptr;  // the last that began a pass
        const std::vector<BoardOrder> orders = takeOrders(board);
        for (const BoardOrder& order : orders) {
            if (order.board != number) continue;  // decided for a board gone since
            if (order.passBegins) begun = &order;
            if (order.startWatcher && !state.watching) startWatcher(state, order.dropPending);
            if (order.stopWatcher) {
                // A watcher ends once it has set the flag; one still reading
                // (the alarm ended otherwise) is told to end.
                record->watcherWanted.store(0, std::memory_order_relaxed);
                joinWatcher(state);
            }
            latest = &order;
        }
        if (latest != nullptr) {
            // The line sent belongs to the last pass begun: its countdown line
            // comes first, also when a later second of that pass was taken
            // with it.
            if (begun != nullptr)
                log_debug("%d, %d", begun->remainingHours, begun->remainingMinutes);
            sendOrder(state, *latest);
        }
        logEvents(orders);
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
