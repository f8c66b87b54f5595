/*
 * Turns what the MQTT client hears into decisions and leaves the acting to the caller. A topic
 * becomes a command in commandOf, and judgeCommand then says whether to act on it. Outgoing
 * payloads pass through outboxOffer, then outboxSent once published, then outboxAcknowledged,
 * which may hand back the next one to publish. The connection side picks a protocol version, reads
 * the broker's answer and slows down reconnects after takeovers. State lives in structs the caller
 * owns and passes in by reference, so each must outlive the single call.
 */
#include "server/mqtt/session.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdio>
#include <cstring>

#include "common/log.h"

namespace {

// Each command and its topic below the prefix.
struct CommandTopic {
    Command command;
    const char* leaf;
};
// The lookups in both directions and allCommands read this table, so a new command needs a row
// here besides its enumerator. The rows keep the enumerators' order, which allCommands passes on.
constexpr CommandTopic kCommandTopics[] = {
    {Command::Alarm, "alarm/set"},         {Command::Days, "days/set"},
    {Command::Acknowledge, "acknowledge"}, {Command::Snooze, "snooze"},
    {Command::Skip, "skip/set"},           {Command::Alarms, "alarms/set"},
    {Command::Alarm2, "alarm_2/set"},      {Command::Days2, "days_2/set"},
    {Command::Alarm3, "alarm_3/set"},      {Command::Days3, "days_3/set"},
    {Command::Alarm4, "alarm_4/set"},      {Command::Days4, "days_4/set"},
};

}  // namespace

Command commandOf(std::string_view topicPrefix, std::string_view topic) {
    // The length test comes first because it makes the index behind the prefix valid, and it also
    // turns away an empty leaf. With the prefix "alarm_clock" (11 characters),
    // "alarm_clock/snooze" gives the leaf from position 12, while "alarm_clock2/snooze" fails on
    // the character at 11.
    if (topic.size() <= topicPrefix.size() + 1 ||
        topic.substr(0, topicPrefix.size()) != topicPrefix || topic[topicPrefix.size()] != '/')
        return Command::None;
    const std::string_view leaf = topic.substr(topicPrefix.size() + 1);
    for (const CommandTopic& c : kCommandTopics)
        if (leaf == c.leaf) return c.command;
    return Command::None;
}

const char* commandLeaf(Command command) {
    for (const CommandTopic& c : kCommandTopics)
        if (c.command == command) return c.leaf;
    return "";
}

std::vector<Command> allCommands() {
    std::vector<Command> commands;
    for (const CommandTopic& c : kCommandTopics) commands.push_back(c.command);
    return commands;
}

std::string commandName(Command command) {
    std::string name = commandLeaf(command);
    // The length test keeps size() - 4 from wrapping around on a short name, such as the empty one
    // of None. "alarm_2/set" becomes "alarm_2"; "snooze" stays whole.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, "/set") == 0)
        name.resize(name.size() - 4);
    return name;
}

CommandAction judgeCommand(Command command, bool retained, RetainedNotes& notes) {
    if (command == Command::None) return CommandAction::Ignore;
    if (!retained) return CommandAction::Act;
    // The enumerator's value is the index, so kCommandCount must follow the last enumerator.
    bool& logged = notes.logged[static_cast<int>(command)];
    if (logged) return CommandAction::Ignore;
    logged = true;
    return CommandAction::IgnoreAndLog;
}

std::string sessionClientId(const std::string& topicPrefix) {
    constexpr std::size_t kReadable = 32;
    std::string id = "alarm_server-";
    for (const char c : topicPrefix) {
        // 13 is the length of "alarm_server-", so the id ends at 13 + 32 characters before the 9
        // of the hash are added, 54 at most.
        if (id.size() >= 13 + kReadable) break;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-';
        id += keep ? c : '_';
    }
    // FNV-1a over every byte of the prefix: prefixes that read alike differ.
    uint32_t hash = 2166136261u;
    for (const char c : topicPrefix) {
        // Without the cast, a byte above 127 would be sign-extended where char is signed, and the
        // id would differ between platforms.
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    char hex[10];
    std::snprintf(hex, sizeof hex, "-%08x", static_cast<unsigned>(hash));
    return id + hex;
}

bool hubCameBack(std::string_view payload, bool retained) {
    return !retained && payload == "online";
}

namespace {

OutboxSlot& slotOf(Outbox& outbox, const std::string& topic) {
    for (OutboxSlot& slot : outbox.slots)
        if (slot.topic == topic) return slot;
    // Slots are added and not removed, one for each topic. Growing the vector invalidates earlier
    // references, so use a returned slot before asking for another.
    OutboxSlot& slot = outbox.slots.emplace_back();
    slot.topic = topic;
    return slot;
}

}  // namespace

bool outboxOffer(Outbox& outbox, const std::string& topic, const std::string& payload) {
    OutboxSlot& slot = slotOf(outbox, topic);
    if (slot.inFlight == 0) {
        // The new payload supersedes whatever was still marked as waiting.
        slot.waiting = false;
        slot.payload.clear();
        return true;
    }
    slot.waiting = true;
    slot.payload = payload;
    return false;
}

void outboxSent(Outbox& outbox, const std::string& topic, int mid) {
    slotOf(outbox, topic).inFlight = mid;
}

std::optional<MqttMessage> outboxAcknowledged(Outbox& outbox, int mid) {
    for (OutboxSlot& slot : outbox.slots) {
        // An id of 0 must not match, since it marks every idle slot.
        if (mid == 0 || slot.inFlight != mid) continue;
        slot.inFlight = 0;
        if (!slot.waiting) return std::nullopt;
        slot.waiting = false;
        MqttMessage next{slot.topic, std::move(slot.payload)};
        slot.payload.clear();
        return next;
    }
    return std::nullopt;
}

std::string mqttErrorText(int rc, int errnoValue) {
    switch (rc) {
        case MOSQ_ERR_ERRNO:
            return errnoValue != 0 ? errorText(errnoValue) : "connection failed";
        case MOSQ_ERR_KEEPALIVE:
            return "the broker did not answer within the keepalive time";
        case MOSQ_ERR_LOOKUP:
            return "the broker's name was not found";
        case MOSQ_ERR_MALFORMED_PACKET:
            return "the broker sent a malformed packet";
        case MOSQ_ERR_TIMEOUT:
            return "timed out";
        case MOSQ_ERR_ADMINISTRATIVE_ACTION:
            return "the broker's administrator ended the connection";
        default:
            break;
    }
    const char* text = mosquitto_strerror(rc);
    // The library's catch-all text says nothing about the cause, so the number is logged instead.
    if (std::strcmp(text, "Unknown error.") != 0) return text;
    return "libmosquitto error " + std::to_string(rc);
}

bool refusedProtocolVersion(int rc) {
    return rc == CONNACK_REFUSED_PROTOCOL_VERSION || rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION;
}

int takeProtocolVersion(ProtocolChoice& choice) {
    const bool v311 = choice.v311Next;
    // Cleared as it is read, so the fallback lasts for one attempt even if that attempt gets no
    // CONNACK.
    choice.v311Next = false;
    return v311 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5;
}

bool noteConnack(ProtocolChoice& choice, int version, int rc) {
    // Only a refusal under MQTT 5 counts: if 3.1.1 is refused too, the result is false and no
    // immediate retry follows.
    choice.v311Next = version == MQTT_PROTOCOL_V5 && refusedProtocolVersion(rc);
    return choice.v311Next;
}

TakeoverVerdict noteTakeover(TakeoverWatch& watch, int64_t now) {
    const int64_t within =
        watch.told ? kTakeoverBackoffSeconds + kTakeoverWindowSeconds : kTakeoverWindowSeconds;
    // Takeovers at 0 and 40 s make the second one repeated: it tells and asks for 300 s. The limit
    // is then 360 s, so one at 345 s asks for the wait again without telling, and one at 706 s
    // starts afresh.
    if (watch.repeated > 0 && now - watch.last <= within) {
        ++watch.repeated;
    } else {
        watch.repeated = 1;
        watch.told = false;
    }
    watch.last = now;
    if (watch.repeated < 2) return {false, 0};
    const bool tell = !watch.told;
    watch.told = true;
    return {tell, kTakeoverBackoffSeconds};
}
