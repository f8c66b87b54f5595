/*
 * Cuts the device's byte stream into pieces in one fixed buffer. Once gatherCommit or gatherFrom
 * returns true, gatherTake must run before more is gathered, since a full buffer leaves no room.
 */
#include "line_gatherer.h"

#include <algorithm>
#include <cstring>

bool gatherCommit(LineGatherer& g, std::size_t n) {
    // Searching only the new bytes is enough: what gatherTake leaves behind lies after the last
    // line feed.
    const char* fresh = g.buffer + g.count;
    g.count += n;
    return g.count == kMaxLine || std::memchr(fresh, '\n', n) != nullptr;
}

bool gatherFrom(LineGatherer& g, std::string_view& fresh) {
    const std::size_t n = std::min(gatherRoom(g), fresh.size());
    std::memcpy(gatherTail(g), fresh.data(), n);
    fresh.remove_prefix(n);
    return gatherCommit(g, n);
}

std::string_view gatherTake(LineGatherer& g) {
    std::size_t due = g.count;
    while (due > 0 && g.buffer[due - 1] != '\n') --due;
    if (due == 0) due = g.count;  // full without a line feed: all of it

    // With "ab\0cd\n" due is 6 and text 2: "ab\n" is handed out, and all 6 bytes leave the buffer.
    const char* nul = static_cast<const char*>(std::memchr(g.buffer, '\0', due));
    std::size_t text = nul != nullptr ? static_cast<std::size_t>(nul - g.buffer) : due;
    std::memcpy(g.taken, g.buffer, text);
    // A cut that took the line end with it: the text still ends its line.
    if (text > 0 && text < due && g.buffer[due - 1] == '\n' && g.taken[text - 1] != '\n')
        g.taken[text++] = '\n';

    g.count -= due;
    std::memmove(g.buffer, g.buffer + due, g.count);
    return {g.taken, text};
}

bool gatherMoreDue(const LineGatherer& g, std::string_view fresh) {
    return g.count + fresh.size() >= kMaxLine || fresh.find('\n') != std::string_view::npos;
}
