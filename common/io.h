// Writing to peers.
#pragma once

#include <cstddef>

// Sends all n bytes to the descriptor, retrying after partial writes and
// EINTR. Never raises SIGPIPE. Returns false when the peer can't take them.
bool writeAll(int fd, const void* data, std::size_t n);

// The same, but also false once the bytes have not all gone within
// timeoutMs (a peer that stopped reading, its buffers full): the descriptor
// is never left blocked in a write.
bool writeAllWithin(int fd, const void* data, std::size_t n, int timeoutMs);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// the first sockets never become standard input, output or error and the
// console never reaches a peer. Call first in main; ends the process with
// status 1 when /dev/null can't be opened.
void keepStandardDescriptorsOpen();

// Makes a closed reader on standard output or any peer an error return
// instead of a fatal signal, and lets each progress line reach a pipe or the
// journal as it is printed, through the console writer, so that no thread
// waits for the console (console_writer.h); SIGTERM, SIGINT and SIGHUP end
// the process after the console is written out (end_signals.h).
void setUpProcessIo();

// TCP keepalive on a connected socket, so that a peer that vanished without
// closing (power cut, out of range, cable pulled) is noticed. An idle
// connection is probed after kKeepAliveIdle seconds, then every
// kKeepAliveInterval seconds; a connection with data in flight is given up
// once data stays unacknowledged for kPeerTimeoutSeconds (TCP_USER_TIMEOUT;
// without it the kernel retransmits for about 15 minutes). Either way reads
// and writes then fail with ETIMEDOUT, about 120 s after the peer went
// silent. Best effort: failures to set an option are ignored.
inline constexpr int kKeepAliveIdle = 60;
inline constexpr int kKeepAliveInterval = 10;
inline constexpr int kKeepAliveProbes = 6;
inline constexpr int kPeerTimeoutSeconds = kKeepAliveIdle + kKeepAliveInterval * kKeepAliveProbes;
void enableKeepAlive(int fd);
