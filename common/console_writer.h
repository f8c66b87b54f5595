// Standard output through a queue that one writer thread drains, so that no
// other thread ever waits for whoever reads the console.
#pragma once

#include <cstddef>

// Replaces stdout by a stream (line-buffered, as before) whose lines the
// printing thread writes itself with writes that never wait: a descriptor of
// its own with O_NONBLOCK for a pipe or terminal, MSG_DONTWAIT for a socket
// (the journal), plain writes to a file or /dev/null. What the console does
// not take at once is queued, in order, for the writer thread, which waits
// for the console; when the queue is full, whole lines are dropped and
// counted (see console_buffer.h). stderr is replaced by an unbuffered stream
// that first lets the writer write out what stdout holds, so an error line
// still comes after the lines printed before it. At exit everything queued
// is written out. Call once, before any other thread starts; if the writer
// can't be started, the standard streams stay as they are.
void startConsoleWriter();

// Waits until the writer has written everything queued so far, for as long
// as it makes progress: it gives up once kConsoleStallSeconds pass without
// any of it written (a console that never reads). The unfinished line is
// not written.
void drainConsole();

// For an end by a signal: writes out what is queued and the unfinished line,
// as at exit, and queues nothing printed from then on, so that the drain
// ends even while other threads go on printing.
void endConsole();

// Hands n bytes of whole lines to standard output at once, after what stdout
// holds and with nothing of another thread between them: the same rules as
// printed lines (queued in order, or dropped whole and counted when the
// queue is full), but one write for all of them while the console keeps up.
// Before startConsoleWriter, an fwrite to stdout.
void consoleWriteLines(const char* text, std::size_t n);

inline constexpr int kConsoleStallSeconds = 5;
