// The HTTP adapter's decisions, apart from its I/O: the settings' checks,
// which requests are served and which refused (and why), the body of a
// command. Pure functions; server.cpp does the I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Largest request body taken, in bytes; a larger one is 413.
inline constexpr std::size_t kMaxBodyBytes = 4096;

struct HttpSettings {
    bool on = false;       // --http given
    uint32_t address = 0;  // host byte order
    int port = 0;
    std::string listen;              // ADDR:PORT as given, for the start line
    std::string passwordFile;        // --http-password-file
    std::string password;            // empty: none (loopback only); never printed
    std::vector<std::string> hosts;  // --http-host names, lower case
};

// ADDR:PORT with a dotted-decimal IPv4 address and a port 1..65535.
bool parseHttpAddress(std::string_view text, uint32_t& address, int& port);

// A --http-host value: a DNS name or address, optionally :PORT; false for
// anything with other characters.
bool parseHttpHost(std::string_view text, std::string& host);

bool isLoopback(uint32_t address);

// What a request asks for.
enum class Route { Page, State, Events, Command };

// Why a request is refused: each kind is logged once.
enum class Refusal : int32_t {
    None,
    Host,         // a Host that is not this server's (421)
    Origin,       // an Origin of another site (403)
    Password,     // no or a wrong password (401)
    Path,         // 404
    Method,       // 405
    ContentType,  // 415
    TooLarge,     // 413
    Value,        // a command's value refused (400)
    Count
};

int statusOf(Refusal refusal);
// The refusal's words for the journal line.
const char* refusalText(Refusal refusal);

struct RequestHead {
    std::string_view method;
    std::string_view path;
    const char* host = nullptr;  // null: the header is absent
    const char* origin = nullptr;
    const char* authorization = nullptr;
    const char* contentType = nullptr;
    int64_t contentLength = -1;  // -1: not given
};

struct Verdict {
    Refusal refusal = Refusal::None;
    Route route = Route::Page;
    std::string command;  // for Route::Command: the command's name
};

// The decision on a request's head: checked in the order Host, Origin,
// password, path, method, content type, size, so that a client without the
// password learns nothing of the paths.
Verdict judgeRequest(const RequestHead& head, const HttpSettings& settings);

// True when the Host header names this server: the listening address and
// port, for the wildcard address any IPv4 address with the port, a
// --http-host name (with the port or none), and localhost on loopback.
bool isOwnHost(std::string_view host, const HttpSettings& settings);

// True for HTTP Basic credentials (any user name) carrying the password;
// compared in constant time for the password's length.
bool passwordMatches(const char* authorization, const std::string& password);

// The value of a command's body {"value": "..."} ({} or no value: ""); false
// with the reason for another body.
bool parseCommandBody(std::string_view body, std::string& value, std::string& error);

// {"error":"..."}
std::string errorJson(const std::string& error);

// Loads the password: from the file when given, else from the credential
// alarm_server_http_password in $CREDENTIALS_DIRECTORY when present. "" when
// good, else the reason; a non-loopback address without a password is refused.
std::string finishHttpSettings(HttpSettings& settings);
