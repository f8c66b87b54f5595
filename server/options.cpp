/*
 * Builds the server's settings from the command line, then completes them from credentials and the
 * environment. serverOptions drives it: parseServerOptions splits the arguments and has take
 * called for each option, and settleAlarms joins the alarm values once all are read. Only then are
 * the MQTT and HTTP settings finished and the state directory chosen. The helpers report by
 * string, where an empty one means good and anything else is the reason. Checks that involve two
 * options wait until parsing is over, so the order on the command line doesn't matter to them.
 */
#include "options.h"

#include <algorithm>
#include <cstdlib>

#include "common/log.h"
#include "common/utils.h"

namespace {

// These share one number space with the MqttOptionCode values, which run from 0x300 (768) to 773.
// The two ranges must stay apart, because take sends codes to takeMqttOption by range.
enum Code {
    kAlarm = 1000,
    kDays,
    kRingMinutes,
    kDevice,
    kListen,
    kBoardFrom,
    kCheck,
    kSnoozeMinutes,
    kHttp,
    kHttpPasswordFile,
    kHttpHost
};

// One --alarm value: "off", or alarms HH:MM[@DAYS] separated by blanks.
std::string takeAlarms(ServerOptions& o, const std::string& value) {
    // Only collects the times and the "off" mark; the plan itself isn't touched until
    // settleAlarms.
    return parseAlarmList(value, o.alarms, o.alarmOff);
}

// The plan of the --alarm and --days values, once all are read.
std::string settleAlarms(ServerOptions& o) {
    // Can only be judged here, since "off" and a time may come from two separate --alarm options.
    if (o.alarmOff && !o.alarms.empty()) return "--alarm=off takes no alarm time besides";
    // The days are kept on their own before withAlarms replaces the plan, and they serve below as
    // the default for alarms without days.
    o.days = o.plan.days;
    if (o.alarmOff) {
        o.plan = withAlarms(o.plan, nullptr, 0);
        return "";
    }
    // Without --alarm the plan stays as it was, which the check of plan.daily in
    // parseServerOptions relies on.
    if (o.alarms.empty()) return "";
    // -1 marks an alarm that named no days. It is filled in this late because --days may follow
    // --alarm: with "06:45 08:00@sat" and --days=mon-fri, 06:45 rings Monday to Friday and 08:00
    // keeps Saturday.
    for (AlarmTime& alarm : o.alarms)
        if (alarm.days == -1) alarm.days = o.days;
    o.plan = withAlarms(o.plan, o.alarms.data(), static_cast<int32_t>(o.alarms.size()));
    return "";
}

// Called by runGetopt for each option; out is the ServerOptions that parseServerOptions passed
// along, and the cast holds only for that type.
std::string take(void* out, int code, const char* value) {
    auto& o = *static_cast<ServerOptions*>(out);
    // The MQTT options and --check must be dealt with before the value is read below: --mqtt-tls
    // may come with a null value and --check takes none. It also means the rule for empty values
    // below doesn't cover the MQTT options, for which takeMqttOption has its own.
    if (code >= kOptionMqtt && code <= kOptionStateDir) return takeMqttOption(o.mqtt, code, value);
    if (code == kCheck) {
        o.check = true;
        return "";
    }
    if (*value == '\0') return "";  // empty: the built-in behaviour, as if left out
    // Made after the empty test, for the error messages only.
    const std::string quoted = std::string("'") + value + "'";
    switch (code) {
        case kAlarm:
            return takeAlarms(o, value);
        case kHttp:
            if (!parseHttpAddress(value, o.http.address, o.http.port))
                return "invalid HTTP address " + quoted +
                       ": expected ADDR:PORT with a dotted-decimal IPv4 address, e.g. "
                       "127.0.0.1:8080";
            // Set only once the address has parsed; listen keeps the text as the user wrote it,
            // beside the parsed address and port.
            o.http.on = true;
            o.http.listen = value;
            return "";
        case kHttpPasswordFile:
            o.http.passwordFile = value;
            return "";
        case kHttpHost: {
            // One name, or several separated by commas or blanks.
            const std::string list = value;
            std::size_t start = 0;
            // Skips separators, then takes the text up to the next one. In "a.local, b.local" the
            // first item is 0 to 7 and the next search starts at 7 and finds 9. A value made only
            // of separators adds nothing and is still good.
            while ((start = list.find_first_not_of(", \t", start)) != std::string::npos) {
                // The last item has no separator behind it, so find_first_of gives npos and min
                // turns that into the end of the list, 16 in the example above.
                const std::size_t end = std::min(list.find_first_of(", \t", start), list.size());
                const std::string item = list.substr(start, end - start);
                std::string host;
                if (!parseHttpHost(item, host))
                    return "invalid HTTP host name '" + item +
                           "': expected a name such as alarm.local, optionally :PORT";
                // Appended, not assigned, so that repeated --http-host options add up.
                o.http.hosts.push_back(host);
                start = end;
            }
            return "";
        }
        case kSnoozeMinutes:
            // The limit is a constant but the message spells it out, as does the help text, so
            // change all three together. The same goes for the ring minutes.
            if (!parseNumber(value, 1, kMaxSnoozeMinutes, o.snoozeMinutes))
                return "invalid snooze minutes " + quoted + ": expected a number from 1 to 30";
            return "";
        case kDays:
            if (!parseDays(value, o.plan.days))
                return "invalid days " + quoted +
                       ": expected weekdays mon..sun, ranges such as mon-fri, separated by commas";
            // The plan has a value for the days either way, so this flag is the only sign that the
            // user asked for them; parseServerOptions needs it to insist on --alarm.
            o.daysGiven = true;
            return "";
        case kRingMinutes:
            if (!parseNumber(value, 1, kMaxRingMinutes, o.plan.ringMinutes))
                return "invalid ring minutes " + quoted + ": expected a number from 1 to 720";
            o.ringMinutesGiven = true;
            return "";
        case kDevice:
            if (!isDeviceAddress(value))
                return "invalid device address " + quoted +
                       ": expected six two-digit hex bytes separated by colons, e.g. "
                       "00:1A:7D:DA:71:13";
            // Kept as text, once its form has been checked.
            o.device = value;
            return "";
        case kListen:
            if (!parseIpv4(value, o.listenAddress))
                return "invalid listen address " + quoted +
                       ": expected a dotted-decimal IPv4 address";
            // Tells an address the user chose from the default.
            o.listenGiven = true;
            return "";
        case kBoardFrom: {
            // One address or network, or several separated by commas or blanks.
            const std::string list = value;
            // The same walk through the list as for --http-host; each item becomes one range, and
            // repeated options add to the list.
            std::size_t start = 0;
            while ((start = list.find_first_not_of(", \t", start)) != std::string::npos) {
                const std::size_t end = std::min(list.find_first_of(", \t", start), list.size());
                const std::string item = list.substr(start, end - start);
                Ipv4Range range{};
                if (!parseIpv4Range(item.c_str(), range))
                    return "invalid board address '" + item +
                           "': expected a dotted-decimal IPv4 address, optionally /PREFIX (0 to "
                           "32)";
                o.boardFrom.push_back(range);
                start = end;
            }
            return "";
        }
        default:
            // Reached when a row of the option table has no case here.
            return "unknown option";
    }
}

}  // namespace

ParseStatus parseServerOptions(int argc, char** argv, ServerOptions& options, std::string& error) {
    // Each row gives the name, whether it takes a value, and the code that take receives. A new
    // option needs a row here, a case in take and its lines in serverHelp.
    const std::vector<LongOption> table{{"alarm", true, kAlarm},
                                        {"days", true, kDays},
                                        {"ring-minutes", true, kRingMinutes},
                                        {"device", true, kDevice},
                                        {"listen", true, kListen},
                                        {"board-from", true, kBoardFrom},
                                        {"snooze-minutes", true, kSnoozeMinutes},
                                        {"mqtt", true, kOptionMqtt},
                                        {"mqtt-topic", true, kOptionMqttTopic},
                                        {"mqtt-user", true, kOptionMqttUser},
                                        {"mqtt-tls", false, kOptionMqttTls, true},
                                        {"mqtt-discovery", true, kOptionMqttDiscovery},
                                        {"state-dir", true, kOptionStateDir},
                                        {"http", true, kHttp},
                                        {"http-password-file", true, kHttpPasswordFile},
                                        {"http-host", true, kHttpHost},
                                        {"check", false, kCheck}};
    std::vector<char*> words;
    // Must come before runGetopt, which works on the words filled in here; the positional
    // arguments go straight into the options.
    splitArguments(argc, argv, table, words, options.positional);
    const char* program = programName(argv[0]);
    const ParseStatus status = runGetopt(program, words, table, take, &options, error);
    // Any status but Run ends here, so settleAlarms sees only a command line that was read in
    // full.
    if (status != ParseStatus::Run) return status;
    const std::string alarms = settleAlarms(options);
    if (!alarms.empty()) {
        error = std::string(program) + ": " + alarms;
        return ParseStatus::Error;
    }
    // Both options shape a daily alarm and would have no effect without one. When both were given,
    // the message names --days.
    if (!options.plan.daily && (options.daysGiven || options.ringMinutesGiven)) {
        error = std::string(program) + ": " + (options.daysGiven ? "--days" : "--ring-minutes") +
                " needs --alarm";
        return ParseStatus::Error;
    }
    return ParseStatus::Run;
}

// Limits and defaults are written out in this text, so they must be changed by hand along with the
// code that holds them.
std::string serverHelp(const char* program) {
    return helpText(
        program, "<port>", "Rings the board's alarm and feeds the Bluetooth clock device the time.",
        "  --alarm=HH:MM[@DAYS] ring daily at this local time, on DAYS (a list as\n"
        "                       --days takes it) or else on --days; up to 4 alarms,\n"
        "                       repeated or separated by blanks in one value;\n"
        "                       off: none until one is set over MQTT (default:\n"
        "                       once, one minute after start)\n"
        "  --days=LIST          with --alarm, the weekdays: mon..sun, ranges (mon-fri)\n"
        "                       and commas (sat,sun); default every day\n"
        "  --ring-minutes=N     with --alarm, stop an unacknowledged alarm N minutes\n"
        "                       after the alarm minute began (1 to 720, default 60)\n"
        "  --snooze-minutes=N   a snoozed alarm rings again N minutes later (1 to 30,\n"
        "                       default 9)\n"
        "  --device=ADDR        the clock device's Bluetooth address\n"
        "  --listen=ADDR        the IPv4 address to listen on (default all)\n"
        "  --board-from=ADDR[/PREFIX]\n"
        "                       accept the board only from these addresses (repeatable;\n"
        "                       also several separated by commas)\n"
        "  --mqtt=HOST[:PORT]   also an MQTT client of this broker (default port 1883)\n"
        "  --mqtt-topic=PREFIX  its topics' prefix (default alarm_clock)\n"
        "  --mqtt-user=NAME     log in; the password is the credential mqtt_password\n"
        "                       in $CREDENTIALS_DIRECTORY\n"
        "  --mqtt-tls[=yes|no]  TLS to the broker, checked against the system's CA store\n"
        "  --mqtt-discovery=PREFIX|off\n"
        "                       Home Assistant discovery prefix (default homeassistant)\n"
        "  --state-dir=DIR      where the alarms set at run time and what the alarm\n"
        "                       decided are kept (default $STATE_DIRECTORY)\n"
        "  --http=ADDR:PORT     also serve the alarm's page and HTTP API here\n"
        "                       (default off); a password is needed unless ADDR is\n"
        "                       loopback: the credential alarm_server_http_password\n"
        "                       in $CREDENTIALS_DIRECTORY\n"
        "  --http-password-file=FILE\n"
        "                       the HTTP password from this file instead\n"
        "  --http-host=NAME[:PORT]\n"
        "                       a name the page is also reached by (repeatable;\n"
        "                       also several separated by commas)\n"
        "  --check              check the settings, try the port, the clock device,\n"
        "                       the broker and the HTTP address once each, say\n"
        "                       what was found and end: status 0 when all were\n"
        "                       reached, else 1\n",
        23);
}

const ServerOptions& serverOptions(int argc, char** argv) {
    // Static, so the returned reference stays valid until the program ends. Call this once:
    // another call would parse into the same object and append the hosts and board addresses
    // again.
    static ServerOptions options;
    std::string error;
    exitUnlessRun(parseServerOptions(argc, argv, options, error), argv[0], serverHelp, error);
    // Read now, so that a missing password stops the start before anything listens.
    error = finishMqttSettings(options.mqtt);
    // Runs only if the MQTT settings were good, so the first problem found is the one reported.
    if (error.empty()) error = finishHttpSettings(options.http);
    if (!error.empty()) {
        fatalx("%s: %s", programName(argv[0]), error.c_str());
    }
    // The state is kept with or without MQTT; systemd lists several
    // directories separated by colons: the first is ours.
    const char* fromUnit = std::getenv("STATE_DIRECTORY");
    // --state-dir wins over the environment. From "/var/lib/a:/var/lib/b" the first path is taken;
    // without a colon find gives npos and substr keeps the whole value. If the variable is unset
    // too, the directory stays empty.
    if (options.mqtt.stateDirectory.empty() && fromUnit != nullptr) {
        const std::string all = fromUnit;
        options.mqtt.stateDirectory = all.substr(0, all.find(':'));
    }
    return options;
}
