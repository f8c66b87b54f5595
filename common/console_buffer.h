// The console's queue: what the programs print, held for the one writer that
// drains it to standard output, so that no other thread waits for the
// console. Pure: no locks, no system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Bytes of whole lines the queue holds before it drops new lines.
inline constexpr std::size_t kConsoleCapacity = 64 * 1024;
// An unfinished line this long is queued as it is, as a full stdio buffer
// would have written it.
inline constexpr std::size_t kConsoleLongestLine = 4096;

struct ConsoleBuffer {
    std::size_t capacity = kConsoleCapacity;
    std::string queued;  // whole lines, waiting from queued[head] on
    std::size_t head = 0;
    std::string partial;   // printed text after the last line feed
    uint64_t dropped = 0;  // lines dropped since the last notice
    uint64_t droppedTotal = 0;
    std::string noticePrefix;  // put in front of the notice: its priority in the journal
};

// The line written where lines were dropped: "console too slow: N lines
// dropped\n", after prefix.
std::string consoleDroppedNotice(uint64_t lines, std::string_view prefix = {});

// Takes printed text. Each line it completes is queued whole, or dropped
// whole and counted when the queue has no room for it; the notice of the
// lines dropped before it goes first, and the line is queued only if both
// fit. The rest waits for its line feed.
void consoleAppend(ConsoleBuffer& buffer, std::string_view text);

// Queues the unfinished line as it is (at an orderly exit).
void consoleEndLine(ConsoleBuffer& buffer);

// True when consoleTake has something to give.
bool consoleHasOutput(const ConsoleBuffer& buffer);

// Puts text taken but not written back in front of what is queued.
void consoleGiveBack(ConsoleBuffer& buffer, std::string_view text);

// What a write to the console that failed with error means for its text.
enum class ConsoleRefusal {
    NotNow,  // EAGAIN: it waits until the console can take text
    Full,    // no space or memory now (ENOSPC, EDQUOT, EFBIG, ENOBUFS, ENOMEM):
             // it waits and is tried again after a pause
    Gone,    // anything else (EPIPE, EIO, EBADF, ...): the console will not take
             // it, and it is lost
};
ConsoleRefusal consoleRefusal(int error);

// Moves up to max bytes of what is next to write into out (replacing its
// contents): queued lines in order, then the notice of lines dropped since
// the last one. Returns false when there is nothing.
bool consoleTake(ConsoleBuffer& buffer, std::string& out, std::size_t max);
