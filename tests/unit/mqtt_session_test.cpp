/*
 * Replays events against the deciding functions of the MQTT session, with plain values in place of
 * a broker. Topics, retained flags, CONNACK codes, message ids and monotonic seconds go in as
 * arguments. What must be remembered between calls sits in small state objects that the caller
 * owns (RetainedNotes, Outbox, ProtocolChoice, TakeoverWatch), so the order of the steps within a
 * test is part of what it expects. The Mosquitto header supplies the error and protocol constants.
 */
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

// The prefix counts only as whole topic levels: "alarm_clockX/alarm/set" begins with the same
// letters but lacks the slash after them. The prefix may itself hold a slash, as "home/bedroom"
// does. The first alarm has no number, so "alarm_1" is no command, and the numbered ones run from
// 2 to 4. The rest must match to its end: both "days_2" without "/set" and "alarm/set/x" give
// None.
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
    // The only ASSERT here, placed before the loop: a failing EXPECT carries on, so the delete at
    // the end is still reached.
    ASSERT_NE(record, nullptr);
    // One control and one record serve the whole loop, so each command meets the state that the
    // earlier ones left behind.
    AlarmControl control;
    for (const Command command : allCommands()) {
        const std::string name = commandName(command);
        // A find() result of 0 means that the leaf starts with the name, as "days_2/set" starts
        // with "days_2".
        EXPECT_EQ(std::string(commandLeaf(command)).find(name), 0u) << name;
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        // An empty value: known, and refused or applied without harm.
        EXPECT_TRUE(runCommand(record, &control, name, "", CommandSource::Mqtt).known) << name;
    }
    delete record;
}

// The notes are kept per command and outlast live messages. Alarm is logged at its first retained
// message and stays quiet at the second, yet Days still gets its own line afterwards. A live
// Acknowledge before the retained one does not use up its line. None is ignored even when it
// arrives live.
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
    // Searching backwards from position 0 can match only at the very start, so this reads "begins
    // with". The id goes on after the last dash, which leaves room to tell similar prefixes apart.
    EXPECT_EQ(sessionClientId("alarm_clock").rfind("alarm_server-alarm_clock-", 0), 0u);
    // Prefixes that read alike once made readable still differ.
    const char* alike[] = {"home/bedroom", "home_bedroom", "home+bedroom", "home/bedroo"};
    for (const char* a : alike)
        for (const char* b : alike)
            if (std::strcmp(a, b) != 0) {
                // Replacing "/" and "+" by "_" would turn three of these into the same text, so
                // the readable part cannot be what separates the ids.
                EXPECT_NE(sessionClientId(a), sessionClientId(b)) << a << " " << b;
            }
    // Bounded for any prefix, and made of characters every broker takes.
    const std::string id = sessionClientId(std::string(5000, 'x') + "\xff/\x01");
    EXPECT_LE(id.size(), 64u);
    // The cast matters: isalnum is undefined for a negative char, which a byte such as 0xff
    // becomes where char is signed.
    for (const char c : id)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') << id;
}

// The second argument is the retained flag. A broker hands out a retained "online" at subscribing,
// however old it is, so it is no sign of a return. The payload is compared whole: a trailing line
// end makes it another text.
TEST(MqttSession, HomeAssistantBackOnlineAsksForTheConfigs) {
    EXPECT_TRUE(hubCameBack("online", false));
    EXPECT_FALSE(hubCameBack("online", true));  // the stored copy at subscribe
    EXPECT_FALSE(hubCameBack("offline", false));
    EXPECT_FALSE(hubCameBack("online\n", false));
}

// The caller's cycle: outboxOffer returns true when the message may be published now, outboxSent
// then records its message id, and outboxAcknowledged frees the topic and hands back whatever
// waited. That message has to be published and reported with outboxSent in its turn.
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
    // The acknowledgement of 7 releases "s3" alone; "s2" was replaced while waiting and is never
    // sent.
    const std::optional<MqttMessage> next = outboxAcknowledged(box, 7);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->topic, "p/state");
    EXPECT_EQ(next->payload, "s3");
    // The waiting message is now in flight under a new id. A second acknowledgement of 7 must
    // therefore match nothing, or the topic would count as free while 9 is still open.
    outboxSent(box, "p/state", 9);
    EXPECT_EQ(outboxAcknowledged(box, 7), std::nullopt);  // a late duplicate
    EXPECT_EQ(outboxAcknowledged(box, 9), std::nullopt);
    EXPECT_TRUE(outboxOffer(box, "p/state", "s4"));
    // However many states come, the topics are held once each.
    for (int i = 0; i < 1000; ++i) outboxOffer(box, "p/state", std::to_string(i));
    // One slot for "p/state" and one for "p/status": memory grows with the number of topics, not
    // of messages.
    EXPECT_EQ(box.slots.size(), 2u);
}

// An offer alone marks nothing as in flight; only outboxSent does. Otherwise a topic whose publish
// failed would wait for an acknowledgement that cannot come.
TEST(MqttOutbox, AFailedSendLeavesNothingInFlight) {
    Outbox box;
    EXPECT_TRUE(outboxOffer(box, "p/state", "s1"));
    // The publish failed: no outboxSent, so the next state goes out at once.
    EXPECT_TRUE(outboxOffer(box, "p/state", "s2"));
}

TEST(MqttErrorText, SaysWhatHappenedWhereTheLibraryHasNoWords) {
    // The second value is an errno, which matters for MOSQ_ERR_ERRNO: with ECONNREFUSED the
    // system's own words are expected, with 0 a general text, since strerror(0) would describe a
    // success.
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
    // The library's text for a code it does not know begins with "Unknown", so none of these codes
    // may fall through to it.
    for (int rc = 1; rc <= 31; ++rc)
        EXPECT_EQ(mqttErrorText(rc, 0).find("Unknown"), std::string::npos) << rc;
}

// One function can serve both versions because their refusal codes do not overlap: 3.1.1 uses
// small numbers, MQTT 5 uses 128 and up.
TEST(MqttSession, AProtocolRefusalUnderEitherVersion) {
    EXPECT_TRUE(refusedProtocolVersion(1));    // a 3.1.1 broker's CONNACK
    EXPECT_TRUE(refusedProtocolVersion(132));  // MQTT 5: unsupported protocol version
    EXPECT_FALSE(refusedProtocolVersion(0));
    EXPECT_FALSE(refusedProtocolVersion(5));    // not authorised
    EXPECT_FALSE(refusedProtocolVersion(135));  // MQTT 5: not authorised
}

// MQTT 5 at every new connection; 3.1.1 only for the connect right after
// a broker refused 5. Each row: the CONNACK codes of successive connects,
// and the versions those connects used.
TEST(MqttSession, ProtocolVersionTriesMqtt5AtEachNewConnection) {
    constexpr int v5 = MQTT_PROTOCOL_V5, v311 = MQTT_PROTOCOL_V311;
    // The three vectors run in parallel, one entry per connect, and must be equally long: the loop
    // takes its length from the CONNACK codes.
    const struct {
        const char* what;
        std::vector<int> connacks;
        std::vector<int> versions;
        std::vector<bool> retries;
    } rows[] = {
        {"a broker of 5", {0, 0}, {v5, v5}, {false, false}},
        {"3.1.1 alone, then upgraded", {1, 0, 0}, {v5, v311, v5}, {true, false, false}},
        {"refused under 5's own code", {132, 0}, {v5, v311}, {true, false}},
        {"3.1.1 alone at each connect",
         {1, 0, 1, 0},
         {v5, v311, v5, v311},
         {true, false, true, false}},
        {"a 3.1.1 refusal is no fallback", {1, 1, 0}, {v5, v311, v5}, {true, false, false}},
        {"not authorised", {135, 5}, {v5, v5}, {false, false}},
    };
    for (const auto& row : rows) {
        ProtocolChoice choice;
        for (std::size_t i = 0; i < row.connacks.size(); ++i) {
            // Taking the version comes before noting the answer, since a noted refusal sets up the
            // next take. For {1, 0, 0}: 5 is refused, so the second connect takes 3.1.1, and the
            // third is back at 5.
            const int version = takeProtocolVersion(choice);
            EXPECT_EQ(version, row.versions[i]) << row.what << ", connect " << i;
            // The version used is passed along because the same code means different things: 1
            // after a try with 5 brings a fallback, 1 after 3.1.1 does not.
            EXPECT_EQ(noteConnack(choice, version, row.connacks[i]), row.retries[i])
                << row.what << ", connect " << i;
        }
    }
}

// Takeovers at these monotonic seconds: which of them tell that another
// client has the same id, and which slow the reconnect down.
TEST(MqttSession, RepeatedTakeoversAreToldOnceAndSlowTheReconnects) {
    constexpr int slow = kTakeoverBackoffSeconds;
    // A verdict holds whether to tell and how many seconds to wait. A gap of up to 60 seconds
    // starts a run: 100 and 160 do, 100 and 161 do not. Once slowed, the wait is added to that
    // minute, since the reconnect itself comes later; so 110 to 411 still belongs to the run,
    // while a gap of slow + 61 ends it. A new run is told again.
    const struct {
        const char* what;
        std::vector<int64_t> at;
        std::vector<TakeoverVerdict> verdicts;
    } rows[] = {
        {"one", {100}, {{false, 0}}},
        {"two within a minute", {100, 130}, {{false, 0}, {true, slow}}},
        {"the minute's edge", {100, 160}, {{false, 0}, {true, slow}}},
        {"spaced out", {100, 161, 300, 1000}, {{false, 0}, {false, 0}, {false, 0}, {false, 0}}},
        {"going on: told once, slowed each time",
         {100, 110, 411, 720, 1080},
         {{false, 0}, {true, slow}, {false, slow}, {false, slow}, {false, slow}}},
        {"over, then again later",
         {100, 110, 800, 810},
         {{false, 0}, {true, slow}, {false, 0}, {true, slow}}},
        {"slowed, then a pause past the wait",
         {100, 110, 110 + slow + 61},
         {{false, 0}, {true, slow}, {false, 0}}},
    };
    for (const auto& row : rows) {
        // A fresh watch for each row, as the verdicts depend on the takeovers before them.
        TakeoverWatch watch;
        for (std::size_t i = 0; i < row.at.size(); ++i) {
            const TakeoverVerdict v = noteTakeover(watch, row.at[i]);
            EXPECT_EQ(v.tell, row.verdicts[i].tell) << row.what << ", takeover " << i;
            EXPECT_EQ(v.backoff, row.verdicts[i].backoff) << row.what << ", takeover " << i;
        }
    }
}

}  // namespace
