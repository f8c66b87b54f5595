// The clock feed: the current time to the Bluetooth clock device, once a second.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/rfcomm.h"

struct AlarmControl;
struct AlarmRecord;

struct ClockFeed {
    int32_t clockSocket;  // the feed's thread alone, once it runs
    AlarmRecord* record;
    AlarmControl* control;
    sockaddr_rc address;   // where to reconnect when the device goes away
    char addressText[18];  // the same, as text, for the console
};

// Formats the clock line "%d:%d:%d\n" into out.
void formatClockLine(int32_t hour, int32_t minute, int32_t second, char* out, std::size_t size);

// Connects the clock device and starts the feed; ends the process when the
// device can't be reached.
void bluetoothConnect(const char* address, AlarmRecord* record, AlarmControl* control);

// Thread body; the argument is the ClockFeed.
void* bluetoothThread(void* feed);

// Most bytes from the clock device that one pass of the feed drops.
inline constexpr std::size_t kDrainPerPass = 4096;

// Seconds between reconnection attempts after the clock device was lost.
inline constexpr unsigned kReconnectSeconds = 5;

// A clock line not taken by the device within this many seconds (it stopped
// reading and the connection's buffers are full) counts as the device lost.
inline constexpr int kStalledSendSeconds = 3;
