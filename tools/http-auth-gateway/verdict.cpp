// SPDX-License-Identifier: MIT
#include "verdict.h"

#include <http_auth.h>
#include <strings.h>
#include <syslog.h>
#include <time.h>

namespace gateway {
namespace {

// Turns the library's result for one request into a status, a body and the header lines that go
// with it. decide() calls check(), which asks the library and may restart its server side once,
// and then maps the result: success to 200, a misfit to 400, missing or wrong credentials to a
// challenge, the rest to 503 or 500. Two LogLimit objects, shared by all threads through atomics,
// space out the failure lines and the restart attempts. Their periods are counted in whole seconds
// of the monotonic clock, so a change of the wall clock does not disturb them.
int64_t monotonic_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// One limit for both kinds of failure logged through log_library_failure(): a line about a
// challenge also holds back one about a check for the next 10 seconds.
LogLimit library_log(10);
LogLimit restart_attempts(1);

// Of many threads that find the library closed in the same second, one makes the attempt. The
// others get false at once and keep their closed result, which decide() answers with 503.
bool restart_library() {
    unsigned skipped = 0;
    if (!restart_attempts.due(skipped)) {
        return false;
    }
    syslog(LOG_WARNING, "The library's server side is closed; starting it again.");
    return start_library();
}

void log_library_failure(const char *what, http_auth_result res) {
    unsigned skipped = 0;
    if (library_log.due(skipped)) {
        syslog(LOG_ERR, "%s: %s (%d); %u more such failures not logged.", what,
               http_auth_translated_error(res), res, skipped);
    }
}

// These are the results a client can answer by sending credentials, or better ones. A result added
// to the library falls to the default and is logged and answered as a failure, not as a 401.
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

// body is kept as a view and not copied, so it must refer to text that outlives the Verdict, such
// as the kBody constants.
void set(Verdict &out, unsigned status, std::string_view body) {
    out.status = status;
    out.body = body;
}

void challenge(Verdict &out, http_auth_result last_res) {
    http_auth_result built =
        http_auth_server_www_auth(out.challenge, sizeof out.challenge, last_res);
    // HTTP requires a WWW-Authenticate field with a 401, so without a challenge the answer becomes
    // 503.
    if (built != http_auth_ok) {
        log_library_failure("No challenge", built);
        set(out, kStatusUnavailable, kBodyUnavailable);
        return;
    }
    set(out, kStatusUnauthorized, kBodyUnauthorized);
}

http_auth_result check(const char *authorization, const char *method, const char *uri,
                       Verdict &out, int &scheme) {
    http_auth_result res = http_auth_ok;
    for (int attempt = 0; attempt < 2; ++attempt) {
        res = http_auth_server_auth_request(authorization, method, uri, out.user,
                                            sizeof out.user, &scheme, out.info,
                                            sizeof out.info);
        bool closed = res == http_auth_not_initialized || res == http_auth_fatal;
        // A second check is made only when the first found the library closed and the restart
        // worked. On the second round the attempt test comes before restart_library(), so a
        // request never restarts twice.
        if (!closed || attempt == 1 || !restart_library()) {
            break;
        }
    }
    return res;
}

}  // namespace

bool LogLimit::due(unsigned &skipped) {
    int64_t now = monotonic_seconds();
    int64_t next = next_.load(std::memory_order_relaxed);
    // With a period of 10 and now at 100, the winner moves next_ to 110; calls until 109 are only
    // counted, and the first at 110 collects the count. When threads race past the time test, the
    // exchange lets one through and the losers are counted as skipped.
    if (now < next || !next_.compare_exchange_strong(next, now + period_)) {
        skipped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    skipped = skipped_.exchange(0, std::memory_order_relaxed);
    return true;
}

std::string_view field_value(std::string_view line, std::string_view name) {
    // The name must include its colon: "WWW-Authenticate: Basic" then yields "Basic", and a bare
    // value passes unchanged. The result points into line and lives no longer than it.
    if (line.size() >= name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
        line.remove_prefix(name.size());
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        line.remove_prefix(1);
    }
    return line;
}

bool has_control(std::string_view text) {
    for (char c : text) {
        // Where plain char is signed, a byte such as 0xC3 is negative and would count as below
        // 0x20; the cast lets UTF-8 text pass.
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
            return true;
        }
    }
    return false;
}

void decide(const char *authorization, const char *method, const char *uri, Verdict &out) {
    // The arrays of Verdict have no initial value, so they are emptied here for the outcomes that
    // do not fill them.
    out.user[0] = '\0';
    out.info[0] = '\0';
    out.challenge[0] = '\0';
    out.digest = false;
    int scheme = http_auth_scheme_none;
    http_auth_result res = check(authorization, method, uri, out, scheme);
    if (res == http_auth_ok) {
        out.digest = scheme == http_auth_scheme_digest;
        set(out, kStatusOk, {});
        return;
    }
    // Without this case the result would be logged as a library failure and answered 500, though
    // the fault lies in the request.
    if (res == http_auth_bad_request) {
        set(out, kStatusBadRequest, kBodyNotThisResource);
        return;
    }
    if (calls_for_challenge(res)) {
        challenge(out, res);
        return;
    }
    log_library_failure("Request not checked", res);
    // A closed library arrives here after check() has given up on a restart. These three results
    // give 503; other failures give 500.
    bool unavailable = res == http_auth_not_initialized || res == http_auth_fatal ||
                       res == http_auth_other_error;
    if (unavailable) {
        set(out, kStatusUnavailable, kBodyUnavailable);
    } else {
        set(out, kStatusFailed, kBodyFailed);
    }
}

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

}  // namespace gateway
