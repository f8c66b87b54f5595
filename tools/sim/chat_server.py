#!/usr/bin/python3
"""A simple TCP chat server for trying bt_bridge: each client logs in with
"[NAME:PASSWORD]" (no line feed) as its first bytes; then every line a
client sends is shown and passed on to the other clients as "NAME: line",
and every line typed or piped on standard input goes to all clients as is.

Exit status: 0; 1 when the port can't be bound; 2 for a wrong command line;
130 on Ctrl-C.
"""

import argparse
import os
import select
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simlib  # noqa: E402

MAX_LOGIN = 29  # "[", 19 name characters, ":", 6 password letters, "]" and one spare


class Client:
    def __init__(self, sock, peer):
        self.sock = sock
        self.peer = "%s:%d" % peer
        self.name = None
        self.pending = b""


def parse_login(data):
    """(name, password, rest) once data holds a whole login "[NAME:PASSWORD]",
    None while it may still come, ValueError when it can't."""
    if data and not data.startswith(b"["):
        raise ValueError("does not begin with '['")
    end = data.find(b"]")
    if end < 0:
        if len(data) >= MAX_LOGIN:
            raise ValueError("no ']' in the first %d bytes" % MAX_LOGIN)
        return None
    body = data[1:end]
    if b":" not in body:
        raise ValueError("no ':' between name and password")
    name, password = body.rsplit(b":", 1)
    return name.decode("ascii", "replace"), password.decode("ascii", "replace"), data[end + 1:]


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="chat_server.py",
        description="A simple TCP chat server for trying bt_bridge: clients log in with "
                    "[NAME:PASSWORD]; their lines go to the other clients as 'NAME: line'; "
                    "lines typed or piped on standard input go to every client.")
    p.add_argument("port", type=int, nargs="?", default=0,
                   help="TCP port (default 0: a free one, printed at start)")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default %(default)s)")
    p.add_argument("--password", help="refuse logins with another password")
    p.add_argument("--line-delay", type=float, default=0.2, metavar="S",
                   help="pause between piped lines (default %(default)s)")
    p.add_argument("--ready-file", metavar="PATH",
                   help="create this file once listening (for scripts that start clients)")
    p.add_argument("--exit-when-empty", action="store_true",
                   help="exit once a client has been logged in and all clients have left")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    simlib.exit_on_termination()
    try:
        return run(args)
    except KeyboardInterrupt:
        return 130


def run(args):
    plain = simlib.Plain()
    try:
        listener = socket.create_server((args.host, args.port))
    except OSError as e:
        sys.stderr.write("chat_server: can't listen on %s:%d: %s\n" % (args.host, args.port, e))
        return 1
    plain.line("listening on %s:%d" % listener.getsockname()[:2])
    if args.ready_file:
        open(args.ready_file, "w").close()
    clients = {}
    stdin_open = True
    typed = b""
    queue = []
    next_send = 0.0
    had_client = False

    def drop(c, why):
        plain.line("%s left (%s)" % (c.name or c.peer, why))
        c.sock.close()
        del clients[c.sock]

    def send_all(data, skip=None):
        for c in list(clients.values()):
            if c.name is not None and c is not skip:
                try:
                    c.sock.sendall(data)
                except OSError as e:
                    drop(c, "write failed: %s" % e)

    while True:
        waits = [listener] + list(clients)
        if stdin_open:
            waits.append(sys.stdin.fileno())
        timeout = 0.5
        if queue:
            timeout = max(0.0, next_send - time.monotonic())
        readable, _, _ = select.select(waits, [], [], timeout)
        for r in readable:
            if r is listener:
                sock, peer = listener.accept()
                clients[sock] = Client(sock, peer)
                plain.line("connection from %s:%d" % peer)
            elif r == sys.stdin.fileno():
                data = os.read(r, 4096)
                stdin_open = bool(data)
                lines, typed = simlib.read_typed_lines(typed, data)
                queue.extend(lines)
            else:
                c = clients[r]
                data = simlib.receive(r)
                if not data:
                    drop(c, "closed")
                    continue
                c.pending += data
                if c.name is None:
                    try:
                        login = parse_login(c.pending)
                    except ValueError as e:
                        plain.line("bad login from %s: %s (%s)" % (c.peer, simlib.show(c.pending), e))
                        drop(c, "bad login")
                        continue
                    if login is None:
                        continue
                    name, password, c.pending = login
                    if args.password is not None and password != args.password:
                        plain.line("login of %s refused: wrong password" % name)
                        drop(c, "refused")
                        continue
                    c.name = name
                    had_client = True
                    plain.line("%s logged in from %s" % (name, c.peer))
                while b"\n" in c.pending:
                    line, c.pending = c.pending.split(b"\n", 1)
                    plain.line("%s: %s" % (c.name, simlib.show(line)))
                    send_all(("%s: " % c.name).encode() + line + b"\n", skip=c)
        logged_in = any(c.name is not None for c in clients.values())
        if queue and logged_in and time.monotonic() >= next_send:
            line = queue.pop(0)
            plain.line("to all: " + simlib.show(line))
            send_all(line)
            next_send = time.monotonic() + args.line_delay
        if args.exit_when_empty and had_client and not clients:
            return 0


if __name__ == "__main__":
    sys.exit(main())
