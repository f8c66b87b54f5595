/*
 * Tries what a start would need, a single time, and ends the process with the outcome. The port
 * probe binds and closes a socket of its own, the clock probe sends one line over a fresh
 * connection, and the broker probe is a function the caller passes in. Each probe yields a
 * CheckResult; runServerCheck hands these to recordCheck one after another, without looking at
 * them in between, and finishCheck turns the collected list into the exit status.
 */
#include "check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bluetoothThread.h"
#include "common/device_address.h"
#include "common/io.h"
#include "common/log.h"
#include "common/port.h"

// The result starts as failed, so the early return needs nothing but a detail; success is set in
// one place, after both bind and listen worked.
CheckResult checkPort(uint32_t listenAddress, uint16_t port) {
    CheckResult result{"port " + std::to_string(port), false, ""};
    if (listenAddress != 0) {
        const in_addr a{htonl(listenAddress)};
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &a, text, sizeof text);
        result.what = std::string("port ") + text + ":" + std::to_string(port);
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1) {
        result.detail = "can't be bound (" + errorText(errno) + ")";
        return result;
    }
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(listenAddress);
    local.sin_port = htons(port);
    const int on = 1;
    // Without this, connections of an earlier run still in TIME_WAIT could make a usable port look
    // taken.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as the listener binds it
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == -1 || listen(fd, 1) == -1)
        result.detail = "can't be bound (" + errorText(errno) + ")";
    else
        result = {result.what, true, "can be bound"};
    close(fd);
    return result;
}

// The first lambda makes the connection, the second uses it. On success the second changes just
// the detail; on failure it replaces the result with a failed one.
CheckResult checkClockDevice(const char* address, int timeoutMs) {
    return checkPeer(
        std::string("clock device ") + address, timeoutMs,
        [&] { return rfcommConnectWithin(address, timeoutMs); },
        [timeoutMs](int fd, CheckResult& result) {
            const std::time_t now = std::time(nullptr);
            std::tm local{};
            char line[20];
            if (localtime_r(&now, &local) == nullptr) {
                result = {result.what, false, "reached, but the clock can't be read as local time"};
                return;
            }
            formatClockLine(local.tm_hour, local.tm_min, local.tm_sec, line, sizeof line);
            const std::size_t length = std::strlen(line);
            // The newline is cut from the report: at 07:05:09 the line is "7:5:9\n", length 6, and
            // the detail ends in "7:5:9".
            if (writeAllWithin(fd, line, length, timeoutMs))
                result.detail = "reached, sent " + std::string(line, length - 1);
            else
                result = {result.what, false, "reached, but it did not take the clock line"};
        });
}

void runServerCheck(const char* argv0, const ServerOptions& options,
                    CheckResult (*broker)(const MqttSettings&, int timeoutMs)) {
    // The same refusals as at start, before anything is tried.
    if (options.positional.size() != 1) {
        log_warnx("Usage : %s <port>", argv0);
        std::exit(1);
    }
    const uint16_t port = requirePort(options.positional[0]);
    const char* device = options.device.empty() ? kDeviceAddress : options.device.c_str();

    std::vector<CheckResult> results;
    recordCheck(results, checkPort(options.listenAddress, port));
    recordCheck(results, checkClockDevice(device, kCheckTimeoutMs));
    if (!options.mqtt.host.empty() && broker != nullptr)
        recordCheck(results, broker(options.mqtt, kCheckTimeoutMs));
    if (options.http.on) {
        CheckResult http =
            checkPort(options.http.address, static_cast<uint16_t>(options.http.port));
        // Replaces the label from checkPort, so that this result can be told from the board
        // port's.
        http.what = "HTTP address " + options.http.listen;
        recordCheck(results, http);
    }
    std::exit(finishCheck(results));
}
