// Start-up of the alarm server.
#pragma once

#include <cstdint>
#include <vector>

#include "common/cli.h"

struct AlarmControl;
struct AlarmRecord;

// Where the board is taken from, as the command line says.
struct BoardAccess {
    uint32_t listenAddress = 0;        // host byte order; 0 is all addresses
    std::vector<Ipv4Range> boardFrom;  // empty: any address
};

// One per process, alive until the process ends; main fills it before any
// thread that reads it starts.
struct ServerContext {
    AlarmRecord* record;
    AlarmControl* control;  // made in main, with the record
    BoardAccess access;
    char startLine[768];  // printed once the server listens, without its line end
};

// Checks the positional argument count, prints the banner and creates the
// alarm record; ends the process when out of memory.
AlarmRecord* initMain(int argc, char** argv);
