/*
 * Checks the steps that decide whether an HTTP request is served: parsing the configured address
 * and host names, matching the Host header, checking the Basic password, choosing a verdict and
 * route, and reading the JSON command body. The tests are tables of rows run through one loop,
 * with the input text in the failure message to identify the row. The Host and verdict tests take
 * their settings from one helper, which passes the address through the parser that the first test
 * covers, so a parser fault shows up there too.
 */
#include <gtest/gtest.h>

#include "server/http/request.h"

namespace {

// The helper returns a value, so it can use EXPECT but not ASSERT: a bad address is reported as a
// failure and the settings are returned all the same. With the default empty password, requests
// without an Authorization header are accepted, as the open rows of the verdict test show.
HttpSettings settingsFor(const char* address, int port, const char* password = "") {
    HttpSettings s;
    s.on = true;
    EXPECT_TRUE(
        parseHttpAddress(std::string(address) + ":" + std::to_string(port), s.address, s.port));
    s.password = password;
    return s;
}

TEST(HttpRequest, AddressesAndHostNames) {
    struct Row {
        const char* text;
        bool ok;
        uint32_t address;
        int port;
    } rows[] = {{"127.0.0.1:8080", true, 0x7f000001, 8080},
                {"0.0.0.0:1", true, 0, 1},
                {"192.168.1.20:65535", true, 0xc0a80114, 65535},
                {"127.0.0.1:0", false, 0, 0},
                {"127.0.0.1:65536", false, 0, 0},
                {"127.0.0.1", false, 0, 0},
                {"localhost:8080", false, 0, 0},
                {":8080", false, 0, 0},
                {"127.0.0.1:80x", false, 0, 0}};
    for (const Row& row : rows) {
        uint32_t address = 0;
        int port = 0;
        EXPECT_EQ(parseHttpAddress(row.text, address, port), row.ok) << row.text;
        // The zeros in the refused rows are only fillers, since what a refused text leaves in the
        // outputs is not checked.
        if (row.ok) {
            EXPECT_EQ(address, row.address) << row.text;
            EXPECT_EQ(port, row.port) << row.text;
        }
    }
    std::string host;
    // The name comes back in lower case, which lets a Host header be matched whatever its case. A
    // port is optional, but if present it must be a number other than 0.
    EXPECT_TRUE(parseHttpHost("Alarm.Local", host));
    EXPECT_EQ(host, "alarm.local");
    EXPECT_TRUE(parseHttpHost("alarm.local:443", host));
    for (const char* bad : {"", "a b", "evil/x", "x:port", "x:0", "a@b"})
        EXPECT_FALSE(parseHttpHost(bad, host)) << bad;
}

TEST(HttpRequest, OwnHost) {
    HttpSettings loop = settingsFor("127.0.0.1", 8080);
    // A configured name without a port goes with the server's own port, so alarm.local needs
    // ":8080" here. One with a port is matched on that port instead: proxy.lan passes with 443 and
    // not with 8080.
    loop.hosts = {"alarm.local", "proxy.lan:443"};
    HttpSettings any = settingsFor("0.0.0.0", 8080);
    const HttpSettings web = settingsFor("192.168.1.20", 80, "pw");
    struct Row {
        const HttpSettings* settings;
        const char* host;
        bool own;
    } rows[] = {
        {&loop, "127.0.0.1:8080", true},       {&loop, "127.0.0.1:8081", false},
        {&loop, "127.0.0.1", false},           {&loop, "127.0.0.2:8080", false},
        {&loop, "localhost:8080", true},       {&loop, "LOCALHOST:8080", true},
        {&loop, "alarm.local:8080", true},     {&loop, "alarm.local", false},
        {&loop, "proxy.lan:443", true},        {&loop, "proxy.lan:8080", false},
        {&loop, "evil.example:8080", false},   {&loop, "", false},
        {&loop, "127.0.0.1:8080x", false},     {&any, "192.168.1.20:8080", true},
        {&any, "10.0.0.7:8080", true},         {&any, "localhost:8080", false},
        {&any, "rebound.example:8080", false}, {&web, "192.168.1.20", true},
        {&web, "192.168.1.20:80", true},       {&web, "192.168.1.21", false},
    };
    for (const Row& row : rows) EXPECT_EQ(isOwnHost(row.host, *row.settings), row.own) << row.host;
}

// The user name is ignored, even when empty, but the colon must be there. The scheme's case does
// not matter, while the password must match exactly: one letter more, one letter less or another
// case is refused.
TEST(HttpRequest, Password) {
    // "user:secret" and friends, in base64.
    struct Row {
        const char* header;
        bool ok;
    } rows[] = {{"Basic dXNlcjpzZWNyZXQ=", true},  // user:secret
                {"basic dXNlcjpzZWNyZXQ=", true},
                {"Basic OnNlY3JldA==", true},       // :secret
                {"Basic dXNlcjpzZWNyZXQh", false},  // user:secret!
                {"Basic dXNlcjpzZWNyZQ==", false},  // user:secre
                {"Basic dXNlcnNlY3JldA==", false},  // usersecret (no colon)
                {"Basic dXNlcjpTRUNSRVQ=", false},  // user:SECRET
                {"Basic ???", false},
                {"Bearer dXNlcjpzZWNyZXQ=", false},
                {"", false}};
    for (const Row& row : rows)
        EXPECT_EQ(passwordMatches(row.header, "secret"), row.ok) << row.header;
    // A request without the header gives a null pointer, which has to count as a wrong password.
    EXPECT_FALSE(passwordMatches(nullptr, "secret"));
}

// Some rows fix the order of the checks. An unknown path on the locked server is refused for its
// password, not its path, so a client without the password does not learn which paths exist. A
// missing Origin is accepted, but the text "null" is a foreign one. The content type may differ in
// case and carry parameters, yet "application/jsonx" shows that a matching beginning is not
// enough.
TEST(HttpRequest, Verdicts) {
    const HttpSettings open = settingsFor("127.0.0.1", 8080);
    const HttpSettings locked = settingsFor("127.0.0.1", 8080, "secret");
    const char* host = "127.0.0.1:8080";
    const char* json = "application/json";
    struct Row {
        const HttpSettings* settings;
        const char* method;
        const char* path;
        const char* host;
        const char* origin;
        const char* authorization;
        const char* type;
        // The rows without a body use -1. A body of 4096 bytes is the largest accepted, and 4097
        // is refused.
        int64_t length;
        Refusal refusal;
        Route route;
    } rows[] = {
        {&open, "GET", "/", host, nullptr, nullptr, nullptr, -1, Refusal::None, Route::Page},
        {&open, "HEAD", "/", host, nullptr, nullptr, nullptr, -1, Refusal::None, Route::Page},
        {&open, "GET", "/api/state", host, nullptr, nullptr, nullptr, -1, Refusal::None,
         Route::State},
        {&open, "GET", "/api/events", host, nullptr, nullptr, nullptr, -1, Refusal::None,
         Route::Events},
        {&open, "POST", "/api/alarm", host, "http://127.0.0.1:8080", nullptr, json, 20,
         Refusal::None, Route::Command},
        {&open, "POST", "/api/alarm", host, nullptr, nullptr, "Application/JSON; charset=utf-8", 20,
         Refusal::None, Route::Command},
        {&open, "POST", "/api/alarm", nullptr, nullptr, nullptr, json, 20, Refusal::Host,
         Route::Page},
        {&open, "POST", "/api/alarm", "evil:8080", nullptr, nullptr, json, 20, Refusal::Host,
         Route::Page},
        {&open, "POST", "/api/alarm", host, "http://evil:8080", nullptr, json, 20, Refusal::Origin,
         Route::Page},
        {&open, "GET", "/api/state", host, "null", nullptr, nullptr, -1, Refusal::Origin,
         Route::Page},
        {&locked, "GET", "/nothing", host, nullptr, nullptr, nullptr, -1, Refusal::Password,
         Route::Page},
        {&locked, "GET", "/api/state", host, nullptr, "Basic OnNlY3JldA==", nullptr, -1,
         Refusal::None, Route::State},
        {&open, "GET", "/nothing", host, nullptr, nullptr, nullptr, -1, Refusal::Path, Route::Page},
        {&open, "GET", "/api/", host, nullptr, nullptr, nullptr, -1, Refusal::Path, Route::Page},
        {&open, "GET", "/api/alarm", host, nullptr, nullptr, nullptr, -1, Refusal::Method,
         Route::Page},
        {&open, "POST", "/api/state", host, nullptr, nullptr, json, 2, Refusal::Method,
         Route::Page},
        {&open, "PUT", "/", host, nullptr, nullptr, nullptr, -1, Refusal::Method, Route::Page},
        {&open, "POST", "/api/alarm", host, nullptr, nullptr, "text/plain", 20,
         Refusal::ContentType, Route::Page},
        {&open, "POST", "/api/alarm", host, nullptr, nullptr, "application/jsonx", 20,
         Refusal::ContentType, Route::Page},
        {&open, "POST", "/api/alarm", host, nullptr, nullptr, nullptr, 20, Refusal::ContentType,
         Route::Page},
        {&open, "POST", "/api/alarm", host, nullptr, nullptr, json, 4097, Refusal::TooLarge,
         Route::Page},
        {&open, "POST", "/api/alarm", host, nullptr, nullptr, json, 4096, Refusal::None,
         Route::Command},
    };
    for (const Row& row : rows) {
        RequestHead head;
        head.method = row.method;
        head.path = row.path;
        head.host = row.host;
        head.origin = row.origin;
        head.authorization = row.authorization;
        head.contentType = row.type;
        head.contentLength = row.length;
        const Verdict v = judgeRequest(head, *row.settings);
        EXPECT_EQ(v.refusal, row.refusal) << row.method << " " << row.path;
        // The route counts only for an accepted request; refused rows name Route::Page just to
        // fill the field.
        if (row.refusal == Refusal::None) {
            EXPECT_EQ(v.route, row.route) << row.path;
        }
    }
}

TEST(HttpRequest, CommandBodies) {
    struct Row {
        const char* body;
        bool ok;
        const char* value;
    } rows[] = {{R"({"value": "06:45"})", true, "06:45"},
                {R"({"value": "07:00@mon-fri 09:00@sat"})", true, "07:00@mon-fri 09:00@sat"},
                {"{}", true, ""},
                {R"({"other": 1})", true, ""},
                {R"({"value": 645})", false, ""},
                {R"({"value": null})", false, ""},
                {R"({"value": "07:15\u0000x"})", false, ""},
                {R"(["06:45"])", false, ""},
                {"06:45", false, ""},
                {"", false, ""},
                {R"({"value": "06:45")", false, ""}};
    for (const Row& row : rows) {
        std::string value, error;
        EXPECT_EQ(parseCommandBody(row.body, value, error), row.ok) << row.body;
        if (row.ok)
            EXPECT_EQ(value, row.value) << row.body;
        else
            EXPECT_FALSE(error.empty()) << row.body;
    }
    // Quotes inside the message must be escaped, or they would end the JSON string early.
    EXPECT_EQ(errorJson("expected \"HH:MM\""), R"({"error":"expected \"HH:MM\""})");
}

}  // namespace
