#include "end_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "console_writer.h"

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t waitedFor;  // written before the thread starts, then only read
std::atomic<void (*)()> beforeEnd{nullptr};

[[noreturn]] void* endSignalThread(void*) {
    int sig = 0;
    while (sigwait(&waitedFor, &sig) != 0) {
    }
    // From here each of them has its default action and reaches this thread:
    // a second signal ends the process at once, whatever the drain does.
    for (const int s : kEndSignals)
        if (sigismember(&waitedFor, s) == 1) signal(s, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &waitedFor, nullptr);
    if (void (*hook)() = beforeEnd.load(std::memory_order_acquire); hook != nullptr) hook();
    endConsole();
    raise(sig);
    _exit(128 + sig);  // not reached: the default action ends the process
}

}  // namespace

void startEndSignals() {
    sigemptyset(&waitedFor);
    for (const int s : kEndSignals) {
        struct sigaction now {};
        if (sigaction(s, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) sigaddset(&waitedFor, s);
    }
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &waitedFor, &before);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, endSignalThread, nullptr) != 0) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);  // the default actions stay
        return;
    }
    pthread_detach(thread);
}

void setBeforeEnd(void (*hook)()) {
    beforeEnd.store(hook, std::memory_order_release);
}
