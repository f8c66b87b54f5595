// Command values as a peer sends them (MQTT payloads, HTTP bodies): for
// every command of the table, any bytes are read without a crash, a refused
// one changes nothing, every line and error is printable ASCII of a bounded
// length, and the same command a second time changes nothing more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/alarm_control.h"
#include "server/time.h"

namespace {

constexpr const char* kNames[] = {"alarm",  "days",    "alarms", "alarm_2",     "days_2", "alarm_3",
                                  "days_3", "alarm_4", "days_4", "acknowledge", "snooze", "skip"};

bool printable(const std::string& text, bool lineEnd) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (lineEnd && i + 1 == text.size() && c == '\n') continue;
        if (c < 0x20 || c > 0x7e) return false;
    }
    return text.size() < 512;
}

// What a command may change, as one text.
std::string changed(const AlarmRecord* record, const AlarmControl& control) {
    return alarmList(record) + " " + std::to_string(control.skipNext.load()) + " " +
           std::to_string(control.alarm.load()) + " " + std::to_string(control.days.load()) + " " +
           std::to_string(record->buttonPressed.load()) + " " +
           std::to_string(record->snoozeRequested.load());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static AlarmRecord* record = createRecord();
    AlarmControl control;
    // Three alarms, the second switched off; the first byte's high bit: ringing.
    setAlarmList(record, &control, {{6, 0, kEveryDay}, {7, 0, 0x3e, false}, {8, 0, 0x41}});
    record->buttonPressed.store(0);
    record->snoozeRequested.store(0);
    if ((data[0] & 0x80) != 0) {
        control.levels.store(7);
        control.phase.store(static_cast<int32_t>(Phase::Ringing));
    }
    const char* name = kNames[(data[0] & 0x7f) % (sizeof kNames / sizeof kNames[0])];
    const std::string_view value(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string before = changed(record, control);
    const CommandResult first = runCommand(record, &control, name, value, CommandSource::Mqtt);
    if (!first.known || !printable(first.error, false) || !printable(first.notice, true))
        std::abort();
    if (first.applied != first.error.empty()) std::abort();
    const std::string once = changed(record, control);
    if (!first.applied && once != before) std::abort();
    const CommandResult second = runCommand(record, &control, name, value, CommandSource::Mqtt);
    if (changed(record, control) != once || second.applied != first.applied) std::abort();
    return 0;
}
