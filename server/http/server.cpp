/*
 * Serves the alarm's page, its state as JSON, an event stream and commands through libmicrohttpd,
 * with a thread per connection. onRequest is called several times for one request: the first call
 * judges the head, later ones gather the body, and the last queues the answer; onCompleted then
 * frees what was kept between them. Open connections are slots under one mutex, shared with a
 * detached thread that shuts down clients too slow to send a request. A command is run, waits for
 * the state file, then bumps a counter that wakes the event streams.
 */
#include "server/http/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "server/alarm_control.h"
#include "server/http/page.h"
#include "server/state_json.h"

namespace {

constexpr unsigned kMaxConnections = 16;
constexpr unsigned kIdleSeconds = 10;
// A request must arrive whole this long after the connection opened or the
// last response went: one byte a second can't hold a connection.
constexpr int kRequestSeconds = 10;
// Headers and the response buffer of one connection.
constexpr std::size_t kConnectionMemory = 16 * 1024;
constexpr std::size_t kStackBytes = 256 * 1024;
// The event stream: how often it looks at the state, sends a comment to keep
// the connection, and sends the state unchanged.
constexpr auto kEventPoll = std::chrono::milliseconds(200);
// How long a command's answer waits for the state file to hold it.
constexpr auto kKeepLimit = std::chrono::seconds(5);
// Half of kIdleSeconds, so a quiet stream sends something before the connection's timeout would
// end it.
constexpr auto kKeepAlive = std::chrono::seconds(5);
constexpr auto kStateRepeat = std::chrono::seconds(30);

using Clock = std::chrono::steady_clock;

// A connection as the guard against slow clients sees it.
struct Slot {
    MHD_socket fd = MHD_INVALID_SOCKET;
    Clock::time_point since;  // opened, or its last response queued
    bool waiting = true;      // a request is being received
};

struct HttpServer {
    HttpSettings settings;
    AlarmRecord* record = nullptr;
    AlarmControl* control = nullptr;
    MHD_Daemon* daemon = nullptr;
    std::atomic<int32_t> logged[static_cast<int>(Refusal::Count)]{};
    // Guards slots; guard waits on it while a request is being received.
    std::mutex mutex;
    std::condition_variable guard;
    // A list, since libmicrohttpd keeps each slot's address as the connection's context: adding or
    // removing others must not move it.
    std::list<Slot> slots;
    // Bumped after each command, so that the event streams send at once.
    std::atomic<int32_t> changes{0};
    std::mutex changeMutex;  // guards nothing but the wait on changed
    std::condition_variable changed;
};

struct Request {
    Verdict verdict;
    std::string body;
    // Set while the body arrives, for a length the head did not give, as with chunked encoding.
    bool tooLarge = false;
    bool answered = false;
    Slot* slot = nullptr;
};

std::string stateJson(const HttpServer* s) {
    return formatStateJson(readState(s->record, s->control));
}

// exchange returns the old flag, so when two threads refuse for the same reason at once, just one
// sees 0 and logs. Nothing resets the flags.
void logRefusal(HttpServer* s, Refusal refusal) {
    if (s->logged[static_cast<int>(refusal)].exchange(1, std::memory_order_relaxed) == 0)
        log_notice("HTTP: refused a request with %s; later ones of this kind are not logged",
                   refusalText(refusal));
}

// Stops the slow-client clock for this connection. Without it an event stream, or a command
// waiting for the state file, could be shut down as a slow request.
void markAnswered(HttpServer* s, Request* r) {
    r->answered = true;
    if (r->slot == nullptr) return;
    const std::lock_guard<std::mutex> lock(s->mutex);
    r->slot->waiting = false;
}

MHD_Result queue(MHD_Connection* connection, int status, const std::string& body,
                 const char* type) {
    // The library sends the body after this returns, when a caller's temporary string is gone,
    // hence the copy. Queueing takes its own reference, so ours is dropped below whether it worked
    // or not.
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", type);
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    if (status == 401)
        MHD_add_response_header(response, "WWW-Authenticate",
                                "Basic realm=\"alarm clock\", charset=\"UTF-8\"");
    const MHD_Result result =
        MHD_queue_response(connection, static_cast<unsigned>(status), response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result queueJson(MHD_Connection* connection, int status, const std::string& body) {
    return queue(connection, status, body, "application/json; charset=utf-8");
}

MHD_Result queuePage(MHD_Connection* connection) {
    MHD_Response* response = MHD_create_response_from_buffer(kPageSize, const_cast<char*>(kPage),
                                                             MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", "text/html; charset=utf-8");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    // The page reaches this server alone, and nothing else.
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'none'; script-src 'unsafe-inline'; style-src "
                            "'unsafe-inline'; connect-src 'self'; img-src 'self' data:; "
                            "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
}

// The event stream of one client, in its connection's thread.
struct Stream {
    HttpServer* server;
    std::string last;
    int32_t changes = -1;
    Clock::time_point sentAt;
    Clock::time_point stateAt;
    bool first = true;
    Clock::time_point pendingSince{};  // a command waits for the state file since then
};

// The library calls this for the stream's next bytes. It blocks until there is something to send,
// which holds up this client alone, as each connection has its own thread.
ssize_t readEvents(void* cls, uint64_t, char* buffer, size_t max) {
    auto* stream = static_cast<Stream*>(cls);
    HttpServer* s = stream->server;
    for (;;) {
        const Clock::time_point now = Clock::now();
        // Read before the state: a command that lands between the two makes the wait below end at
        // once, and the state is read again.
        const int32_t changes = s->changes.load(std::memory_order_relaxed);
        std::string state = stateJson(s);
        // As over MQTT, a command's effect is shown once the state file
        // holds it (held back for kKeepLimit at most).
        if (!keepPending(s->control)) {
            stream->pendingSince = {};
        } else if (!stream->first) {
            // Showing the last state again makes the comparison below find no change. A command
            // still pending after 5 s is shown anyway. The first event is never held back, as
            // there is no earlier state to fall back on.
            if (stream->pendingSince == Clock::time_point{}) stream->pendingSince = now;
            if (now - stream->pendingSince < kKeepLimit) state = stream->last;
        }
        std::string out;
        if (stream->first) out = "retry: 1000\n";
        // With a state sent at 0 s and unchanged since, comments follow at about 5, 10, 15, 20 and
        // 25 s, and the state again at about 30 s.
        if (state != stream->last || now - stream->stateAt >= kStateRepeat) {
            out += "event: state\ndata: " + state + "\n\n";
            stream->last = std::move(state);
            stream->stateAt = now;
        } else if (now - stream->sentAt >= kKeepAlive) {
            out += ":\n\n";
        }
        stream->changes = changes;
        if (!out.empty() && out.size() <= max) {
            stream->first = false;
            stream->sentAt = now;
            std::memcpy(buffer, out.data(), out.size());
            return static_cast<ssize_t>(out.size());
        }
        std::unique_lock<std::mutex> lock(s->changeMutex);
        // HTTP commands bump the counter and end this wait early; changes from elsewhere, such as
        // MQTT or the alarm itself, are found by the next look, 200 ms later.
        s->changed.wait_for(lock, kEventPoll, [&] {
            return s->changes.load(std::memory_order_relaxed) != stream->changes;
        });
    }
}

void freeStream(void* cls) {
    delete static_cast<Stream*>(cls);
}

// The stream is ours to delete only while no response exists. After that the response owns it and
// calls freeStream when its last reference goes, also when queueing fails.
MHD_Result queueEvents(HttpServer* s, MHD_Connection* connection) {
    auto* stream = new Stream{s, "", -1, Clock::now(), Clock::now(), true, {}};
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, readEvents, stream, freeStream);
    if (response == nullptr) {
        delete stream;
        return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", "text/event-stream; charset=utf-8");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return result;
}

// Answers 400 for a bad body or value and 404 for an unknown command. With 500 and 503 the change
// is already in effect and only its keeping failed or is late, so a client must not read them as a
// refusal.
MHD_Result runRequestCommand(HttpServer* s, MHD_Connection* connection, Request* r) {
    std::string value, error;
    if (!parseCommandBody(r->body, value, error)) {
        logRefusal(s, Refusal::Value);
        return queueJson(connection, 400, errorJson(error));
    }
    // runCommand takes one command at a time, from HTTP and MQTT alike.
    const CommandResult result =
        runCommand(s->record, s->control, r->verdict.command, value, CommandSource::Http);
    if (!result.known) {
        logRefusal(s, Refusal::Path);
        return queueJson(connection, 404, errorJson("no such command"));
    }
    if (!result.applied) {
        logRefusal(s, Refusal::Value);
        return queueJson(connection, 400, errorJson(result.error));
    }
    if (std::string notice = result.notice; !notice.empty()) {
        if (notice.back() == '\n') notice.pop_back();
        log_notice("%s", notice.c_str());
    }
    // Answered once the state file holds it (with a state directory): a
    // change confirmed survives a restart or a power cut.
    std::string keptError;
    const KeptAnswer kept =
        waitUntilKept(s->control, result.generation, result.bySecond, kKeepLimit, keptError);
    // MQTT publishes the change at once, the event streams send it at once.
    wakeClient(s->control);
    // Bumped after the wait, since a stream woken earlier would find the command still pending and
    // hold its state back. Done for a failed or late write too, as the change is in effect.
    s->changes.fetch_add(1, std::memory_order_relaxed);
    s->changed.notify_all();
    if (kept == KeptAnswer::Failed)
        return queueJson(connection, 500,
                         errorJson("applied, but not kept across restarts: " + keptError));
    if (kept == KeptAnswer::TimedOut) {
        log_warnx("HTTP: %s applied, but the state file was not written within %d s",
                  r->verdict.command.c_str(), static_cast<int>(kKeepLimit.count()));
        return queueJson(connection, 503,
                         errorJson("applied, but the state file was not written within " +
                                   std::to_string(kKeepLimit.count()) + " s"));
    }
    return queueJson(connection, 200, stateJson(s));
}

const char* header(MHD_Connection* connection, const char* name) {
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// A GET without a body takes two calls, a POST whose 20 bytes arrive together three: the head, the
// 20 bytes, then a size of 0 that marks the end. A null context tells the first call from the
// others.
MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char*, const char* upload, size_t* uploadSize, void** context) {
    auto* s = static_cast<HttpServer*>(cls);
    auto* r = static_cast<Request*>(*context);
    if (r == nullptr) {
        r = new Request;
        *context = r;
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (info != nullptr) r->slot = static_cast<Slot*>(info->socket_context);
        RequestHead head;
        head.method = method;
        head.path = url;
        head.host = header(connection, "Host");
        head.origin = header(connection, "Origin");
        head.authorization = header(connection, "Authorization");
        head.contentType = header(connection, "Content-Type");
        // An absent header leaves -1. The number serves the early refusal only; the bytes are
        // counted again as they arrive.
        if (const char* length = header(connection, "Content-Length"); length != nullptr)
            head.contentLength = std::strtoll(length, nullptr, 10);
        r->verdict = judgeRequest(head, s->settings);
        if (r->verdict.refusal != Refusal::None) {
            logRefusal(s, r->verdict.refusal);
            markAnswered(s, r);
            const int status = statusOf(r->verdict.refusal);
            return queueJson(connection, status, errorJson(refusalText(r->verdict.refusal)));
        }
        // Answered at the next call, once the request is read whole: an answer
        // queued before that would close the connection.
        return MHD_YES;
    }
    if (*uploadSize != 0) {
        if (!r->answered) {
            // With 4000 bytes held, a piece of 96 still fits and one of 97 sets tooLarge. The body
            // never grows past the limit, and once a piece was dropped it is incomplete, so
            // tooLarge must be checked before it is parsed.
            if (r->body.size() + *uploadSize > kMaxBodyBytes)
                r->tooLarge = true;
            else
                r->body.append(upload, *uploadSize);
        }
        *uploadSize = 0;
        return MHD_YES;
    }
    // A request refused on its head has its answer queued already; a second must not follow.
    if (r->answered) return MHD_YES;
    markAnswered(s, r);
    switch (r->verdict.route) {
        case Route::Page:
            return queuePage(connection);
        case Route::State:
            return queueJson(connection, 200, stateJson(s));
        case Route::Events:
            return queueEvents(s, connection);
        case Route::Command:
            break;
    }
    if (r->tooLarge) {
        logRefusal(s, Refusal::TooLarge);
        return queueJson(connection, 413, errorJson(refusalText(Refusal::TooLarge)));
    }
    return runRequestCommand(s, connection, r);
}

// Also runs for requests that were cut off. The slot outlives the request, so on a connection kept
// open a request that ended at 100 s gives the next one until 110 s to arrive whole.
void onCompleted(void* cls, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    auto* s = static_cast<HttpServer*>(cls);
    auto* r = static_cast<Request*>(*context);
    if (r == nullptr) return;
    if (r->slot != nullptr) {
        // The connection may carry the next request: its clock starts again.
        const std::lock_guard<std::mutex> lock(s->mutex);
        r->slot->waiting = true;
        r->slot->since = Clock::now();
    }
    s->guard.notify_one();
    delete r;
    *context = nullptr;
}

void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                  MHD_ConnectionNotificationCode code) {
    auto* s = static_cast<HttpServer*>(cls);
    const std::lock_guard<std::mutex> lock(s->mutex);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        // The clock runs from the opening, so a client that connects and sends nothing is timed
        // too. The guard must be woken, as it sleeps without limit while nobody is sending.
        s->slots.push_back(
            {info != nullptr ? info->connect_fd : MHD_INVALID_SOCKET, Clock::now(), true});
        *socketContext = &s->slots.back();
        s->guard.notify_one();
        return;
    }
    auto* slot = static_cast<Slot*>(*socketContext);
    // Removed under the mutex: once the slot is gone, the guard can't shut down a descriptor
    // number that the system has since given to another connection.
    s->slots.remove_if([slot](const Slot& other) { return &other == slot; });
    *socketContext = nullptr;
}

// Ends the connections whose request has not arrived whole in time. Waits
// without waking while no request is being received.
void guardSlowClients(HttpServer* s) {
    std::unique_lock<std::mutex> lock(s->mutex);
    for (;;) {
        bool receiving = false;
        const Clock::time_point now = Clock::now();
        for (Slot& slot : s->slots) {
            if (!slot.waiting) continue;
            receiving = true;
            // Looked at about once a second, so a request begun at 0 s and still unfinished is cut
            // off between 10 and about 11 s. Clearing fd keeps the shutdown from being repeated
            // until onConnection removes the slot.
            if (now - slot.since >= std::chrono::seconds(kRequestSeconds) &&
                slot.fd != MHD_INVALID_SOCKET) {
                // The connection's thread sees the end and closes it.
                shutdown(slot.fd, SHUT_RDWR);
                slot.fd = MHD_INVALID_SOCKET;
            }
        }
        if (receiving)
            s->guard.wait_for(lock, std::chrono::seconds(1));
        else
            s->guard.wait(lock);
    }
}

}  // namespace

// The descriptor returned is the caller's. The port must already be in 1..65535, since the cast to
// 16 bits would silently change a larger one.
int bindHttpSocket(const HttpSettings& settings, std::string& error) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        error = errorText(errno);
        return -1;
    }
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(settings.port));
    address.sin_addr.s_addr = htonl(settings.address);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 32) != 0) {
        // Taken before close, which may change errno.
        error = errorText(errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool startHttp(const HttpSettings& settings, int socket, AlarmRecord* record, AlarmControl* control,
               std::string& error) {
    // To be called once per process: the server's threads use this one object, and the caller's
    // record and control, until the process ends. The fields are filled before the daemon starts,
    // as a request may arrive at once.
    static HttpServer server;
    HttpServer* s = &server;
    s->settings = settings;
    s->record = record;
    s->control = control;
    // A thread per connection is required, as readEvents and runRequestCommand block. The options
    // are variadic, so the constants' types matter: the library reads unsigned int for the
    // connection limit and timeout, and size_t for the memory and stack sizes.
    s->daemon = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0, nullptr,
        nullptr, onRequest, s, MHD_OPTION_LISTEN_SOCKET, socket, MHD_OPTION_CONNECTION_LIMIT,
        kMaxConnections, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_THREAD_STACK_SIZE,
        kStackBytes, MHD_OPTION_NOTIFY_COMPLETED, onCompleted, s, MHD_OPTION_NOTIFY_CONNECTION,
        onConnection, s, MHD_OPTION_END);
    if (s->daemon == nullptr) {
        error = "libmicrohttpd could not start";
        return false;
    }
    // Connections opened before this thread runs are not missed: their slots are in the list
    // already.
    std::thread(guardSlowClients, s).detach();
    return true;
}
