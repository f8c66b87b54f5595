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

// A device that takes not one byte for this long is treated as gone. Far
// beyond what a device reading at serial speed ever makes a write wait.
inline constexpr int kDeviceStallSeconds = 60;

// Server to device, chunks as they arrive. Ends when the server's stream
// ends, or when the device has taken nothing for kDeviceStallSeconds: then it
// says so on standard error and shuts the device connection, so that the
// relay ends as when the device closes.
void* recv_msg(void* sockets);

// Device to server, whole lines. Ends when the device's stream ends, a line
// can't be delivered, or the server side is closed and the device is silent.
void* send_msg(void* sockets);
