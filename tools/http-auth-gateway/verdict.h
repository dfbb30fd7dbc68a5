// SPDX-License-Identifier: MIT
// What http-auth-gateway answers about one original request, whichever
// protocol the proxy asks in (HTTP sub-requests, FastCGI authorizer
// requests): the library's check, its result as a status, and the lines
// that go with it.
#ifndef HTTP_AUTH_GATEWAY_VERDICT_H
#define HTTP_AUTH_GATEWAY_VERDICT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace gateway {

// Room that always suffices (the library's manual page): the verified user,
// the Authentication-Info line, the challenge lines.
constexpr size_t kUserSize = 512;
constexpr size_t kInfoSize = 1280;
constexpr size_t kChallengeSize = 1024;

constexpr std::string_view kChallengeField = "WWW-Authenticate:";
constexpr std::string_view kInfoField = "Authentication-Info:";

constexpr std::string_view kBodyUnauthorized = "401 Unauthorized\n";
constexpr std::string_view kBodyNotThisResource =
    "400 Bad Request: the Digest credentials do not fit this request\n";
constexpr std::string_view kBodyNoForwardedHeaders =
    "400 Bad Request: the proxy did not say which request to check\n";
constexpr std::string_view kBodyTwoAuthorizations =
    "400 Bad Request: more than one Authorization field\n";
constexpr std::string_view kBodyUnavailable = "503 Service Unavailable\n";
constexpr std::string_view kBodyFailed = "500 Internal Server Error\n";

constexpr unsigned kStatusOk = 200;
constexpr unsigned kStatusBadRequest = 400;
constexpr unsigned kStatusUnauthorized = 401;
constexpr unsigned kStatusFailed = 500;
constexpr unsigned kStatusUnavailable = 503;

// The answer to one request. user, scheme and info are set for 200,
// challenge for 401; body is the text for the client in every case.
struct Verdict {
    unsigned status = kStatusFailed;
    std::string_view body = kBodyFailed;
    bool digest = false;
    char user[kUserSize];
    char info[kInfoSize];            // "Authentication-Info: ..." or empty
    char challenge[kChallengeSize];  // "WWW-Authenticate: ..." lines, CRLF between
};

// Checks the original request (authorization may be empty: no credentials)
// with the library, starting its server side again once when it is closed.
// Thread-safe.
void decide(const char *authorization, const char *method, const char *uri, Verdict &out);

// The value of a library header line ("Name: value" or the bare value).
std::string_view field_value(std::string_view line, std::string_view name);

// True when text holds a byte that must never reach a header line (a
// control character: CR, LF, ...).
bool has_control(std::string_view text);

// A request may repeat a fault as fast as the proxy sends: one line per
// kind and period keeps the log readable and its cost off the request path.
class LogLimit {
public:
    explicit constexpr LogLimit(int64_t period) : period_(period) {}

    // True for the caller that may log now (skipped: how many were not
    // logged since); others only add to the count.
    bool due(unsigned &skipped);

private:
    const int64_t period_;
    std::atomic<int64_t> next_{0};
    std::atomic<unsigned> skipped_{0};
};

// Starts the library's server side (QOP key honoured); logs a failure to
// the system log. Also made again, at most once a second, when a request
// finds the server side closed (a re-read of its files failed).
bool start_library();

}  // namespace gateway

#endif
