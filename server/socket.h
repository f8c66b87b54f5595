// The board listener.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "alarm.h"

struct AlarmControl;
struct AlarmRecord;
struct BoardDoor;
struct ServerContext;

// What the main loop decided for the board of one second: the board
// thread's part of an AlarmStep.
struct BoardOrder {
    int32_t board;  // the number of the board it is for (BoardConnection::current)
    bool passBegins;
    bool startWatcher;
    bool dropPending;
    bool stopWatcher;
    BoardLine line;
    Levels levels;
    int32_t remainingHours;  // the countdown of the pass line
    int32_t remainingMinutes;
    std::string event;  // the event's console line, logged after the board's line
};

// The server's TCP client of the moment, handed to the board thread and the
// button watcher; never freed. The board thread accepts the first client and,
// when the board is gone, the next one on listenSocket into the same record.
//
// The board thread writes the socket and the address for each new board. The
// watcher, started after and joined before each new board, reads the socket.
struct BoardConnection {
    std::atomic<int32_t> boardSocket;
    char peerAddress[INET_ADDRSTRLEN];
    ServerContext* context;
    AlarmRecord* record;
    AlarmControl* control;
    int32_t listenSocket;
    // Set by the watcher when its read ends (kStreamEnded or kReadFailed),
    // cleared by the board thread for each new board.
    std::atomic<int32_t> readEnd;
    // Under --board-from, once its thread runs: the clients it holds for the
    // board place, set before the board thread starts. Otherwise null: the
    // board thread accepts on listenSocket itself.
    BoardDoor* door;
    // The board's IPv4 address (network byte order), for the main loop's
    // log lines; written with current.
    std::atomic<uint32_t> peerIpv4;
    // The number of the board connected (1 for the first, counting each
    // one greeted), 0 while none is: written by the board thread, read by
    // the main loop, which decides each second for that board or none.
    std::atomic<int32_t> current;
    // The orders of the main loop not yet taken by the board thread, oldest
    // first; orderLock guards them and nothing else.
    std::mutex orderLock;
    std::condition_variable orderCame;
    std::vector<BoardOrder> orders;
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

// What TCP_INFO tells of the board's acknowledgements.
struct PeerAcks {
    uint32_t unacked;      // segments sent and not acknowledged
    uint32_t retransmits;  // timeouts since the last acknowledgement of new data
    uint32_t probes;       // window or keepalive probes unanswered
    uint32_t msSinceAck;   // since the last acknowledgement received
};
inline constexpr uint32_t kSilentBoardMs = 2000;

// True when a board has left the server's lines unacknowledged for more than
// kSilentBoardMs: data or probes out, timed out at least once, and no
// acknowledgement for that long. A board that acknowledges never is.
bool boardSilent(const PeerAcks& acks);

// True when a client waits for the board place and the board of the moment
// is silent (boardSilent): said once, and the board counts as gone. Board
// thread, before each line it sends.
bool boardSuperseded(BoardConnection* board);

// Under --board-from every client is taken at once by a thread of its own:
// one from an address not allowed is closed; an allowed one waits, ungreeted,
// until the board place is free (at most kWaitingClients at a time; one more
// is closed).
inline constexpr int kWaitingClients = 5;

// Listens on the port of argv[1] and starts the board thread, which waits
// for the board and greets it; returns at once with the board's connection.
// Ends the process on a bad port or when it can't listen.
BoardConnection* serverOpen(char** argv, ServerContext* context);

// Board thread: waits for the next client on the board's listening socket,
// records it in the board's connection and greets it as the first board was.
void acceptNextBoard(BoardConnection* board);

// Board thread: the first board, greeted, and the door of --board-from
// started once it is there.
void acceptFirstBoard(BoardConnection* board);
