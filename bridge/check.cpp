#include "check.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/console.h"

CheckResult checkServer(in_addr address, uint16_t port, int timeoutMs) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    CheckResult result{std::string("server ") + text + ":" + std::to_string(port), false, ""};
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1) {
        result.detail = notReached(errno, timeoutMs);
        return result;
    }
    sockaddr_in server;
    std::memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_addr = address;
    server.sin_port = htons(port);
    if (connectWithin(fd, reinterpret_cast<sockaddr*>(&server), sizeof server, timeoutMs) == 0)
        result = {result.what, true, "accepts a connection (closed without logging in)"};
    else
        result.detail = notReached(errno, timeoutMs);
    close(fd);
    return result;
}

CheckResult checkDevice(const char* address, int timeoutMs) {
    CheckResult result{std::string("device ") + address, false, ""};
    const int fd = rfcommConnectWithin(address, timeoutMs);
    if (fd == -1) {
        result.detail = notReached(errno, timeoutMs);
        return result;
    }
    close(fd);
    return {result.what, true, "reached"};
}

int runBridgeCheck(in_addr address, uint16_t port, const char* device) {
    std::vector<CheckResult> results{checkServer(address, port, kCheckTimeoutMs)};
    sayCheck(results.back());  // at once: the device may take its time
    results.push_back(checkDevice(device, kCheckTimeoutMs));
    sayCheck(results.back());
    return finishCheck(results);
}
