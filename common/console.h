// The journal priority prefix of console lines (log.h writes them).
//
// When standard output (or standard error) is the journal's stream, named by
// JOURNAL_STREAM as "device:inode", each line gets the "<N>" prefix of
// sd-daemon(3) so that the journal can filter by level; on a terminal or a
// pipe the lines are written unchanged.
#pragma once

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

// Whether standard output, or standard error, gets prefixes.
bool stdoutHasPrefixes();
bool stderrHasPrefixes();

// The "<N>" prefix that lines of priority get on standard output; empty
// when standard output is not the journal.
std::string stdoutPrefix(int priority);
