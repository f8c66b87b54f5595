// alarm_server: rings the board's alarm (one minute after start, or daily at
// a set time) and feeds the Bluetooth clock device the time.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alarm_control.h"
#include "bluetoothThread.h"
#include "check.h"
#include "common/cli.h"
#include "common/device_address.h"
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
#include "time.h"

namespace {

// With MQTT on: one server to a state directory, or two would overwrite each
// other's alarm. The second is refused; a directory where no lock can be made
// is used as before, with a note. With the lock held, the temporary files
// that a crash mid-write left behind are removed.
void holdStateDirectory(const MqttSettings& mqtt, const char* program, std::string& note) {
    if (mqtt.stateDirectory.empty()) return;
    std::string error;
    switch (lockStateDirectory(mqtt.stateDirectory, error)) {
        case DirectoryLock::Busy:
            fatalx("%s: another alarm_server uses the state directory %s (it holds %s)",
                   programName(program), mqtt.stateDirectory.c_str(), kLockFileName);
        case DirectoryLock::Unavailable:
            note += error + "; not protected from a second server\n";
            return;
        case DirectoryLock::Taken:
            removeStaleTemporaries(mqtt.stateDirectory);
            return;
    }
}

// With MQTT on: an alarm kept in the state file replaces the options' one.
// Returns where the alarm came from, for the start line, and in note a line
// about a state file that could not be used.
std::string takeSavedAlarm(MqttSettings& mqtt, AlarmRecord* record, AlarmControl* control,
                           std::string& note) {
    if (mqtt.stateDirectory.empty()) {
        note = "no state directory: an alarm set over MQTT is not kept across restarts\n";
        return " (from the options)";
    }
    const std::string path = mqtt.stateDirectory + "/" + kStateFileName;
    std::string error;
    if (!loadStateFile(mqtt.stateDirectory, mqtt.saved, error)) {
        note =
            (error.empty() ? "no saved alarm in " + path : error) + "; the options' alarm holds\n";
        return " (from the options)";
    }
    // The last acknowledged alarm stays acknowledged: a restart during its
    // ring time does not ring it again.
    // A skip set over MQTT still holds for the next alarm.
    if (mqtt.saved.skipNext) control->skipNext.store(1, std::memory_order_relaxed);
    if (mqtt.saved.hasAcknowledged)
        control->acknowledged.store(static_cast<int32_t>(mqtt.saved.acknowledged / 60),
                                    std::memory_order_relaxed);
    if (mqtt.saved.hasAlarms) {
        std::vector<AlarmTime> alarms;
        bool off = false;
        parseAlarmList(mqtt.saved.alarms, alarms, off);  // checked as the file was read
        setAlarmList(record, control, alarms);
        return " (set over MQTT, kept in " + path + ")";
    }
    if (!mqtt.saved.hasAlarm && !mqtt.saved.hasDays) return " (from the options)";
    setAlarmSetting(
        record, control,
        mqtt.saved.hasAlarm ? mqtt.saved.alarm : control->alarm.load(std::memory_order_relaxed),
        mqtt.saved.hasDays ? mqtt.saved.days : control->days.load(std::memory_order_relaxed));
    return " (set over MQTT, kept in " + path + ")";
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
    std::string origin, note;
    if (!mqtt.host.empty()) {
        std::string lockNote;
        holdStateDirectory(mqtt, argv[0], lockNote);
        origin = takeSavedAlarm(mqtt, record, control, note);
        note += lockNote;
    }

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
    serverOpen(args.data(), &context);
    bluetoothConnect(device, record, control);
    // A worker thread's fatal error ends the process here, with its line.
    int32_t shownMinute = -1;
    for (;;) {
        updateTime(record);
        publishMinute(control, record->clockMinute.load(std::memory_order_relaxed), shownMinute);
        endIfWorkerFailed();
        sleepToTick(kRefreshOffsetNanos, workerHasFailed);
    }
}
