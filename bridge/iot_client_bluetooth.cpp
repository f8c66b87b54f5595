// bt_bridge: logs in to a TCP server and relays text between it and a
// Bluetooth serial device until one side ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "client_name.h"
#include "common/device_address.h"
#include "common/io.h"
#include "common/log.h"
#include "common/port.h"
#include "common/rfcomm.h"
#include "common/utils.h"
#include "options.h"
#include "password.h"
#include "relay.h"

namespace {

char name[kMaxName + 1] = "[Default]";

[[noreturn]] void usage(const char* program) {
    log_warnx("Usage : %s <IP> <port> <name>", program);
    std::exit(1);
}

// The options, ending the process on --help, --version or a bad value.
const BridgeOptions& bridgeOptions(int argc, char** argv) {
    static BridgeOptions options;
    std::string error;
    exitUnlessRun(parseBridgeOptions(argc, argv, options, error), argv[0], bridgeHelp, error);
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    keepStandardDescriptorsOpen();
    setUpProcessIo();
    consoleInit();
    const BridgeOptions& options = bridgeOptions(argc, argv);
    const std::vector<char*>& args = options.positional;
    if (args.size() != 3 || !isValidClientName(args[2])) usage(argv[0]);
    std::snprintf(name, sizeof name, "%s", args[2]);
    const char* deviceText = options.device.empty() ? kDeviceAddress : options.device.c_str();

    // Only the dotted-decimal form: inet_addr would also take octal, hex,
    // short and trailing-junk forms and send the login to another host.
    in_addr serverIp;
    if (inet_pton(AF_INET, args[0], &serverIp) != 1)
        fatalx("invalid address '%s': expected a dotted-decimal IPv4 address", args[0]);
    const uint16_t port = requirePort(args[1]);
    // A check logs in nowhere, so it needs no password.
    if (options.check) return runBridgeCheck(serverIp, port, deviceText);
    std::string password, problem;
    if (!loadPassword(password, problem)) fatalx("%s", problem.c_str());

    const int server = socket(AF_INET, SOCK_STREAM, 0);
    if (server == -1) fatalx("socket() error");
    sockaddr_in serverAddress;
    std::memset(&serverAddress, 0, sizeof serverAddress);
    serverAddress.sin_family = AF_INET;
    serverAddress.sin_addr = serverIp;
    serverAddress.sin_port = htons(port);
    if (connect(server, reinterpret_cast<sockaddr*>(&serverAddress), sizeof serverAddress) == -1)
        fatal("connect() error");
    log_info("connect ok");
    enableKeepAlive(server);  // a server that vanished is noticed within minutes

    const std::string login = std::string("[") + name + ":" + password + "]";
    writeAll(server, login.data(), login.size());

    const int device = rfcommSocket();
    if (device == -1) fatal("socket()");
    sockaddr_rc deviceAddress;
    makeRfcommAddress(deviceText, kRfcommChannel, deviceAddress);
    log_info("device %s (RFCOMM channel %u)", deviceText, unsigned{kRfcommChannel});
    if (rfcommConnect(device, deviceAddress) == -1)
        fatalx("connect(): %s\nthe device tried was %s (RFCOMM channel %u)",
               errorText(errno).c_str(), deviceText, unsigned{kRfcommChannel});

    static BridgeSockets sockets;
    sockets.serverSocket.store(server);
    sockets.deviceSocket.store(device);
    pthread_t fromServer, toServer;
    if (pthread_create(&fromServer, nullptr, recv_msg, &sockets) != 0 ||
        pthread_create(&toServer, nullptr, send_msg, &sockets) != 0)
        fatalx("relay threads can't be started");
    pthread_join(toServer, nullptr);
    return 0;
}
