// floor_relay: the least a relay with the bridge's framing can do, to show in
// the bench how far the bridge is from it. One thread, one epoll set over a
// TCP connection (the server) and a Unix socket (the device). Up, the device's
// bytes go out as whole lines of at most 100 bytes (a longer run without a
// line feed in pieces of 100), one send each, MSG_MORE while the same read
// holds another piece; down, the server's bytes go to the device in pieces of
// at most 120. No login, no echo, no console. Ends when either side ends.
//
// Usage: floor_relay PORT DEVICE_SOCKET_PATH   (the server on 127.0.0.1)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t kMaxLine = 100;
constexpr std::size_t kChunk = 120;
constexpr std::size_t kReadSize = 4096;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "floor_relay: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

bool sendAll(int fd, const char* p, std::size_t n, int flags) {
    while (n > 0) {
        const ssize_t w = send(fd, p, n, flags | MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

int connectTo(int family, const sockaddr* address, socklen_t size) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, address, size) != 0) die("connect");
    return fd;
}

// The bytes of one device read through the line buffer; false when the
// server is gone.
bool upward(int server, char* gathered, std::size_t& count, std::string_view fresh) {
    while (!fresh.empty()) {
        const std::size_t n = std::min(kMaxLine - count, fresh.size());
        const bool lineEnd = std::memchr(fresh.data(), '\n', n) != nullptr;
        std::memcpy(gathered + count, fresh.data(), n);
        fresh.remove_prefix(n);
        count += n;
        if (!lineEnd && count < kMaxLine) continue;
        std::size_t due = count;
        while (due > 0 && gathered[due - 1] != '\n') --due;
        if (due == 0) due = count;
        const bool more =
            count - due + fresh.size() >= kMaxLine || fresh.find('\n') != std::string_view::npos;
        if (!sendAll(server, gathered, due, more ? MSG_MORE : 0)) return false;
        count -= due;
        std::memmove(gathered, gathered + due, count);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: floor_relay PORT DEVICE_SOCKET_PATH\n", stderr);
        return 2;
    }
    sockaddr_in ta{};
    ta.sin_family = AF_INET;
    ta.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    ta.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_un ua{};
    ua.sun_family = AF_UNIX;
    std::snprintf(ua.sun_path, sizeof ua.sun_path, "%s", argv[2]);
    const int server = connectTo(AF_INET, reinterpret_cast<sockaddr*>(&ta), sizeof ta);
    const int device = connectTo(AF_UNIX, reinterpret_cast<sockaddr*>(&ua), sizeof ua);

    const int poller = epoll_create1(EPOLL_CLOEXEC);
    for (const int fd : {server, device}) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        if (epoll_ctl(poller, EPOLL_CTL_ADD, fd, &e) != 0) die("epoll_ctl");
    }
    char input[kReadSize];
    char gathered[kMaxLine];
    std::size_t count = 0;
    for (;;) {
        epoll_event ready[2];
        const int k = epoll_wait(poller, ready, 2, -1);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) die("epoll_wait");
        for (int i = 0; i < k; ++i) {
            const int from = ready[i].data.fd;
            const ssize_t n = read(from, input, sizeof input);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            const auto size = static_cast<std::size_t>(n);
            if (from == device) {
                if (!upward(server, gathered, count, {input, size})) return 0;
                continue;
            }
            for (std::size_t at = 0; at < size; at += kChunk)
                if (!sendAll(device, input + at, std::min(kChunk, size - at), 0)) return 0;
        }
    }
}
