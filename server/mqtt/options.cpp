/*
 * Turns MQTT option values into an MqttSettings and refuses text that the protocol cannot carry.
 * takeMqttOption judges one value at a time and stores it; finishMqttSettings has to run after the
 * last option, because the length check needs both prefixes and the password is loaded only for a
 * user name. Errors travel as text, with an empty string for success. The length check goes
 * through the full list from serverTopics, which takes its command topics from allCommands, so a
 * command added to that table is checked here as well.
 */
#include "server/mqtt/options.h"

#include <mosquitto.h>

#include <cstdio>
#include <cstdlib>

#include "server/mqtt/session.h"
#include "server/mqtt/state_file.h"

// An empty value acts in two ways: for the broker, the user and the state directory it clears what
// an earlier option set, while for the two prefixes it leaves the earlier value standing. A
// refused prefix, user name or TLS value leaves the settings unchanged.
std::string takeMqttOption(MqttSettings& settings, int code, const char* value) {
    const std::string text = value != nullptr ? value : "";
    switch (code) {
        case kOptionMqtt:
            if (text.empty()) {
                settings.host.clear();
                return "";
            }
            if (!parseBrokerAddress(text, settings.host, settings.port))
                return "invalid MQTT broker '" + text + "': expected HOST or HOST:PORT (1-65535)";
            return "";
        case kOptionMqttTopic:
            if (text.empty()) return "";
            if (const std::string problem = topicPrefixProblem(text); !problem.empty())
                return "invalid MQTT topic prefix '" + shownText(text) + "': " + problem;
            settings.topic = text;
            return "";
        case kOptionMqttUser:
            if (const std::string problem = userNameProblem(text); !problem.empty())
                return "invalid MQTT user name '" + shownText(text) + "': " + problem;
            settings.user = text;
            return "";
        case kOptionMqttTls:
            // Alone it turns TLS on; the unit's empty setting leaves it off.
            if (value == nullptr || text == "yes") {
                settings.tls = true;
                return "";
            }
            // text is empty for a null value too, so the null test has to come before this one;
            // swapped, a bare --mqtt-tls would turn TLS off.
            if (text.empty() || text == "no") {
                settings.tls = false;
                return "";
            }
            return "invalid --mqtt-tls value '" + text + "': expected yes or no";
        case kOptionMqttDiscovery:
            if (text.empty()) return "";
            if (text == "off") {
                settings.discovery.clear();
                return "";
            }
            if (const std::string problem = topicPrefixProblem(text); !problem.empty())
                return "invalid discovery prefix '" + shownText(text) + "': " + problem +
                       " (or off)";
            settings.discovery = text;
            return "";
        case kOptionStateDir:
            settings.stateDirectory = text;
            return "";
        default:
            return "unknown option";
    }
}

std::string finishMqttSettings(MqttSettings& settings) {
    // With no broker set, a missing password or an overlong topic does not stop the start; the
    // state directory then stays as the options left it.
    if (settings.host.empty()) return "";
    if (std::string problem = topicLengthProblem(settings.topic, settings.discovery);
        !problem.empty())
        return problem;
    if (!settings.user.empty()) {
        std::string error;
        if (!loadMqttPassword(settings.password, error)) return error;
    }
    if (settings.stateDirectory.empty()) {
        // systemd lists several directories separated by colons: the first is ours.
        const char* fromUnit = std::getenv("STATE_DIRECTORY");
        // Without a colon find gives npos and substr takes the whole value; /var/lib/a:/var/lib/b
        // gives /var/lib/a.
        if (fromUnit != nullptr) {
            const std::string all = fromUnit;
            settings.stateDirectory = all.substr(0, all.find(':'));
        }
    }
    return "";
}

namespace {

// Valid UTF-8 without the characters MQTT forbids or the broker refuses
// (NUL, control characters, non-characters), by libmosquitto's own check.
const std::string kNoDiscovery;

// The size test comes first because it keeps the cast to int in range.
bool isMqttText(std::string_view text) {
    return text.size() <= kMaxTopicBytes &&
           mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) == MOSQ_ERR_SUCCESS;
}

}  // namespace

// The empty test guards front(), and length is tested before isMqttText so that it gets its own
// reason. A long prefix that passes here can still fail later: 65530 bytes pass, but "/status"
// makes them 65537, which topicLengthProblem refuses.
std::string topicPrefixProblem(std::string_view prefix) {
    if (prefix.empty()) return "empty";
    if (prefix.size() > kMaxTopicBytes) return "longer than the 65535 bytes of an MQTT topic";
    if (!isMqttText(prefix)) return "not UTF-8 without control characters, as MQTT requires";
    if (prefix.front() == '$') return "topics starting with $ are the broker's own";
    if (!isValidTopicPrefix(prefix))
        return "expected a topic without + or # that neither starts nor ends with /";
    return "";
}

std::string userNameProblem(std::string_view user) {
    if (!isMqttText(user)) return "not UTF-8 without control characters, as MQTT requires";
    return "";
}

// The version is left empty because only the topics of the discovery messages are kept.
std::vector<std::string> serverTopics(const std::string& topicPrefix,
                                      const std::string& discoveryPrefix) {
    std::vector<std::string> topics;
    for (const char* leaf : {"status", "state"}) topics.push_back(topicPrefix + "/" + leaf);
    for (const Command command : allCommands())
        topics.push_back(topicPrefix + "/" + commandLeaf(command));
    if (discoveryPrefix.empty()) return topics;
    topics.push_back(discoveryPrefix + "/status");
    // With the entities of every alarm the list can hold.
    for (MqttMessage& m : discoveryMessages(topicPrefix, discoveryPrefix, "", kMaxAlarms))
        topics.push_back(std::move(m.topic));
    return topics;
}

// The first pass leaves discovery out, so a failure there is the topic prefix's; one found only in
// the second pass is put down to the discovery prefix. The message shows the last 24 bytes, which
// hold the leaf; substr stays in range since the topic is over 65535 bytes.
std::string topicLengthProblem(const std::string& topicPrefix, const std::string& discoveryPrefix) {
    // The topic prefix alone first, so that the message names the prefix at fault.
    for (const std::string* discovery : {&kNoDiscovery, &discoveryPrefix})
        for (const std::string& topic : serverTopics(topicPrefix, *discovery))
            if (topic.size() > kMaxTopicBytes)
                return std::string(discovery->empty() ? "invalid MQTT topic prefix"
                                                      : "invalid discovery prefix") +
                       ": the topic ..." + shownText(topic.substr(topic.size() - 24)) + " has " +
                       std::to_string(topic.size()) + " bytes, MQTT carries at most " +
                       std::to_string(kMaxTopicBytes);
    return "";
}

std::string shownText(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Counts output, not input: an escaped byte takes four characters, so the text can reach
        // 63 before the dots. A text of exactly 60 printable characters gets no dots.
        if (out.size() >= 60) return out + "...";
        // Without the cast a byte such as 0xc3 could be negative and print as ffffffc3.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        }
    }
    return out;
}
