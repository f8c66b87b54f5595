#include "console_writer.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "console_buffer.h"

namespace {

constexpr std::size_t kWriteChunk = 8192;

struct ConsoleWriter {
    std::mutex lock;
    std::condition_variable wake;     // the writer waits for text
    std::condition_variable written;  // drainers wait for the writer
    ConsoleBuffer buffer;
    bool writing = false;
    uint64_t progress = 0;  // chunks written (or given up on)
};

ConsoleWriter* writer = nullptr;  // one per process, never freed

// Writes all of it to the real standard output; a console that has gone
// (EPIPE, a closed terminal) loses the text.
void writeOut(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t done = write(fd, p, n);
        if (done < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {  // a non-blocking descriptor: wait until it takes text
                pollfd wait{fd, POLLOUT, 0};
                poll(&wait, 1, 1000);
                continue;
            }
            return;
        }
        p += done;
        n -= static_cast<std::size_t>(done);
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
        writeOut(STDOUT_FILENO, chunk.data(), chunk.size());
        held.lock();
        writer->writing = false;
        ++writer->progress;
        writer->written.notify_all();
    }
}

ssize_t queueStdout(void*, const char* data, size_t n) {
    {
        std::lock_guard<std::mutex> held(writer->lock);
        consoleAppend(writer->buffer, {data, n});
    }
    writer->wake.notify_one();
    return static_cast<ssize_t>(n);
}

void drainLocked(std::unique_lock<std::mutex>& held) {
    uint64_t seen = writer->progress;
    while (consoleHasOutput(writer->buffer) || writer->writing) {
        writer->written.wait_for(held, std::chrono::seconds(kConsoleStallSeconds));
        if (writer->progress == seen) return;  // stalled: give up
        seen = writer->progress;
    }
}

ssize_t writeStderr(void*, const char* data, size_t n) {
    drainConsole();
    writeOut(STDERR_FILENO, data, n);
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

void drainConsole() {
    if (writer == nullptr) return;
    std::fflush(stdout);
    std::unique_lock<std::mutex> held(writer->lock);
    drainLocked(held);
}

void startConsoleWriter() {
    if (writer != nullptr) return;
    FILE* out = fopencookie(nullptr, "w", {nullptr, queueStdout, nullptr, nullptr});
    FILE* err = fopencookie(nullptr, "w", {nullptr, writeStderr, nullptr, nullptr});
    if (out == nullptr || err == nullptr) return;
    writer = new ConsoleWriter{};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, writerThread, nullptr) != 0) {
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
