#include "line_gatherer.h"

#include <cstring>

bool gatherCommit(LineGatherer& g, std::size_t n) {
    g.count += n;
    return g.count == kMaxLine || (g.count > 0 && g.buffer[g.count - 1] == '\n');
}

std::string_view gatherTake(LineGatherer& g) {
    g.buffer[g.count] = '\0';
    g.count = 0;
    return {g.buffer, std::strlen(g.buffer)};
}
