// The board listener.
#pragma once

#include <cstdint>

struct AlarmRecord;
struct ServerContext;

// The one TCP client of the server, handed to the board thread and the
// button watcher; never freed.
struct BoardConnection {
    int32_t boardSocket;
    char peerAddress[20];
    ServerContext* context;
    AlarmRecord* record;
};

// Listens on the port of argv[1], waits for the board, greets it and starts
// the board thread. Ends the process on a bad port or when it can't listen.
void serverOpen(char** argv, ServerContext* context);
