// SPDX-License-Identifier: MIT
#include "fastcgi.h"

#if HTTP_AUTH_GATEWAY_FASTCGI

#include <fcgiapp.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "gateway.h"
#include "verdict.h"

namespace gateway {
namespace {

// libfcgi blocks in accept and read with no time limit of its own. A
// receive time-out on the listening socket ends each wait for a new
// connection after this long, so that a stop is seen; TCP connections
// inherit it as their read time-out. (libfcgi itself drops a Unix-socket
// connection that sends nothing for two seconds.)
constexpr int kWaitSeconds = 2;
// libfcgi waits with select(), which cannot watch a descriptor from
// FD_SETSIZE (1024) on: each worker holds one connection at a time, so
// this many workers keep every descriptor well below it.
constexpr unsigned kMostWorkers = 512;
// Room for the status, the Variable- or WWW-Authenticate lines and the
// content type: the verdict's buffers and the names around them.
constexpr size_t kHeadSize = 4096;
// Every head fits, so a verdict is never cut short (the checks of the
// head's room only keep the buffer safe).
static_assert(kHeadSize >= kUserSize + kInfoSize + kChallengeSize + 512,
              "the longest answer head must fit");

LogLimit missing_params_log(10);
LogLimit accept_log(10);

// ---- What lighttpd sent ---------------------------------------------------

struct Param {
    const char *value = nullptr;
    unsigned count = 0;

    bool single() const { return count == 1 && value[0] != '\0'; }
};

struct AuthorizerRequest {
    Param authorization;
    Param uri;
    Param method;
};

// The parameters come as "NAME=value" strings. Each is counted, so that a
// second REQUEST_URI cannot stand beside the one the proxy meant.
AuthorizerRequest collect(char **envp) {
    AuthorizerRequest request;
    for (char **entry = envp; entry != nullptr && *entry != nullptr; ++entry) {
        const char *eq = std::strchr(*entry, '=');
        if (eq == nullptr) {
            continue;
        }
        std::string_view name(*entry, static_cast<size_t>(eq - *entry));
        Param *param = name == "HTTP_AUTHORIZATION" ? &request.authorization
                       : name == kLighttpdNames.uri  ? &request.uri
                       : name == kLighttpdNames.method ? &request.method
                                                       : nullptr;
        if (param != nullptr) {
            param->value = eq + 1;
            ++param->count;
        }
    }
    return request;
}

// ---- The answer -----------------------------------------------------------

// The CGI-style response head, built in place; too long a head is noticed
// once, at the end.
class Head {
public:
    void add(std::string_view text) {
        if (text.empty()) {
            return;  // an empty view may hold no pointer: memcpy must not see it
        }
        if (text.size() > sizeof text_ - size_) {
            overflow_ = true;
            return;
        }
        std::memcpy(text_ + size_, text.data(), text.size());
        size_ += text.size();
    }
    void field(std::string_view name, std::string_view value) {
        add(name);
        add(": ");
        add(value);
        add("\r\n");
    }
    bool ok() const { return !overflow_; }
    std::string_view text() const { return {text_, size_}; }
    void clear() {
        size_ = 0;
        overflow_ = false;
    }

private:
    char text_[kHeadSize];
    size_t size_ = 0;
    bool overflow_ = false;
};

std::string_view status_line(unsigned status) {
    switch (status) {
        case kStatusOk:
            return "200 OK";
        case kStatusBadRequest:
            return "400 Bad Request";
        case kStatusUnauthorized:
            return "401 Unauthorized";
        case kStatusUnavailable:
            return "503 Service Unavailable";
        default:
            return "500 Internal Server Error";
    }
}

// lighttpd puts each Variable-NAME of a 200 into the environment of the
// request's handler (REMOTE_USER and AUTH_TYPE as RFC 3875 names them) and
// drops every other header of the authorizer's answer.
bool verified_head(const Verdict &verdict, Head &head) {
    std::string_view info = field_value(verdict.info, kInfoField);
    if (has_control(verdict.user) || has_control(info)) {
        return false;  // never split the head
    }
    head.field("Status", status_line(kStatusOk));
    head.field("Variable-REMOTE_USER", verdict.user);
    head.field("Variable-AUTH_TYPE", verdict.digest ? "Digest" : "Basic");
    if (!info.empty()) {
        head.field("Variable-AUTHENTICATION_INFO", info);
    }
    return head.ok();
}

// Each challenge line of the library (CRLF between them) as a field.
bool challenge_head(const Verdict &verdict, Head &head) {
    head.field("Status", status_line(kStatusUnauthorized));
    std::string_view text = verdict.challenge;
    while (!text.empty()) {
        size_t end = text.find("\r\n");
        std::string_view value = field_value(text.substr(0, end), kChallengeField);
        if (!value.empty()) {
            head.field("WWW-Authenticate", value);
        }
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 2);
    }
    return head.ok();
}

void send(FCGX_Request &request, unsigned status, std::string_view body, Head &head) {
    if (status != kStatusOk && status != kStatusUnauthorized) {
        head.field("Status", status_line(status));
    }
    head.field("Content-Type", "text/plain");
    head.add("\r\n");
    head.add(body);
    // A proxy that went away is no fault of this request: nothing to do.
    FCGX_PutStr(head.text().data(), static_cast<int>(head.text().size()), request.out);
}

void answer(FCGX_Request &request) {
    AuthorizerRequest params = collect(request.envp);
    Head head;
    if (!params.uri.single() || !params.method.single() || params.authorization.count > 1) {
        unsigned skipped = 0;
        if (missing_params_log.due(skipped)) {
            syslog(LOG_WARNING,
                   "Refused a FastCGI request without exactly one REQUEST_URI and one "
                   "REQUEST_METHOD parameter (answered 400): the proxy must send both; %u more "
                   "such requests not logged.",
                   skipped);
        }
        send(request, kStatusBadRequest, kBodyNoForwardedHeaders, head);
        return;
    }
    const char *authorization = params.authorization.count == 1 ? params.authorization.value : "";
    Verdict verdict;
    decide(authorization, params.method.value, params.uri.value, verdict);
    if (verdict.status == kStatusOk) {
        if (verified_head(verdict, head)) {
            send(request, kStatusOk, {}, head);
            return;
        }
        head.clear();
        send(request, kStatusFailed, kBodyFailed, head);
        return;
    }
    if (verdict.status == kStatusUnauthorized && !challenge_head(verdict, head)) {
        head.clear();
        send(request, kStatusFailed, kBodyFailed, head);
        return;
    }
    send(request, verdict.status, verdict.body, head);
}

// ---- Workers ----------------------------------------------------------------

void pause_after_failure() {
    timespec pause{0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

void log_accept_failure(const Listener &listener, int error) {
    unsigned skipped = 0;
    if (accept_log.due(skipped)) {
        syslog(LOG_ERR, "Cannot take a FastCGI request on %s: %s; %u more not logged.",
               listener.name.c_str(), std::strerror(error), skipped);
    }
}

void serve(const Listener &listener, const std::atomic<bool> &stopping) {
    FCGX_Request request;
    FCGX_InitRequest(&request, listener.fd, 0);  // only fills in the record
    while (!stopping.load(std::memory_order_relaxed)) {
        int rc = FCGX_Accept_r(&request);
        if (rc < 0) {
            // The wait for a connection timed out: look at stopping again.
            if (rc == -EAGAIN || rc == -EWOULDBLOCK || rc == -EINTR) {
                continue;
            }
            // Out of descriptors or memory: try again shortly.
            log_accept_failure(listener, rc > -4096 ? -rc : EIO);
            pause_after_failure();
            continue;
        }
        answer(request);
        FCGX_Finish_r(&request);
    }
}

bool set_wait(const Listener &listener, std::string &error) {
    timeval wait{kWaitSeconds, 0};
    if (setsockopt(listener.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
        error = listener.name + ": cannot set a receive time-out: " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

bool fastcgi_built() { return true; }

struct Authorizers::Workers {
    std::vector<Listener> listeners;
    std::atomic<bool> stopping{false};
    std::vector<std::thread> threads;
};

Authorizers::Authorizers() = default;
Authorizers::~Authorizers() { stop(); }

bool Authorizers::start(const std::vector<Listener> &listeners, unsigned threads,
                        std::string &error) {
    if (listeners.size() * threads > kMostWorkers) {
        error = "at most " + std::to_string(kMostWorkers) +
                " FastCGI workers (listeners times --threads)";
        return false;
    }
    if (FCGX_Init() != 0) {
        error = "libfcgi could not start";
        return false;
    }
    workers_ = std::make_unique<Workers>();
    workers_->listeners = listeners;
    for (const Listener &listener : workers_->listeners) {
        if (!set_wait(listener, error)) {
            stop();
            return false;
        }
    }
    try {
        for (const Listener &listener : workers_->listeners) {
            for (unsigned i = 0; i < threads; ++i) {
                workers_->threads.emplace_back(serve, std::cref(listener),
                                               std::cref(workers_->stopping));
            }
        }
    } catch (const std::system_error &e) {
        error = std::string("cannot start the FastCGI workers: ") + e.what();
        stop();
        return false;
    }
    return true;
}

void Authorizers::stop() {
    if (!workers_) {
        return;
    }
    workers_->stopping.store(true);
    for (std::thread &thread : workers_->threads) {
        thread.join();
    }
    for (const Listener &listener : workers_->listeners) {
        close(listener.fd);
    }
    workers_.reset();
}

}  // namespace gateway

#else  // without libfcgi

namespace gateway {

bool fastcgi_built() { return false; }

struct Authorizers::Workers {};

Authorizers::Authorizers() = default;
Authorizers::~Authorizers() = default;

bool Authorizers::start(const std::vector<Listener> &, unsigned, std::string &error) {
    error = "this build has no FastCGI side (it needs libfcgi, Debian: libfcgi-dev)";
    return false;
}

void Authorizers::stop() {}

}  // namespace gateway

#endif
