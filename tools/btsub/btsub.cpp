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

#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>
#include <dlfcn.h>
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

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using SocketFn = int (*)(int, int, int);
using ConnectFn = int (*)(int, const sockaddr*, socklen_t);
using CloseFn = int (*)(int);

bool adapterIs(const char* state) {
    const char* value = std::getenv("BTSUB_ADAPTER");
    return value != nullptr && std::strcmp(value, state) == 0;
}

bool isRfcomm(int fd) {
    return fd >= 0 && fd < kMaxFd && rfcommFds[fd].load();
}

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
    char text[18];
    ba2str(&rc.rc_bdaddr, text);
    const char* dir = std::getenv("BTSUB_DIR");
    if (dir == nullptr || *dir == '\0') dir = "/tmp/btsub";

    sockaddr_un un;
    std::memset(&un, 0, sizeof un);
    un.sun_family = AF_UNIX;
    const int n = std::snprintf(un.sun_path, sizeof un.sun_path, "%s/%s-%u", dir, text,
                                static_cast<unsigned>(rc.rc_channel));
    if (n < 0 || static_cast<size_t>(n) >= sizeof un.sun_path) {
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
    if (fd >= 0 && fd < kMaxFd) rfcommFds[fd].store(true);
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
