#include "server/mqtt/client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/log.h"
#include "server/alarm_control.h"
#include "server/mqtt/session.h"
#include "server/mqtt/state_file.h"

namespace {

constexpr int kKeepAliveSeconds = 30;
constexpr int kQos = kCommandQos;
// The longest wait for the broker's socket or the core's wake-up: the
// keepalive's ping is due within a third of its time.
constexpr int kLongestWaitMs = kKeepAliveSeconds * 1000 / 3;
constexpr int kStalePhaseSeconds = 3;
// MQTT 5: the broker keeps the session (subscriptions, commands that arrive
// meanwhile) for a week after the connection ends, through any restart of
// its own; it sends no packet larger than 64 KiB (a command is a few bytes).
constexpr int kSessionExpirySeconds = 7 * 24 * 3600;
constexpr int kMaximumPacketBytes = 64 * 1024;

// The client thread's one record.
struct MqttClient {
    MqttSettings settings;
    AlarmRecord* record;
    AlarmControl* control;
    mosquitto* handle = nullptr;
    bool connected = false;     // CONNACK accepted
    bool republish = false;     // discovery and state due after a connect
    bool reportedDown = false;  // the current outage has been logged
    bool announced = false;     // "connected" logged since the last outage was
    int64_t connectedAt = 0;    // monotonic seconds of the last CONNACK
    std::string lastState;
    int64_t lastStateAt = 0;   // monotonic seconds
    int wakeFd = -1;           // the core's wake-ups (an eventfd)
    ProtocolChoice protocol;   // the version of each connect
    bool v5 = true;            // the connection is MQTT 5
    bool saidV311 = false;     // the fallback to 3.1.1 was logged
    bool retryAtOnce = false;  // the next connect follows without a wait
    bool takenOver = false;    // the broker closed it as at a takeover
    bool subscribed = false;   // the broker has answered a subscription on this connection
    TakeoverWatch takeovers;
    Outbox outbox;                            // what waits to be published
    RetainedNotes retainedNotes;              // retained commands logged
    std::vector<std::string> failuresLogged;  // libmosquitto calls whose failure was logged
    std::string tlsFailure;                   // why the last TLS handshake failed
    int64_t staleSince = 0;  // monotonic seconds since the phase lags the plan, or 0
    int64_t keepSince = 0;   // monotonic seconds since a command waits for the state file, or 0
};

int64_t monotonicSeconds() {
    timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return mono.tv_sec;
}

std::string topicOf(const MqttClient* c, const char* leaf) {
    return c->settings.topic + "/" + leaf;
}

// True the first time `what` fails: each failure is logged once.
bool firstFailure(MqttClient* c, const char* what) {
    auto& logged = c->failuresLogged;
    if (std::find(logged.begin(), logged.end(), what) != logged.end()) return false;
    logged.emplace_back(what);
    return true;
}

// True when rc is success; otherwise logs the failure of `what`, once.
bool checked(MqttClient* c, const char* what, int rc) {
    if (rc == MOSQ_ERR_SUCCESS) return true;
    const int error = errno;
    if (firstFailure(c, what))
        log_warnx("MQTT: %s failed: %s", what, mqttErrorText(rc, error).c_str());
    return false;
}

void sendNow(MqttClient* c, const std::string& topic, const std::string& payload) {
    int mid = 0;
    const int rc = mosquitto_publish(c->handle, &mid, topic.c_str(),
                                     static_cast<int>(payload.size()), payload.data(), kQos, true);
    // A connection that just ended says so by itself.
    if (rc == MOSQ_ERR_NO_CONN || !checked(c, "publish", rc)) return;
    outboxSent(c->outbox, topic, mid);
}

// Retained, QoS 1; while an earlier message of the topic waits for the
// broker's acknowledgement, this one waits in its place.
void publish(MqttClient* c, const std::string& topic, const std::string& payload) {
    if (outboxOffer(c->outbox, topic, payload)) sendNow(c, topic, payload);
}

void onPublish(mosquitto*, void* arg, int mid, int reason, const mosquitto_property*) {
    auto* c = static_cast<MqttClient*>(arg);
    if (reason >= 0x80 && firstFailure(c, "refused publish"))
        log_warnx("MQTT: the broker refused a message: %s", mosquitto_reason_string(reason));
    if (std::optional<MqttMessage> next = outboxAcknowledged(c->outbox, mid))
        sendNow(c, next->topic, next->payload);
}

// Keeps what was announced in the client's own file; the alarm's state is
// the server's, kept by its main loop.
void keep(MqttClient* c) {
    if (c->settings.stateDirectory.empty()) return;
    std::string error;
    if (!saveStateFile(c->settings.stateDirectory, c->settings.saved, error))
        log_warnx("MQTT: what was announced is not kept across restarts: %s", error.c_str());
}

// Ends a connection the broker refused (one already gone is no failure).
void disconnect(MqttClient* c) {
    const int rc = mosquitto_disconnect(c->handle);
    if (rc != MOSQ_ERR_NO_CONN) checked(c, "disconnect", rc);
}

// The command topics, and Home Assistant's status when discovery is on.
// Under MQTT 5 a command keeps the retain flag it was published with, also
// when the broker queued it for the session: a retained one is never acted on.
void subscribeAll(MqttClient* c) {
    for (const Command command : allCommands()) {
        const std::string topic = topicOf(c, commandLeaf(command));
        checked(c, "subscribe",
                c->v5 ? mosquitto_subscribe_v5(c->handle, nullptr, topic.c_str(), kQos,
                                               MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr)
                      : mosquitto_subscribe(c->handle, nullptr, topic.c_str(), kQos));
    }
    if (!c->settings.discovery.empty())
        checked(c, "subscribe",
                mosquitto_subscribe(c->handle, nullptr, (c->settings.discovery + "/status").c_str(),
                                    kQos));
}

void onSubscribe(mosquitto*, void* arg, int, int count, const int* granted) {
    auto* c = static_cast<MqttClient*>(arg);
    c->subscribed = true;
    for (int i = 0; i < count; ++i)
        if (granted[i] >= 0x80 && firstFailure(c, "refused subscription"))
            log_warnx("MQTT: the broker refused a subscription (%s); its commands can't arrive",
                      mosquitto_reason_string(granted[i]));
}

void onConnect(mosquitto*, void* arg, int rc, int, const mosquitto_property*) {
    auto* c = static_cast<MqttClient*>(arg);
    if (noteConnack(c->protocol, c->v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311, rc)) {
        // A broker of MQTT 3.1.1 alone: the same session there, at once;
        // the next connection tries MQTT 5 again.
        if (!c->saidV311)
            log_notice(
                "MQTT: broker %s:%d speaks MQTT 3.1.1 only; using it (no packet size limit is "
                "announced: the broker's message_size_limit bounds what the server takes)",
                c->settings.host.c_str(), c->settings.port);
        c->saidV311 = true;
        c->retryAtOnce = true;
        disconnect(c);
        return;
    }
    if (rc != 0) {
        if (!c->reportedDown)
            log_notice("MQTT: broker %s:%d refused the connection: %s", c->settings.host.c_str(),
                       c->settings.port,
                       c->v5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc));
        c->reportedDown = true;
        c->announced = false;
        disconnect(c);
        return;
    }
    if (!c->announced)
        log_notice("MQTT: connected to %s:%d", c->settings.host.c_str(), c->settings.port);
    c->announced = true;
    if (c->v5) c->saidV311 = false;
    c->connected = true;
    c->subscribed = false;
    c->connectedAt = monotonicSeconds();
    c->republish = true;
    subscribeAll(c);
    publish(c, topicOf(c, "status"), "online");
}

// The connection ended. One that the broker closed once it stood (it had
// answered a subscription), without a word (as mosquitto does when another
// client connects with the same id) or saying the session was taken over
// (MQTT 5), may be a takeover by a second server with the same topic prefix.
// A broker that drops each connection right after accepting it answers no
// subscription: it is retried with the usual back-off.
void onDisconnect(mosquitto*, void* arg, int rc, const mosquitto_property*) {
    auto* c = static_cast<MqttClient*>(arg);
    c->takenOver = c->connected && (rc == MQTT_RC_SESSION_TAKEN_OVER ||
                                    (rc == MOSQ_ERR_CONN_LOST && c->subscribed));
}

void onMessage(mosquitto*, void* arg, const mosquitto_message* m) {
    auto* c = static_cast<MqttClient*>(arg);
    const std::string_view topic = m->topic;
    const std::string_view payload(static_cast<const char*>(m->payload),
                                   static_cast<std::size_t>(m->payloadlen));
    const Command command = commandOf(c->settings.topic, topic);
    if (command == Command::None) {
        if (!c->settings.discovery.empty() && topic == c->settings.discovery + "/status" &&
            hubCameBack(payload, m->retain)) {
            log_notice("MQTT: Home Assistant is back online; announcing the alarm again");
            c->republish = true;
        }
        return;
    }
    switch (judgeCommand(command, m->retain, c->retainedNotes)) {
        case CommandAction::Ignore:
            return;
        case CommandAction::IgnoreAndLog:
            log_notice("MQTT: ignored a retained %s: commands are not retained",
                       commandLeaf(command));
            return;
        case CommandAction::Act:
            break;
    }
    const CommandResult result =
        runCommand(c->record, c->control, commandName(command), payload, CommandSource::Mqtt);
    if (!result.applied) {
        log_notice("MQTT: ignored %s '%s': %s", commandLeaf(command), quoteForLog(payload).c_str(),
                   result.error.c_str());
        return;
    }
    // The table's notice ends in its line end, which log_notice adds.
    if (!result.notice.empty())
        log_notice("%.*s", static_cast<int>(result.notice.size() - 1), result.notice.c_str());
}

// After a connect: empty retained configs on the discovery topics announced
// before that this announcement leaves out (a changed prefix, discovery off,
// alarms gone from the list), so that no orphaned device or entity stays in
// the hub; the state file then remembers what is announced now.
void removeOldDiscovery(MqttClient* c, int alarms) {
    SavedSettings& saved = c->settings.saved;
    for (const std::string& topic :
         discoveryTopicsToRemove(saved, c->settings.topic, c->settings.discovery, alarms))
        publish(c, topic, "");
    if (recordAnnouncement(saved, c->settings.topic, c->settings.discovery, alarms)) keep(c);
}

// Once the list of alarms has grown or shrunk: the entities of the alarms
// it gained are announced, those of the ones it lost removed.
void announceAlarmChange(MqttClient* c, int alarms) {
    SavedSettings& saved = c->settings.saved;
    if (c->settings.discovery.empty() || saved.announcedAlarms == announcedAlarmCount(alarms))
        return;
    for (const MqttMessage& m : discoveryChanges(saved, c->settings.topic, c->settings.discovery,
                                                 ALARM_CLOCK_VERSION, alarms))
        publish(c, m.topic, m.payload);
    if (recordAnnouncement(saved, c->settings.topic, c->settings.discovery, alarms)) keep(c);
}

// Publishes discovery after a connect and as the list of alarms changes,
// and the state on a change, after a connect and at least once a minute.
void publishDue(MqttClient* c) {
    if (!c->connected) return;
    const int64_t now = monotonicSeconds();
    const int alarms = static_cast<int>(dailyAlarms(c->record).size());
    if (c->republish) removeOldDiscovery(c, alarms);
    if (c->republish && !c->settings.discovery.empty())
        for (const MqttMessage& m : discoveryMessages(c->settings.topic, c->settings.discovery,
                                                      ALARM_CLOCK_VERSION, alarms))
            publish(c, m.topic, m.payload);
    if (!c->republish) announceAlarmChange(c, alarms);
    // A command's effect is shown once the state file holds it (or its write
    // failed): a state seen never goes back after a power cut. A write that
    // hangs holds it back a few seconds at most.
    if (keepPending(c->control) && !c->republish) {
        if (c->keepSince == 0) c->keepSince = now;
        if (now - c->keepSince < kStalePhaseSeconds) return;
    }
    c->keepSince = 0;
    const StateView view = readState(c->record, c->control);
    // Right after a change of the plan the board thread has yet to decide
    // the phase under it (within a second): the state waits for that, a
    // little, so that it never shows the new alarm with the old phase.
    if (view.phaseOfThePlan || c->staleSince == 0) c->staleSince = view.phaseOfThePlan ? 0 : now;
    if (!view.phaseOfThePlan && now - c->staleSince < kStalePhaseSeconds && !c->republish) return;
    std::string state = formatStateJson(view);
    if (c->republish || state != c->lastState || now - c->lastStateAt >= kStateIntervalSeconds) {
        publish(c, topicOf(c, "state"), state);
        c->lastState = std::move(state);
        c->lastStateAt = now;
    }
    c->republish = false;
}

// libmosquitto's log: while a TLS handshake fails it logs OpenSSL's error,
// and the connection's TLS state still holds the certificate check's
// verdict, which tells an untrusted, expired, not yet valid or wrongly
// named certificate apart (the library's own error code does not).
void onLog(mosquitto* handle, void* arg, int level, const char* text) {
    auto* c = static_cast<MqttClient*>(arg);
    if (level != MOSQ_LOG_ERR || !c->tlsFailure.empty()) return;
    const auto* ssl = static_cast<const SSL*>(mosquitto_ssl_get(handle));
    const long verdict = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (verdict != X509_V_OK) {
        c->tlsFailure =
            std::string("TLS: the broker's certificate: ") + X509_verify_cert_error_string(verdict);
        return;
    }
    // Else the library's own words (a host name that the certificate does
    // not name, OpenSSL's error), without their "Error: ".
    std::string_view words = text;
    if (words.substr(0, 7) == "Error: ") words.remove_prefix(7);
    c->tlsFailure = "TLS: " + std::string(words);
}

// Why a connection failed or ended, for the log.
std::string failureText(MqttClient* c, int rc, int error) {
    if ((rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE) && !c->tlsFailure.empty())
        return c->tlsFailure;
    return mqttErrorText(rc, error);
}

void reportDown(MqttClient* c, const char* what, const std::string& why) {
    if (c->reportedDown) return;
    c->reportedDown = true;
    c->announced = false;
    log_notice("MQTT: %s %s:%d (%s); retrying, at most every %d s", what, c->settings.host.c_str(),
               c->settings.port, why.c_str(), kMqttMaxBackoffSeconds);
}

// One connect attempt: MQTT 5 with the session's expiry and the largest
// packet the server takes, or 3.1.1 for a broker that refused 5.
int connectBroker(MqttClient* c) {
    const int version = takeProtocolVersion(c->protocol);
    c->v5 = version == MQTT_PROTOCOL_V5;
    if (!checked(c, "setting the protocol version",
                 mosquitto_int_option(c->handle, MOSQ_OPT_PROTOCOL_VERSION, version)))
        return MOSQ_ERR_INVAL;
    if (!c->v5)
        return mosquitto_connect(c->handle, c->settings.host.c_str(), c->settings.port,
                                 kKeepAliveSeconds);
    mosquitto_property* properties = nullptr;
    if (!checked(c, "a connect property",
                 mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                              kSessionExpirySeconds)) ||
        !checked(c, "a connect property",
                 mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                              kMaximumPacketBytes))) {
        mosquitto_property_free_all(&properties);
        return MOSQ_ERR_NOMEM;
    }
    const int rc = mosquitto_connect_bind_v5(c->handle, c->settings.host.c_str(), c->settings.port,
                                             kKeepAliveSeconds, nullptr, properties);
    mosquitto_property_free_all(&properties);
    return rc;
}

// Whether OpenSSL holds bytes of the broker's already read off the socket,
// which poll can't see.
bool tlsPending(MqttClient* c) {
    const auto* ssl = static_cast<const SSL*>(mosquitto_ssl_get(c->handle));
    return ssl != nullptr && SSL_pending(ssl) > 0;
}

// Waits at most timeoutMs for the broker's socket (to read; to write while
// libmosquitto holds output) or a wake-up from the core, then reads, writes
// and keeps the connection alive. MOSQ_ERR_SUCCESS, or why it ended.
int serviceConnection(MqttClient* c, int timeoutMs) {
    const int sock = mosquitto_socket(c->handle);
    if (sock < 0) return MOSQ_ERR_NO_CONN;
    const bool pending = tlsPending(c);
    pollfd fds[2] = {
        {sock, static_cast<short>(POLLIN | (mosquitto_want_write(c->handle) ? POLLOUT : 0)), 0},
        {c->wakeFd, POLLIN, 0}};
    if (poll(fds, 2, pending ? 0 : timeoutMs) < 0 && errno != EINTR) return MOSQ_ERR_ERRNO;
    if ((fds[1].revents & POLLIN) != 0) {
        uint64_t wakes = 0;  // how many does not matter: the state is read anew
        [[maybe_unused]] const ssize_t taken = read(c->wakeFd, &wakes, sizeof wakes);
    }
    if (pending || (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        const int rc = mosquitto_loop_read(c->handle, 1);
        if (rc != MOSQ_ERR_SUCCESS) return rc;
    }
    if (mosquitto_socket(c->handle) >= 0 && mosquitto_want_write(c->handle)) {
        const int rc = mosquitto_loop_write(c->handle, 1);
        if (rc != MOSQ_ERR_SUCCESS) return rc;
    }
    return mosquitto_loop_misc(c->handle);
}

// How long the client may sleep: until the state's once-a-minute message,
// a little while the phase lags the plan, and within the keepalive.
int waitMs(const MqttClient* c) {
    if (!c->connected) return kLongestWaitMs;
    if (c->staleSince != 0 || c->keepSince != 0) return 1000;
    const int64_t due = c->lastStateAt + kStateIntervalSeconds - monotonicSeconds();
    if (due <= 0) return 0;
    return due * 1000 < kLongestWaitMs ? static_cast<int>(due * 1000) : kLongestWaitMs;
}

void* mqttThread(void* arg) {
    auto* c = static_cast<MqttClient*>(arg);
    bool socketUp = false;
    int backoff = 0;
    int wait = 0;  // seconds before the next connect
    for (;;) {
        if (!socketUp) {
            if (wait > 0) sleep(static_cast<unsigned>(wait));
            c->tlsFailure.clear();
            c->takenOver = false;
            const int rc = connectBroker(c);
            if (rc != MOSQ_ERR_SUCCESS) {
                reportDown(c, "can't reach the broker at", failureText(c, rc, errno));
                wait = backoff = nextBackoff(backoff);
                continue;
            }
            socketUp = true;
        }
        const int rc = serviceConnection(c, waitMs(c));
        if (rc != MOSQ_ERR_SUCCESS) {
            const int error = errno;
            const bool wasConnected = c->connected;
            c->connected = false;
            socketUp = false;
            if (c->retryAtOnce) {
                c->retryAtOnce = false;
                wait = 0;
                continue;
            }
            // Before CONNACK: a TLS handshake or a login that failed.
            reportDown(c, wasConnected ? "lost the broker at" : "can't reach the broker at",
                       failureText(c, rc, error));
            wait = backoff = nextBackoff(backoff);
            if (c->takenOver) {
                const TakeoverVerdict verdict = noteTakeover(c->takeovers, monotonicSeconds());
                if (verdict.tell)
                    log_notice(
                        "MQTT: the broker closed the connection twice within a minute: "
                        "another client with the same client id (%s, from the topic prefix "
                        "'%s') is connected, most likely a second server; give each its own "
                        "--mqtt-topic; reconnecting every %d s",
                        sessionClientId(c->settings.topic).c_str(), c->settings.topic.c_str(),
                        verdict.backoff);
                if (verdict.backoff > 0) wait = verdict.backoff;
            }
            continue;
        }
        // A connection counts as standing once it has lasted the longest
        // backoff: a broker that drops each connection soon after accepting
        // it is then retried ever more slowly, and its outage logged once.
        if (c->connected && backoff > 0 &&
            monotonicSeconds() - c->connectedAt >= kMqttMaxBackoffSeconds) {
            backoff = 0;
            c->reportedDown = false;
        }
        publishDue(c);
    }
    return nullptr;
}

}  // namespace

int nextBackoff(int previous) {
    if (previous <= 0) return 1;
    return previous * 2 > kMqttMaxBackoffSeconds ? kMqttMaxBackoffSeconds : previous * 2;
}

void startMqtt(const MqttSettings& settings, AlarmRecord* record, AlarmControl* control) {
    auto* c = new MqttClient{};
    c->settings = settings;
    c->record = record;
    c->control = control;
    if (!checked(c, "libmosquitto's start", mosquitto_lib_init())) {
        log_warnx("MQTT: going on without MQTT");
        return;
    }
    // A persistent session: the same client id at every start, clean
    // session off, so that the broker queues the commands of the meantime.
    c->handle = mosquitto_new(sessionClientId(settings.topic).c_str(), false, c);
    if (c->handle == nullptr) {
        log_warnx("MQTT: can't create the client; going on without MQTT");
        return;
    }
    if (!settings.user.empty() &&
        !checked(c, "setting the user name",
                 mosquitto_username_pw_set(
                     c->handle, settings.user.c_str(),
                     settings.password.empty() ? nullptr : settings.password.c_str()))) {
        log_warnx("MQTT: going on without MQTT rather than log in anonymously");
        return;
    }
    const std::string status = settings.topic + "/status";
    if (!checked(c, "setting the will",
                 mosquitto_will_set(c->handle, status.c_str(), 7, "offline", kQos, true))) {
        log_warnx("MQTT: going on without MQTT rather than without the offline status");
        return;
    }
    // The system's CA store (OpenSSL's default paths, which SSL_CERT_FILE
    // and SSL_CERT_DIR may name instead).
    if (settings.tls) {
        const int rc = mosquitto_int_option(c->handle, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            log_warnx("MQTT: TLS can't be set up (%s); going on without MQTT",
                      mqttErrorText(rc, errno).c_str());
            return;
        }
    }
    c->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (c->wakeFd < 0) {
        log_warnx("MQTT: no wake-up for the client (%s); going on without MQTT",
                  std::strerror(errno));
        return;
    }
    control->wakeFd.store(c->wakeFd, std::memory_order_release);
    mosquitto_connect_v5_callback_set(c->handle, onConnect);
    mosquitto_disconnect_v5_callback_set(c->handle, onDisconnect);
    mosquitto_message_callback_set(c->handle, onMessage);
    mosquitto_publish_v5_callback_set(c->handle, onPublish);
    mosquitto_subscribe_callback_set(c->handle, onSubscribe);
    if (settings.tls) mosquitto_log_callback_set(c->handle, onLog);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, mqttThread, c) != 0) {
        log_warnx("MQTT: client thread can't be started; going on without MQTT");
        return;
    }
    pthread_detach(thread);
}
