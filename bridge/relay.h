// The two relay workers of the bridge.
#pragma once

#include <atomic>
#include <cstdint>

// Shared by both workers without a lock. serverSocket becomes -1, and only
// ever -1, once the server side is closed.
struct BridgeSockets {
    std::atomic<int32_t> serverSocket;
    std::atomic<int32_t> deviceSocket;
};

// Server to device, chunks as they arrive. Ends when the server's stream ends.
void* recv_msg(void* sockets);

// Device to server, whole lines. Ends when the device's stream ends, a line
// can't be delivered, or the server side is closed and the device is silent.
void* send_msg(void* sockets);
