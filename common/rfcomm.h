// RFCOMM connections to a Bluetooth serial device.
#pragma once

#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>

// Fills the 10-byte RFCOMM socket address in place: cleared, family
// AF_BLUETOOTH, the device address converted by str2ba, the channel. In place
// because a copy of the struct need not carry its zero padding byte along.
void makeRfcommAddress(const char* addressText, uint8_t channel, sockaddr_rc& address);

// A new RFCOMM stream socket, or -1 with errno set.
int rfcommSocket();

// Connects the socket to the address; 0, or -1 with errno set.
int rfcommConnect(int fd, const sockaddr_rc& address);
