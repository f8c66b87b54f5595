/*
 * Tries one MQTT login and turns the outcome into a CheckResult. checkBroker owns the library
 * setup and the client handle; tryLogin configures the handle, connects and runs the network loop
 * itself, so onConnect fires inside that loop on the caller's thread and Answer needs no lock.
 * Protocol, login and TLS options are set before the connect, which uses them.
 */
#include "server/mqtt/check.h"

#include <mosquitto.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "common/log.h"

namespace {

constexpr int kKeepAliveSeconds = 30;
constexpr int kLoopStepMs = 100;

struct Answer {
    bool arrived = false;
    int code = 0;  // the CONNACK's return code
};

void onConnect(mosquitto*, void* arg, int rc) {
    auto* answer = static_cast<Answer*>(arg);
    answer->arrived = true;
    answer->code = rc;
}

std::string libraryError(int rc) {
    // MOSQ_ERR_ERRNO only says that the cause is in errno, so errno has to be read before another
    // call changes it.
    return rc == MOSQ_ERR_ERRNO ? errorText(errno) : mosquitto_strerror(rc);
}

std::string tryLogin(mosquitto* handle, const MqttSettings& settings, int timeoutMs, bool& passed) {
    passed = false;
    Answer answer;
    mosquitto_user_data_set(handle, &answer);
    // Under 3.1.1 the CONNACK carries the return codes that mosquitto_connack_string explains.
    mosquitto_int_option(handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!settings.user.empty())
        mosquitto_username_pw_set(handle, settings.user.c_str(),
                                  settings.password.empty() ? nullptr : settings.password.c_str());
    if (settings.tls) {
        // The client's CA store: OpenSSL's default (SSL_CERT_FILE, SSL_CERT_DIR).
        const int rc = mosquitto_int_option(handle, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        if (rc != MOSQ_ERR_SUCCESS) return "TLS can't be set up (" + libraryError(rc) + ")";
    }
    mosquitto_connect_callback_set(handle, onConnect);
    // Without waiting for the TCP connection: the loop below bounds it.
    int rc =
        mosquitto_connect_async(handle, settings.host.c_str(), settings.port, kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) return "not reached (" + libraryError(rc) + ")";
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!answer.arrived) {
        // Checked between loop steps, so the wait can overrun by about one step: with 250 ms and a
        // silent broker, it ends near 300 ms.
        if (Clock::now() >= deadline) return notReached(ETIMEDOUT, timeoutMs);
        rc = mosquitto_loop(handle, kLoopStepMs, 1);
        // A broker may close the connection right after refusing the login; an answer that has
        // arrived then outranks the loop's error.
        if (rc != MOSQ_ERR_SUCCESS && !answer.arrived)
            return "not reached (" + libraryError(rc) + ")";
    }
    if (answer.code != 0)
        return std::string("login refused (") + mosquitto_connack_string(answer.code) + ")";
    mosquitto_disconnect(handle);
    mosquitto_loop(handle, kLoopStepMs, 1);  // sends the DISCONNECT
    passed = true;
    return "login accepted";
}

}  // namespace

CheckResult checkBroker(const MqttSettings& settings, int timeoutMs) {
    CheckResult result{"broker " + settings.host + ":" + std::to_string(settings.port), false, ""};
    mosquitto_lib_init();
    // No client id and a clean session: the check doesn't take over the running client's session,
    // which has a fixed id.
    mosquitto* handle = mosquitto_new(nullptr, true, nullptr);
    if (handle == nullptr) {
        result.detail = "not tried (the client can't be created)";
    } else {
        result.detail = tryLogin(handle, settings, timeoutMs, result.passed);
        mosquitto_destroy(handle);  // closes the connection, if one is left
    }
    mosquitto_lib_cleanup();
    return result;
}
