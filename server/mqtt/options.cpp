#include "server/mqtt/options.h"

#include <cstdlib>

#include "server/mqtt/state_file.h"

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
            if (!isValidTopicPrefix(text))
                return "invalid MQTT topic prefix '" + text +
                       "': expected a topic without + or # that neither starts nor ends with /";
            settings.topic = text;
            return "";
        case kOptionMqttUser:
            settings.user = text;
            return "";
        case kOptionMqttTls:
            // Alone it turns TLS on; the unit's empty setting leaves it off.
            if (value == nullptr || text == "yes") {
                settings.tls = true;
                return "";
            }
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
            if (!isValidTopicPrefix(text))
                return "invalid discovery prefix '" + text + "': expected a topic prefix or off";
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
    if (settings.host.empty()) return "";
    if (!settings.user.empty()) {
        std::string error;
        if (!loadMqttPassword(settings.password, error)) return error;
    }
    if (settings.stateDirectory.empty()) {
        // systemd lists several directories separated by colons: the first is ours.
        const char* fromUnit = std::getenv("STATE_DIRECTORY");
        if (fromUnit != nullptr) {
            const std::string all = fromUnit;
            settings.stateDirectory = all.substr(0, all.find(':'));
        }
    }
    return "";
}
