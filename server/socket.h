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

// What to do after accept(2) failed with the error number: -1 to give up,
// otherwise the seconds to pause before accepting again (0: at once). The
// errors that accept(2) says to retry, and a client gone before it was
// accepted, are retried at once; running out of descriptors (EMFILE,
// ENFILE) or of memory, after a pause.
int acceptPause(int error);
inline constexpr int kAcceptPauseSeconds = 1;

// Listens on the port of argv[1], waits for the board, greets it and starts
// the board thread. Ends the process on a bad port or when it can't listen.
void serverOpen(char** argv, ServerContext* context);
