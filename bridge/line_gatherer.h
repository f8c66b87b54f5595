// Gathers the bytes the device sends into whole lines for the server.
#pragma once

#include <cstddef>
#include <string_view>

// The longest line, line feed included; a longer run without one goes out in
// pieces of this size.
inline constexpr std::size_t kMaxLine = 100;

struct LineGatherer {
    char buffer[kMaxLine];
    std::size_t count = 0;  // bytes gathered so far, 0 to kMaxLine
    char taken[kMaxLine];   // what the last gatherTake handed out
};

// Where the next read goes, and how much it may take (never 0).
inline char* gatherTail(LineGatherer& g) {
    return g.buffer + g.count;
}
inline std::size_t gatherRoom(const LineGatherer& g) {
    return kMaxLine - g.count;
}

// Adds the n bytes just read into gatherTail(); true when the gathered bytes
// are due for the server: the bytes just read hold a line feed, or the buffer
// is full.
bool gatherCommit(LineGatherer& g, std::size_t n);

// Gathers as much of fresh as there is room for and removes it from fresh;
// true when the gathered bytes are due for the server (gatherCommit). Called
// until fresh is empty, it splits one large read the way reads of the room
// left would split the same bytes.
bool gatherFrom(LineGatherer& g, std::string_view& fresh);

// Takes the gathered bytes up to and including the last line feed (all of
// them when the buffer is full without one) and keeps the rest gathered.
// What is handed out is the text up to the first NUL byte; when that cut
// removes the line end, a line feed follows the text, so the lines on both
// sides of the cut stay apart. A text that starts with NUL is empty. The
// result stays valid until the next gatherTake.
std::string_view gatherTake(LineGatherer& g);

// After gatherTake: true when gathering the rest of fresh will make another
// piece due (fresh holds a line feed, or fills the buffer), so that the piece
// just taken is not the last one of its read.
bool gatherMoreDue(const LineGatherer& g, std::string_view fresh);
