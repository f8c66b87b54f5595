// The MQTT client's decisions, apart from its I/O: which command messages it
// acts on, the session's client id, what waits to be published, and the
// words of its log lines. Pure functions; client.cpp does the I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/mqtt/format.h"

// The topics the server takes commands on, under its topic prefix; AlarmN
// and DaysN set the time and days of the list's alarm N as Alarm and Days
// set those of the first.
enum class Command {
    None,
    Alarm,
    Days,
    Acknowledge,
    Snooze,
    Skip,
    Alarms,
    Alarm2,
    Days2,
    Alarm3,
    Days3,
    Alarm4,
    Days4
};
inline constexpr int kCommandCount = static_cast<int>(Command::Days4) + 1;

// The command a topic carries; None for any other topic.
Command commandOf(std::string_view topicPrefix, std::string_view topic);

// The command's topic below the prefix: "alarm/set", "days/set",
// "acknowledge", "snooze", "skip/set", "alarms/set", "alarm_2/set",
// "days_2/set" .. "days_4/set".
const char* commandLeaf(Command command);

// The command's name in the alarm's command table (runCommand): its leaf
// without "/set".
std::string commandName(Command command);

// Every command, in the order above.
std::vector<Command> allCommands();

// A retained message is never a command: it would come back at every
// connect and undo what was set since. The first one of each command is
// logged, the later ones are ignored quietly.
enum class CommandAction { Act, Ignore, IgnoreAndLog };
struct RetainedNotes {
    bool logged[kCommandCount] = {};
};
CommandAction judgeCommand(Command command, bool retained, RetainedNotes& notes);

// The client id of the persistent session: the same for the same topic
// prefix at every start, so that the broker keeps the subscriptions and the
// commands that arrive while the server is away. Readable (letters, digits,
// '_' and '-' of the prefix, at most 32 of them) and told apart by a hash
// of the whole prefix.
std::string sessionClientId(const std::string& topicPrefix);

// Home Assistant's status message: true when it asks for the configs and
// the state again (it has come back online). Its retained copy, which the
// broker hands on at every subscribe, asks for nothing.
bool hubCameBack(std::string_view payload, bool retained);

// The messages waiting to be published, at most one in flight and one
// waiting for each topic: a newer payload replaces one not yet sent, so a
// broker that never acknowledges holds up at most two messages a topic.
struct OutboxSlot {
    std::string topic;
    int inFlight = 0;  // message id sent and not yet acknowledged; 0: none
    bool waiting = false;
    std::string payload;  // the waiting one
};
struct Outbox {
    std::vector<OutboxSlot> slots;
};

// True when the payload may go out now (nothing of the topic in flight); the
// caller publishes it and reports its id with outboxSent. Else it waits,
// replacing any payload waiting before it, and false.
bool outboxOffer(Outbox& outbox, const std::string& topic, const std::string& payload);
void outboxSent(Outbox& outbox, const std::string& topic, int mid);

// The broker acknowledged mid: the waiting message of its topic, now to be
// sent, if any.
std::optional<MqttMessage> outboxAcknowledged(Outbox& outbox, int mid);

// A libmosquitto error code in words, for the log; errnoValue is errno at
// the failure, for MOSQ_ERR_ERRNO.
std::string mqttErrorText(int rc, int errnoValue);

// A CONNACK code that says the broker does not speak the protocol version
// asked for (under MQTT 5 a 3.1.1 broker answers with its own code 1).
bool refusedProtocolVersion(int rc);

// The protocol version of each connect: MQTT 5, and 3.1.1 for the one
// connect right after a broker refused 5; every later connection tries 5
// again (the broker may have been upgraded or replaced meanwhile).
struct ProtocolChoice {
    bool v311Next = false;  // the broker just refused MQTT 5
};
// The version for the next connect attempt (MQTT_PROTOCOL_V5 or _V311).
int takeProtocolVersion(ProtocolChoice& choice);
// The CONNACK code rc of a connect under version: true when it is a refusal
// of MQTT 5, and the next connect follows at once under 3.1.1.
bool noteConnack(ProtocolChoice& choice, int version, int rc);

// Two clients with one client id (two servers with one topic prefix) take
// the session over from each other at each connect; the broker closes the
// older connection (mosquitto without a reason code). A second takeover
// within kTakeoverWindowSeconds of the one before says so, once, and the
// reconnects after a takeover wait kTakeoverBackoffSeconds while they go
// on (a takeover within that wait and the window counts as repeated).
inline constexpr int kTakeoverWindowSeconds = 60;
inline constexpr int kTakeoverBackoffSeconds = 300;
struct TakeoverWatch {
    int64_t last = 0;  // monotonic seconds of the last takeover
    int repeated = 0;  // takeovers in a row, each soon after the one before
    bool told = false;
};
struct TakeoverVerdict {
    bool tell;    // log the line that another client has the same id
    int backoff;  // seconds before the next connect; 0: the usual backoff
};
TakeoverVerdict noteTakeover(TakeoverWatch& watch, int64_t now);
