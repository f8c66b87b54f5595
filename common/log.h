// One way for both programs to log and to end on a fatal error.
//
// Each call writes one message and its line end; a message may hold line
// feeds of its own, and every line gets the journal priority prefix when the
// stream is the journal (console.h). A line is never cut: what does not fit
// on the stack is formatted on the heap.
//
//   standard output: log_warn and log_warnx (err priority), log_notice,
//                    log_info, log_debug, log_debug_lines;
//   standard error:  fatal and fatalx (err priority), which end the process
//                    with status 1, and log_errx, the same line without the end.
//
// The names ending in x leave errno out; log_warn and fatal add ": " and the
// text of errno at the time of the call.
#pragma once

#include <cstddef>
#include <string>

#include "console.h"

[[gnu::format(printf, 1, 2)]] void log_warn(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void log_warnx(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void log_notice(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void log_info(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void log_debug(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void log_errx(const char* format, ...);

// n bytes of whole debug lines (the last ends in a line feed), NUL-free and
// written as they are, handed to the console together: one write for all
// of them (consoleWriteLines).
void log_debug_lines(const char* text, std::size_t n);

// The end on a fatal error. On the main thread: the line on standard error,
// then exit(1), which writes out the console. On any other thread the line
// is handed to the main thread, which ends the process with it
// (endIfWorkerFailed); the calling thread waits for that end. The first
// such line wins; a later one is dropped.
[[noreturn, gnu::format(printf, 1, 2)]] void fatal(const char* format, ...);
[[noreturn, gnu::format(printf, 1, 2)]] void fatalx(const char* format, ...);

// Main thread, at start, before other threads: a worker's fatal error
// interrupts the main thread's sleep with SIGUSR2 (caught, and otherwise
// ignored). Without it the main loop finds the error at its next pass.
void watchWorkerFailures();

// True once a worker thread met a fatal error; for the main loop's sleep.
bool workerHasFailed();

// Any thread: interrupts the main thread's sleep (SIGUSR2, as for a worker's
// fatal error), so that it looks at once at what changed. Does nothing
// before watchWorkerFailures.
void wakeMainThread();

// Main thread, once a pass of its loop: when a worker thread met a fatal
// error, writes its line on standard error and ends with status 1.
void endIfWorkerFailed();

// The text of a line as the console gets it: the message of format, then
// ": " and reason when reason is not null, then the line end; with prefixes,
// "<priority>" in front of every line.
[[gnu::format(printf, 4, 5)]] std::string logLine(int priority, bool prefixes, const char* reason,
                                                  const char* format, ...);

// The system's text for an errno value; safe in any thread.
std::string errorText(int error);
