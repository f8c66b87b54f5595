#include "socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "alarm_control.h"
#include "common/console.h"
#include "common/io.h"
#include "common/port.h"
#include "common/utils.h"
#include "init.h"
#include "options.h"
#include "stmThread.h"
#include "time.h"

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
        // A client that went away between its connect and our accept: wait for the next.
        if (errno != EINTR && errno != ECONNABORTED) error_handling("accept() error");
    }
}

}  // namespace

void serverOpen(char** argv, ServerContext* context) {
    const uint16_t port = requirePort(argv[1]);
    auto* board = new BoardConnection{};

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
    enableKeepAlive(fd);  // a board that lost power is noticed within minutes
    publishBoard(true);
    // The record was last refreshed before the wait: bring it up to date so a
    // late board sees the real countdown, not that of the start.
    updateTime(context->record);

    pthread_mutex_lock(&context->mutex);
    board->boardSocket = fd;
    std::snprintf(board->peerAddress, sizeof board->peerAddress, "%s", inet_ntoa(peer.sin_addr));
    board->context = context;
    board->record = context->record;
    pthread_mutex_unlock(&context->mutex);

    char greeting[100];
    std::snprintf(greeting, sizeof greeting, "New connected! (ip:%s,fd:%d)\n", board->peerAddress,
                  board->boardSocket);
    log_file(greeting);
    writeAll(board->boardSocket, greeting, std::strlen(greeting));
    sayf(kInfo, "before creating thread, fd is:%d\n", board->boardSocket);

    pthread_t thread;
    if (pthread_create(&thread, nullptr, stm_connection, board) != 0)
        error_handling("board thread can't be started");
    pthread_detach(thread);
}
