// SPDX-License-Identifier: MIT
#include "gateway.h"

#include <microhttpd.h>
#include <strings.h>
#include <sys/resource.h>
#include <syslog.h>

#include <cstring>
#include <string_view>

#include "verdict.h"

namespace gateway {
namespace {

// How long a connection may stay silent, and how much of a request header
// it may send. A proxy on the same machine sends a whole sub-request at
// once and keeps idle connections for less (the nginx snippet: 10 s), so
// these only bound what a stalled or hostile peer can hold.
constexpr unsigned kIdleSeconds = 15;
constexpr size_t kConnectionMemory = 32 * 1024;
// Descriptors kept free for the library's files (users, nonces, the log)
// when the connections take the rest; and the most connections a listener
// keeps open at once.
constexpr unsigned kSpareDescriptors = 64;
constexpr unsigned kMostConnections = 1024;

LogLimit missing_headers_log(10);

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

MHD_Result answer_challenge(MHD_Connection *connection, Verdict &verdict) {
    MHD_Response *response = text_response(verdict.body);
    if (response != nullptr && !add_challenges(response, verdict.challenge)) {
        MHD_destroy_response(response);
        return answer_text(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, kBodyFailed);
    }
    return queue(connection, MHD_HTTP_UNAUTHORIZED, response);
}

MHD_Result answer_verified(MHD_Connection *connection, const Verdict &verdict) {
    MHD_Response *response = text_response({});
    if (response == nullptr) {
        return MHD_NO;
    }
    std::string_view info_value = field_value(verdict.info, kInfoField);
    // No control character reaches a field the proxy hands on (an account
    // name may hold one); libmicrohttpd itself refuses only CR and LF.
    if (has_control(verdict.user) || has_control(info_value) ||
        MHD_add_response_header(response, "X-Auth-User", verdict.user) != MHD_YES ||
        MHD_add_response_header(response, "X-Auth-Scheme",
                                verdict.digest ? "Digest" : "Basic") != MHD_YES ||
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
    Verdict verdict;
    decide(authorization, request.method.value, request.uri.value, verdict);
    switch (verdict.status) {
        case kStatusOk:
            return answer_verified(connection, verdict);
        case kStatusUnauthorized:
            return answer_challenge(connection, verdict);
        default:
            return answer_text(connection, verdict.status, verdict.body);
    }
}

// True when the sub-request announces a body (the proxies send none).
bool announces_body(MHD_Connection *connection) {
    const char *length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    return (length != nullptr && std::strcmp(length, "0") != 0) ||
           MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                       MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
}

// libmicrohttpd calls this once when the header is in, then for each piece
// of a body, then once more. A request without a body is answered at that
// last call, which keeps the connection for the next. One with a body is
// answered at once: the body is never read (a peer cannot hold the
// connection by streaming one) and the connection closes after the answer.
MHD_Result on_request(void *cls, MHD_Connection *connection, const char *, const char *,
                      const char *, const char *, size_t *upload_data_size, void **con_cls) {
    static int header_seen;
    static int answered;
    if (*con_cls == &answered) {
        *upload_data_size = 0;
        return MHD_YES;
    }
    if (*con_cls == nullptr && !announces_body(connection)) {
        *con_cls = &header_seen;
        return MHD_YES;
    }
    *con_cls = &answered;
    return answer(connection, *static_cast<const ForwardedNames *>(cls));
}

// Each listener's share of the descriptors this process may open, less
// those the library needs for its files.
unsigned connection_limit(size_t listeners, unsigned threads) {
    rlimit files{};
    rlim_t usable = kMostConnections;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        usable = files.rlim_cur > kSpareDescriptors ? files.rlim_cur - kSpareDescriptors : 0;
    }
    rlim_t share = usable / (listeners == 0 ? 1 : listeners);
    if (share > kMostConnections) {
        share = kMostConnections;
    }
    // libmicrohttpd divides the limit among the pool's threads.
    return share < threads ? threads : static_cast<unsigned>(share);
}

}  // namespace

bool Daemons::start(const std::vector<Listener> &listeners, const Settings &settings,
                    std::string &error) {
    settings_ = settings;
    const unsigned limit = connection_limit(listeners.size(), settings_.threads);
    for (const Listener &listener : listeners) {
        unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO;
        MHD_Daemon *daemon = MHD_start_daemon(
            flags, 0, nullptr, nullptr, on_request, &settings_.names,
            MHD_OPTION_LISTEN_SOCKET, listener.fd,
            MHD_OPTION_THREAD_POOL_SIZE, settings_.threads,
            MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
            MHD_OPTION_CONNECTION_LIMIT, limit,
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
