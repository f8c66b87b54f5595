#include "server/mqtt/format.h"

#include <cstdio>

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A JSON string literal.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Builds one JSON object, member by member.
struct JsonObject {
    std::string text = "{";
    void raw(std::string_view key, std::string_view value) {
        if (text.size() > 1) text += ',';
        text += quoted(key);
        text += ':';
        text += value;
    }
    void str(std::string_view key, std::string_view value) { raw(key, quoted(value)); }
    std::string done() const { return text + "}"; }
};

// Seconds since 1970: 1 to 12 digits.
bool parseSeconds(std::string_view text, int64_t& seconds) {
    if (text.empty() || text.size() > 12) return false;
    int64_t value = 0;
    for (const char c : text) {
        if (!isDigit(c)) return false;
        value = value * 10 + (c - '0');
    }
    seconds = value;
    return true;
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
        case Phase::Idle:
            break;
    }
    return "idle";
}

std::string formatStateJson(const StateView& state) {
    JsonObject json;
    if (state.alarm == kAlarmOneMinute)
        json.raw("alarm", "null");
    else if (state.alarm == kAlarmOff)
        json.str("alarm", "off");
    else
        json.str("alarm", formatAlarm(state.alarm));
    json.str("days", formatDayList(state.days));
    json.str("phase", phaseName(state.phase));
    if (state.hasRemaining) {
        char remaining[24];
        std::snprintf(remaining, sizeof remaining, "%d:%02d",
                      static_cast<int>(state.remainingHours),
                      static_cast<int>(state.remainingMinutes));
        json.str("remaining", remaining);
    } else {
        json.raw("remaining", "null");
    }
    json.raw("led", state.led != 0 ? "1" : "0");
    json.raw("buzzer", state.buzzer != 0 ? "1" : "0");
    json.raw("motor", state.motor != 0 ? "1" : "0");
    json.raw("board", state.board ? "true" : "false");
    json.raw("clock_device", state.clockDevice ? "true" : "false");
    if (state.next.empty())
        json.raw("next", "null");
    else
        json.str("next", state.next);
    return json.done();
}

bool parseAlarmPayload(std::string_view payload, int32_t& alarm) {
    const std::string_view s = trim(payload);
    if (s == "off") {
        alarm = kAlarmOff;
        return true;
    }
    const std::size_t colon = s.find(':');
    if (colon != 1 && colon != 2) return false;
    if (s.size() != colon + 3) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (i != colon && !isDigit(s[i])) return false;
    const int hour = colon == 1 ? s[0] - '0' : (s[0] - '0') * 10 + (s[1] - '0');
    const int minute = (s[colon + 1] - '0') * 10 + (s[colon + 2] - '0');
    if (hour > 23 || minute > 59) return false;
    alarm = hour * 60 + minute;
    return true;
}

std::string deviceId(const std::string& topicPrefix) {
    std::string id = topicPrefix;
    for (char& c : id) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '-';
        if (!keep) c = '_';
    }
    return id;
}

bool isValidTopicPrefix(std::string_view prefix) {
    if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/') return false;
    for (const char c : prefix)
        if (c == '+' || c == '#' || c == '\0') return false;
    return true;
}

std::vector<MqttMessage> discoveryMessages(const std::string& topicPrefix,
                                           const std::string& discoveryPrefix,
                                           const std::string& version) {
    const std::string id = deviceId(topicPrefix);
    const std::string stateTopic = topicPrefix + "/state";

    JsonObject device;
    // Appended, not "[" + ...: g++ 12 at -O3 warns falsely (-Wrestrict) on that form.
    std::string identifiers = "[";
    identifiers += quoted(id);
    identifiers += "]";
    device.raw("identifiers", identifiers);
    device.str("name", "Alarm clock");
    device.str("model", "alarm_server");
    device.str("sw_version", version);
    const std::string deviceJson = device.done();

    std::vector<MqttMessage> messages;
    // Members every entity shares, then its own, then the device.
    auto entity = [&](const char* component, const char* object, const char* name,
                      auto&& ownMembers) {
        JsonObject json;
        json.str("name", name);
        json.str("unique_id", id + "_" + object);
        json.str("availability_topic", topicPrefix + "/status");
        json.str("payload_available", "online");
        json.str("payload_not_available", "offline");
        ownMembers(json);
        json.raw("device", deviceJson);
        messages.push_back(
            {discoveryPrefix + "/" + component + "/" + id + "/" + object + "/config", json.done()});
    };

    entity("sensor", "phase", "Phase", [&](JsonObject& json) {
        json.str("state_topic", stateTopic);
        json.str("value_template", "{{ value_json.phase }}");
        json.str("device_class", "enum");
        json.raw("options", R"(["idle","window","ringing","acknowledged"])");
        json.str("icon", "mdi:alarm");
    });
    entity("sensor", "next", "Next alarm", [&](JsonObject& json) {
        json.str("state_topic", stateTopic);
        // A missing next alarm renders as None, which the sensor shows as unknown.
        json.str("value_template", "{{ value_json.next if value_json.next else None }}");
        json.str("device_class", "timestamp");
    });
    // Whether a peer is connected, from the state's field of the same name.
    // (A plain pair: clang 14 can't capture structured bindings in a lambda.)
    for (const auto& peer :
         {std::pair{"board", "Board"}, std::pair{"clock_device", "Clock device"}}) {
        const char* field = peer.first;
        entity("binary_sensor", field, peer.second, [&](JsonObject& json) {
            json.str("state_topic", stateTopic);
            json.str("value_template",
                     std::string("{{ 'ON' if value_json.") + field + " else 'OFF' }}");
            json.str("device_class", "connectivity");
            json.str("entity_category", "diagnostic");
        });
    }
    entity("text", "alarm", "Alarm time", [&](JsonObject& json) {
        json.str("state_topic", stateTopic);
        json.str("value_template", "{{ value_json.alarm if value_json.alarm else '' }}");
        json.str("command_topic", topicPrefix + "/alarm/set");
        json.str("pattern", "^(([01]?[0-9]|2[0-3]):[0-5][0-9]|off)$");
        json.raw("min", "0");
        json.raw("max", "5");
        json.str("mode", "text");
        json.str("icon", "mdi:alarm");
    });
    entity("text", "days", "Alarm days", [&](JsonObject& json) {
        json.str("state_topic", stateTopic);
        json.str("value_template", "{{ value_json.days }}");
        json.str("command_topic", topicPrefix + "/days/set");
        json.str("pattern",
                 "^(mon|tue|wed|thu|fri|sat|sun)(-(mon|tue|wed|thu|fri|sat|sun))?"
                 "(,(mon|tue|wed|thu|fri|sat|sun)(-(mon|tue|wed|thu|fri|sat|sun))?)*$");
        json.raw("min", "3");
        json.raw("max", "64");
        json.str("mode", "text");
        json.str("icon", "mdi:calendar-week");
    });
    entity("button", "acknowledge", "Acknowledge", [&](JsonObject& json) {
        json.str("command_topic", topicPrefix + "/acknowledge");
        json.str("payload_press", "PRESS");
        json.str("icon", "mdi:alarm-off");
    });
    return messages;
}

std::string formatStateFile(const SavedSettings& settings) {
    std::string out;
    if (settings.hasAlarm)
        out += "alarm=" +
               (settings.alarm == kAlarmOff ? std::string("off") : formatAlarm(settings.alarm)) +
               "\n";
    if (settings.hasDays) out += "days=" + formatDayList(settings.days) + "\n";
    if (settings.hasAcknowledged)
        out += "acknowledged=" + std::to_string(settings.acknowledged) + "\n";
    return out;
}

bool parseStateFile(std::string_view text, SavedSettings& settings) {
    SavedSettings parsed;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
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
        } else {
            return false;
        }
    }
    settings = parsed;
    return true;
}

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
            if (text.find(':', colon + 1) != std::string_view::npos) return false;
            name = text.substr(0, colon);
            portText = text.substr(colon + 1);
            if (portText.empty()) return false;
        }
    }
    if (name.empty()) return false;
    for (const char c : name)
        if (isSpace(c) || c == '/' || c == '\0') return false;
    int value = 1883;
    if (!portText.empty()) {
        if (portText.size() > 5) return false;
        value = 0;
        for (const char c : portText) {
            if (!isDigit(c)) return false;
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535) return false;
    }
    host = name;
    port = value;
    return true;
}
