// The bridge's device-to-server line gatherer, fed the way send_msg feeds it:
// reads of varying size, each at most the room left. Checked against a model
// that keeps every byte: each hand-over happens exactly when a read brings a
// line feed or 100 bytes are gathered, carries the gathered bytes up to the
// last line feed (cut at the first NUL, by design, the line end kept), keeps
// the rest gathered, and together the hand-overs and what is still gathered
// are the input, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bridge/line_gatherer.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte seeds the read sizes; the rest is what the device sends.
    uint32_t seed = data[0] * 2654435761u + 1;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    LineGatherer g;
    std::string pending;    // model: bytes gathered since the last hand-over
    std::string delivered;  // model: every byte handed over, before the NUL cut
    std::size_t offset = 0;
    while (offset < input.size()) {
        check(g.count == pending.size());
        check(gatherTail(g) == g.buffer + pending.size());
        const std::size_t room = gatherRoom(g);
        check(room == kMaxLine - pending.size() && room > 0);

        seed = seed * 1103515245u + 12345u;
        const std::size_t want = 1 + (seed >> 16) % 130;  // reads of 1 to 130 bytes
        std::size_t n = want < room ? want : room;
        if (n > input.size() - offset) n = input.size() - offset;

        std::memcpy(gatherTail(g), input.data() + offset, n);
        pending.append(input.data() + offset, n);
        offset += n;

        const bool due = gatherCommit(g, n);
        const std::size_t lastFeed = pending.rfind('\n');
        const bool fresh = lastFeed != std::string::npos && lastFeed >= pending.size() - n;
        check(due == (pending.size() == kMaxLine || fresh));
        if (!due) continue;

        const std::size_t cut = lastFeed == std::string::npos ? pending.size() : lastFeed + 1;
        const std::string line = pending.substr(0, cut);
        const std::string_view taken = gatherTake(g);
        const std::size_t nul = line.find('\0');
        std::string expected = nul == std::string::npos ? line : line.substr(0, nul);
        if (nul != std::string::npos && nul > 0 && line.back() == '\n' && expected.back() != '\n')
            expected += '\n';
        check(taken == expected);
        delivered += line;
        pending.erase(0, cut);
        check(g.count == pending.size());
        check(pending.find('\n') == std::string::npos);
    }
    check(g.count == pending.size());
    check(delivered + pending == input);  // nothing lost, nothing reordered
    return 0;
}
