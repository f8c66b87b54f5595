// alarm_server: rings the board's alarm one minute after start, daily, and
// feeds the Bluetooth clock device the time.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alarm_control.h"
#include "bluetoothThread.h"
#include "common/device_address.h"
#include "common/io.h"
#include "init.h"
#include "mqtt.h"
#include "mqtt_options.h"
#include "socket.h"
#include "state_file.h"
#include "time.h"

namespace {

// Takes the MQTT options out of argv; the rest stays for the plain steps.
std::vector<char*> takeMqttOptions(int argc, char** argv, MqttSettings& settings) {
    struct Name {
        const char* name;
        int code;
    };
    static const Name names[] = {{"--mqtt", kOptionMqtt},           {"--mqtt-topic", kOptionMqttTopic},
                                 {"--mqtt-user", kOptionMqttUser},  {"--mqtt-tls", kOptionMqttTls},
                                 {"--mqtt-discovery", kOptionMqttDiscovery},
                                 {"--state-dir", kOptionStateDir}};
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        const char* equals = std::strchr(word, '=');
        const std::size_t length = equals ? static_cast<std::size_t>(equals - word) : std::strlen(word);
        int code = 0;
        for (const Name& n : names)
            if (std::strlen(n.name) == length && std::strncmp(word, n.name, length) == 0) code = n.code;
        if (code == 0) {
            rest.push_back(argv[i]);
            continue;
        }
        const std::string error = takeMqttOption(settings, code, equals ? equals + 1 : nullptr);
        if (!error.empty()) {
            std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
            std::exit(1);
        }
    }
    const std::string error = finishMqttSettings(settings);
    if (!error.empty()) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        std::exit(1);
    }
    rest.push_back(nullptr);
    return rest;
}

}  // namespace

int main(int argc, char** argv) {
    setUpProcessIo();
    static MqttSettings mqtt;
    std::vector<char*> args = takeMqttOptions(argc, argv, mqtt);
    static ServerContext context;
    context.record = nullptr;
    AlarmRecord* record = initMain(static_cast<int>(args.size()) - 1, args.data(), &context.mutex);
    if (record == nullptr) std::exit(1);
    context.record = record;
    AlarmControl* control = alarmControl();
    publishClock(record, control);
    setAlarmSetting(record, control, kAlarmOneMinute, kEveryDay);
    if (!mqtt.host.empty()) {
        std::string error;
        if (mqtt.stateDirectory.empty()) {
            std::puts("no state directory: an alarm set over MQTT is not kept across restarts");
        } else if (loadStateFile(mqtt.stateDirectory, mqtt.saved, error)) {
            setAlarmSetting(record, control,
                            mqtt.saved.hasAlarm ? mqtt.saved.alarm : kAlarmOneMinute,
                            mqtt.saved.hasDays ? mqtt.saved.days : kEveryDay);
        } else {
            std::printf("%s; the options' alarm holds\n",
                        error.empty() ? "no saved alarm" : error.c_str());
        }
        startMqtt(mqtt, record, control);
    }
    updateTime(record);
    publishClock(record, control);
    serverOpen(args.data(), &context);
    bluetoothConnect(kDeviceAddress, record);
    for (;;) {
        applyAlarmRequests(record, control);
        updateTime(record);
        publishClock(record, control);
        sleep(1);
    }
}
