/*
 * Decides what an HTTP request may do, from its head and the settings, without touching a
 * connection. finishHttpSettings has to run first, as it loads the password that judgeRequest
 * compares and refuses a non-loopback address without one. judgeRequest then returns either a
 * route or the first refusal, which statusOf and refusalText turn into a status code and words.
 * For a command, parseCommandBody takes the value out of the JSON body. Nothing is remembered from
 * one request to the next.
 */
#include "request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/cli.h"
#include "common/credential.h"

namespace {

// The error text in readPasswordFile and its read buffer depend on this size; the text spells it
// out as 4 KiB.
constexpr std::size_t kMaxPasswordFileBytes = 4096;
// systemd stores a credential as a file of this name in $CREDENTIALS_DIRECTORY, so the unit has to
// use the same name.
constexpr const char* kCredentialName = "alarm_server_http_password";

// Changes ASCII letters alone, whatever the locale; other bytes, negative char values included,
// pass through unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// HOST[:PORT] split at the last colon; port -1 when none is given, -2 for a
// bad one.
void splitHostPort(std::string_view text, std::string_view& host, int& port) {
    // The host is a view into text and lives no longer than it. "clock:8080" gives "clock" and
    // 8080, "clock" gives -1, and "clock:0" or a port of six digits gives -2.
    const std::size_t colon = text.rfind(':');
    host = text;
    port = -1;
    if (colon == std::string_view::npos) return;
    host = text.substr(0, colon);
    uint64_t value = 0;
    const std::string_view digits = text.substr(colon + 1);
    port = digits.size() <= 5 && parseDigits(digits, 65535, value) && value > 0
               ? static_cast<int>(value)
               : -2;
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Gathers six bits per character and emits a byte once eight are there. For "TWFu" the count goes
// 6, 12 (emits M, 4 left), 10 (emits a, 2 left), 8 (emits n, 0 left). Bits left over at the end
// are dropped. Output is appended to out, which can hold a partial result when false is returned.
bool decodeBase64(std::string_view text, std::string& out) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const int v = base64Value(c);
        if (v < 0) return false;
        // Bytes already emitted are shifted out at the top of the unsigned value; at most 12 bits
        // are pending, so 32 are plenty.
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    return true;
}

// A small regular file, read without blocking on a FIFO.
std::string readPasswordFile(const std::string& path, std::string& value) {
    // O_NOCTTY keeps a terminal given as the path from becoming the controlling one. The type and
    // size are then taken from the open descriptor, so they belong to the file that is read.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd == -1) return "can't read the HTTP password file " + path;
    struct stat st {};
    std::string content;
    std::string error;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        error = "the HTTP password file " + path + " is not a regular file";
    else if (static_cast<std::size_t>(st.st_size) > kMaxPasswordFileBytes)
        error = "the HTTP password file " + path + " is larger than 4 KiB";
    else {
        char buffer[kMaxPasswordFileBytes + 1];
        ssize_t n = 0;
        while ((n = read(fd, buffer, sizeof buffer)) > 0 && content.size() <= kMaxPasswordFileBytes)
            content.append(buffer, static_cast<std::size_t>(n));
        if (n < 0) error = "can't read the HTTP password file " + path;
    }
    // The branches above store their error instead of returning it, so that the descriptor is
    // closed on this one path.
    close(fd);
    if (!error.empty()) return error;
    const CredentialText text = credentialValue(content, value);
    if (text != CredentialText::Ok) return path + " " + credentialProblem(text);
    if (value.empty()) return "the HTTP password file " + path + " is empty";
    return "";
}

}  // namespace

// The port is required here: both -1 (none) and -2 (bad) are refused. port is written even when
// the result is false.
bool parseHttpAddress(std::string_view text, uint32_t& address, int& port) {
    std::string_view host;
    splitHostPort(text, host, port);
    if (port < 0) return false;
    return parseIpv4(std::string(host).c_str(), address);
}

// Checks a host name for the list isOwnHost searches and stores it in lower case with its port, so
// "Clock.lan:8443" becomes "clock.lan:8443". 253 is the longest a DNS name can be as text. host
// keeps its old value when the text is refused.
bool parseHttpHost(std::string_view text, std::string& host) {
    if (text.empty() || text.size() > 253) return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
        if (!ok) return false;
    }
    std::string_view name;
    int port = 0;
    splitHostPort(text, name, port);
    if (name.empty() || port == -2) return false;
    host.clear();
    for (const char c : text) host.push_back(lower(c));
    return true;
}

bool isLoopback(uint32_t address) {
    return (address >> 24) == 127;
}

// There is no default label, so that a compiler with switch warnings on points out a refusal added
// without a status. None and Count give 200.
int statusOf(Refusal refusal) {
    switch (refusal) {
        case Refusal::Host:
            return 421;
        case Refusal::Origin:
            return 403;
        case Refusal::Password:
            return 401;
        case Refusal::Path:
            return 404;
        case Refusal::Method:
            return 405;
        case Refusal::ContentType:
            return 415;
        case Refusal::TooLarge:
            return 413;
        case Refusal::Value:
            return 400;
        case Refusal::None:
        case Refusal::Count:
            break;
    }
    return 200;
}

// The codes in these texts repeat those of statusOf and have to be changed along with them.
const char* refusalText(Refusal refusal) {
    switch (refusal) {
        case Refusal::Host:
            return "a Host that is not this server's (421)";
        case Refusal::Origin:
            return "an Origin of another site (403)";
        case Refusal::Password:
            return "no or a wrong password (401)";
        case Refusal::Path:
            return "an unknown path (404)";
        case Refusal::Method:
            return "a method the path does not take (405)";
        case Refusal::ContentType:
            return "a body that is not application/json (415)";
        case Refusal::TooLarge:
            return "a body over 4 KiB (413)";
        case Refusal::Value:
            return "a value the command refuses (400)";
        case Refusal::None:
        case Refusal::Count:
            break;
    }
    return "";
}

bool isOwnHost(std::string_view host, const HttpSettings& settings) {
    std::string_view name;
    int port = 0;
    splitHostPort(host, name, port);
    if (port == -2) return false;
    // Without a port a browser means 80.
    const bool portMatches = port == settings.port || (port == -1 && settings.port == 80);
    uint32_t address = 0;
    // A numeric host is settled here and doesn't reach the list of names. When listening on all
    // addresses, any IPv4 address is accepted, as the settings don't say which ones the machine
    // has.
    if (parseIpv4(std::string(name).c_str(), address))
        return portMatches && (settings.address == 0 || address == settings.address);
    if (isLoopback(settings.address) && equalsNoCase(name, "localhost")) return portMatches;
    for (const std::string& allowed : settings.hosts) {
        std::string_view allowedName;
        int allowedPort = 0;
        splitHostPort(allowed, allowedName, allowedPort);
        // A name that matches with the wrong port doesn't end the search either, so a name may be
        // listed several times with different ports.
        if (!equalsNoCase(name, allowedName)) continue;
        // A name given with its port (behind a proxy) takes that port; else ours.
        if (allowedPort > 0 ? port == allowedPort : portMatches) return true;
    }
    return false;
}

// Takes an HTTP Basic header, "Basic " and then base64 of user:password. The user name is ignored.
// The split is at the first colon, so a password may contain colons: "x:a:b" gives "a:b".
bool passwordMatches(const char* authorization, const std::string& password) {
    if (authorization == nullptr) return false;
    std::string_view header = authorization;
    if (header.size() < 6 || !equalsNoCase(header.substr(0, 6), "basic ")) return false;
    header.remove_prefix(6);
    while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
    std::string decoded;
    if (header.size() > 1024 || !decodeBase64(header, decoded)) return false;
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    const std::string_view given = std::string_view(decoded).substr(colon + 1);
    // Every byte of the password is compared, whatever differs first.
    unsigned difference = given.size() == password.size() ? 0 : 1;
    // The loop covers the length of the password, so extra bytes in a longer entry are caught by
    // the length difference set above. A shorter entry is filled up with zeros to stay within its
    // bounds.
    for (std::size_t i = 0; i < password.size(); ++i) {
        const char g = i < given.size() ? given[i] : 0;
        difference |= static_cast<unsigned char>(g ^ password[i]);
    }
    return difference == 0;
}

// The order of the checks decides which refusal is reported. Path and method come after the
// password, so a request without it gets 401 whether or not the path exists. The route may already
// be set when the method, size or type is refused, so look at refusal before route.
Verdict judgeRequest(const RequestHead& head, const HttpSettings& settings) {
    Verdict v;
    auto refuse = [&](Refusal refusal) {
        v.refusal = refusal;
        return v;
    };
    if (head.host == nullptr || !isOwnHost(head.host, settings)) return refuse(Refusal::Host);
    // A request without an Origin passes, as clients other than browsers usually send none. One
    // that is present has to equal the Host with the http scheme in front, port included.
    if (head.origin != nullptr &&
        std::string_view(head.origin) != "http://" + std::string(head.host))
        return refuse(Refusal::Origin);
    if (!settings.password.empty() && !passwordMatches(head.authorization, settings.password))
        return refuse(Refusal::Password);
    const std::string_view path = head.path;
    const bool post = head.method == "POST";
    const bool get = head.method == "GET" || head.method == "HEAD";
    if (path == "/" || path == "/index.html") {
        v.route = Route::Page;
    } else if (path == "/api/state") {
        v.route = Route::State;
    } else if (path == "/api/events") {
        v.route = Route::Events;
    } else if (path.substr(0, 5) == "/api/" && path.size() > 5 && path.size() < 32) {
        // The command name is 1 to 26 characters long, a path of 6 to 31 less the prefix. Whether
        // such a command exists is not decided here. "state" and "events" are taken by the
        // branches above and can't be command names.
        v.route = Route::Command;
        v.command = std::string(path.substr(5));
    } else {
        return refuse(Refusal::Path);
    }
    if (v.route == Route::Command ? !post : !get) return refuse(Refusal::Method);
    if (head.contentLength > static_cast<int64_t>(kMaxBodyBytes)) return refuse(Refusal::TooLarge);
    if (v.route == Route::Command) {
        // application/json, with parameters (charset) allowed.
        std::string_view type = head.contentType == nullptr ? "" : head.contentType;
        // Without a semicolon find gives npos and the whole text is kept. "application/json ;
        // charset=utf-8" is cut to "application/json " and then loses the space. A plain HTML form
        // can't send this type, so it can't post a command.
        type = type.substr(0, type.find(';'));
        while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
        if (!equalsNoCase(type, "application/json")) return refuse(Refusal::ContentType);
    }
    return v;
}

bool parseCommandBody(std::string_view body, std::string& value, std::string& error) {
    // The last argument turns exceptions off: bad JSON comes back as a discarded value, which the
    // next test catches.
    const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        error = "expected a JSON object such as {\"value\": \"06:45\"}";
        return false;
    }
    const auto found = json.find("value");
    // A missing "value" is accepted as an empty one, so commands that need none, such as
    // acknowledge, can be sent with {}.
    if (found == json.end()) {
        value.clear();
        return true;
    }
    if (!found->is_string()) {
        error = "expected \"value\" to be a string";
        return false;
    }
    value = found->get<std::string>();
    // No command takes a NUL, and a parser reading up to one would see less.
    if (value.find('\0') != std::string::npos) {
        error = "a value with a NUL byte";
        return false;
    }
    return true;
}

// By default dump throws on text that isn't valid UTF-8; with replace such bytes become the
// replacement character and the answer can still be sent.
std::string errorJson(const std::string& error) {
    return nlohmann::json{{"error", error}}.dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace);
}

// Returns an empty string when the settings can be used, else the reason they can't. A password
// file named in the settings comes before the credential, and an error in it is final: the
// credential isn't tried instead.
std::string finishHttpSettings(HttpSettings& settings) {
    if (!settings.on) return "";
    if (!settings.passwordFile.empty()) {
        if (std::string error = readPasswordFile(settings.passwordFile, settings.password);
            !error.empty())
            return error;
    } else if (const char* directory = std::getenv("CREDENTIALS_DIRECTORY");
               directory != nullptr && *directory != '\0') {
        const std::string path = std::string(directory) + "/" + kCredentialName;
        // An absent credential is no error, since a loopback address needs no password. One that
        // exists but can't be read or used is.
        if (access(path.c_str(), F_OK) == 0) {
            if (std::string error = readPasswordFile(path, settings.password); !error.empty())
                return error;
        }
    }
    // This has to come after the password was loaded, or a correctly configured address would be
    // refused.
    if (settings.password.empty() && !isLoopback(settings.address))
        return "--http=" + settings.listen +
               " is not a loopback address and needs a password: provide the credential " +
               kCredentialName + " ($CREDENTIALS_DIRECTORY) or --http-password-file=FILE";
    return "";
}
