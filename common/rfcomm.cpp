/*
 * Thin wrappers over the Bluetooth socket calls: a caller fills an address, opens a socket and
 * connects it, and still owns the descriptor after a failed connect.
 */
#include "rfcomm.h"

#include <sys/socket.h>

#include <cstring>

static_assert(sizeof(sockaddr_rc) == 10, "the RFCOMM address record is 10 bytes");

void makeRfcommAddress(const char* addressText, uint8_t channel, sockaddr_rc& address) {
    std::memset(&address, 0, sizeof address);
    address.rc_family = AF_BLUETOOTH;
    address.rc_channel = channel;
    str2ba(addressText, &address.rc_bdaddr);
}

int rfcommSocket() {
    return socket(AF_BLUETOOTH, SOCK_STREAM, BTPROTO_RFCOMM);
}

int rfcommConnect(int fd, const sockaddr_rc& address) {
    return connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}
