// Substitute Bluetooth layer for machines without a Bluetooth stack.
//
// Preloaded into an unchanged program (LD_PRELOAD), it turns RFCOMM stream
// sockets into Unix-domain stream sockets. connect() on such a socket checks
// the 10-byte RFCOMM address record as the kernel does and then connects to
// the simulated device listening at
//
//     $BTSUB_DIR/AA:BB:CC:DD:EE:FF-<channel>      (BTSUB_DIR defaults to /tmp/btsub)
//
// Errors follow what the kernel answers in the same situation:
//   malformed record (short length, wrong family, channel outside 1..30)  EINVAL
//   no simulated device at that address                                   EHOSTDOWN
//   a device file with nobody listening                                   ECONNREFUSED
//   BTSUB_ADAPTER=down (local adapter switched off)                       EHOSTUNREACH
//   BTSUB_ADAPTER=none (kernel without Bluetooth): socket() fails         EAFNOSUPPORT
//
// and so does a connection whose device has closed it (the kernel keeps the
// socket closed but never marks its reading side shut down):
//   poll() shows POLLHUP, and POLLERR until the error is read, but no POLLIN
//     once what the device sent has been read
//   the first read that asks for bytes then fails with ECONNRESET; later
//     reads block (EAGAIN on a non-blocking socket or after SO_RCVTIMEO)
//   a send fails with ENOTCONN and never raises SIGPIPE
// (select() and epoll are not adjusted.)

#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxFd = 65536;
std::atomic<bool> rfcommFds[kMaxFd];
std::atomic<bool> resetReported[kMaxFd];

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using SocketFn = int (*)(int, int, int);
using ConnectFn = int (*)(int, const sockaddr*, socklen_t);
using CloseFn = int (*)(int);
using ReadFn = ssize_t (*)(int, void*, size_t);
using RecvFn = ssize_t (*)(int, void*, size_t, int);
using RecvFromFn = ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*);
using RecvMsgFn = ssize_t (*)(int, msghdr*, int);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using SendFn = ssize_t (*)(int, const void*, size_t, int);
using SendToFn = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
using SendMsgFn = ssize_t (*)(int, const msghdr*, int);
using PollFn = int (*)(pollfd*, nfds_t, int);

const PollFn realPoll = next<PollFn>("poll");

bool adapterIs(const char* state) {
    const char* value = std::getenv("BTSUB_ADAPTER");
    return value != nullptr && std::strcmp(value, state) == 0;
}

bool isRfcomm(int fd) {
    return fd >= 0 && fd < kMaxFd && rfcommFds[fd].load();
}

// A read on a connection whose device has gone, after its error was
// reported: it waits for data that can't come.
ssize_t readNothing(int fd, int flags) {
    if ((flags & MSG_DONTWAIT) || (fcntl(fd, F_GETFL) & O_NONBLOCK)) {
        errno = EAGAIN;
        return -1;
    }
    timeval limit{};
    socklen_t length = sizeof limit;
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, &length);
    const int ms = limit.tv_sec == 0 && limit.tv_usec == 0
                       ? -1
                       : static_cast<int>(limit.tv_sec * 1000 + limit.tv_usec / 1000);
    if (realPoll(nullptr, 0, ms) == 0) errno = EAGAIN;  // else EINTR
    return -1;
}

// The end of the Unix stream is the device's disconnect. The kernel reports
// it once as the socket's pending error, ECONNRESET; after that reads block.
// A read that asks for no bytes gives 0 either way.
ssize_t afterRead(int fd, ssize_t result, size_t asked, int flags = 0) {
    if (result != 0 || asked == 0 || !isRfcomm(fd)) return result;
    if (!resetReported[fd].exchange(true)) {
        errno = ECONNRESET;
        return -1;
    }
    return readNothing(fd, flags);
}

// What poll() shows for a connection whose device has gone: hang-up, the
// pending error until it is read, readable only while data is left.
void adjustEvents(pollfd& entry) {
    if (!isRfcomm(entry.fd) || !(entry.revents & POLLHUP)) return;
    if (!resetReported[entry.fd].load()) entry.revents |= POLLERR;
    int pending = 0;
    if (ioctl(entry.fd, FIONREAD, &pending) == 0 && pending > 0) return;
    entry.revents &= static_cast<short>(~(POLLIN | POLLRDNORM | POLLRDHUP));
}

// A send on a connection that is gone fails with ENOTCONN, without SIGPIPE.
ssize_t afterSend(ssize_t result) {
    if (result < 0 && errno == EPIPE) errno = ENOTCONN;
    return result;
}

size_t totalLength(const msghdr* message) {
    size_t total = 0;
    for (size_t i = 0; i < message->msg_iovlen; ++i) total += message->msg_iov[i].iov_len;
    return total;
}

}  // namespace

// The socket path of the device at this address and channel (the address in
// upper case, as ba2str writes it). 0, or -1 when it does not fit in size.
// Exported so that the tests can check their copy of the rule against it.
extern "C" __attribute__((visibility("default"))) int btsub_device_path(const bdaddr_t* address,
                                                                        unsigned channel, char* out,
                                                                        size_t size) {
    char text[18];
    ba2str(address, text);
    const char* dir = std::getenv("BTSUB_DIR");
    if (dir == nullptr || *dir == '\0') dir = "/tmp/btsub";
    const int n = std::snprintf(out, size, "%s/%s-%u", dir, text, channel);
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : 0;
}

namespace {

int connectRfcomm(int fd, const sockaddr* addr, socklen_t len, ConnectFn realConnect) {
    sockaddr_rc rc;
    if (addr == nullptr || len < sizeof rc) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(&rc, addr, sizeof rc);
    if (rc.rc_family != AF_BLUETOOTH || rc.rc_channel < 1 || rc.rc_channel > 30) {
        errno = EINVAL;
        return -1;
    }
    if (adapterIs("down")) {
        errno = EHOSTUNREACH;
        return -1;
    }
    sockaddr_un un;
    std::memset(&un, 0, sizeof un);
    un.sun_family = AF_UNIX;
    if (btsub_device_path(&rc.rc_bdaddr, rc.rc_channel, un.sun_path, sizeof un.sun_path) != 0) {
        errno = EHOSTDOWN;
        return -1;
    }
    const int result = realConnect(fd, reinterpret_cast<const sockaddr*>(&un), sizeof un);
    if (result < 0 && errno == ENOENT) errno = EHOSTDOWN;
    return result;
}

}  // namespace

extern "C" int socket(int domain, int type, int protocol) {
    static const SocketFn realSocket = next<SocketFn>("socket");
    if (domain != AF_BLUETOOTH) return realSocket(domain, type, protocol);
    if (adapterIs("none") || protocol != BTPROTO_RFCOMM || (type & 0xf) != SOCK_STREAM) {
        errno = adapterIs("none") ? EAFNOSUPPORT : EPROTONOSUPPORT;
        return -1;
    }
    const int fd = realSocket(AF_UNIX, type, 0);
    if (fd >= 0 && fd < kMaxFd) {
        resetReported[fd].store(false);
        rfcommFds[fd].store(true);
    }
    return fd;
}

extern "C" int connect(int fd, const sockaddr* addr, socklen_t len) {
    static const ConnectFn realConnect = next<ConnectFn>("connect");
    if (!isRfcomm(fd)) return realConnect(fd, addr, len);
    return connectRfcomm(fd, addr, len, realConnect);
}

extern "C" int close(int fd) {
    static const CloseFn realClose = next<CloseFn>("close");
    if (fd >= 0 && fd < kMaxFd) rfcommFds[fd].store(false);
    return realClose(fd);
}

extern "C" ssize_t read(int fd, void* buffer, size_t n) {
    static const ReadFn realRead = next<ReadFn>("read");
    return afterRead(fd, realRead(fd, buffer, n), n);
}

extern "C" ssize_t recv(int fd, void* buffer, size_t n, int flags) {
    static const RecvFn realRecv = next<RecvFn>("recv");
    return afterRead(fd, realRecv(fd, buffer, n, flags), n, flags);
}

extern "C" ssize_t recvfrom(int fd, void* buffer, size_t n, int flags, sockaddr* from,
                            socklen_t* fromLength) {
    static const RecvFromFn realRecvFrom = next<RecvFromFn>("recvfrom");
    return afterRead(fd, realRecvFrom(fd, buffer, n, flags, from, fromLength), n, flags);
}

extern "C" ssize_t recvmsg(int fd, msghdr* message, int flags) {
    static const RecvMsgFn realRecvMsg = next<RecvMsgFn>("recvmsg");
    return afterRead(fd, realRecvMsg(fd, message, flags), totalLength(message), flags);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t n) {
    static const WriteFn realWrite = next<WriteFn>("write");
    static const SendFn realSend = next<SendFn>("send");
    if (!isRfcomm(fd)) return realWrite(fd, buffer, n);
    return afterSend(realSend(fd, buffer, n, MSG_NOSIGNAL));
}

extern "C" ssize_t send(int fd, const void* buffer, size_t n, int flags) {
    static const SendFn realSend = next<SendFn>("send");
    if (!isRfcomm(fd)) return realSend(fd, buffer, n, flags);
    return afterSend(realSend(fd, buffer, n, flags | MSG_NOSIGNAL));
}

extern "C" ssize_t sendto(int fd, const void* buffer, size_t n, int flags, const sockaddr* to,
                          socklen_t toLength) {
    static const SendToFn realSendTo = next<SendToFn>("sendto");
    if (!isRfcomm(fd)) return realSendTo(fd, buffer, n, flags, to, toLength);
    return afterSend(realSendTo(fd, buffer, n, flags | MSG_NOSIGNAL, to, toLength));
}

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    static const SendMsgFn realSendMsg = next<SendMsgFn>("sendmsg");
    if (!isRfcomm(fd)) return realSendMsg(fd, message, flags);
    return afterSend(realSendMsg(fd, message, flags | MSG_NOSIGNAL));
}

extern "C" int poll(pollfd* fds, nfds_t n, int timeout) {
    const int ready = realPoll(fds, n, timeout);
    if (ready <= 0) return ready;
    for (nfds_t i = 0; i < n; ++i) adjustEvents(fds[i]);
    return ready;  // an entry with POLLHUP keeps it, so the count stands
}
