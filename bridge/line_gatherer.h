// Gathers the bytes the device sends into whole lines for the server.
#pragma once

#include <cstddef>
#include <string_view>

// The longest line, line feed included; a longer run without one goes out in
// pieces of this size.
inline constexpr std::size_t kMaxLine = 100;

struct LineGatherer {
    char buffer[kMaxLine + 1];
    std::size_t count = 0;  // bytes gathered so far, 0 to kMaxLine
};

// Where the next read goes, and how much it may take (never 0).
inline char* gatherTail(LineGatherer& g) {
    return g.buffer + g.count;
}
inline std::size_t gatherRoom(const LineGatherer& g) {
    return kMaxLine - g.count;
}

// Adds the n bytes just read into gatherTail(); true when the gathered bytes
// are due for the server: the last byte read is a line feed, or the buffer is full.
bool gatherCommit(LineGatherer& g, std::size_t n);

// Takes the gathered bytes and starts over. What is forwarded is the text up
// to the first NUL byte, so the result may be shorter than what was gathered.
std::string_view gatherTake(LineGatherer& g);
