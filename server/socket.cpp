#include "socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "alarm_control.h"
#include "common/console.h"
#include "common/io.h"
#include "common/port.h"
#include "common/utils.h"
#include "init.h"
#include "options.h"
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

namespace {

// True when the board may connect from address (host byte order): any
// address, or one in the --board-from ranges.
bool boardAllowed(const ServerOptions* options, uint32_t address) {
    if (options == nullptr || options->boardFrom.empty()) return true;
    for (const Ipv4Range& range : options->boardFrom)
        if (inRange(range, address)) return true;
    return false;
}

int acceptBoard(int listener, sockaddr_in* peer, const ServerOptions* options) {
    bool saidPause = false;
    for (;;) {
        socklen_t length = sizeof *peer;
        const int fd = accept(listener, reinterpret_cast<sockaddr*>(peer), &length);
        if (fd >= 0 && !boardAllowed(options, ntohl(peer->sin_addr.s_addr))) {
            sayf(kNotice, "refused a client from %s: not an allowed board address\n",
                 inet_ntoa(peer->sin_addr));
            close(fd);
            continue;
        }
        if (fd >= 0) return fd;
        const int error = errno;
        const int pause = acceptPause(error);
        if (pause < 0) error_handling("accept() error");
        if (pause > 0) {
            if (!saidPause) sayf(kErr, "accept: %s; retrying\n", std::strerror(error));
            saidPause = true;
            sleep(static_cast<unsigned>(pause));
        }
    }
}

// Records the accepted client in the board's connection and greets it; the
// greeting is logged too.
void greetBoard(BoardConnection* board, int fd, const sockaddr_in& peer) {
    enableKeepAlive(fd);  // a board that lost power is noticed within minutes
    publishBoard(board->control, true);
    pthread_mutex_lock(&board->context->mutex);
    board->boardSocket = fd;
    std::snprintf(board->peerAddress, sizeof board->peerAddress, "%s", inet_ntoa(peer.sin_addr));
    board->readEnd.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&board->context->mutex);

    char greeting[100];
    std::snprintf(greeting, sizeof greeting, "New connected! (ip:%s,fd:%d)\n", board->peerAddress,
                  board->boardSocket);
    log_file(greeting);
    writeAll(board->boardSocket, greeting, std::strlen(greeting));
}

}  // namespace

void acceptNextBoard(BoardConnection* board) {
    sockaddr_in peer;
    const int fd = acceptBoard(board->listenSocket, &peer, board->context->options);
    greetBoard(board, fd, peer);
}

void serverOpen(char** argv, ServerContext* context) {
    const uint16_t port = requirePort(argv[1]);
    auto* board = new (std::nothrow) BoardConnection{};
    if (board == nullptr) {
        std::puts("malloc error");
        std::exit(1);
    }

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(context->options ? context->options->listenAddress : INADDR_ANY);
    local.sin_port = htons(port);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) == -1)
        error_handling("bind() error");
    if (listen(listener, 5) == -1) error_handling("listen() error");
    say(kInfo, "server socket is listening...\n");
    say(kInfo, context->startLine);

    sockaddr_in peer;
    const int fd = acceptBoard(listener, &peer, context->options);
    // The record was last refreshed before the wait: bring it up to date so a
    // late board sees the real countdown, not that of the start.
    updateTime(context->record);

    board->context = context;
    board->record = context->record;
    board->control = context->control;
    board->listenSocket = listener;
    greetBoard(board, fd, peer);
    sayf(kInfo, "before creating thread, fd is:%d\n", board->boardSocket);

    pthread_t thread;
    if (pthread_create(&thread, nullptr, stm_connection, board) != 0)
        error_handling("board thread can't be started");
    pthread_detach(thread);
}
