#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/options.h"

namespace {

struct Parsed {
    ParseStatus status;
    ServerOptions options;
    std::string error;
};

Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "alarm_server");
    words.push_back("5000");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    Parsed p;
    p.status = parseServerOptions(static_cast<int>(words.size()), argv.data(), p.options, p.error);
    return p;
}

TEST(MqttOptions, ValuesAndDefaults) {
    Parsed p = parse({});
    ASSERT_EQ(p.status, ParseStatus::Run);
    EXPECT_TRUE(p.options.mqtt.host.empty());
    EXPECT_EQ(p.options.mqtt.topic, "alarm_clock");
    EXPECT_EQ(p.options.mqtt.discovery, "homeassistant");
    EXPECT_FALSE(p.options.mqtt.tls);

    p = parse({"--mqtt=broker:8883", "--mqtt-topic=home/bed", "--mqtt-user=alarm",
               "--mqtt-discovery=off", "--state-dir=/var/lib/x", "--mqtt-tls"});
    ASSERT_EQ(p.status, ParseStatus::Run) << p.error;
    EXPECT_EQ(p.options.mqtt.host, "broker");
    EXPECT_EQ(p.options.mqtt.port, 8883);
    EXPECT_EQ(p.options.mqtt.topic, "home/bed");
    EXPECT_EQ(p.options.mqtt.user, "alarm");
    EXPECT_TRUE(p.options.mqtt.discovery.empty());
    EXPECT_EQ(p.options.mqtt.stateDirectory, "/var/lib/x");
    EXPECT_TRUE(p.options.mqtt.tls);
    EXPECT_EQ(p.options.positional.size(), 1u);
}

TEST(MqttOptions, TlsAloneOrWithAValueAsTheUnitPassesIt) {
    // The unit passes --mqtt-tls=${ALARM_SERVER_MQTT_TLS}: empty must mean off.
    const struct {
        const char* word;
        bool ok;
        bool tls;
    } rows[] = {{"--mqtt-tls", true, true},
                {"--mqtt-tls=", true, false},
                {"--mqtt-tls=yes", true, true},
                {"--mqtt-tls=no", true, false},
                {"--mqtt-tls=on", false, false}};
    for (const auto& row : rows) {
        Parsed p = parse({"--mqtt=broker", row.word});
        EXPECT_EQ(p.status == ParseStatus::Run, row.ok) << row.word << ": " << p.error;
        if (row.ok) {
            EXPECT_EQ(p.options.mqtt.tls, row.tls) << row.word;
        }
    }
}

TEST(MqttOptions, BadValuesAreRefusedEmptyOnesKeepTheDefault) {
    for (const char* bad : {"--mqtt=:1883", "--mqtt=broker:0", "--mqtt=broker:99999",
                            "--mqtt-topic=a/#", "--mqtt-topic=/a", "--mqtt-discovery=ha/+"}) {
        Parsed p = parse({bad});
        EXPECT_EQ(p.status, ParseStatus::Error) << bad;
        EXPECT_NE(p.error.find("alarm_server: "), std::string::npos) << p.error;
    }
    Parsed p = parse({"--mqtt=", "--mqtt-topic=", "--mqtt-discovery=", "--mqtt-user="});
    ASSERT_EQ(p.status, ParseStatus::Run) << p.error;
    EXPECT_TRUE(p.options.mqtt.host.empty());
    EXPECT_EQ(p.options.mqtt.topic, "alarm_clock");
    EXPECT_EQ(p.options.mqtt.discovery, "homeassistant");
}

}  // namespace
