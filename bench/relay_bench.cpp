// relay_bench: plays the TCP server and the Bluetooth device for a relay
// (bt_bridge over the substitute Bluetooth layer, or socat or floor_relay
// between the same two sockets) and measures throughput, the relay's CPU time and peak RSS,
// and round-trip latency. Relays take turns workload by workload and round by
// round, so slow drifts of the machine hit all of them alike.
//
// Output: one JSON object per run on standard output, one per line.
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    std::string bridge, btsub, floor, socat = "socat", address = "00:11:22:33:44:55", workDir;
    long rounds = 3, lines = 100000, lineBytes = 40, downBytes = 10000000, downChunk = 4096;
    // The device's lines go out many to a write, so that the harness's own
    // system calls do not set the pace.
    long upChunk = 4000;
    long trips = 10000, warmup = 100;
    std::string workloads = "up,down,rtt";
    std::vector<std::string> wrap;  // a command put in front of each relay (e.g. strace)
    std::string relays = "bridge,floor,socat-b,socat";
    long consoleRate = 0;  // > 0: the relay's standard output is a pipe read at this many bytes/s
};

enum class Kind { bridge, floor, socat };

struct Relay {
    std::string label;  // bridge, floor, socat-b, socat
    Kind kind;
    long block;  // socat -b value; 0 = socat's default
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "relay_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void writeFully(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) die("write to relay");
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Reads until exactly n bytes have come, or the stream ends; returns what came.
std::size_t readFully(int fd, char* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

// Text lines of the given length, line feed included, no NUL bytes: what a
// serial device or a server would send.
std::string makeLines(long count, long length) {
    std::string text;
    text.reserve(static_cast<std::size_t>(count * length));
    for (long i = 0; i < count; ++i) {
        char head[32];
        const int n = std::snprintf(head, sizeof head, "%09ld ", i);
        std::string line(head, static_cast<std::size_t>(n));
        while (static_cast<long>(line.size()) < length - 1)
            line += static_cast<char>('a' + (line.size() + static_cast<std::size_t>(i)) % 26);
        line.resize(static_cast<std::size_t>(length - 1));
        line += '\n';
        text += line;
    }
    return text;
}

long statusField(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::size_t len = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, len, field) == 0 && line.size() > len && line[len] == ':')
            return std::atol(line.c_str() + len + 1);
    return -1;
}

// Where the substitute layer looks for the device at this address in dir:
// the layer's own rule (btsub_device_path), so the bench never differs from it.
std::string devicePathIn(const std::string& btsubLib, const std::string& dir,
                         const std::string& address) {
    using PathFn = int (*)(const unsigned char*, unsigned, char*, std::size_t);
    void* lib = dlopen(btsubLib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "relay_bench: %s\n", dlerror());
        std::exit(2);
    }
    const auto rule = reinterpret_cast<PathFn>(dlsym(lib, "btsub_device_path"));
    unsigned char bytes[6];  // least significant first, as the kernel stores it
    unsigned v[6];
    if (rule == nullptr || std::sscanf(address.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1],
                                       &v[2], &v[3], &v[4], &v[5]) != 6) {
        std::fprintf(stderr, "relay_bench: no device path for %s\n", address.c_str());
        std::exit(2);
    }
    for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(v[5 - i]);
    setenv("BTSUB_DIR", dir.c_str(), 1);  // read by the rule; only the main thread runs here
    char path[sizeof(sockaddr_un::sun_path)];
    if (rule(bytes, 1, path, sizeof path) != 0) die("device path too long");
    unsetenv("BTSUB_DIR");
    return path;
}

class Session {
public:
    Session(const Options& o, const Relay& relay) : options(o), relay(relay) {}

    // Starts the relay and accepts its two connections.
    void start() {
        dir = options.workDir + "/" + relay.label;
        mkdir(dir.c_str(), 0700);
        devicePath = devicePathIn(options.btsub, dir, options.address);
        unlink(devicePath.c_str());
        const int unixListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un ua{};
        ua.sun_family = AF_UNIX;
        std::snprintf(ua.sun_path, sizeof ua.sun_path, "%s", devicePath.c_str());
        if (bind(unixListener, reinterpret_cast<sockaddr*>(&ua), sizeof ua) != 0)
            die("bind " + devicePath);
        listen(unixListener, 1);

        const int tcpListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in ta{};
        ta.sin_family = AF_INET;
        ta.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(tcpListener, reinterpret_cast<sockaddr*>(&ta), sizeof ta) != 0) die("bind tcp");
        listen(tcpListener, 1);
        socklen_t tl = sizeof ta;
        getsockname(tcpListener, reinterpret_cast<sockaddr*>(&ta), &tl);
        const int port = ntohs(ta.sin_port);

        spawn(port);
        server = acceptWithin(tcpListener, "server");
        device = acceptWithin(unixListener, "device");
        close(tcpListener);
        close(unixListener);
        unlink(devicePath.c_str());
        rmdir(dir.c_str());
        const int on = 1;
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (relay.kind == Kind::bridge) {  // the bridge logs in first
            const std::string login = "[bench:ABCDEF]";
            std::string got(login.size(), '\0');
            if (readFully(server, got.data(), got.size()) != got.size() || got != login) {
                std::fprintf(stderr, "relay_bench: unexpected login '%s'\n", got.c_str());
                std::exit(2);
            }
        }
    }

    // Peak RSS now, then both ends closed and the relay reaped: its CPU time.
    void finish() {
        peakRssKb = statusField(pid, "VmHWM");
        close(device);
        close(server);

        int status = 0;
        rusage usage{};
        const double deadline = now() + 10;
        for (;;) {
            const pid_t r = wait4(pid, &status, WNOHANG, &usage);
            if (r == pid) break;
            if (now() > deadline) {
                kill(pid, SIGKILL);
                wait4(pid, &status, 0, &usage);
                std::fprintf(stderr, "relay_bench: %s did not end; killed\n", relay.label.c_str());
                break;
            }
            usleep(1000);
        }
        if (consoleReader.joinable()) {  // it ends at the end of the relay's output
            consoleReader.join();
            close(console);
        }
        cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        voluntarySwitches = usage.ru_nvcsw;
    }

    const Options& options;
    Relay relay;
    std::string dir, devicePath;
    pid_t pid = -1;
    int server = -1, device = -1;
    long peakRssKb = -1, voluntarySwitches = 0;
    double cpuSeconds = 0;

    int console = -1;  // the read end of the relay's console pipe
    std::thread consoleReader;

private:
    // A slow console: reads the pipe in slices, consoleRate bytes a second.
    void readConsoleSlowly() {
        const long slice = std::max(1L, options.consoleRate / 100);
        std::vector<char> buffer(static_cast<std::size_t>(slice));
        for (;;) {
            const ssize_t n = read(console, buffer.data(), buffer.size());
            if (n == 0 || (n < 0 && errno != EINTR)) break;
            usleep(10000);
        }
    }

    void spawn(int port) {
        std::vector<std::string> args;
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        if (relay.kind == Kind::bridge) {
            args = {options.bridge, "127.0.0.1", std::to_string(port), "bench"};
            env.push_back("LD_PRELOAD=" + options.btsub);
            env.push_back("BTSUB_DIR=" + dir);
            env.push_back("BT_BRIDGE_PASSWORD=ABCDEF");
        } else if (relay.kind == Kind::floor) {
            args = {options.floor, std::to_string(port), devicePath};
        } else {
            args = {options.socat};
            if (relay.block > 0) {
                args.push_back("-b");
                args.push_back(std::to_string(relay.block));
            }
            args.push_back("TCP:127.0.0.1:" + std::to_string(port));
            // socat splits addresses at colons: escape those of the file name.
            std::string escaped;
            for (char c : devicePath) {
                if (c == ':') escaped += '\\';
                escaped += c;
            }
            args.push_back("UNIX-CONNECT:" + escaped);
        }
        args.insert(args.begin(), options.wrap.begin(), options.wrap.end());
        int consolePipe[2] = {-1, -1};
        if (options.consoleRate > 0 && pipe2(consolePipe, O_CLOEXEC) != 0) die("pipe");
        pid = fork();
        if (pid < 0) die("fork");
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            const std::string errPath = options.workDir + "/" + relay.label + ".stderr";
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(null, 0);
            // The bridge's console echo goes nowhere, or to the slow pipe.
            dup2(consolePipe[1] >= 0 ? consolePipe[1] : null, 1);
            dup2(err >= 0 ? err : null, 2);
            std::vector<char*> argv, envp;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            execve(argv[0], argv.data(), envp.data());
            execvpe(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (consolePipe[0] >= 0) {
            close(consolePipe[1]);
            console = consolePipe[0];
            consoleReader = std::thread([this] { readConsoleSlowly(); });
        }
    }

    int acceptWithin(int listener, const char* what) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) {
            std::fprintf(stderr, "relay_bench: %s never connected to the %s\n", relay.label.c_str(),
                         what);
            std::exit(2);
        }
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) die("accept");
        return fd;
    }
};

struct Result {
    std::string workload, relay;
    long round = 0;
    double seconds = 0, megabytes = 0, cpuSeconds = 0, harnessCpuSeconds = 0;
    long peakRssKb = 0, voluntarySwitches = 0;
    std::vector<double> latencies;  // seconds, round trip
    bool intact = true;
};

double processCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One direction: the sender writes text in writes of chunk bytes, the
// receiver reads all of it. (a) up: the device sends its lines in writes of
// upChunk bytes; (b) down: the server sends in writes of downChunk bytes.
Result oneWay(int from, int to, const std::string& text, std::size_t chunk) {
    Result r;
    const double cpu0 = processCpu();
    const double t0 = now();
    std::thread writer([&] {
        for (std::size_t at = 0; at < text.size(); at += chunk)
            writeFully(from, &text[at], std::min(chunk, text.size() - at));
    });
    std::string got(text.size(), '\0');
    const std::size_t n = readFully(to, got.data(), got.size());
    r.seconds = now() - t0;
    writer.join();
    r.harnessCpuSeconds = processCpu() - cpu0;
    r.megabytes = static_cast<double>(text.size()) / 1e6;
    r.intact = n == text.size() && got == text;
    return r;
}

// (c) One line from the device, echoed by the server, back at the device.
// The relays run side by side and take turns trip by trip, so that a busy
// moment of the machine falls on all of them alike.
std::vector<Result> roundTrips(std::vector<Session>& sessions) {
    const Options& o = sessions.front().options;
    std::vector<Result> results(sessions.size());
    const std::string line = makeLines(1, o.lineBytes);
    std::string buffer(line.size(), '\0');
    const double cpu0 = processCpu();
    const double t0 = now();
    for (long i = 0; i < o.warmup + o.trips; ++i) {
        for (std::size_t k = 0; k < sessions.size(); ++k) {
            const std::size_t which = (k + static_cast<std::size_t>(i)) % sessions.size();
            Session& s = sessions[which];
            Result& r = results[which];
            if (!r.intact) continue;
            const double start = now();
            writeFully(s.device, line.data(), line.size());
            if (readFully(s.server, buffer.data(), buffer.size()) != buffer.size())
                r.intact = false;
            writeFully(s.server, buffer.data(), buffer.size());
            if (readFully(s.device, buffer.data(), buffer.size()) != buffer.size())
                r.intact = false;
            if (buffer != line) r.intact = false;
            if (r.intact && i >= o.warmup) r.latencies.push_back(now() - start);
        }
    }
    for (Result& r : results) {
        r.seconds = now() - t0;
        r.harnessCpuSeconds = (processCpu() - cpu0) / static_cast<double>(sessions.size());
        r.megabytes = 2.0 * static_cast<double>(line.size() * r.latencies.size()) / 1e6;
    }
    return results;
}

std::string json(const Result& r) {
    std::ostringstream o;
    o.precision(9);
    o << "{\"workload\":\"" << r.workload << "\",\"relay\":\"" << r.relay
      << "\",\"round\":" << r.round << ",\"seconds\":" << r.seconds
      << ",\"megabytes\":" << r.megabytes << ",\"cpu_seconds\":" << r.cpuSeconds
      << ",\"harness_cpu_seconds\":" << r.harnessCpuSeconds << ",\"peak_rss_kb\":" << r.peakRssKb
      << ",\"voluntary_switches\":" << r.voluntarySwitches
      << ",\"intact\":" << (r.intact ? "true" : "false");
    if (!r.latencies.empty()) {
        o << ",\"latencies_us\":[";
        for (std::size_t i = 0; i < r.latencies.size(); ++i)
            o << (i ? "," : "") << static_cast<long>(r.latencies[i] * 1e9) / 1000.0;
        o << "]";
    }
    o << "}";
    return o.str();
}

void usage() {
    std::fputs(
        "usage: relay_bench --bridge PATH --btsub LIB --floor PATH [--socat PATH]\n"
        "       [--address ADDR] [--rounds N] [--lines N] [--line-bytes N] [--up-chunk N]\n"
        "       [--down-bytes N] [--down-chunk N] [--trips N] [--warmup N]\n"
        "       [--workloads up,down,rtt] [--relays bridge,floor,socat-b,socat]\n"
        "       [--wrap 'COMMAND ARGS']\n"
        "       [--console-rate BYTES_PER_SECOND]\n",
        stderr);
    std::exit(2);
}

// The options; a wrong one prints the usage and exits.
Options parseOptions(int argc, char** argv) {
    Options o;
    std::string wrap;
    std::map<std::string, std::string*> text{
        {"--bridge", &o.bridge}, {"--btsub", &o.btsub},     {"--socat", &o.socat},
        {"--floor", &o.floor},   {"--address", &o.address}, {"--workloads", &o.workloads},
        {"--relays", &o.relays}, {"--wrap", &wrap}};
    std::map<std::string, long*> number{{"--rounds", &o.rounds},
                                        {"--lines", &o.lines},
                                        {"--line-bytes", &o.lineBytes},
                                        {"--up-chunk", &o.upChunk},
                                        {"--down-bytes", &o.downBytes},
                                        {"--down-chunk", &o.downChunk},
                                        {"--trips", &o.trips},
                                        {"--warmup", &o.warmup},
                                        {"--console-rate", &o.consoleRate}};
    if (argc % 2 == 0) usage();
    for (int i = 1; i < argc; i += 2) {
        if (text.count(argv[i]))
            *text[argv[i]] = argv[i + 1];
        else if (number.count(argv[i]))
            *number[argv[i]] = std::atol(argv[i + 1]);
        else
            usage();
    }
    if (o.bridge.empty() || o.btsub.empty() || o.floor.empty() || o.lineBytes < 2 ||
        o.lineBytes > 100 || o.upChunk < 1)
        usage();
    std::istringstream words(wrap);
    for (std::string word; words >> word;) o.wrap.push_back(word);
    return o;
}

// One workload of one round, the relays in turn (round trips: side by side);
// prints a JSON line per relay. False when a relay garbled or lost data.
bool runWorkload(const Options& o, const std::string& workload, long round,
                 const std::string& upText, const std::string& downText) {
    // The limit of the bridge for this direction: 100-byte lines up,
    // 120-byte chunks down; round trips cross both, so socat gets the smaller.
    const long limit = workload == "down" ? 120 : 100;
    std::vector<Relay> relays = {{"bridge", Kind::bridge, 0},
                                 {"floor", Kind::floor, 0},
                                 {"socat-b", Kind::socat, limit},
                                 {"socat", Kind::socat, 0}};
    std::rotate(relays.begin(), relays.begin() + round % static_cast<long>(relays.size()),
                relays.end());
    std::erase_if(relays, [&](const Relay& r) {
        return ("," + o.relays + ",").find("," + r.label + ",") == std::string::npos;
    });
    std::vector<Session> sessions;
    sessions.reserve(relays.size());
    std::vector<Result> results;
    if (workload == "rtt") {
        for (const Relay& relay : relays) sessions.emplace_back(o, relay);
        for (Session& s : sessions) s.start();
        results = roundTrips(sessions);
        for (Session& s : sessions) s.finish();
    } else {
        for (const Relay& relay : relays) {
            Session& s = sessions.emplace_back(o, relay);
            s.start();
            results.push_back(
                workload == "up"
                    ? oneWay(s.device, s.server, upText, static_cast<std::size_t>(o.upChunk))
                    : oneWay(s.server, s.device, downText, static_cast<std::size_t>(o.downChunk)));
            s.finish();
        }
    }
    for (std::size_t k = 0; k < sessions.size(); ++k) {
        Result& r = results[k];
        const Session& s = sessions[k];
        r.workload = workload;
        r.relay = s.relay.label;
        r.round = round;
        r.cpuSeconds = s.cpuSeconds;
        r.peakRssKb = s.peakRssKb;
        r.voluntarySwitches = s.voluntarySwitches;
        std::printf("%s\n", json(r).c_str());
        std::fflush(stdout);
        if (!r.intact) {
            std::fprintf(stderr, "relay_bench: %s garbled or lost data in %s\n", r.relay.c_str(),
                         workload.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    Options o = parseOptions(argc, argv);
    char dir[] = "/tmp/relay-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) die("mkdtemp");
    o.workDir = dir;

    const std::string upText = makeLines(o.lines, o.lineBytes);
    const std::string downText = makeLines(o.downBytes / o.lineBytes + 1, o.lineBytes)
                                     .substr(0, static_cast<std::size_t>(o.downBytes));
    for (long round = 0; round < o.rounds; ++round) {
        for (const char* workload : {"up", "down", "rtt"}) {
            if (o.workloads.find(workload) == std::string::npos) continue;
            if (!runWorkload(o, workload, round, upText, downText)) return 1;
        }
    }
    for (const char* label : {"bridge", "floor", "socat-b", "socat"}) {
        const std::string path = o.workDir + "/" + label + ".stderr";
        std::ifstream err(path);
        std::string line;
        while (std::getline(err, line)) std::fprintf(stderr, "%s: %s\n", label, line.c_str());
        unlink(path.c_str());
    }
    rmdir(dir);
    return 0;
}
