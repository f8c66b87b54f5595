#include "console_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "console.h"
#include "console_buffer.h"

namespace {

constexpr std::size_t kWriteChunk = 8192;
constexpr int kHighDescriptor = 255;
// A console with no space (a full disk) is tried again this often.
constexpr int kFullRetryMillis = 1000;

// How standard output is written without ever blocking the printing thread.
enum class Output {
    Queued,       // only the writer thread writes (it may block)
    Direct,       // a file or /dev/null: a write never waits for a reader
    NonBlocking,  // a pipe or terminal, opened again without blocking
    Socket,       // the journal's stream socket: sends that don't wait
};

struct ConsoleWriter {
    // Guards everything below it.
    std::mutex lock;
    std::condition_variable wake;     // the writer waits for text
    std::condition_variable written;  // drainers wait for the writer
    ConsoleBuffer buffer;
    bool writing = false;   // the writer holds text taken from the buffer
    uint64_t progress = 0;  // writes that took text, and chunks done (or given up on)
    bool ending = false;    // the process ends (a signal): text printed now is not queued
    Output output = Output::Queued;
    int fd = STDOUT_FILENO;
    std::string direct;  // the printing thread's chunk, kept to spare an allocation a line
};

ConsoleWriter* writer = nullptr;  // one per process, never freed

void chooseOutput(ConsoleWriter* w) {
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0) return;
    if (S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && !isatty(STDOUT_FILENO))) {
        w->output = Output::Direct;
    } else if (S_ISSOCK(st.st_mode)) {
        w->output = Output::Socket;
    } else if (S_ISFIFO(st.st_mode) || isatty(STDOUT_FILENO)) {
        // A description of our own, so that O_NONBLOCK touches nobody else's.
        // Kept at a high number, so the descriptors the programs report (the
        // board's, the device's) stay as they were.
        const int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return;
        const int high = fcntl(fd, F_DUPFD_CLOEXEC, kHighDescriptor);
        close(fd);
        if (high >= 0) {
            w->fd = high;
            w->output = Output::NonBlocking;
        }
    }
}

// One write that never waits for the console (except Queued); the bytes
// written, 0 when it takes none now, -1 when it has gone. full, if given,
// tells whether a 0 came from a lack of space (a full disk), which waiting
// for POLLOUT does not end.
ssize_t writeSome(const ConsoleWriter* w, const char* p, std::size_t n, bool* full = nullptr) {
    for (;;) {
        ssize_t done = w->output == Output::Socket ? send(w->fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL)
                                                   : write(w->fd, p, n);
        if (done < 0 && errno == ENOTSOCK && w->output == Output::Socket) done = write(w->fd, p, n);
        if (done >= 0) return done;
        if (errno == EINTR) continue;
        const ConsoleRefusal refusal = consoleRefusal(errno);
        if (refusal == ConsoleRefusal::Gone) return -1;
        if (full != nullptr) *full = refusal == ConsoleRefusal::Full;
        return 0;
    }
}

// Writes all of it, waiting for the console as long as it takes: for room
// in a pipe, terminal or socket, and for space on a full disk (tried again
// each second), so that no line is torn or lost uncounted while the buffer
// holds the lines printed meanwhile. A console that has gone (EPIPE, a
// closed terminal) loses the text. Each write that takes some of it counts
// as progress, so that a drain waits for a console that reads slowly but
// steadily.
void writeOut(ConsoleWriter* w, const char* p, std::size_t n) {
    while (n > 0) {
        bool full = false;
        const ssize_t done = writeSome(w, p, n, &full);
        if (done < 0) return;
        if (done == 0 && full) {
            poll(nullptr, 0, kFullRetryMillis);
            continue;
        }
        if (done == 0) {
            pollfd wait{w->fd, POLLOUT, 0};
            poll(&wait, 1, 1000);
            continue;
        }
        p += done;
        n -= static_cast<std::size_t>(done);
        if (n > 0) {
            std::lock_guard<std::mutex> held(w->lock);
            ++w->progress;
            w->written.notify_all();
        }
    }
}

void* writerThread(void*) {
    std::string chunk;
    std::unique_lock<std::mutex> held(writer->lock);
    for (;;) {
        writer->wake.wait(held, [] { return consoleHasOutput(writer->buffer); });
        consoleTake(writer->buffer, chunk, kWriteChunk);
        writer->writing = true;
        held.unlock();
        writeOut(writer, chunk.data(), chunk.size());
        held.lock();
        writer->writing = false;
        ++writer->progress;
        writer->written.notify_all();
    }
}

// While the console keeps up, the printing thread writes its lines itself,
// with writes that never wait; what the console does not take now is left
// to the writer thread.
ssize_t queueStdout(void*, const char* data, size_t n) {
    bool wakeWriter = false;
    {
        std::lock_guard<std::mutex> held(writer->lock);
        if (writer->ending) return static_cast<ssize_t>(n);
        consoleAppend(writer->buffer, {data, n});
        if (writer->output != Output::Queued && !writer->writing) {
            std::string& chunk = writer->direct;
            while (consoleTake(writer->buffer, chunk, kWriteChunk)) {
                const ssize_t done = writeSome(writer, chunk.data(), chunk.size());
                if (done < 0) continue;  // the console has gone: the text is lost
                if (static_cast<std::size_t>(done) < chunk.size()) {
                    consoleGiveBack(writer->buffer,
                                    std::string_view(chunk).substr(static_cast<std::size_t>(done)));
                    break;
                }
            }
        }
        wakeWriter = consoleHasOutput(writer->buffer);
    }
    if (wakeWriter) writer->wake.notify_one();
    return static_cast<ssize_t>(n);
}

void drainLocked(std::unique_lock<std::mutex>& held) {
    uint64_t seen = writer->progress;
    while (consoleHasOutput(writer->buffer) || writer->writing) {
        writer->written.wait_until(
            held, std::chrono::steady_clock::now() + std::chrono::seconds(kConsoleStallSeconds));
        if (writer->progress == seen) return;  // stalled: give up
        seen = writer->progress;
    }
}

ssize_t writeStderr(void*, const char* data, size_t n) {
    drainConsole();
    const char* p = data;
    std::size_t left = n;
    while (left > 0) {
        const ssize_t done = write(STDERR_FILENO, p, left);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) break;
        p += done;
        left -= static_cast<std::size_t>(done);
    }
    return static_cast<ssize_t>(n);
}

void finishConsole() {
    std::fflush(stdout);
    std::unique_lock<std::mutex> held(writer->lock);
    consoleEndLine(writer->buffer);
    writer->wake.notify_one();
    drainLocked(held);
}

}  // namespace

void endConsole() {
    if (writer == nullptr) return;
    std::fflush(stdout);
    std::unique_lock<std::mutex> held(writer->lock);
    writer->ending = true;
    consoleEndLine(writer->buffer);
    writer->wake.notify_one();
    drainLocked(held);
}

void drainConsole() {
    if (writer == nullptr) return;
    std::fflush(stdout);
    std::unique_lock<std::mutex> held(writer->lock);
    drainLocked(held);
}

void consoleWriteLines(const char* text, std::size_t n) {
    if (writer == nullptr) {
        std::fwrite(text, 1, n, stdout);
        return;
    }
    // stdout's own lock (recursive) keeps other threads' printing out until
    // the lines are written or queued.
    flockfile(stdout);
    std::fflush(stdout);
    bool done = false;
    {
        std::lock_guard<std::mutex> held(writer->lock);
        const ConsoleBuffer& b = writer->buffer;
        // The process ends (a signal): nothing printed now is written, as in
        // queueStdout, so that the drain ends.
        if (writer->ending) done = true;
        // Nothing waits before them: written from where they are, without a
        // copy; what the console does not take now is queued after all.
        else if (writer->output != Output::Queued && !writer->writing && !consoleHasOutput(b) &&
                 b.partial.empty()) {
            const ssize_t written = writeSome(writer, text, n);
            if (written >= 0) {
                const auto taken = static_cast<std::size_t>(written);
                if (taken < n) {
                    consoleAppend(writer->buffer, {text + taken, n - taken});
                    writer->wake.notify_one();
                }
                done = true;
            }
        }
    }
    if (!done) queueStdout(nullptr, text, n);
    funlockfile(stdout);
}

void startConsoleWriter() {
    if (writer != nullptr) return;
    FILE* out = fopencookie(nullptr, "w", {nullptr, queueStdout, nullptr, nullptr});
    FILE* err = fopencookie(nullptr, "w", {nullptr, writeStderr, nullptr, nullptr});
    if (out == nullptr || err == nullptr) return;
    writer = new ConsoleWriter{};
    chooseOutput(writer);
    // The notice of dropped lines carries a priority in the journal, as the
    // lines do (consoleInit decides whether they do).
    consoleInit();
    writer->buffer.noticePrefix = stdoutPrefix(kWarning);
    // The writer takes no signal: those that end the programs are waited for
    // by a thread of their own (end_signals.h), which needs the writer.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    const int started = pthread_create(&thread, nullptr, writerThread, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (started != 0) {
        writer = nullptr;  // the standard streams stay
        return;
    }
    pthread_detach(thread);
    std::fflush(stdout);
    std::setvbuf(out, nullptr, _IOLBF, 0);
    std::setvbuf(err, nullptr, _IONBF, 0);
    stdout = out;
    stderr = err;
    std::atexit(finishConsole);
}
