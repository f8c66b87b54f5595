// TEMPORARY: see commands.h. The MQTT client's checks and words, on the
// existing alarm_control functions.
#include "commands.h"

#include <vector>

#include "server/alarm_control.h"
#include "server/mqtt/format.h"
#include "server/mqtt/session.h"

// Fixed names are tried first, then the numbered ones. known is set up front and taken back at the
// end when no name matched, so a refused command still counts as known. Values are parsed before a
// setter is called, so one that can't be parsed changes nothing.
CommandResult runCommand(AlarmRecord* record, AlarmControl* control, std::string_view name,
                         std::string_view value, CommandSource source) {
    const char* from = source == CommandSource::Http ? "HTTP" : "MQTT";
    CommandResult r;
    r.known = true;
    // An empty notice stays empty instead of becoming a bare source; "alarm 2 off" over HTTP
    // becomes "alarm 2 off from HTTP\n".
    auto done = [&](std::string notice) {
        r.applied = true;
        r.notice = notice.empty() ? "" : notice + " from " + from + "\n";
        return r;
    };
    auto refused = [&](std::string error) {
        r.error = std::move(error);
        return r;
    };
    if (name == "acknowledge") {
        if (!acknowledgeFromMqtt(record, control)) return refused("the alarm is not ringing");
        return done("");  // the board thread logs the acknowledgement
    }
    if (name == "snooze") {
        if (!snoozeFromMqtt(record, control)) return refused("the alarm is not ringing");
        return done("");
    }
    if (name == "skip") {
        bool on = false;
        if (!parseSwitchPayload(value, on)) return refused("expected ON or OFF");
        if (!setSkipNext(record, control, on))
            return refused("the alarm rings (acknowledge it) or none is set");
        return done(on ? "next alarm to be skipped" : "next alarm no longer skipped");
    }
    if (name == "alarms") {
        std::vector<AlarmTime> alarms;
        bool off = false;
        // An empty string from the parser means success; otherwise its text is the refusal.
        if (std::string error = parseAlarmList(value, alarms, off); !error.empty())
            return refused(error);
        setAlarmList(record, control, alarms);
        return done("alarms set to " + alarmList(record));
    }
    if (name == "alarm" || name == "days") {
        const bool isAlarm = name == "alarm";
        int32_t parsed = 0;
        if (!(isAlarm ? parseAlarmPayload(value, parsed) : parseDayList(value, parsed)))
            return refused(isAlarm ? "expected HH:MM or off"
                                   : "expected days such as mon-fri or sat,sun");
        // The setter takes time and days together, so both current values are loaded and one is
        // replaced. With "days" and "mon-fri" the alarm time is passed on as it was.
        int32_t alarm = control->alarm.load(std::memory_order_relaxed);
        int32_t days = control->days.load(std::memory_order_relaxed);
        (isAlarm ? alarm : days) = parsed;
        setAlarmSetting(record, control, alarm, days);
        return done(isAlarm ? "alarm set to " +
                                  (parsed == kAlarmOff ? std::string("off") : formatAlarm(parsed))
                            : "alarm days set to " + formatDayList(parsed));
    }
    const std::string leaf(name);
    // Numbering starts at 2 because the first alarm goes by "alarm" and "days". The names are
    // compared as whole text, so "alarm_1" and "alarm_02" match nothing and end up unknown.
    for (int n = 2; n <= kMaxAlarms; ++n) {
        const bool isTime = leaf == "alarm_" + std::to_string(n);
        if (!isTime && leaf != "days_" + std::to_string(n)) continue;
        int32_t parsed = 0;
        if (!(isTime ? parseAlarmPayload(value, parsed) : parseDayList(value, parsed)))
            return refused(isTime ? "expected HH:MM or off"
                                  : "expected days such as mon-fri or sat,sun");
        // The change is made on a local list and handed over whole, so a refusal from
        // applyLaterAlarm leaves the setting alone. The list counts from 0: "days_3" gives n = 3
        // and changes index 2.
        std::vector<AlarmTime> alarms = dailyAlarms(record);
        if (std::string error = applyLaterAlarm(alarms, n - 1, isTime, parsed); !error.empty())
            return refused(error);
        setAlarmList(record, control, alarms);
        const std::string number = std::to_string(n);
        if (!isTime) return done("alarm " + number + " days set to " + formatDayList(parsed));
        if (parsed == kAlarmOff) return done("alarm " + number + " off");
        return done("alarm " + number + " set to " + formatAlarm(parsed));
    }
    r.known = false;
    return r;
}
