/*
 * Writes text to standard output and standard error, putting a priority tag such as "<3>" before
 * each line when the stream is the one JOURNAL_STREAM names. consoleInit decides this once for
 * each stream and stores two flags; until it has run, output is plain. The say and complain
 * functions read the flags and pass tagged text through prefixLines. The formatting variants try a
 * stack buffer first and fall back to a string of the exact size.
 */
#include "console.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console_writer.h"

namespace {

// Each flag stands alone and guards no other data, so relaxed loads and stores are enough.
std::atomic<bool> stdoutPrefixes{false};
std::atomic<bool> stderrPrefixes{false};

// An unset variable or a failed fstat counts as no journal, which leaves the output plain.
bool isJournal(int fd, const char* stream) {
    struct stat st;
    if (stream == nullptr || fstat(fd, &st) != 0) return false;
    return journalNames(stream, static_cast<unsigned long long>(st.st_dev),
                        static_cast<unsigned long long>(st.st_ino));
}

bool readNumber(const char*& p, unsigned long long& value) {
    // strtoull would itself accept leading blanks and a sign, so the first character must be a
    // digit.
    if (*p < '0' || *p > '9') return false;
    // strtoull reports overflow through errno and leaves it alone on success, so an old value must
    // be cleared first.
    errno = 0;
    char* end = nullptr;
    value = std::strtoull(p, &end, 10);
    if (errno != 0) return false;
    p = end;
    return true;
}

std::string vformat(const char* format, va_list args) {
    char small[256];
    va_list copy;
    // vsnprintf uses up the list it is given; the copy keeps args intact for the second pass.
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof small)
        return std::string(small, static_cast<std::size_t>(n));
    // One byte more for the NUL that vsnprintf writes: 300 characters need 301 bytes, and the
    // resize then drops the NUL.
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, args);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

// Formats into out; false (out unusable) when the text does not fit. args
// stays usable for another try.
bool formatInto(char* out, std::size_t size, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(out, size, format, copy);
    va_end(copy);
    // n leaves out the NUL, so n equal to size is already too long: a 512-byte buffer holds 511
    // characters.
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

}  // namespace

bool journalNames(const char* text, unsigned long long dev, unsigned long long ino) {
    if (text == nullptr) return false;
    const char* p = text;
    unsigned long long d = 0, i = 0;
    // Steps p through "DEV:INO": for "8:1234" the first number stops at the colon, which is
    // skipped, and the second must end the text. The order of the tests matters, as each moves p
    // for the next.
    if (!readNumber(p, d) || *p++ != ':' || !readNumber(p, i) || *p != '\0') return false;
    return d == dev && i == ino;
}

std::string prefixLines(int priority, const char* text, bool prefixes) {
    if (!prefixes) return text;
    // The remainder keeps the tag to one digit.
    const char tag[4] = {'<', static_cast<char>('0' + priority % 10), '>', '\0'};
    std::string out;
    out.reserve(std::strlen(text) + 8);
    bool lineStart = true;
    for (const char* p = text; *p != '\0'; ++p) {
        // The tag waits for a character to follow, so a closing line feed leaves no stray tag:
        // "a\nb\n" at priority 3 gives "<3>a\n<3>b\n", and an empty text stays empty.
        if (lineStart) out += tag;
        out += *p;
        lineStart = *p == '\n';
    }
    return out;
}

void consoleInit() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    // Checked separately, as one stream may be redirected while the other still goes to the
    // journal.
    stdoutPrefixes.store(isJournal(1, stream), std::memory_order_relaxed);
    stderrPrefixes.store(isJournal(2, stream), std::memory_order_relaxed);
}

// Empty when output is plain, so a caller can put it before a line without asking first.
std::string stdoutPrefix(int priority) {
    if (!stdoutPrefixes.load(std::memory_order_relaxed)) return {};
    return {'<', static_cast<char>('0' + priority % 10), '>'};
}

void say(int priority, const char* text) {
    if (!stdoutPrefixes.load(std::memory_order_relaxed))
        std::fputs(text, stdout);
    else
        std::fputs(prefixLines(priority, text, true).c_str(), stdout);
}

void sayBytes(int priority, const char* text, std::size_t n) {
    if (!stdoutPrefixes.load(std::memory_order_relaxed)) {
        std::fwrite(text, 1, n, stdout);
        return;
    }
    // text is given by its length and need not end in a NUL, which prefixLines relies on; hence
    // the copy.
    const std::string line = prefixLines(priority, std::string(text, n).c_str(), true);
    std::fwrite(line.data(), 1, line.size(), stdout);
}

void sayLines(int priority, const char* text, std::size_t n) {
    if (!stdoutPrefixes.load(std::memory_order_relaxed)) {
        consoleWriteLines(text, n);
        return;
    }
    const std::string lines = prefixLines(priority, std::string(text, n).c_str(), true);
    consoleWriteLines(lines.data(), lines.size());
}

void sayf(int priority, const char* format, ...) {
    // A line that fits is formatted on the stack: no allocation per line.
    char small[512];
    va_list args;
    va_start(args, format);
    if (formatInto(small, sizeof small, format, args)) {
        say(priority, small);
    } else {
        // Reached from 512 characters on, or on a formatting error, for which vformat gives an
        // empty text and nothing is printed.
        const std::string text = vformat(format, args);
        say(priority, text.c_str());
    }
    va_end(args);
}

void complain(const char* text) {
    if (!stderrPrefixes.load(std::memory_order_relaxed))
        std::fputs(text, stderr);
    else
        std::fputs(prefixLines(kErr, text, true).c_str(), stderr);
}

void complainf(const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    if (formatInto(small, sizeof small, format, args)) {
        complain(small);
    } else {
        const std::string text = vformat(format, args);
        complain(text.c_str());
    }
    va_end(args);
}

std::string errorText(int error) {
    char buffer[128];
    // GNU strerror_r: the text may be in buffer or a static string.
    return strerror_r(error, buffer, sizeof buffer);
}

void complainErrno(const char* what) {
    // errno is taken before the formatting and output below can change it.
    const std::string reason = errorText(errno);
    complainf("%s: %s\n", what, reason.c_str());
}
