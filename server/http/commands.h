// TEMPORARY: a minimal command dispatch for the HTTP adapter until the core's
// command table (runCommand in server/alarm_control.h) is here; it has the
// table's interface, so that this file and commands.cpp are deleted then.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct AlarmRecord;
struct AlarmControl;

enum class CommandSource : int32_t { Mqtt, Http };
struct CommandResult {
    bool known = false;    // the name is a command of the table
    bool applied = false;  // false: refused, nothing changed
    std::string error;     // when refused: why
    std::string notice;    // when applied: the notice line to log; may be empty
};

CommandResult runCommand(AlarmRecord* record, AlarmControl* control, std::string_view name,
                         std::string_view value, CommandSource source);
