/*
 * Works out whether standard output and standard error go to the systemd journal, where a "<N>"
 * tag before a line gives its priority. consoleInit compares the device and inode numbers in
 * JOURNAL_STREAM with those of each stream and keeps the answers in two flags; until it has run,
 * both are false and stdoutPrefix returns an empty text.
 */
#include "console.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> stdoutPrefixes{false};
std::atomic<bool> stderrPrefixes{false};

bool isJournal(int fd, const char* stream) {
    struct stat st;
    // The variable is inherited even when a stream is redirected, so the descriptor itself is
    // examined.
    if (stream == nullptr || fstat(fd, &st) != 0) return false;
    return journalNames(stream, static_cast<unsigned long long>(st.st_dev),
                        static_cast<unsigned long long>(st.st_ino));
}

bool readNumber(const char*& p, unsigned long long& value) {
    // strtoull would skip blanks and accept a sign, so the first character has to be a digit.
    if (*p < '0' || *p > '9') return false;
    // strtoull reports overflow through errno but leaves it alone on success, so an old error must
    // be cleared first.
    errno = 0;
    char* end = nullptr;
    value = std::strtoull(p, &end, 10);
    if (errno != 0) return false;
    p = end;
    return true;
}

}  // namespace

bool journalNames(const char* text, unsigned long long dev, unsigned long long ino) {
    if (text == nullptr) return false;
    const char* p = text;
    unsigned long long d = 0, i = 0;
    if (!readNumber(p, d) || *p++ != ':' || !readNumber(p, i) || *p != '\0') return false;
    return d == dev && i == ino;
}

std::string prefixLines(int priority, const char* text, bool prefixes) {
    if (!prefixes) return text;
    const char tag[4] = {'<', static_cast<char>('0' + priority % 10), '>', '\0'};
    std::string out;
    out.reserve(std::strlen(text) + 8);
    bool lineStart = true;
    for (const char* p = text; *p != '\0'; ++p) {
        // The tag waits for a character to follow, so a final line feed adds no stray tag:
        // priority 4 and "a\nb\n" give "<4>a\n<4>b\n".
        if (lineStart) out += tag;
        out += *p;
        lineStart = *p == '\n';
    }
    return out;
}

void consoleInit() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    stdoutPrefixes.store(isJournal(1, stream), std::memory_order_relaxed);
    stderrPrefixes.store(isJournal(2, stream), std::memory_order_relaxed);
}

bool stdoutHasPrefixes() {
    return stdoutPrefixes.load(std::memory_order_relaxed);
}

bool stderrHasPrefixes() {
    return stderrPrefixes.load(std::memory_order_relaxed);
}

std::string stdoutPrefix(int priority) {
    if (!stdoutHasPrefixes()) return {};
    return {'<', static_cast<char>('0' + priority % 10), '>'};
}
