/*
 * Gives checkPeer a way to connect to each peer, TCP for the server and RFCOMM for the device,
 * then gathers both results into one exit status.
 */
#include "check.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"

namespace {

// A TCP connection to the server, or -1 with errno set; bounded as connectWithin.
int connectServer(in_addr address, uint16_t port, int timeoutMs) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1) return -1;
    sockaddr_in server;
    std::memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_addr = address;
    server.sin_port = htons(port);
    // On success the open descriptor passes to the caller, who has to close it.
    if (connectWithin(fd, reinterpret_cast<sockaddr*>(&server), sizeof server, timeoutMs) == 0)
        return fd;
    // close() can overwrite errno, so the connection's error is kept across it.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
}

}  // namespace

CheckResult checkServer(in_addr address, uint16_t port, int timeoutMs) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    // The connecting lambda holds references to this call's parameters, so it must not be kept
    // after the return.
    return checkPeer(
        std::string("server ") + text + ":" + std::to_string(port), timeoutMs,
        [&] { return connectServer(address, port, timeoutMs); },
        [](int, CheckResult& result) {
            result.detail = "accepts a connection (closed without logging in)";
        });
}

CheckResult checkDevice(const char* address, int timeoutMs) {
    return checkPeer(std::string("device ") + address, timeoutMs,
                     [&] { return rfcommConnectWithin(address, timeoutMs); });
}

int runBridgeCheck(in_addr address, uint16_t port, const char* device) {
    std::vector<CheckResult> results;
    recordCheck(results, checkServer(address, port, kCheckTimeoutMs));
    // The server's result isn't tested first, so one run can report both peers.
    recordCheck(results, checkDevice(device, kCheckTimeoutMs));
    return finishCheck(results);
}
