// alarm_server: rings the board's alarm (one minute after start, or daily at
// a set time) and feeds the Bluetooth clock device the time.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "alarm_control.h"
#include "bluetoothThread.h"
#include "check.h"
#include "common/cli.h"
#include "common/device_address.h"
#include "common/end_signals.h"
#include "common/io.h"
#include "common/log.h"
#include "common/tick.h"
#include "http/server.h"
#include "init.h"
#include "mqtt/check.h"
#include "mqtt/client.h"
#include "mqtt/state_file.h"
#include "options.h"
#include "socket.h"
#include "state_file.h"
#include "stmThread.h"
#include "time.h"

namespace {

// One server to a state directory, or two would overwrite each other's
// state. The second is refused; a directory where no lock can be made is
// used as before, with a note. With the lock held, the temporary files that
// a crash mid-write left behind are removed.
void holdStateDirectory(const std::string& directory, const char* program, std::string& note) {
    std::string error;
    switch (lockStateDirectory(directory, error)) {
        case DirectoryLock::Busy:
            fatalx("%s: another alarm_server uses the state directory %s (it holds %s)",
                   programName(program), directory.c_str(), kLockFileName);
        case DirectoryLock::Unavailable:
            note += error + "; not protected from a second server\n";
            return;
        case DirectoryLock::Taken:
            removeStaleTemporaries(directory);
            return;
    }
}

int64_t monotonicNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

std::string localIso(int64_t seconds) {
    const std::time_t at = static_cast<std::time_t>(seconds);
    std::tm local{};
    toLocalTime(at, local);
    return formatLocalIso(local);
}

const char* setByName(int32_t by) {
    return by == kSetByHttp ? "over HTTP" : "over MQTT";
}

int32_t setByOf(const std::string& name) {
    return name == "http" ? kSetByHttp : kSetByMqtt;
}

// What the state file kept, taken at start: the alarms set at run time
// unless the options changed since, the decisions, a snooze, the skip and
// the last ring. Returns where the alarm came from, for the start line; a
// line in note for each part of the file that was not used.
std::string takeKeptState(const std::string& directory, const ServerOptions& options,
                          AlarmRecord* record, AlarmControl* control, AlarmState& state,
                          std::string& note) {
    const std::string path = directory + "/" + kStateFileName;
    std::string content, error;
    bool missing = false;
    if (!readSmallFile(path, 256 * 1024, content, error, missing)) {
        if (!missing) note += error + "; nothing taken from it\n";
        return "";
    }
    std::vector<std::string> problems;
    KeptState kept = parseKeptState(content, problems);
    const std::time_t now = record->clockSeconds;
    dropImpossible(kept, now, options.plan.ringMinutes, problems);
    for (const std::string& problem : problems) note += path + ": " + problem + "\n";
    std::string origin;
    const bool keptAlarm = kept.hasAlarms || kept.hasAlarm || kept.hasDays;
    if (keptAlarm && kept.hasOptions &&
        kept.options != formatKeptOptions(options.plan, options.alarmOff)) {
        origin = " (from the options, changed since the alarm kept in " + path + " was set)";
    } else if (keptAlarm) {
        const int32_t by = setByOf(kept.setBy);
        if (kept.hasAlarms) {
            std::vector<AlarmTime> alarms;
            bool off = false;
            parseAlarmList(kept.alarms, alarms, off);  // checked as the file was read
            setAlarmList(record, control, alarms, by);
        } else if (kept.hasAlarm && kept.alarm == kAlarmOff) {
            // An older file's alarm=off switched every alarm off.
            setAlarmList(record, control, {}, by);
        } else {
            setAlarmSetting(
                record, control,
                kept.hasAlarm ? kept.alarm : control->alarm.load(std::memory_order_relaxed),
                kept.hasDays ? kept.days : control->days.load(std::memory_order_relaxed), by);
        }
        control->setAt.store(kept.setAt, std::memory_order_relaxed);
        origin = std::string(" (set ") + setByName(by) + ", kept in " + path +
                 (kept.setAt >= 0 ? "; set " + localIso(kept.setAt) : std::string()) + ")";
    }
    restoreDecisions(kept, loadPlan(record->settings), now, monotonicNow(), state);
    if (kept.skip) control->skipNext.store(1, std::memory_order_relaxed);
    if (kept.lastRang >= 0) {
        control->lastRang.store(kept.lastRang, std::memory_order_relaxed);
        const RingEnd end = kept.lastEnded == "button"  ? RingEnd::Button
                            : kept.lastEnded == "mqtt"  ? RingEnd::Mqtt
                            : kept.lastEnded == "limit" ? RingEnd::Limit
                                                        : RingEnd::None;
        control->lastEnded.store(static_cast<int32_t>(end), std::memory_order_relaxed);
    }
    return origin;
}

// The main loop, each second and at once when a command waits: the state
// file written anew when what it keeps has changed, and how far that got
// published for the commands waiting (publishKept). The one writer of the file.
struct Keeper {
    std::string directory;      // empty: nothing is kept
    std::string options;        // formatKeptOptions of the command line
    std::string written;        // the text last written
    bool failing = false;       // the last write failed (said once)
    int64_t triedUpTo = 0;      // the commands published so far
    int64_t triedBySecond = 0;  // those taken at an alarm second
};

// Writes the state and publishes it as holding the commands up to upTo, and
// those the alarm takes at its second up to bySecond (-1: no alarm second
// since the last call).
void keepState(Keeper& keeper, const AlarmCore& core, const AlarmRecord* record,
               AlarmControl* control, int64_t upTo, int64_t bySecond) {
    const bool news = upTo > keeper.triedUpTo || bySecond > keeper.triedBySecond;
    bool written = true;
    std::string error;
    if (!keeper.directory.empty()) {
        KeptState kept;
        kept.hasOptions = true;
        kept.options = keeper.options;
        const int64_t setAt = control->setAt.load(std::memory_order_relaxed);
        if (setAt != -1 || control->setBy.load(std::memory_order_relaxed) != kSetByNone) {
            kept.hasAlarms = true;
            kept.alarms = alarmList(record);
            kept.setAt = setAt;
            kept.setBy =
                control->setBy.load(std::memory_order_relaxed) == kSetByHttp ? "http" : "mqtt";
        }
        keepDecisions(core.state, kept);
        kept.skip = control->skipNext.load(std::memory_order_relaxed) != 0;
        if (!kept.skip) kept.skipAt = -1;
        kept.lastRang = control->lastRang.load(std::memory_order_relaxed);
        static constexpr const char* kEnds[] = {"", "button", "mqtt", "limit"};
        const int32_t ended = control->lastEnded.load(std::memory_order_relaxed);
        kept.lastEnded = ended > 0 && ended < 4 ? kEnds[ended] : "";
        std::string text = formatKeptState(kept);
        // A failed write is tried again at the next change, or for a command.
        if (text != keeper.written || (keeper.failing && news)) {
            written = writeFileAtomically(keeper.directory, kStateFileName, text, error);
            if (!written && !keeper.failing)
                log_warnx("state not kept across restarts: %s", error.c_str());
            keeper.failing = !written;
            keeper.written = std::move(text);
        } else if (keeper.failing) {
            written = false;
            error = "the last write failed";
        }
    }
    if (!news) return;
    keeper.triedUpTo = std::max(keeper.triedUpTo, upTo);
    keeper.triedBySecond = std::max(keeper.triedBySecond, bySecond);
    publishKept(control, upTo, bySecond, written, error);
}

// The end by a signal: the main loop writes what is pending, waited for a
// few seconds at most (a write that hangs does not hold up the end).
std::atomic<AlarmControl*> endingControl{nullptr};
constexpr auto kEndKeepLimit = std::chrono::seconds(3);

void keepBeforeEnd() {
    AlarmControl* control = endingControl.load(std::memory_order_acquire);
    if (control == nullptr) return;
    control->ending.store(1, std::memory_order_release);
    wakeMainThread();
    std::unique_lock<std::mutex> held(control->keptLock);
    control->keptChanged.wait_for(held, kEndKeepLimit,
                                  [control] { return control->ending.load() == 2; });
}

}  // namespace

int main(int argc, char** argv) {
    keepStandardDescriptorsOpen();
    setUpProcessIo();
    consoleInit();
    watchWorkerFailures();
    const ServerOptions& options = serverOptions(argc, argv);
    if (options.check) runServerCheck(argv[0], options, checkBroker);
    // The plain invocation's steps see the positional arguments alone.
    std::vector<char*> args{argv[0]};
    args.insert(args.end(), options.positional.begin(), options.positional.end());
    args.push_back(nullptr);
    const int count = static_cast<int>(args.size()) - 1;

    static ServerContext context;
    context.record = nullptr;
    context.access = {options.listenAddress, options.boardFrom};
    AlarmRecord* record = initMain(count, args.data());
    context.record = record;
    storePlan(record->settings, options.plan);
    record->snoozeMinutes = options.snoozeMinutes;

    // What MQTT reads and may change, handed by pointer like the record.
    static AlarmControl controlRecord;
    AlarmControl* control = &controlRecord;
    context.control = control;
    control->alarm.store(options.alarmOff || (options.plan.daily && !options.plan.on) ? kAlarmOff
                         : options.plan.daily ? options.plan.hour * 60 + options.plan.minute
                                              : kAlarmOneMinute,
                         std::memory_order_relaxed);
    control->days.store(options.alarmOff ? options.days : options.plan.days,
                        std::memory_order_relaxed);
    if (!options.plan.daily)
        control->onceMinute.store(record->clockMinute.load(std::memory_order_relaxed) + 1,
                                  std::memory_order_relaxed);
    static MqttSettings mqtt = options.mqtt;
    static AlarmCore core;
    static Keeper keeper;
    keeper.directory = options.mqtt.stateDirectory;
    keeper.options = formatKeptOptions(options.plan, options.alarmOff);
    // Before the adapters start: each of their commands waits for the file.
    control->keeping.store(keeper.directory.empty() ? 0 : 1, std::memory_order_relaxed);
    std::string origin, note;
    if (keeper.directory.empty()) {
        // The one-minute alarm has nothing to keep: said only of the others.
        if (options.plan.daily || options.alarmOff || !mqtt.host.empty())
            note = "no state directory: nothing is kept across restarts\n";
    } else {
        holdStateDirectory(keeper.directory, argv[0], note);
        origin = takeKeptState(keeper.directory, options, record, control, core.state, note);
        if (!mqtt.host.empty()) {
            std::string error;
            if (!loadStateFile(mqtt.stateDirectory, mqtt.saved, error) && !error.empty())
                note += error + "\n";
        }
    }
    if (!mqtt.host.empty() && origin.empty()) origin = " (from the options)";

    // HTTP before the board listener, whose first accept waits for a board.
    if (options.http.on) {
        std::string error;
        const int socket = bindHttpSocket(options.http, error);
        if (socket == -1 || !startHttp(options.http, socket, record, control, error)) {
            fatalx("%s: can't serve HTTP on %s: %s", programName(argv[0]),
                   options.http.listen.c_str(), error.c_str());
        }
        note += "HTTP: serving the page at http://" + options.http.listen + "/" +
                (options.http.password.empty() ? "" : " (with a password)") + "\n";
    }
    const char* device = options.device.empty() ? kDeviceAddress : options.device.c_str();
    const std::string alarm =
        describeAlarm(loadPlan(record->settings), record->alarmHour, record->alarmMinute);
    std::snprintf(context.startLine, sizeof context.startLine, "alarm %s%s; clock device %s\n%s",
                  alarm.c_str(), origin.c_str(), device, note.c_str());
    // Logged as one message, which gets its line end then.
    const std::size_t end = std::strlen(context.startLine);
    if (end > 0 && context.startLine[end - 1] == '\n') context.startLine[end - 1] = '\0';
    if (!mqtt.host.empty()) startMqtt(mqtt, record, control);
    updateTime(record);
    BoardConnection* board = serverOpen(args.data(), &context);
    // The alarm advances here every second, board or not; the clock device
    // is connected once the first board has been greeted. A worker thread's
    // fatal error ends the process here, with its line. Each new second is
    // announced to the clock feed as soon as the record holds it, before
    // anything that may take time (the state file's write).
    bool clockStarted = false;
    int32_t shownMinute = -1;
    endingControl.store(control, std::memory_order_release);
    setBeforeEnd(keepBeforeEnd);
    std::time_t lastSecond = wallClock().tv_sec;
    for (bool newSecond = true;; newSecond = waitForSecond(core, board, lastSecond)) {
        // Called before the second: what the commands changed is written at
        // once, with no alarm second of its own; on the end, for the last time.
        if (!newSecond && board->current.load(std::memory_order_acquire) == core.board &&
            !workerHasFailed()) {
            keepState(keeper, core, record, control,
                      control->commands.load(std::memory_order_acquire), -1);
            if (control->ending.load(std::memory_order_acquire) != 1) continue;
            {
                const std::lock_guard<std::mutex> held(control->keptLock);
                control->ending.store(2, std::memory_order_release);
            }
            control->keptChanged.notify_all();
            for (;;) pause();  // the signal's thread ends the process
        }
        updateTime(record);
        if (newSecond) announceSecond(record);
        publishMinute(control, record->clockMinute.load(std::memory_order_relaxed), shownMinute);
        endIfWorkerFailed();
        const int64_t commands = control->commands.load(std::memory_order_acquire);
        advanceAlarm(core, board);
        keepState(keeper, core, record, control, commands, commands);
        if (!clockStarted && core.board != 0) {
            bluetoothConnect(device, record, control);
            clockStarted = true;
        }
    }
}
