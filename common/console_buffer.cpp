#include "console_buffer.h"

namespace {

std::size_t waiting(const ConsoleBuffer& b) {
    return b.queued.size() - b.head;
}

void queueLine(ConsoleBuffer& b, std::string_view line) {
    if (waiting(b) + line.size() > b.capacity) {
        ++b.dropped;
        ++b.droppedTotal;
        return;
    }
    if (b.dropped > 0) {  // the notice stands where the lines went missing
        b.queued += consoleDroppedNotice(b.dropped);
        b.dropped = 0;
    }
    b.queued += line;
}

}  // namespace

std::string consoleDroppedNotice(uint64_t lines) {
    return "console too slow: " + std::to_string(lines) + (lines == 1 ? " line" : " lines") +
           " dropped\n";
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
        out = consoleDroppedNotice(b.dropped);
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
