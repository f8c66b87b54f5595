#include <gtest/gtest.h>
#include <mosquitto.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "server/alarm_control.h"
#include "server/mqtt/session.h"
#include "server/time.h"

namespace {

TEST(MqttCommand, TopicsUnderThePrefixOnly) {
    const struct {
        const char* prefix;
        const char* topic;
        Command command;
    } rows[] = {
        {"alarm_clock", "alarm_clock/alarm/set", Command::Alarm},
        {"alarm_clock", "alarm_clock/days/set", Command::Days},
        {"alarm_clock", "alarm_clock/acknowledge", Command::Acknowledge},
        {"alarm_clock", "alarm_clock/snooze", Command::Snooze},
        {"alarm_clock", "alarm_clock/skip/set", Command::Skip},
        {"alarm_clock", "alarm_clock/alarms/set", Command::Alarms},
        {"alarm_clock", "alarm_clock/alarm_2/set", Command::Alarm2},
        {"alarm_clock", "alarm_clock/days_2/set", Command::Days2},
        {"alarm_clock", "alarm_clock/alarm_3/set", Command::Alarm3},
        {"alarm_clock", "alarm_clock/days_3/set", Command::Days3},
        {"alarm_clock", "alarm_clock/alarm_4/set", Command::Alarm4},
        {"home/bedroom", "home/bedroom/days_4/set", Command::Days4},
        {"alarm_clock", "alarm_clock/alarm_1/set", Command::None},
        {"alarm_clock", "alarm_clock/alarm_5/set", Command::None},
        {"alarm_clock", "alarm_clock/days_2", Command::None},
        {"alarm_clock", "alarm_clock/skip", Command::None},
        {"home/bedroom", "home/bedroom/alarm/set", Command::Alarm},
        {"alarm_clock", "alarm_clock/state", Command::None},
        {"alarm_clock", "alarm_clock/alarm/set/x", Command::None},
        {"alarm_clock", "alarm_clockX/alarm/set", Command::None},
        {"alarm_clock", "other/alarm/set", Command::None},
        {"alarm_clock", "alarm_clock/", Command::None},
        {"alarm_clock", "homeassistant/status", Command::None},
    };
    for (const auto& row : rows)
        EXPECT_EQ(commandOf(row.prefix, row.topic), row.command) << row.topic;
    // Each command's leaf leads back to it.
    for (const Command command : allCommands())
        EXPECT_EQ(commandOf("p", std::string("p/") + commandLeaf(command)), command)
            << commandLeaf(command);
}

// Each topic leads to a command of the alarm's table, by its leaf without
// "/set".
TEST(MqttCommand, EachTopicNamesACommandOfTheTable) {
    AlarmRecord* record = createRecord();
    ASSERT_NE(record, nullptr);
    AlarmControl control;
    for (const Command command : allCommands()) {
        const std::string name = commandName(command);
        EXPECT_EQ(std::string(commandLeaf(command)).find(name), 0u) << name;
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        // An empty value: known, and refused or applied without harm.
        EXPECT_TRUE(runCommand(record, &control, name, "", CommandSource::Mqtt).known) << name;
    }
    delete record;
}

TEST(MqttCommand, RetainedOnesAreNeverActedOnAndLoggedOncePerCommand) {
    RetainedNotes notes;
    const struct {
        Command command;
        bool retained;
        CommandAction action;
    } steps[] = {
        {Command::Alarm, false, CommandAction::Act},
        {Command::Alarm, true, CommandAction::IgnoreAndLog},
        {Command::Alarm, true, CommandAction::Ignore},
        {Command::Alarm, false, CommandAction::Act},
        {Command::Days, true, CommandAction::IgnoreAndLog},
        {Command::Acknowledge, false, CommandAction::Act},
        {Command::Acknowledge, true, CommandAction::IgnoreAndLog},
        {Command::Acknowledge, true, CommandAction::Ignore},
        {Command::Days, true, CommandAction::Ignore},
        {Command::Days4, true, CommandAction::IgnoreAndLog},
        {Command::Days4, true, CommandAction::Ignore},
        {Command::Alarm4, true, CommandAction::IgnoreAndLog},
        {Command::Days4, false, CommandAction::Act},
        {Command::None, false, CommandAction::Ignore},
    };
    int i = 0;
    for (const auto& step : steps)
        EXPECT_EQ(judgeCommand(step.command, step.retained, notes), step.action) << "step " << i++;
}

TEST(MqttSession, ClientIdIsStableReadableAndTellsPrefixesApart) {
    EXPECT_EQ(sessionClientId("alarm_clock"), sessionClientId("alarm_clock"));
    EXPECT_EQ(sessionClientId("alarm_clock").rfind("alarm_server-alarm_clock-", 0), 0u);
    // Prefixes that read alike once made readable still differ.
    const char* alike[] = {"home/bedroom", "home_bedroom", "home+bedroom", "home/bedroo"};
    for (const char* a : alike)
        for (const char* b : alike)
            if (std::strcmp(a, b) != 0) {
                EXPECT_NE(sessionClientId(a), sessionClientId(b)) << a << " " << b;
            }
    // Bounded for any prefix, and made of characters every broker takes.
    const std::string id = sessionClientId(std::string(5000, 'x') + "\xff/\x01");
    EXPECT_LE(id.size(), 64u);
    for (const char c : id)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') << id;
}

TEST(MqttSession, HomeAssistantBackOnlineAsksForTheConfigs) {
    EXPECT_TRUE(hubCameBack("online", false));
    EXPECT_FALSE(hubCameBack("online", true));  // the stored copy at subscribe
    EXPECT_FALSE(hubCameBack("offline", false));
    EXPECT_FALSE(hubCameBack("online\n", false));
}

TEST(MqttOutbox, OneInFlightAndTheNewestWaitingPerTopic) {
    Outbox box;
    EXPECT_TRUE(outboxOffer(box, "p/state", "s1"));
    outboxSent(box, "p/state", 7);
    // Not acknowledged yet: the later states wait, the newest replacing the others.
    EXPECT_FALSE(outboxOffer(box, "p/state", "s2"));
    EXPECT_FALSE(outboxOffer(box, "p/state", "s3"));
    // Another topic goes out at once.
    EXPECT_TRUE(outboxOffer(box, "p/status", "online"));
    outboxSent(box, "p/status", 8);
    EXPECT_EQ(outboxAcknowledged(box, 99), std::nullopt);  // an id not ours
    EXPECT_EQ(outboxAcknowledged(box, 8), std::nullopt);   // nothing waits behind it
    const std::optional<MqttMessage> next = outboxAcknowledged(box, 7);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->topic, "p/state");
    EXPECT_EQ(next->payload, "s3");
    outboxSent(box, "p/state", 9);
    EXPECT_EQ(outboxAcknowledged(box, 7), std::nullopt);  // a late duplicate
    EXPECT_EQ(outboxAcknowledged(box, 9), std::nullopt);
    EXPECT_TRUE(outboxOffer(box, "p/state", "s4"));
    // However many states come, the topics are held once each.
    for (int i = 0; i < 1000; ++i) outboxOffer(box, "p/state", std::to_string(i));
    EXPECT_EQ(box.slots.size(), 2u);
}

TEST(MqttOutbox, AFailedSendLeavesNothingInFlight) {
    Outbox box;
    EXPECT_TRUE(outboxOffer(box, "p/state", "s1"));
    // The publish failed: no outboxSent, so the next state goes out at once.
    EXPECT_TRUE(outboxOffer(box, "p/state", "s2"));
}

TEST(MqttErrorText, SaysWhatHappenedWhereTheLibraryHasNoWords) {
    const struct {
        int rc;
        int error;
        const char* contains;
    } rows[] = {
        {MOSQ_ERR_KEEPALIVE, 0, "keepalive"},
        {MOSQ_ERR_ERRNO, ECONNREFUSED, std::strerror(ECONNREFUSED)},
        {MOSQ_ERR_ERRNO, 0, "connection failed"},
        {MOSQ_ERR_CONN_LOST, 0, "The connection was lost."},
        {MOSQ_ERR_LOOKUP, 0, "not found"},
        {MOSQ_ERR_TLS, 0, "TLS"},
    };
    for (const auto& row : rows)
        EXPECT_NE(mqttErrorText(row.rc, row.error).find(row.contains), std::string::npos)
            << row.rc << ": " << mqttErrorText(row.rc, row.error);
    for (int rc = 1; rc <= 31; ++rc)
        EXPECT_EQ(mqttErrorText(rc, 0).find("Unknown"), std::string::npos) << rc;
}

TEST(MqttSession, AProtocolRefusalUnderEitherVersion) {
    EXPECT_TRUE(refusedProtocolVersion(1));    // a 3.1.1 broker's CONNACK
    EXPECT_TRUE(refusedProtocolVersion(132));  // MQTT 5: unsupported protocol version
    EXPECT_FALSE(refusedProtocolVersion(0));
    EXPECT_FALSE(refusedProtocolVersion(5));    // not authorised
    EXPECT_FALSE(refusedProtocolVersion(135));  // MQTT 5: not authorised
}

}  // namespace
