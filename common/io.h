// Writing to peers.
#pragma once

#include <cstddef>

// Sends all n bytes to the descriptor, retrying after partial writes and
// EINTR. Never raises SIGPIPE. Returns false when the peer can't take them.
bool writeAll(int fd, const void* data, std::size_t n);

// Makes a closed reader on standard output or any peer an error return
// instead of a fatal signal, and lets each progress line reach a pipe or the
// journal as it is printed.
void setUpProcessIo();
