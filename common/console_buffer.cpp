#include "console_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

std::size_t waiting(const ConsoleBuffer& b) {
    return b.queued.size() - b.head;
}

// The notice of lines, formatted on the stack (no allocation while lines are
// being dropped): its length, or 0 when none is due.
struct Notice {
    char text[96];
    std::size_t size = 0;
};

Notice noticeOf(const ConsoleBuffer& b) {
    Notice n;
    if (b.dropped == 0) return n;
    const int size = std::snprintf(n.text, sizeof n.text, "%.*sconsole too slow: %llu %s dropped\n",
                                   static_cast<int>(b.noticePrefix.size()), b.noticePrefix.data(),
                                   static_cast<unsigned long long>(b.dropped),
                                   b.dropped == 1 ? "line" : "lines");
    n.size = size > 0 ? std::min(static_cast<std::size_t>(size), sizeof n.text - 1) : 0;
    return n;
}

void queueLine(ConsoleBuffer& b, std::string_view line) {
    // The notice stands where the lines went missing: a line after dropped
    // ones is queued only with its notice, so that a short line (an empty
    // one) that fits by itself does not split one run of drops in two.
    const Notice notice = noticeOf(b);
    if (waiting(b) + notice.size + line.size() > b.capacity) {
        ++b.dropped;
        ++b.droppedTotal;
        return;
    }
    b.queued.append(notice.text, notice.size);
    b.dropped = 0;
    b.queued += line;
}

}  // namespace

std::string consoleDroppedNotice(uint64_t lines, std::string_view prefix) {
    return std::string(prefix) + "console too slow: " + std::to_string(lines) +
           (lines == 1 ? " line" : " lines") + " dropped\n";
}

ConsoleRefusal consoleRefusal(int error) {
    switch (error) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return ConsoleRefusal::NotNow;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
        case ENOBUFS:
        case ENOMEM:
            return ConsoleRefusal::Full;
        default:
            return ConsoleRefusal::Gone;
    }
}

void consoleAppend(ConsoleBuffer& b, std::string_view text) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::size_t take = end == std::string_view::npos ? text.size() : end + 1;
        const std::size_t room = kConsoleLongestLine - b.partial.size();
        if (take > room) {  // a line longer than any buffer: queued in pieces
            b.partial.append(text.substr(0, room));
            text.remove_prefix(room);
            queueLine(b, b.partial);
            b.partial.clear();
            continue;
        }
        if (end == std::string_view::npos) {
            b.partial.append(text);
            return;
        }
        if (b.partial.empty()) {
            queueLine(b, text.substr(0, take));
        } else {
            b.partial.append(text.substr(0, take));
            queueLine(b, b.partial);
            b.partial.clear();
        }
        text.remove_prefix(take);
    }
}

void consoleEndLine(ConsoleBuffer& b) {
    if (b.partial.empty()) return;
    queueLine(b, b.partial);
    b.partial.clear();
}

bool consoleHasOutput(const ConsoleBuffer& b) {
    return waiting(b) > 0 || b.dropped > 0;
}

bool consoleTake(ConsoleBuffer& b, std::string& out, std::size_t max) {
    out.clear();
    if (waiting(b) == 0) {
        if (b.dropped == 0) return false;
        out = consoleDroppedNotice(b.dropped, b.noticePrefix);
        b.dropped = 0;
        return true;
    }
    const std::size_t n = waiting(b) < max ? waiting(b) : max;
    out.assign(b.queued, b.head, n);
    b.head += n;
    if (b.head == b.queued.size()) {
        b.queued.clear();
        b.head = 0;
    } else if (b.head > b.queued.size() / 2) {
        b.queued.erase(0, b.head);
        b.head = 0;
    }
    return true;
}

void consoleGiveBack(ConsoleBuffer& b, std::string_view text) {
    b.queued.insert(b.head, text);
}
