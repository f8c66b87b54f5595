/*
 * Turns a StateView into one line of JSON with its members in a fixed order. formatStateJson first
 * makes texts of the countdown, the alarm and the list of alarms, using an empty text for a value
 * that isn't there; textOrNull turns those into null and text serialises the whole. Nothing is
 * kept between calls.
 */
#include "state_json.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace {

// Members keep the order they were written in, as the messages always had.
using Json = nlohmann::ordered_json;

// Compact text; bytes that are not UTF-8 become U+FFFD instead of throwing.
std::string text(const Json& json) {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// JSON null for an empty text.
Json textOrNull(const std::string& s) {
    // Readers thus get null or a text with something in it, not "".
    return s.empty() ? Json(nullptr) : Json(s);
}

}  // namespace

const char* phaseName(Phase phase) {
    switch (phase) {
        case Phase::Window:
            return "window";
        case Phase::Ringing:
            return "ringing";
        case Phase::Acknowledged:
            return "acknowledged";
        case Phase::Snoozed:
            return "snoozed";
        // Idle shares the last return with a value outside the enumeration.
        case Phase::Idle:
            break;
    }
    return "idle";
}

std::string formatStateJson(const StateView& state) {
    std::string remaining;
    if (state.hasRemaining) {
        // Room for two 32-bit numbers of 11 characters, the colon and the end: 24. Hours 7 and
        // minutes 5 give "7:05".
        char hoursMinutes[24];
        std::snprintf(hoursMinutes, sizeof hoursMinutes, "%d:%02d",
                      static_cast<int>(state.remainingHours),
                      static_cast<int>(state.remainingMinutes));
        remaining = hoursMinutes;
    }
    // The one-minute alarm has no time of day to show, so it becomes null.
    const std::string alarm = state.alarm == kAlarmOneMinute ? ""
                              : state.alarm == kAlarmOff     ? "off"
                                                             : formatAlarm(state.alarm);
    // Made an array explicitly, so that no alarms gives [] and not null.
    Json alarms = Json::array();
    for (const AlarmTime& a : state.alarms)
        alarms.push_back({{"time", formatAlarm(a.hour * 60 + a.minute)},
                          {"days", formatDayList(a.days)},
                          {"on", a.on}});
    // Any level other than 0 shows as 1. lastEnded may be a null pointer, which std::string must
    // not be built from, hence the test.
    return text({{"alarm", textOrNull(alarm)},
                 {"days", formatDayList(state.days)},
                 {"phase", phaseName(state.phase)},
                 {"remaining", textOrNull(remaining)},
                 {"led", state.led != 0 ? 1 : 0},
                 {"buzzer", state.buzzer != 0 ? 1 : 0},
                 {"motor", state.motor != 0 ? 1 : 0},
                 {"board", state.board},
                 {"clock_device", state.clockDevice},
                 {"next", textOrNull(state.next)},
                 {"alarms", alarms},
                 {"skip_next", state.skipNext},
                 {"last_rang", textOrNull(state.lastRang)},
                 {"last_ended", textOrNull(state.lastEnded == nullptr ? "" : state.lastEnded)}});
}
