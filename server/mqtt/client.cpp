#include "server/mqtt/client.h"

#include <mosquitto.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "common/console.h"
#include "server/alarm_control.h"
#include "server/mqtt/state_file.h"

namespace {

constexpr int kKeepAliveSeconds = 30;
constexpr int kQos = 1;
constexpr int kLoopTimeoutMs = 200;
constexpr int kStateIntervalSeconds = 60;
constexpr int kStalePhaseSeconds = 3;
constexpr const char* kCaDirectory = "/etc/ssl/certs";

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
    int64_t lastStateAt = 0;  // monotonic seconds
    int64_t staleSince = 0;   // monotonic seconds since the phase lags the plan, or 0
};

int64_t monotonicSeconds() {
    timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return mono.tv_sec;
}

std::string topicOf(const MqttClient* c, const char* leaf) {
    return c->settings.topic + "/" + leaf;
}

void publish(MqttClient* c, const std::string& topic, const std::string& payload) {
    mosquitto_publish(c->handle, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), kQos, true);
}

// A payload shown in a log line: printable ASCII only, at most 40 characters.
std::string shown(const void* data, int length) {
    std::string out;
    const auto* p = static_cast<const unsigned char*>(data);
    for (int i = 0; i < length && out.size() < 40; ++i)
        out += (p[i] >= 0x20 && p[i] < 0x7f) ? static_cast<char>(p[i]) : '?';
    if (length > 40) out += "...";
    return out;
}

void keep(MqttClient* c) {
    if (c->settings.stateDirectory.empty()) return;
    std::string error;
    if (!saveStateFile(c->settings.stateDirectory, c->settings.saved, error))
        sayf(kErr, "MQTT: setting not kept across restarts: %s\n", error.c_str());
}

// Keeps the alarm the board thread last saw acknowledged, once it changes.
void keepAcknowledged(MqttClient* c) {
    const int32_t minute = c->control->acknowledged.load(std::memory_order_relaxed);
    SavedSettings& saved = c->settings.saved;
    if (minute < 0 || (saved.hasAcknowledged && saved.acknowledged == int64_t{minute} * 60)) return;
    saved.hasAcknowledged = true;
    saved.acknowledged = int64_t{minute} * 60;
    keep(c);
}

void onConnect(mosquitto*, void* arg, int rc) {
    auto* c = static_cast<MqttClient*>(arg);
    if (rc != 0) {
        if (!c->reportedDown)
            sayf(kNotice, "MQTT: broker %s:%d refused the connection: %s\n",
                 c->settings.host.c_str(), c->settings.port, mosquitto_connack_string(rc));
        c->reportedDown = true;
        c->announced = false;
        mosquitto_disconnect(c->handle);
        return;
    }
    if (!c->announced)
        sayf(kNotice, "MQTT: connected to %s:%d\n", c->settings.host.c_str(), c->settings.port);
    c->announced = true;
    c->connected = true;
    c->connectedAt = monotonicSeconds();
    c->republish = true;
    for (const char* leaf : {"alarm/set", "days/set", "acknowledge"})
        mosquitto_subscribe(c->handle, nullptr, topicOf(c, leaf).c_str(), kQos);
    publish(c, topicOf(c, "status"), "online");
}

void onMessage(mosquitto*, void* arg, const mosquitto_message* m) {
    auto* c = static_cast<MqttClient*>(arg);
    const std::string topic = m->topic;
    const std::string_view payload(static_cast<const char*>(m->payload),
                                   static_cast<std::size_t>(m->payloadlen));
    if (topic == topicOf(c, "acknowledge")) {
        // A retained acknowledgement would silence every later alarm at reconnect.
        if (m->retain) return;
        // The board thread logs the acknowledgement when it acts on it.
        acknowledgeFromMqtt(c->record, c->control);
        return;
    }
    // The alarm or its days: the other half of the setting stays.
    const bool isAlarm = topic == topicOf(c, "alarm/set");
    if (!isAlarm && topic != topicOf(c, "days/set")) return;
    int32_t value = 0;
    if (!(isAlarm ? parseAlarmPayload(payload, value) : parseDayList(payload, value))) {
        sayf(kNotice, "MQTT: ignored %s '%s': expected %s\n", isAlarm ? "alarm/set" : "days/set",
             shown(m->payload, m->payloadlen).c_str(),
             isAlarm ? "HH:MM or off" : "days such as mon-fri or sat,sun");
        return;
    }
    SavedSettings& saved = c->settings.saved;
    int32_t alarm = c->control->alarm.load(std::memory_order_relaxed);
    int32_t days = c->control->days.load(std::memory_order_relaxed);
    if (isAlarm) {
        saved.hasAlarm = true;
        saved.alarm = alarm = value;
    } else {
        saved.hasDays = true;
        saved.days = days = value;
    }
    setAlarmSetting(c->record, c->control, alarm, days);
    if (isAlarm)
        sayf(kNotice, "alarm set to %s from MQTT\n",
             value == kAlarmOff ? "off" : formatAlarm(value).c_str());
    else
        sayf(kNotice, "alarm days set to %s from MQTT\n", formatDayList(value).c_str());
    keep(c);
}

// After a connect: empty retained configs on the discovery topics announced
// before that this announcement leaves out (a changed prefix, discovery off),
// so that no orphaned device stays in the hub; the state file then
// remembers what is announced now.
void removeOldDiscovery(MqttClient* c) {
    SavedSettings& saved = c->settings.saved;
    for (const std::string& topic :
         discoveryTopicsToRemove(saved, c->settings.topic, c->settings.discovery))
        publish(c, topic, "");
    if (recordAnnouncement(saved, c->settings.topic, c->settings.discovery)) keep(c);
}

// Publishes discovery after a connect, and the state on a change, after a
// connect and at least once a minute.
void publishDue(MqttClient* c) {
    if (!c->connected) return;
    const int64_t now = monotonicSeconds();
    if (c->republish) removeOldDiscovery(c);
    if (c->republish && !c->settings.discovery.empty())
        for (const MqttMessage& m :
             discoveryMessages(c->settings.topic, c->settings.discovery, ALARM_CLOCK_VERSION))
            publish(c, m.topic, m.payload);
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

void reportDown(MqttClient* c, const char* what, int rc) {
    if (c->reportedDown) return;
    c->reportedDown = true;
    c->announced = false;
    sayf(kNotice, "MQTT: %s %s:%d (%s); retrying, at most every %d s\n", what,
         c->settings.host.c_str(), c->settings.port,
         rc == MOSQ_ERR_ERRNO ? "connection failed" : mosquitto_strerror(rc),
         kMqttMaxBackoffSeconds);
}

void* mqttThread(void* arg) {
    auto* c = static_cast<MqttClient*>(arg);
    bool socketUp = false;
    bool everConnected = false;
    int backoff = 0;
    for (;;) {
        keepAcknowledged(c);
        if (!socketUp) {
            if (backoff > 0) sleep(static_cast<unsigned>(backoff));
            const int rc = everConnected ? mosquitto_reconnect(c->handle)
                                         : mosquitto_connect(c->handle, c->settings.host.c_str(),
                                                             c->settings.port, kKeepAliveSeconds);
            if (rc != MOSQ_ERR_SUCCESS) {
                reportDown(c, "can't reach the broker at", rc);
                backoff = nextBackoff(backoff);
                continue;
            }
            everConnected = true;
            socketUp = true;
        }
        const int rc = mosquitto_loop(c->handle, kLoopTimeoutMs, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            const bool wasConnected = c->connected;
            c->connected = false;
            socketUp = false;
            // Before CONNACK: a TLS handshake or a login that failed.
            reportDown(c, wasConnected ? "lost the broker at" : "can't reach the broker at", rc);
            backoff = nextBackoff(backoff);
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
    mosquitto_lib_init();
    c->handle = mosquitto_new(nullptr, true, c);
    if (c->handle == nullptr) {
        say(kErr, "MQTT: can't create the client; going on without MQTT\n");
        return;
    }
    mosquitto_int_option(c->handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!settings.user.empty())
        mosquitto_username_pw_set(c->handle, settings.user.c_str(),
                                  settings.password.empty() ? nullptr : settings.password.c_str());
    const std::string status = settings.topic + "/status";
    mosquitto_will_set(c->handle, status.c_str(), 7, "offline", kQos, true);
    if (settings.tls) {
        const int rc =
            mosquitto_tls_set(c->handle, nullptr, kCaDirectory, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            sayf(kErr, "MQTT: TLS can't be set up (%s); going on without MQTT\n",
                 mosquitto_strerror(rc));
            return;
        }
    }
    mosquitto_connect_callback_set(c->handle, onConnect);
    mosquitto_message_callback_set(c->handle, onMessage);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, mqttThread, c) != 0) {
        say(kErr, "MQTT: client thread can't be started; going on without MQTT\n");
        return;
    }
    pthread_detach(thread);
}
