// The board listener.
#pragma once

#include <atomic>
#include <cstdint>

struct AlarmControl;
struct AlarmRecord;
struct ServerContext;

// The server's TCP client of the moment, handed to the board thread and the
// button watcher; never freed. When the board is gone the board thread
// accepts the next client on listenSocket into the same record.
struct BoardConnection {
    int32_t boardSocket;
    char peerAddress[20];
    ServerContext* context;
    AlarmRecord* record;
    AlarmControl* control;
    int32_t listenSocket;
    // Set by the watcher when its read ends (kStreamEnded or kReadFailed),
    // cleared by the board thread for each new board.
    std::atomic<int32_t> readEnd;
};
inline constexpr int32_t kStreamEnded = 1;
inline constexpr int32_t kReadFailed = 2;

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

// Board thread: waits for the next client on the board's listening socket,
// records it in the board's connection and greets it as the first board was.
void acceptNextBoard(BoardConnection* board);
