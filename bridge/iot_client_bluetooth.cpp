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

#include "common/device_address.h"
#include "common/io.h"
#include "common/port.h"
#include "common/rfcomm.h"
#include "common/utils.h"
#include "client_name.h"
#include "password.h"
#include "relay.h"

namespace {

char name[kMaxName + 1] = "[Default]";

[[noreturn]] void usage(const char* program) {
    std::printf("Usage : %s <IP> <port> <name>\n", program);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    setUpProcessIo();
    if (argc != 4 || !isValidClientName(argv[3])) usage(argv[0]);
    std::snprintf(name, sizeof name, "%s", argv[3]);

    // Only the dotted-decimal form: inet_addr would also take octal, hex,
    // short and trailing-junk forms and send the login to another host.
    in_addr serverIp;
    if (inet_pton(AF_INET, argv[1], &serverIp) != 1) {
        std::fprintf(stderr, "invalid address '%s': expected a dotted-decimal IPv4 address\n",
                     argv[1]);
        return 1;
    }
    const uint16_t port = requirePort(argv[2]);
    std::string password, problem;
    if (!loadPassword(password, problem)) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
    }

    const int server = socket(AF_INET, SOCK_STREAM, 0);
    if (server == -1) error_handling("socket() error");
    sockaddr_in serverAddress;
    std::memset(&serverAddress, 0, sizeof serverAddress);
    serverAddress.sin_family = AF_INET;
    serverAddress.sin_addr = serverIp;
    serverAddress.sin_port = htons(port);
    if (connect(server, reinterpret_cast<sockaddr*>(&serverAddress), sizeof serverAddress) == -1) {
        std::perror("connect() error");
        return 1;
    }
    std::puts("connect ok");
    enableKeepAlive(server);  // a server that vanished is noticed within minutes

    const std::string login = std::string("[") + name + ":" + password + "]";
    writeAll(server, login.data(), login.size());

    const int device = rfcommSocket();
    if (device == -1) {
        std::perror("socket()");
        return 1;
    }
    sockaddr_rc deviceAddress;
    makeRfcommAddress(kDeviceAddress, kRfcommChannel, deviceAddress);
    if (rfcommConnect(device, deviceAddress) == -1) {
        std::perror("connect()");
        return 1;
    }

    static BridgeSockets sockets;
    sockets.serverSocket.store(server);
    sockets.deviceSocket.store(device);
    pthread_t fromServer, toServer;
    if (pthread_create(&fromServer, nullptr, recv_msg, &sockets) != 0 ||
        pthread_create(&toServer, nullptr, send_msg, &sockets) != 0) {
        std::fputs("relay threads can't be started\n", stderr);
        return 1;
    }
    pthread_join(toServer, nullptr);
    return 0;
}
