#include "server/mqtt/format.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/cli.h"

namespace {

// A fixed ASCII set: unlike std::isspace it doesn't depend on the locale, and it takes negative
// char values, which bytes of a payload can be.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The result is a view into the caller's text, valid only as long as that text; blanks alone give
// an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Members keep the order they were written in, as the messages always had.
using Json = nlohmann::ordered_json;

// Compact text; bytes that are not UTF-8 (from a topic prefix) become U+FFFD
// instead of throwing.
std::string text(const Json& json) {
    // An indent of -1 puts everything on one line, and control characters inside strings come out
    // escaped. The state file's announced= line depends on that, as it is read back line by line.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Seconds since 1970: 1 to 12 digits.
bool parseSeconds(std::string_view text, int64_t& seconds) {
    uint64_t value = 0;
    // The length is tested apart from the value: a long run of leading zeros would otherwise pass
    // as a small number.
    if (text.size() > 12 || !parseDigits(text, 999999999999, value)) return false;
    seconds = static_cast<int64_t>(value);
    return true;
}

}  // namespace

// Makes the prefix fit for a discovery topic, where an id may hold only letters, digits, '_' and
// '-': "home/alarm" becomes "home_alarm". Each byte is replaced by itself, so a letter of two
// UTF-8 bytes turns into two underscores. The hub knows the device and its entities by this id.
std::string deviceId(const std::string& topicPrefix) {
    std::string id = topicPrefix;
    for (char& c : id) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '-';
        if (!keep) c = '_';
    }
    return id;
}

// '+' and '#' are MQTT's wildcards and can't stand in a topic that is published to; NUL is
// forbidden in topics. A slash at either end would add an empty level once "/state" or the like is
// appended.
bool isValidTopicPrefix(std::string_view prefix) {
    if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/') return false;
    for (const char c : prefix)
        if (c == '+' || c == '#' || c == '\0') return false;
    return true;
}

std::vector<MqttMessage> discoveryMessages(const std::string& topicPrefix,
                                           const std::string& discoveryPrefix,
                                           const std::string& version, int alarms) {
    const std::string id = deviceId(topicPrefix);
    const std::string stateTopic = topicPrefix + "/state";
    const std::string name = topicPrefix == kDefaultTopicPrefix
                                 ? std::string("Alarm clock")
                                 : "Alarm clock (" + topicPrefix + ")";
    const Json device = {{"identifiers", Json::array({id})},
                         {"name", name},
                         {"manufacturer", "alarm-clock project"},
                         {"model", "alarm_server"},
                         {"sw_version", version}};
    // The software behind the configs; it has no support page of its own.
    const Json origin = {{"name", "alarm_server"}, {"sw_version", version}};
    // What the text entities take: an alarm time (or off), a day list as
    // --days takes it, a list of alarms in the --alarm form.
    const std::string time = "([01]?[0-9]|2[0-3]):[0-5][0-9]";
    const std::string day = "(mon|tue|wed|thu|fri|sat|sun)";
    const std::string dayList = day + "(-" + day + ")?(," + day + "(-" + day + ")?)*";
    const std::string listed = time + "(@" + dayList + ")?(/off)?";
    const std::string timeOrOff = "^((" + time + "|off)?)$";

    std::vector<MqttMessage> messages;
    // Members every entity shares, then its own, then the device.
    auto entity = [&](const char* component, const std::string& object, const std::string& name,
                      const Json& own) {
        Json json = {{"name", name},
                     {"unique_id", id + "_" + object},
                     {"availability_topic", topicPrefix + "/status"},
                     {"payload_available", "online"},
                     {"payload_not_available", "offline"}};
        for (const auto& member : own.items()) json[member.key()] = member.value();
        // The hub publishes commands at QoS 1, so that the broker queues
        // them for the session while the server is away.
        if (own.contains("command_topic")) json["qos"] = kCommandQos;
        // A sensor shown from the state goes unavailable once the state
        // stops coming (a dead server whose retained status says online).
        if (own.contains("state_topic") && !own.contains("command_topic"))
            json["expire_after"] = kStateExpirySeconds;
        json["device"] = device;
        json["origin"] = origin;
        messages.push_back(
            {discoveryPrefix + "/" + component + "/" + id + "/" + object + "/config", text(json)});
    };
    // A text entity: shown from the state, set through OBJECT/set. The
    // settings behind the alarm (its days, the list) are config entities.
    auto textEntity = [&](const std::string& object, const std::string& name,
                          const std::string& valueTemplate, const std::string& pattern,
                          int minLength, int maxLength, const char* icon, bool config = false) {
        Json own = {{"state_topic", stateTopic},
                    {"value_template", valueTemplate},
                    {"command_topic", topicPrefix + "/" + object + "/set"},
                    {"pattern", pattern},
                    {"min", minLength},
                    {"max", maxLength},
                    {"mode", "text"},
                    {"icon", icon}};
        if (config) own["entity_category"] = "config";
        entity("text", object, name, own);
    };
    // Whether alarm `index` of the list is on; switched through its time's
    // topic (on, off), which keeps the time. Off while the list is shorter.
    auto onSwitch = [&](const std::string& object, const std::string& name,
                        const std::string& timeObject, int index) {
        const std::string item = "value_json.alarms[" + std::to_string(index) + "]";
        entity(
            "switch", object, name,
            {{"command_topic", topicPrefix + "/" + timeObject + "/set"},
             {"state_topic", stateTopic},
             {"value_template", "{{ 'on' if value_json.alarms | length > " + std::to_string(index) +
                                    " and " + item + ".on else 'off' }}"},
             {"payload_on", "on"},
             {"payload_off", "off"},
             {"state_on", "on"},
             {"state_off", "off"},
             {"icon", "mdi:alarm-check"}});
    };

    entity("sensor", "phase", "Phase",
           {{"state_topic", stateTopic},
            {"value_template", "{{ value_json.phase }}"},
            {"device_class", "enum"},
            {"options", {"idle", "window", "ringing", "acknowledged", "snoozed"}},
            {"icon", "mdi:alarm"}});
    // A missing next alarm renders as None, which the sensor shows as unknown.
    entity("sensor", "next", "Next alarm",
           {{"state_topic", stateTopic},
            {"value_template", "{{ value_json.next if value_json.next else None }}"},
            {"device_class", "timestamp"}});
    // Whether a peer is connected, from the state's field of the same name.
    // (A plain pair: clang 14 can't capture structured bindings in a lambda.)
    for (const auto& peer :
         {std::pair{"board", "Board"}, std::pair{"clock_device", "Clock device"}}) {
        const std::string field = peer.first;
        entity("binary_sensor", peer.first, peer.second,
               {{"state_topic", stateTopic},
                {"value_template", "{{ 'ON' if value_json." + field + " else 'OFF' }}"},
                {"device_class", "connectivity"},
                {"entity_category", "diagnostic"}});
    }
    // Empty in the one-minute mode (no daily alarm): the pattern takes what
    // the template renders, or the hub refuses the state.
    // The first alarm's time also while it is switched off; off when the
    // list is empty.
    textEntity("alarm", "Alarm time",
               "{{ value_json.alarms[0].time if value_json.alarms | length > 0 else "
               "(value_json.alarm if value_json.alarm else '') }}",
               timeOrOff, 0, 5, "mdi:alarm");
    onSwitch("alarm_on", "Alarm on", "alarm", 0);
    textEntity("days", "Alarm days", "{{ value_json.days }}", "^" + dayList + "$", 3,
               static_cast<int>(kLongestDayList), "mdi:calendar-week", true);
    // Each later alarm of the list: empty while the list is shorter (the
    // config's removal may reach the hub after the state).
    for (int n = 2; n <= announcedAlarmCount(alarms); ++n) {
        const std::string number = std::to_string(n);
        const std::string item = "value_json.alarms[" + std::to_string(n - 1) + "]";
        const std::string present =
            " if value_json.alarms | length > " + std::to_string(n - 1) + " else '' }}";
        textEntity("alarm_" + number, "Alarm " + number + " time", "{{ " + item + ".time" + present,
                   timeOrOff, 0, 5, "mdi:alarm");
        onSwitch("alarm_" + number + "_on", "Alarm " + number + " on", "alarm_" + number, n - 1);
        textEntity("days_" + number, "Alarm " + number + " days", "{{ " + item + ".days" + present,
                   "^((" + dayList + ")?)$", 0, static_cast<int>(kLongestDayList),
                   "mdi:calendar-week", true);
    }
    // The whole list in the --alarm form, or off: a new alarm comes through
    // here. Four alarms with the longest day list, all switched off, take 119
    // characters.
    textEntity("alarms", "Alarms",
               "{% for a in value_json.alarms %}{{ ' ' if not loop.first else '' }}"
               "{{ a.time }}@{{ a.days }}{{ '' if a.on else '/off' }}{% else %}"
               "{{ 'off' if value_json.alarm == 'off' else '' }}{% endfor %}",
               "^\\s*((off|" + listed + "(\\s+" + listed + "){0,3})\\s*)?$", 0,
               static_cast<int>(kLongestCommandValue), "mdi:alarm-multiple", true);
    entity("button", "acknowledge", "Acknowledge",
           {{"command_topic", topicPrefix + "/acknowledge"},
            {"payload_press", "PRESS"},
            {"icon", "mdi:alarm-off"}});
    entity("button", "snooze", "Snooze",
           {{"command_topic", topicPrefix + "/snooze"},
            {"payload_press", "PRESS"},
            {"icon", "mdi:alarm-snooze"}});
    entity("switch", "skip", "Skip the next alarm",
           {{"command_topic", topicPrefix + "/skip/set"},
            {"state_topic", stateTopic},
            {"value_template", "{{ 'ON' if value_json.skip_next else 'OFF' }}"},
            {"icon", "mdi:debug-step-over"}});
    entity("sensor", "last_rang", "Last rang",
           {{"state_topic", stateTopic},
            {"value_template", "{{ value_json.last_rang if value_json.last_rang else None }}"},
            {"device_class", "timestamp"}});
    return messages;
}

// One key=value line for each setting that is set; a missing line means unset. parseStateFile
// refuses keys it doesn't know, so a new line needs its branch there too. The alarms text is
// written as it stands and must be a list parseAlarmList accepts, or the whole file is refused at
// the next read.
std::string formatStateFile(const SavedSettings& settings) {
    std::string out;
    if (settings.hasAlarm)
        out += "alarm=" +
               (settings.alarm == kAlarmOff ? std::string("off") : formatAlarm(settings.alarm)) +
               "\n";
    if (settings.hasDays) out += "days=" + formatDayList(settings.days) + "\n";
    if (settings.hasAcknowledged)
        out += "acknowledged=" + std::to_string(settings.acknowledged) + "\n";
    if (settings.hasAlarms) out += "alarms=" + settings.alarms + "\n";
    if (settings.skipNext) out += "skip=on\n";
    if (settings.hasAnnounced) {
        // The count only when it matters: files of one alarm stay as they were.
        Json announced = Json::array({settings.announcedDiscovery, settings.announcedTopic});
        // Three alarms give, for instance, ["homeassistant","alarm",3]; with one alarm the array
        // ends after the two prefixes, and the reader leaves the count at its default.
        if (settings.announcedAlarms > 1) announced.push_back(settings.announcedAlarms);
        out += "announced=" + text(announced) + "\n";
    }
    return out;
}

// All or nothing: lines are gathered in a fresh record, and an unknown key, a repeated one or a
// bad value refuses the whole text. On success settings is replaced entirely, so fields without a
// line go back to their defaults; an empty text succeeds that way.
bool parseStateFile(std::string_view text, SavedSettings& settings) {
    SavedSettings parsed;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The last line may lack its newline; start then moves past the end and the loop stops.
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        // The '=' is part of each comparison, which keeps "alarm=" and "alarms=" apart whatever
        // the order of the branches.
        if (line.substr(0, 6) == "alarm=") {
            if (parsed.hasAlarm || !parseAlarmPayload(line.substr(6), parsed.alarm)) return false;
            parsed.hasAlarm = true;
        } else if (line.substr(0, 5) == "days=") {
            if (parsed.hasDays || !parseDayList(line.substr(5), parsed.days)) return false;
            parsed.hasDays = true;
        } else if (line.substr(0, 13) == "acknowledged=") {
            if (parsed.hasAcknowledged || !parseSeconds(line.substr(13), parsed.acknowledged))
                return false;
            parsed.hasAcknowledged = true;
        } else if (line.substr(0, 7) == "alarms=") {
            // Parsed only to check it: the list and the off flag are dropped, and the text itself
            // is kept.
            std::vector<AlarmTime> alarms;
            bool off = false;
            if (parsed.hasAlarms || !parseAlarmList(line.substr(7), alarms, off).empty())
                return false;
            parsed.hasAlarms = true;
            parsed.alarms = std::string(line.substr(7));
        } else if (line == "skip=on") {
            if (parsed.skipNext) return false;
            parsed.skipNext = true;
        } else if (line.substr(0, 10) == "announced=") {
            // With exceptions off, malformed JSON yields a discarded value, which is no array and
            // is refused below. That test has to come before the size and the elements are looked
            // at.
            const Json prefixes = Json::parse(line.substr(10), nullptr, false);
            if (parsed.hasAnnounced || !prefixes.is_array() ||
                (prefixes.size() != 2 && prefixes.size() != 3) || !prefixes[0].is_string() ||
                !prefixes[1].is_string())
                return false;
            if (prefixes.size() == 3) {
                // The type is tested before the number is read, and the range as 64 bits before it
                // is narrowed to int.
                if (!prefixes[2].is_number_integer() || prefixes[2].get<int64_t>() < 1 ||
                    prefixes[2].get<int64_t>() > kMaxAlarms)
                    return false;
                parsed.announcedAlarms = prefixes[2].get<int>();
            }
            parsed.hasAnnounced = true;
            parsed.announcedDiscovery = prefixes[0].get<std::string>();
            parsed.announcedTopic = prefixes[1].get<std::string>();
        } else {
            return false;
        }
    }
    settings = parsed;
    return true;
}

// At least 1, because the first alarm's entities are announced even when the list is empty. Going
// from no alarm to one thus changes nothing in discovery.
int announcedAlarmCount(int alarms) {
    return alarms < 1 ? 1 : alarms > kMaxAlarms ? kMaxAlarms : alarms;
}

namespace {

// What saved records as announced; none when nothing is.
std::vector<MqttMessage> announcedBefore(const SavedSettings& saved) {
    // The old topics are rebuilt, not stored. An object renamed in discoveryMessages is therefore
    // looked for under its new name, and the config retained under the old one is not found.
    if (!saved.hasAnnounced) return {};
    return discoveryMessages(saved.announcedTopic, saved.announcedDiscovery, "",
                             saved.announcedAlarms);
}

bool hasTopic(const std::vector<MqttMessage>& messages, const std::string& topic) {
    for (const MqttMessage& m : messages)
        if (m.topic == topic) return true;
    return false;
}

}  // namespace

// The topics of the last announcement that the present one lacks; the caller clears them with an
// empty retained message. Going from three alarms to two yields the configs of alarm_3 and days_3.
// With an empty discovery prefix nothing is announced now, so every recorded topic is returned.
std::vector<std::string> discoveryTopicsToRemove(const SavedSettings& saved,
                                                 const std::string& topicPrefix,
                                                 const std::string& discoveryPrefix, int alarms) {
    std::vector<std::string> removed;
    std::vector<MqttMessage> now;
    if (!discoveryPrefix.empty()) now = discoveryMessages(topicPrefix, discoveryPrefix, "", alarms);
    for (MqttMessage& before : announcedBefore(saved))
        if (!hasTopic(now, before.topic)) removed.push_back(std::move(before.topic));
    return removed;
}

// Only the difference, removals first: from one alarm to two it holds the configs of alarm_2 and
// days_2. A topic in both sets is left out even if its payload, such as the version, differs; the
// full announcement after a connect covers that. No topic is both removed and added.
std::vector<MqttMessage> discoveryChanges(const SavedSettings& saved,
                                          const std::string& topicPrefix,
                                          const std::string& discoveryPrefix,
                                          const std::string& version, int alarms) {
    std::vector<MqttMessage> changes;
    for (std::string& topic : discoveryTopicsToRemove(saved, topicPrefix, discoveryPrefix, alarms))
        changes.push_back({std::move(topic), ""});
    if (discoveryPrefix.empty()) return changes;
    const std::vector<MqttMessage> before = announcedBefore(saved);
    for (MqttMessage& m : discoveryMessages(topicPrefix, discoveryPrefix, version, alarms))
        if (!hasTopic(before, m.topic)) changes.push_back(std::move(m));
    return changes;
}

// Updates the record in memory and tells whether it differs, so that the caller writes the state
// file only when needed. With discovery off the fields are reset, and the next comparison finds
// nothing left to remove.
bool recordAnnouncement(SavedSettings& saved, const std::string& topicPrefix,
                        const std::string& discoveryPrefix, int alarms) {
    SavedSettings now = saved;
    now.hasAnnounced = !discoveryPrefix.empty();
    now.announcedDiscovery = now.hasAnnounced ? discoveryPrefix : "";
    now.announcedTopic = now.hasAnnounced ? topicPrefix : "";
    // Clamped as the client clamps before comparing; a raw 0 here would look like a change on
    // every pass.
    now.announcedAlarms = now.hasAnnounced ? announcedAlarmCount(alarms) : 1;
    const bool changed = now.hasAnnounced != saved.hasAnnounced ||
                         now.announcedDiscovery != saved.announcedDiscovery ||
                         now.announcedTopic != saved.announcedTopic ||
                         now.announcedAlarms != saved.announcedAlarms;
    saved = std::move(now);
    return changed;
}

// Takes HOST, HOST:PORT, [IPV6] and [IPV6]:PORT; the host is returned without brackets. A colon
// with nothing after it is refused rather than read as the default port.
bool parseBrokerAddress(std::string_view text, std::string& host, int& port) {
    std::string_view name = text;
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        name = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            portText = rest.substr(1);
            if (portText.empty()) return false;
        }
    } else {
        const std::size_t colon = text.find(':');
        if (colon != std::string_view::npos) {
            // A second colon means an IPv6 address without brackets, where "::1:1883" could be an
            // address alone or one with a port. It must be written "[::1]:1883".
            if (text.find(':', colon + 1) != std::string_view::npos) return false;
            name = text.substr(0, colon);
            portText = text.substr(colon + 1);
            if (portText.empty()) return false;
        }
    }
    if (name.empty()) return false;
    for (const char c : name)
        if (isSpace(c) || c == '/' || c == '\0') return false;
    // MQTT's registered port, kept when the text names none.
    uint64_t value = 1883;
    // At most five characters, so zeros in front can't stretch the number; port 0 is refused as
    // well.
    if (!portText.empty() &&
        (portText.size() > 5 || !parseDigits(portText, 65535, value) || value < 1))
        return false;
    host = name;
    port = static_cast<int>(value);
    return true;
}
