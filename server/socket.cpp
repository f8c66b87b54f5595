#include "socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "alarm_control.h"
#include "common/io.h"
#include "common/log.h"
#include "common/port.h"
#include "init.h"
#include "stmThread.h"
#include "time.h"

int acceptPause(int error) {
    switch (error) {
        case EINTR:
        case ECONNABORTED:  // a client gone between its connect and our accept
        // Network errors already pending on the new connection (accept(2)).
        case ENETDOWN:
        case EPROTO:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return 0;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return kAcceptPauseSeconds;
        default:
            return -1;
    }
}

bool boardSilent(const PeerAcks& acks) {
    const bool outstanding = (acks.unacked > 0 && acks.retransmits > 0) || acks.probes > 0;
    return outstanding && acks.msSinceAck > kSilentBoardMs;
}

// The clients that wait for the board place under --board-from, taken by
// doorThread, handed to the board thread in the order they came.
struct BoardDoor {
    int32_t listenSocket;
    const BoardAccess* access;
    std::mutex lock;
    std::condition_variable arrived;
    int count = 0;  // under lock, as are the two below
    int fds[kWaitingClients];
    sockaddr_in peers[kWaitingClients];
};

namespace {

// The dotted-decimal text of an IPv4 address (inet_ntop: safe in any thread).
std::string addressText(in_addr address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// True when the board may connect from address (host byte order): any
// address, or one in the --board-from ranges.
bool boardAllowed(const BoardAccess* access, uint32_t address) {
    if (access->boardFrom.empty()) return true;
    for (const Ipv4Range& range : access->boardFrom)
        if (inRange(range, address)) return true;
    return false;
}

int acceptBoard(int listener, sockaddr_in* peer, const BoardAccess* access) {
    bool saidPause = false;
    for (;;) {
        socklen_t length = sizeof *peer;
        const int fd = accept(listener, reinterpret_cast<sockaddr*>(peer), &length);
        if (fd >= 0 && !boardAllowed(access, ntohl(peer->sin_addr.s_addr))) {
            log_notice("refused a client from %s: not an allowed board address",
                       addressText(peer->sin_addr).c_str());
            close(fd);
            continue;
        }
        if (fd >= 0) return fd;
        const int error = errno;
        const int pause = acceptPause(error);
        if (pause < 0) fatalx("accept() error");
        if (pause > 0) {
            if (!saidPause) log_warnx("accept: %s; retrying", errorText(error).c_str());
            saidPause = true;
            sleep(static_cast<unsigned>(pause));
        }
    }
}

void* doorThread(void* arg) {
    auto* door = static_cast<BoardDoor*>(arg);
    for (;;) {
        sockaddr_in peer;
        const int fd = acceptBoard(door->listenSocket, &peer, door->access);
        std::unique_lock<std::mutex> hold(door->lock);
        if (door->count == kWaitingClients) {
            hold.unlock();
            log_notice("refused a client from %s: %d clients already wait for the board place",
                       addressText(peer.sin_addr).c_str(), kWaitingClients);
            close(fd);
            continue;
        }
        door->fds[door->count] = fd;
        door->peers[door->count] = peer;
        ++door->count;
        door->arrived.notify_one();
    }
}

// The first waiting client, once there is one.
int takeWaiting(BoardDoor* door, sockaddr_in* peer) {
    std::unique_lock<std::mutex> hold(door->lock);
    door->arrived.wait(hold, [door] { return door->count > 0; });
    const int fd = door->fds[0];
    *peer = door->peers[0];
    --door->count;
    for (int i = 0; i < door->count; ++i) {
        door->fds[i] = door->fds[i + 1];
        door->peers[i] = door->peers[i + 1];
    }
    return fd;
}

bool clientWaiting(const BoardConnection* board) {
    if (board->door != nullptr) {
        std::lock_guard<std::mutex> hold(board->door->lock);
        return board->door->count > 0;
    }
    pollfd listener{board->listenSocket, POLLIN, 0};
    return poll(&listener, 1, 0) > 0;
}

bool readAcks(int fd, PeerAcks* acks) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == -1) return false;
    // A short answer (an emulator that passes on only an int) tells nothing.
    if (length < offsetof(tcp_info, tcpi_last_ack_recv) + sizeof info.tcpi_last_ack_recv)
        return false;
    *acks = {info.tcpi_unacked, info.tcpi_retransmits, info.tcpi_probes, info.tcpi_last_ack_recv};
    return true;
}

// Records the accepted client in the board's connection and greets it; the
// greeting is logged too.
void greetBoard(BoardConnection* board, int fd, const sockaddr_in& peer) {
    enableKeepAlive(fd);  // a board that lost power is noticed within minutes
    publishBoard(board->control, true);
    board->boardSocket.store(fd, std::memory_order_relaxed);
    inet_ntop(AF_INET, &peer.sin_addr, board->peerAddress, sizeof board->peerAddress);
    board->peerIpv4.store(peer.sin_addr.s_addr, std::memory_order_relaxed);
    board->readEnd.store(0, std::memory_order_relaxed);

    char greeting[100];
    std::snprintf(greeting, sizeof greeting, "New connected! (ip:%s,fd:%d)\n", board->peerAddress,
                  fd);
    log_info("%.*s", static_cast<int>(std::strlen(greeting)) - 1, greeting);
    writeAll(fd, greeting, std::strlen(greeting));
}

}  // namespace

bool boardSuperseded(BoardConnection* board) {
    PeerAcks acks;
    if (!clientWaiting(board) || !readAcks(board->boardSocket, &acks) || !boardSilent(acks))
        return false;
    log_notice("board replaced: nothing acknowledged for %u ms while a client waits",
               acks.msSinceAck);
    return true;
}

void acceptNextBoard(BoardConnection* board) {
    sockaddr_in peer;
    const int fd = board->door != nullptr
                       ? takeWaiting(board->door, &peer)
                       : acceptBoard(board->listenSocket, &peer, &board->context->access);
    greetBoard(board, fd, peer);
}

void acceptFirstBoard(BoardConnection* board) {
    sockaddr_in peer;
    const int fd = acceptBoard(board->listenSocket, &peer, &board->context->access);
    greetBoard(board, fd, peer);
    log_info("before creating thread, fd is:%d", fd);
    // Under --board-from the door takes each client at once from now on.
    // Without it (or when it can't be started) the board thread accepts.
    BoardDoor* door = board->door;
    board->door = nullptr;
    if (door != nullptr) {
        door->listenSocket = board->listenSocket;
        door->access = &board->context->access;
        pthread_t doorKeeper;
        if (pthread_create(&doorKeeper, nullptr, doorThread, door) == 0) {
            pthread_detach(doorKeeper);
            board->door = door;
        } else {
            delete door;
        }
    }
}

BoardConnection* serverOpen(char** argv, ServerContext* context) {
    const uint16_t port = requirePort(argv[1]);
    auto* board = new (std::nothrow) BoardConnection{};
    const bool withDoor = !context->access.boardFrom.empty();
    BoardDoor* door = withDoor ? new (std::nothrow) BoardDoor{} : nullptr;
    if (board == nullptr || (withDoor && door == nullptr)) fatalx("malloc error");

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(context->access.listenAddress);
    local.sin_port = htons(port);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) == -1)
        fatalx("bind() error");
    if (listen(listener, 5) == -1) fatalx("listen() error");
    log_info("server socket is listening...");
    log_info("%s", context->startLine);

    board->context = context;
    board->record = context->record;
    board->control = context->control;
    board->listenSocket = listener;
    board->boardSocket.store(-1, std::memory_order_relaxed);
    board->door = door;  // started by the board thread once the first board is there

    // The board thread waits for the board; the main loop goes on meanwhile.
    pthread_t thread;
    if (pthread_create(&thread, nullptr, stm_connection, board) != 0)
        fatalx("board thread can't be started");
    pthread_detach(thread);
    return board;
}
