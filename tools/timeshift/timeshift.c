/* A test clock for the black-box tests, preloaded like libfaketime and read
 * from the same variable: FAKETIME="@EPOCH" or "@EPOCH xRATE" (seconds since
 * 1970 UTC; RATE > 0). The wall clock starts at EPOCH when the program
 * starts and runs RATE times real speed; sleep, usleep, nanosleep and
 * clock_nanosleep are shortened by RATE alike. Monotonic clocks are left
 * alone. FAKETIME_TIMESTAMP_FILE, as libfaketime reads it, names a file
 * holding such a spec: it is read again at every clock reading, and a new
 * spec restarts the clock from its EPOCH, so a test can move the time on.
 *
 * Why it exists: Debian's libfaketime for 32-bit ARM hooks only the 32-bit
 * time entry points, but the programs are built there with 64-bit time_t
 * (_TIME_BITS=64), whose calls go to __time64, __clock_gettime64 and the
 * like. Built with the same flags, the definitions below take those names,
 * so the same source serves every target. Never installed. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#if defined(SYS_clock_gettime64)
#define REAL_CLOCK_GETTIME SYS_clock_gettime64
#define REAL_CLOCK_NANOSLEEP SYS_clock_nanosleep_time64
#else
#define REAL_CLOCK_GETTIME SYS_clock_gettime
#define REAL_CLOCK_NANOSLEEP SYS_clock_nanosleep
#endif

/* The kernel's 64-bit timespec, which the *_time64 system calls take. */
struct kernel_timespec {
    int64_t tv_sec;
    int64_t tv_nsec;
};

static int64_t start_fake_ns;
static int64_t start_real_ns;
static double rate = 1.0;
static int active;
static const char* spec_file;
static char last_spec[64];
static pthread_mutex_t spec_lock = PTHREAD_MUTEX_INITIALIZER;

static int64_t real_ns(clockid_t clock) {
    struct kernel_timespec ts;
    syscall(REAL_CLOCK_GETTIME, clock, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* Starts the clock at the setting's EPOCH now; 0 when the setting is not one. */
static int apply_spec(const char* spec);

/* The setting in the file, into out (size bytes); 0 when unreadable. */
static int read_spec_file(char* out, size_t size) {
    const int fd = open(spec_file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n <= 0) return 0;
    out[n] = '\0';
    return 1;
}

static void check_spec_file(void) {
    if (spec_file == NULL) return;
    char spec[sizeof last_spec];
    if (!read_spec_file(spec, sizeof spec)) return;
    pthread_mutex_lock(&spec_lock);
    if (strcmp(spec, last_spec) != 0 && apply_spec(spec)) strcpy(last_spec, spec);
    pthread_mutex_unlock(&spec_lock);
}

__attribute__((constructor)) static void set_up(void) {
    spec_file = getenv("FAKETIME_TIMESTAMP_FILE");
    if (spec_file != NULL) {
        check_spec_file();
        if (active) return;
    }
    const char* spec = getenv("FAKETIME");
    if (spec != NULL) apply_spec(spec);
}

static int apply_spec(const char* spec) {
    if (spec == NULL || spec[0] != '@') return 0;
    char* end;
    const long long epoch = strtoll(spec + 1, &end, 10);
    if (end == spec + 1) return 0;
    const char* x = strchr(end, 'x');
    if (x != NULL) {
        const double r = strtod(x + 1, NULL);
        if (r > 0) rate = r;
    }
    start_fake_ns = (int64_t)epoch * 1000000000LL;
    start_real_ns = real_ns(CLOCK_REALTIME);
    active = 1;
    return 1;
}

static int64_t fake_now_ns(void) {
    check_spec_file();
    const int64_t real = real_ns(CLOCK_REALTIME);
    pthread_mutex_lock(&spec_lock);
    const int64_t now =
        active ? start_fake_ns + (int64_t)((double)(real - start_real_ns) * rate) : real;
    pthread_mutex_unlock(&spec_lock);
    return now;
}

static int is_wall_clock(clockid_t clock) {
    return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
    if (!is_wall_clock(clock)) {
        struct kernel_timespec k;
        if (syscall(REAL_CLOCK_GETTIME, clock, &k) != 0) return -1;
        ts->tv_sec = (time_t)k.tv_sec;
        ts->tv_nsec = (long)k.tv_nsec;
        return 0;
    }
    const int64_t now = fake_now_ns();
    ts->tv_sec = (time_t)(now / 1000000000LL);
    ts->tv_nsec = (long)(now % 1000000000LL);
    return 0;
}

time_t time(time_t* out) {
    const time_t now = (time_t)(fake_now_ns() / 1000000000LL);
    if (out != NULL) *out = now;
    return now;
}

int gettimeofday(struct timeval* tv, void* tz) {
    (void)tz;
    const int64_t now = fake_now_ns();
    tv->tv_sec = (time_t)(now / 1000000000LL);
    tv->tv_usec = (suseconds_t)((now % 1000000000LL) / 1000);
    return 0;
}

/* Sleeps real time ns / rate; not resumed after a signal (EINTR). */
static int sleep_scaled(int64_t ns) {
    if (active) ns = (int64_t)((double)ns / rate);
    struct kernel_timespec k = {ns / 1000000000LL, ns % 1000000000LL};
    if (syscall(REAL_CLOCK_NANOSLEEP, CLOCK_MONOTONIC, 0, &k, NULL) != 0) return -1;
    return 0;
}

int nanosleep(const struct timespec* request, struct timespec* remaining) {
    if (remaining != NULL) memset(remaining, 0, sizeof *remaining);
    return sleep_scaled((int64_t)request->tv_sec * 1000000000LL + request->tv_nsec);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request,
                    struct timespec* remaining) {
    int64_t ns = (int64_t)request->tv_sec * 1000000000LL + request->tv_nsec;
    if (flags & TIMER_ABSTIME) {
        const int64_t now = is_wall_clock(clock) ? fake_now_ns() : real_ns(clock);
        ns = ns > now ? ns - now : 0;
        if (!is_wall_clock(clock)) {
            struct kernel_timespec k = {ns / 1000000000LL, ns % 1000000000LL};
            return syscall(REAL_CLOCK_NANOSLEEP, CLOCK_MONOTONIC, 0, &k, NULL) == 0 ? 0 : errno;
        }
    }
    if (remaining != NULL) memset(remaining, 0, sizeof *remaining);
    return sleep_scaled(ns) == 0 ? 0 : errno;
}

unsigned int sleep(unsigned int seconds) {
    return sleep_scaled((int64_t)seconds * 1000000000LL) == 0 ? 0 : seconds;
}

int usleep(useconds_t microseconds) {
    return sleep_scaled((int64_t)microseconds * 1000LL);
}
