"""What a running program holds, seen from outside: CPU time, open
descriptors, memory, and its sockets, borrowed through pidfd_getfd so their
options can be read (and, for fixtures, set) on the very same socket."""

import ctypes
import os
import socket

_libc = ctypes.CDLL(None, use_errno=True)
_SYS_PIDFD_GETFD = 438  # x86-64 and the generic table (arm64) alike


def cpu_seconds(pid):
    """User plus system CPU time of the whole process (all threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def read_counts(pid):
    """(read system calls, bytes they read) of the whole process, from
    /proc/PID/io (syscr, rchar)."""
    fields = {}
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            name, value = line.split(":")
            fields[name] = int(value)
    return fields["syscr"], fields["rchar"]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fd_targets(pid):
    """{fd number: what it refers to} of the process's open descriptors."""
    result = {}
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            result[int(name)] = os.readlink(f"/proc/{pid}/fd/{name}")
        except FileNotFoundError:
            pass
    return result


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class BorrowError(OSError):
    pass


def borrow_fd(pid, fd):
    """A duplicate, in this process, of the program's descriptor fd."""
    pidfd = os.pidfd_open(pid)
    try:
        dup = _libc.syscall(_SYS_PIDFD_GETFD, pidfd, fd, 0)
        if dup < 0:
            err = ctypes.get_errno()
            raise BorrowError(err, f"pidfd_getfd: {os.strerror(err)}")
        return dup
    finally:
        os.close(pidfd)


def borrow_socket(pid, fd):
    return socket.socket(fileno=borrow_fd(pid, fd))


def find_socket(pid, match):
    """The first of the program's sockets for which match(sock) is true, as a
    borrowed socket (the caller closes it), with its fd number; or (None, None)."""
    for fd, target in sorted(fd_targets(pid).items()):
        if not target.startswith("socket:"):
            continue
        sock = borrow_socket(pid, fd)
        try:
            if match(sock):
                return sock, fd
        except OSError:
            pass
        sock.close()
    return None, None


def peer_is(address):
    def match(sock):
        return sock.getpeername() == address
    return match
