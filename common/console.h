// Console lines with an optional syslog priority prefix.
//
// When standard output (or standard error) is the journal's stream, named by
// JOURNAL_STREAM as "device:inode", each line gets the "<N>" prefix of
// sd-daemon(3) so that the journal can filter by level; on a terminal or a
// pipe the lines are written unchanged.
#pragma once

#include <cstddef>
#include <string>

enum Priority : int {
    kErr = 3,      // failures
    kWarning = 4,  // the console's own notice of lines it dropped
    kNotice = 5,   // events a user looks for: ringing, acknowledged, device lost
    kInfo = 6,     // start-up and other one-off lines
    kDebug = 7,    // per-second and per-message lines
};

// True when text ("device:inode" in decimal) names the file of dev and ino.
bool journalNames(const char* text, unsigned long long dev, unsigned long long ino);

// text with "<priority>" put in front of each line it starts: at its start and
// after every line feed that is not its last byte. Without prefixes, text.
std::string prefixLines(int priority, const char* text, bool prefixes);

// Decides, once at start, whether standard output and standard error get
// prefixes (compares JOURNAL_STREAM with what they are).
void consoleInit();

// The "<N>" prefix that lines of priority get on standard output; empty
// when standard output is not the journal.
std::string stdoutPrefix(int priority);

// Writes text (one or more whole lines, or a piece of one) to standard output.
void say(int priority, const char* text);
// say of n bytes of text in one write (without prefixes), NUL-free.
void sayBytes(int priority, const char* text, std::size_t n);
// n bytes of whole lines (the last ends in a line feed), NUL-free, handed to
// the console together: one write for all of them (consoleWriteLines).
void sayLines(int priority, const char* text, std::size_t n);
// printf-style say.
[[gnu::format(printf, 2, 3)]] void sayf(int priority, const char* format, ...);

// Writes text to standard error, err priority.
void complain(const char* text);
[[gnu::format(printf, 1, 2)]] void complainf(const char* format, ...);
// The system's text for an errno value.
std::string errorText(int error);
// perror(what) with the prefix: "what: system error text".
void complainErrno(const char* what);
