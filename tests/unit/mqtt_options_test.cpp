/*
 * Runs the server's option parser on made-up command lines and checks the MQTT settings it fills
 * in or the error it reports. Most tests go through one helper that builds an argv, calls the
 * parser and returns status, options and error text together, so each parse starts from fresh
 * options. The last test leaves the parser aside: it calls the topic length check directly with
 * sizes on either side of the limit, then compares the list of server topics with those that
 * discovery messages and commands use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/mqtt/session.h"
#include "server/options.h"

namespace {

struct Parsed {
    ParseStatus status;
    ServerOptions options;
    std::string error;
};

// Wraps the words under test into a full command line, with the program name in front and one
// positional argument, 5000, behind. The vector is taken by value because it is changed here.
Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "alarm_server");
    words.push_back("5000");
    std::vector<char*> argv;
    // The pointers are taken only once the vector has stopped growing: a reallocation moves the
    // strings and would leave earlier data() pointers dangling.
    for (std::string& w : words) argv.push_back(w.data());
    // A null pointer ends argv as it does for main, but it is not counted: parse({}) passes a
    // count of 2.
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
    // "off" is not kept as a prefix of that name; it empties the string. That differs from an
    // empty value, which keeps the default.
    EXPECT_TRUE(p.options.mqtt.discovery.empty());
    EXPECT_EQ(p.options.mqtt.stateDirectory, "/var/lib/x");
    EXPECT_TRUE(p.options.mqtt.tls);
    // The one positional argument is the 5000 that parse() appends, so none of the options was
    // taken for an argument.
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
        // A refused word has no tls value to compare, so the false in the row for "on" is never
        // read.
        if (row.ok) {
            EXPECT_EQ(p.options.mqtt.tls, row.tls) << row.word;
        }
    }
}

TEST(MqttOptions, BadValuesAreRefusedEmptyOnesKeepTheDefault) {
    // The broker values fail for a missing host and for ports outside 1 to 65535; the prefixes
    // fail for a wildcard or a leading slash.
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

// What MQTT cannot carry is refused at start: bytes that are not UTF-8 or
// are control characters (the broker drops the connection; the library logs
// in anonymously for such a user name), the broker's $ topics, wildcards.
TEST(MqttOptions, PrefixesAndUserNamesMqttCannotCarryAreRefused) {
    // A user name may start with $ or hold wildcards: it is no topic.
    const struct {
        // Some literals below are split after a hex escape because an escape takes in every hex
        // digit that follows: without the split, the c of "che" would become part of \xbc.
        std::string value;
        // ok applies to the value as topic prefix and as discovery prefix alike, userOk to the
        // same value as a user name.
        bool ok;
        bool userOk;
    } rows[] = {
        {"alarm_clock", true, true},
        {"home/bed room", true, true},
        {"K\xc3\xbc"
         "che",
         true, true},  // UTF-8
        {"a$b", true, true},
        {"alarm\xff", false, false},
        {"al\x01"
         "arm",
         false, false},
        {"alarm\x7f", false, false},
        {"a\xc2\x85"
         "b",
         false, false},  // C1 control
        {"a\xed\xa0\x80"
         "b",
         false, false},  // a UTF-16 surrogate
        {"a\xc0\xaf"
         "b",
         false, false},  // an over-long /
        {"$SYS", false, true},
        {"$share/x", false, true},
        {"a/+/b", false, true},
        {"a#", false, true},
        {"/a", false, true},
        {std::string(70000, 'a'), false, false},
    };
    for (const auto& row : rows) {
        const std::string shown = shownText(row.value);
        for (const char* option : {"--mqtt-topic=", "--mqtt-discovery="}) {
            Parsed p = parse({"--mqtt=broker", option + row.value});
            EXPECT_EQ(p.status == ParseStatus::Run, row.ok) << option << shown << ": " << p.error;
            if (!row.ok) {
                // The refused value may hold control bytes or 70000 characters, yet the message
                // must stay on one line and under 300 bytes, so it cannot quote such a value
                // whole.
                EXPECT_EQ(p.error.find_first_of("\n\r"), std::string::npos) << p.error;
                EXPECT_LT(p.error.size(), 300u);
            }
        }
        // A user name is freed from the topic rules only. Bad bytes still fail, and so do 70000
        // characters, since an MQTT string has a two-byte length and ends at 65535.
        Parsed p = parse({"--mqtt=broker", "--mqtt-user=" + row.value});
        EXPECT_EQ(p.status == ParseStatus::Run, row.userOk) << "user " << shown << ": " << p.error;
    }
}

// A prefix short enough alone can still make a topic longer than MQTT
// carries, with the discovery topics' parts around it.
TEST(MqttOptions, EveryTopicFitsInAnMqttTopic) {
    // The longest topic: DISCOVERY/binary_sensor/NODE/clock_device/config.
    const std::size_t around = std::string("/binary_sensor//clock_device/config").size();
    // around is 35 bytes, and the topic prefix serves as NODE, so the pair fits while topic +
    // discovery + 35 <= kMaxTopicBytes. The second row gives exactly the limit, the third one byte
    // more.
    const struct {
        std::size_t topic, discovery;
        bool ok;
        // The prefix the message must name. In the last row the topic prefix is too long even
        // without discovery, so it is blamed first.
        const char* blamed;
    } rows[] = {
        {11, 13, true, ""},
        {kMaxTopicBytes - around - 1, 1, true, ""},
        {kMaxTopicBytes - around, 1, false, "discovery prefix"},
        {1, kMaxTopicBytes - around - 1, true, ""},
        {1, kMaxTopicBytes - around, false, "discovery prefix"},
        {kMaxTopicBytes - std::string("/acknowledge").size(), 0, true, ""},
        {kMaxTopicBytes - std::string("/acknowledge").size() + 1, 0, false, "topic prefix"},
        {kMaxTopicBytes, 5, false, "topic prefix"},
    };
    for (const auto& row : rows) {
        const std::string topic(row.topic, 't');
        const std::string discovery(row.discovery, 'd');
        const std::string problem = topicLengthProblem(topic, discovery);
        EXPECT_EQ(problem.empty(), row.ok) << row.topic << " " << row.discovery << ": " << problem;
        EXPECT_NE(problem.find(row.blamed), std::string::npos) << problem;
        EXPECT_LT(problem.size(), 200u);
        // The verdict is held against the real topics: for an accepted pair, none of them may
        // exceed the limit.
        for (const std::string& t : serverTopics(topic, discovery))
            if (row.ok) {
                EXPECT_LE(t.size(), kMaxTopicBytes);
            }
    }
    // The comparison runs one way: a topic in use but absent from serverTopics fails, while a
    // surplus entry there goes unnoticed.
    const auto topics = serverTopics("alarm_clock", "homeassistant");
    // The topics checked are the ones announced, with every alarm's
    // entities, and the ones subscribed to.
    for (const MqttMessage& m : discoveryMessages("alarm_clock", "homeassistant", "1", kMaxAlarms))
        EXPECT_NE(std::find(topics.begin(), topics.end(), m.topic), topics.end()) << m.topic;
    for (const Command command : allCommands()) {
        const std::string topic = std::string("alarm_clock/") + commandLeaf(command);
        EXPECT_NE(std::find(topics.begin(), topics.end(), topic), topics.end()) << topic;
    }
}

}  // namespace
