// SPDX-License-Identifier: MIT
#include "gateway.h"

#include <http_auth.h>
#include <microhttpd.h>
#include <strings.h>
#include <syslog.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace gateway {
namespace {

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

// ---- Rate-limited log lines ----------------------------------------------

int64_t monotonic_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// A request may repeat a fault as fast as the proxy sends: one line per
// kind and period keeps the log readable and its cost off the request path.
class LogLimit {
public:
    explicit constexpr LogLimit(int64_t period) : period_(period) {}

    // True for the caller that may log now; others only add to the count.
    bool due(unsigned &skipped) {
        int64_t now = monotonic_seconds();
        int64_t next = next_.load(std::memory_order_relaxed);
        if (now < next || !next_.compare_exchange_strong(next, now + period_)) {
            skipped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        skipped = skipped_.exchange(0, std::memory_order_relaxed);
        return true;
    }

private:
    const int64_t period_;
    std::atomic<int64_t> next_{0};
    std::atomic<unsigned> skipped_{0};
};

LogLimit missing_headers_log(10);
LogLimit library_log(10);
LogLimit restart_attempts(1);

// ---- The library's server side -------------------------------------------

bool restart_library() {
    unsigned skipped = 0;
    if (!restart_attempts.due(skipped)) {
        return false;
    }
    syslog(LOG_WARNING, "The library's server side is closed; starting it again.");
    return start_library();
}

// ---- What the proxy sent -------------------------------------------------

// One header of the sub-request: its value when it came exactly once.
struct Field {
    const char *value = nullptr;
    unsigned count = 0;

    void take(const char *v) {
        value = v;
        ++count;
    }
    bool single() const { return count == 1 && value != nullptr && value[0] != '\0'; }
};

struct SubRequest {
    const ForwardedNames *names;
    Field authorization;
    Field uri;
    Field method;
};

MHD_Result collect_field(void *cls, MHD_ValueKind, const char *key, const char *value) {
    auto &request = *static_cast<SubRequest *>(cls);
    if (strcasecmp(key, MHD_HTTP_HEADER_AUTHORIZATION) == 0) {
        request.authorization.take(value);
    } else if (strcasecmp(key, request.names->uri) == 0) {
        request.uri.take(value);
    } else if (strcasecmp(key, request.names->method) == 0) {
        request.method.take(value);
    }
    return MHD_YES;
}

// ---- Answers -------------------------------------------------------------

MHD_Response *text_response(std::string_view body) {
    MHD_Response *response = MHD_create_response_from_buffer(
        body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_PERSISTENT);
    if (response != nullptr) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
    }
    return response;
}

MHD_Result queue(MHD_Connection *connection, unsigned status, MHD_Response *response) {
    if (response == nullptr) {
        return MHD_NO;  // out of memory: libmicrohttpd closes the connection
    }
    MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result answer_text(MHD_Connection *connection, unsigned status, std::string_view body) {
    return queue(connection, status, text_response(body));
}

// The library writes whole header lines ("Name: value"); libmicrohttpd
// takes the value alone.
std::string_view field_value(std::string_view line, std::string_view name) {
    if (line.size() >= name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
        line.remove_prefix(name.size());
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        line.remove_prefix(1);
    }
    return line;
}

// Each challenge goes as a WWW-Authenticate field of its own (the library
// separates them with CRLF); the text is cut in place into C strings.
bool add_challenges(MHD_Response *response, char *text) {
    while (*text != '\0') {
        char *end = strstr(text, "\r\n");
        if (end != nullptr) {
            *end = '\0';
        }
        std::string_view value = field_value(text, kChallengeField);
        if (!value.empty() &&
            MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, value.data()) !=
                MHD_YES) {
            return false;
        }
        if (end == nullptr) {
            break;
        }
        text = end + 2;
    }
    return true;
}

void log_library_failure(const char *what, http_auth_result res) {
    unsigned skipped = 0;
    if (library_log.due(skipped)) {
        syslog(LOG_ERR, "%s: %s (%d); %u more such failures not logged.", what,
               http_auth_translated_error(res), res, skipped);
    }
}

MHD_Result answer_challenge(MHD_Connection *connection, http_auth_result last_res) {
    char challenge[kChallengeSize];
    http_auth_result built = http_auth_server_www_auth(challenge, sizeof challenge, last_res);
    if (built != http_auth_ok) {
        log_library_failure("No challenge", built);
        return answer_text(connection, MHD_HTTP_SERVICE_UNAVAILABLE, kBodyUnavailable);
    }
    MHD_Response *response = text_response(kBodyUnauthorized);
    if (response != nullptr && !add_challenges(response, challenge)) {
        MHD_destroy_response(response);
        return answer_text(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, kBodyFailed);
    }
    return queue(connection, MHD_HTTP_UNAUTHORIZED, response);
}

MHD_Result answer_verified(MHD_Connection *connection, const char *user, int scheme,
                           const char *info) {
    MHD_Response *response = text_response({});
    if (response == nullptr) {
        return MHD_NO;
    }
    std::string_view info_value = field_value(info, kInfoField);
    // libmicrohttpd refuses a value with CR or LF: a user name that could
    // split the header never reaches the proxy.
    if (MHD_add_response_header(response, "X-Auth-User", user) != MHD_YES ||
        MHD_add_response_header(response, "X-Auth-Scheme",
                                scheme == http_auth_scheme_digest ? "Digest" : "Basic") !=
            MHD_YES ||
        (!info_value.empty() &&
         MHD_add_response_header(response, "Authentication-Info", info_value.data()) !=
             MHD_YES)) {
        MHD_destroy_response(response);
        return answer_text(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, kBodyFailed);
    }
    return queue(connection, MHD_HTTP_OK, response);
}

MHD_Result answer_without_forwarded(MHD_Connection *connection, const SubRequest &request) {
    unsigned skipped = 0;
    if (missing_headers_log.due(skipped)) {
        syslog(LOG_WARNING,
               "Refused a request without exactly one %s and one %s header (answered 400): "
               "the proxy must send both; %u more such requests not logged.",
               request.names->uri, request.names->method, skipped);
    }
    return answer_text(connection, MHD_HTTP_BAD_REQUEST, kBodyNoForwardedHeaders);
}

bool calls_for_challenge(http_auth_result res) {
    switch (res) {
        case http_auth_bad_input:  // no Authorization header
        case http_auth_bad_nonce:
        case http_auth_stale_nonce:
        case http_auth_bad_credentials:
        case http_auth_bad_user_name:
        case http_auth_unknown_scheme:
        case http_auth_retry_md5:
            return true;
        default:
            return false;
    }
}

MHD_Result answer(MHD_Connection *connection, const ForwardedNames &names) {
    SubRequest request{&names, {}, {}, {}};
    MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_field, &request);
    if (!request.uri.single() || !request.method.single()) {
        return answer_without_forwarded(connection, request);
    }
    if (request.authorization.count > 1) {
        return answer_text(connection, MHD_HTTP_BAD_REQUEST, kBodyTwoAuthorizations);
    }
    const char *authorization = request.authorization.count == 1 ? request.authorization.value : "";
    char user[kUserSize];
    char info[kInfoSize];
    int scheme = http_auth_scheme_none;
    http_auth_result res = http_auth_ok;
    for (int attempt = 0; attempt < 2; ++attempt) {
        res = http_auth_server_auth_request(authorization, request.method.value, request.uri.value,
                                            user, sizeof user, &scheme, info, sizeof info);
        bool closed = res == http_auth_not_initialized || res == http_auth_fatal;
        if (!closed || attempt == 1 || !restart_library()) {
            break;
        }
    }
    if (res == http_auth_ok) {
        return answer_verified(connection, user, scheme, info);
    }
    if (res == http_auth_bad_request) {
        return answer_text(connection, MHD_HTTP_BAD_REQUEST, kBodyNotThisResource);
    }
    if (calls_for_challenge(res)) {
        return answer_challenge(connection, res);
    }
    log_library_failure("Request not checked", res);
    bool unavailable = res == http_auth_not_initialized || res == http_auth_fatal ||
                       res == http_auth_other_error;
    return unavailable ? answer_text(connection, MHD_HTTP_SERVICE_UNAVAILABLE, kBodyUnavailable)
                       : answer_text(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, kBodyFailed);
}

// libmicrohttpd calls this once when the header is in, then for each piece
// of a body (which the gateway reads and drops: the proxy should send none),
// then once more: the answer goes with the last call.
MHD_Result on_request(void *cls, MHD_Connection *connection, const char *, const char *,
                      const char *, const char *, size_t *upload_data_size, void **con_cls) {
    static int header_seen;
    if (*con_cls == nullptr) {
        *con_cls = &header_seen;
        return MHD_YES;
    }
    if (*upload_data_size != 0) {
        *upload_data_size = 0;
        return MHD_YES;
    }
    return answer(connection, *static_cast<const ForwardedNames *>(cls));
}

}  // namespace

bool start_library() {
    http_auth_result res = http_auth_init_server(1);
    if (res != http_auth_ok) {
        syslog(LOG_ERR,
               "The library's server side did not start fully: %s (%d); requests it cannot "
               "check are answered 503 and the start is tried again.",
               http_auth_translated_error(res), res);
        return false;
    }
    return true;
}

bool Daemons::start(const std::vector<Listener> &listeners, const Settings &settings,
                    std::string &error) {
    settings_ = settings;
    for (const Listener &listener : listeners) {
        unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO;
        MHD_Daemon *daemon = MHD_start_daemon(
            flags, 0, nullptr, nullptr, on_request, &settings_.names,
            MHD_OPTION_LISTEN_SOCKET, listener.fd,
            MHD_OPTION_THREAD_POOL_SIZE, settings_.threads,
            MHD_OPTION_CONNECTION_TIMEOUT, 60u,
            MHD_OPTION_END);
        if (daemon == nullptr) {
            error = "libmicrohttpd could not serve " + listener.name;
            stop();
            return false;
        }
        daemons_.push_back(daemon);
    }
    return true;
}

void Daemons::stop() {
    for (MHD_Daemon *daemon : daemons_) {
        MHD_stop_daemon(daemon);
    }
    daemons_.clear();
}

}  // namespace gateway
