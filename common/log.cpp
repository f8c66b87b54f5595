#include "log.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console_writer.h"

namespace {

// A line formatted on the stack when it fits, otherwise on the heap: no
// allocation for an ordinary line.
struct Line {
    char small[512];
    std::string big;
    const char* text = small;
};

// The message of format and args, then ": " and reason when reason is not
// null, then the line end.
void composeLine(Line& line, const char* reason, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(line.small, sizeof line.small, format, copy);
    va_end(copy);
    const std::size_t length = n < 0 ? 0 : static_cast<std::size_t>(n);
    const std::size_t total = length + (reason != nullptr ? 2 + std::strlen(reason) : 0) + 1;
    if (n < 0) line.small[0] = '\0';
    if (total < sizeof line.small) {
        char* end = line.small + length;
        if (reason != nullptr) end += std::sprintf(end, ": %s", reason);
        end[0] = '\n';
        end[1] = '\0';
        return;
    }
    line.big.assign(length + 1, '\0');
    std::vsnprintf(line.big.data(), line.big.size(), format, args);
    line.big.resize(length);
    if (reason != nullptr) line.big.append(": ").append(reason);
    line.big += '\n';
    line.text = line.big.c_str();
}

// One write of the whole line (standard error is unbuffered): no other
// thread's line comes between its parts.
void writeLine(FILE* stream, bool prefixes, int priority, const char* text) {
    if (!prefixes)
        std::fputs(text, stream);
    else
        std::fputs(prefixLines(priority, text, true).c_str(), stream);
}

void logTo(FILE* stream, bool prefixes, int priority, const char* reason, const char* format,
           va_list args) {
    Line line;
    composeLine(line, reason, format, args);
    writeLine(stream, prefixes, priority, line.text);
}

// A fatal error of a worker thread, for the main thread: 0 none, 1 being
// written into workerLine, 2 there to be read.
std::atomic<int32_t> workerFailed{0};
char workerLine[1024];
// Set once by watchWorkerFailures, before the workers start.
pthread_t mainThread;
std::atomic<bool> mainWatches{false};

void ignoreWakeUp(int) {}

bool onMainThread() {
    return gettid() == getpid();
}

[[noreturn]] void die(const char* reason, const char* format, va_list args) {
    if (onMainThread()) {
        logTo(stderr, stderrHasPrefixes(), kErr, reason, format, args);
        std::exit(1);
    }
    int32_t none = 0;
    if (workerFailed.compare_exchange_strong(none, 1, std::memory_order_acq_rel)) {
        // No allocation here: the error may be that memory ran out.
        // A line too long for it is cut, keeping its line end.
        if (std::vsnprintf(workerLine, sizeof workerLine - 1, format, args) < 0)
            workerLine[0] = '\0';
        std::size_t used = std::strlen(workerLine);
        if (reason != nullptr)
            std::snprintf(workerLine + used, sizeof workerLine - 1 - used, ": %s", reason);
        used = std::strlen(workerLine);
        workerLine[used] = '\n';
        workerLine[used + 1] = '\0';
        workerFailed.store(2, std::memory_order_release);
        if (mainWatches.load(std::memory_order_acquire)) pthread_kill(mainThread, SIGUSR2);
    }
    // The main thread ends the process; until then this thread does nothing.
    for (;;) pause();
}

}  // namespace

std::string logLine(int priority, bool prefixes, const char* reason, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Line line;
    composeLine(line, reason, format, args);
    va_end(args);
    return prefixes ? prefixLines(priority, line.text, true) : std::string(line.text);
}

std::string errorText(int error) {
    char buffer[128];
    // GNU strerror_r: the text may be in buffer or a static string.
    return strerror_r(error, buffer, sizeof buffer);
}

#define LOG_TO(stream, prefixes, priority, reason)               \
    do {                                                         \
        va_list args;                                            \
        va_start(args, format);                                  \
        logTo(stream, prefixes, priority, reason, format, args); \
        va_end(args);                                            \
    } while (false)

void log_warn(const char* format, ...) {
    const std::string reason = errorText(errno);
    LOG_TO(stdout, stdoutHasPrefixes(), kErr, reason.c_str());
}

void log_warnx(const char* format, ...) {
    LOG_TO(stdout, stdoutHasPrefixes(), kErr, nullptr);
}

void log_notice(const char* format, ...) {
    LOG_TO(stdout, stdoutHasPrefixes(), kNotice, nullptr);
}

void log_info(const char* format, ...) {
    LOG_TO(stdout, stdoutHasPrefixes(), kInfo, nullptr);
}

void log_debug(const char* format, ...) {
    LOG_TO(stdout, stdoutHasPrefixes(), kDebug, nullptr);
}

void log_errx(const char* format, ...) {
    LOG_TO(stderr, stderrHasPrefixes(), kErr, nullptr);
}

#undef LOG_TO

void log_debug_lines(const char* text, std::size_t n) {
    if (!stdoutHasPrefixes()) {
        consoleWriteLines(text, n);
        return;
    }
    const std::string lines = prefixLines(kDebug, std::string(text, n).c_str(), true);
    consoleWriteLines(lines.data(), lines.size());
}

void fatal(const char* format, ...) {
    const std::string reason = errorText(errno);
    va_list args;
    va_start(args, format);
    die(reason.c_str(), format, args);
}

void fatalx(const char* format, ...) {
    va_list args;
    va_start(args, format);
    die(nullptr, format, args);
}

void endIfWorkerFailed() {
    if (!workerHasFailed()) return;
    writeLine(stderr, stderrHasPrefixes(), kErr, workerLine);
    std::exit(1);
}

void watchWorkerFailures() {
    struct sigaction wake {};
    wake.sa_handler = ignoreWakeUp;  // no SA_RESTART: the sleep is interrupted
    sigemptyset(&wake.sa_mask);
    if (sigaction(SIGUSR2, &wake, nullptr) != 0) return;
    mainThread = pthread_self();
    mainWatches.store(true, std::memory_order_release);
}

void wakeMainThread() {
    if (mainWatches.load(std::memory_order_acquire)) pthread_kill(mainThread, SIGUSR2);
}

bool workerHasFailed() {
    return workerFailed.load(std::memory_order_acquire) == 2;
}
