// SPDX-License-Identifier: MIT
// Configuration and policy: the server state bytes and the readers of the
// configuration file /etc/conf.d/http_auth (AUTHENTICATION_POLICY, QOP,
// DIGEST_ALGORITHMS, TRACE).
#include "server_config.h"

#include <fcntl.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "core.h"
#include "fd.h"
#include "header_value.h"
#include "log_limit.h"
#include "random_uptime.h"
#include "sys_calls.h"
#include "trace.h"

std::atomic<uint8_t> http_auth::gl_init_done{0};
std::atomic<uint8_t> http_auth::gl_basic_allowed{0};
std::atomic<uint8_t> http_auth::gl_digest_allowed{0};
std::atomic<uint8_t> http_auth::gl_qop_used{1};
std::atomic<uint8_t> http_auth::gl_digest_sha256{0};

std::atomic<uint8_t> http_auth::read_qop_setting{0};

namespace {

using http_auth::gl_basic_allowed;
using http_auth::gl_digest_allowed;
using http_auth::gl_digest_sha256;
using http_auth::gl_init_done;
using http_auth::gl_qop_used;
using http_auth::kConfigPath;
using http_auth::read_qop_setting;
using http_auth::trace_output;
using http_auth::UniqueFd;

constexpr const char kPolicyKey[] = "AUTHENTICATION_POLICY";
constexpr const char kQopKey[] = "QOP";
constexpr const char kAlgorithmsKey[] = "DIGEST_ALGORITHMS";
constexpr const char kTraceKey[] = "TRACE";
// Values of up to 12 and 3 characters.
constexpr size_t kPolicyValueSize = 13;
constexpr size_t kQopValueSize = 4;
constexpr size_t kTraceValueSize = 4;
constexpr size_t kAlgorithmsValueSize = 13;
// Each read takes at most 39 characters; a longer line takes several reads.
constexpr int kConfigLineSize = 40;
constexpr int kConfigMaxReads = 10;  // required: a key further down is not read

struct PolicyValue {
    const char *word;
    uint8_t basic;
    uint8_t digest;
};

constexpr PolicyValue kPolicyValues[] = {
    {"basic", 1, 0},
    {"digest", 0, 1},
    {"basic_digest", 1, 1},
};

// One line read of the configuration file: true when it holds key with a
// value that fits target (copied there).
bool config_line_matches(const char *line, const char *key, char *target, size_t target_size) {
    return http_auth_read_token_value(line, key, target, target_size) == http_auth_ok;
}

void apply_policy_value(const char *value) {
    for (const auto &policy : kPolicyValues) {
        if (std::strcmp(value, policy.word) == 0) {
            gl_basic_allowed = policy.basic;
            gl_digest_allowed = policy.digest;
            return;
        }
    }
}

// Failures to open the configuration file: a re-read that keeps failing
// (each reads the file once per key) is logged once per interval.
http_auth::LogLimit config_open_limit;

void log_config_refusal(http_auth::FileRefusal why, int err) {
    if (!config_open_limit.allow()) {
        return;
    }
    if (why == http_auth::FileRefusal::not_regular) {
        syslog(LOG_ERR, "%s is not a regular file; not read.", kConfigPath);
    } else if (!http_auth::log_untrusted_file(kConfigPath, why)) {
        errno = err;
        syslog(LOG_ERR, "Could not open %s as stream. %m", kConfigPath);
    }
}

// The configuration file opened for reading, or null (logged). A link at
// the path is followed; what is read must be a regular file that only root
// or this process's user can change (it decides who gets in), and a FIFO
// is never waited on. Close-on-exec, so the stream never leaks into a CGI
// child.
FILE *open_config_file() {
    http_auth::FileRefusal why = http_auth::FileRefusal::none;
    UniqueFd fd = http_auth::open_trusted_file(kConfigPath, O_RDONLY,
                                               http_auth::FileOwnerRule::checked, &why);
    FILE *stream = fd.valid() ? fdopen(fd.get(), "r") : nullptr;
    if (stream == nullptr) {
        log_config_refusal(why, errno);
        return nullptr;
    }
    fd.release();
    config_open_limit.reset();
    return stream;
}

// Closes the stream; a failure is logged.
void close_config_file(FILE *stream) {
    if (fclose_intern(stream) != 0) {
        syslog(LOG_ERR, "Error closing %s. %m", kConfigPath);
    }
}

}  // namespace

int http_auth::read_config_value(const char *key, char *target, size_t target_size,
                                 bool *unreadable) {
    http_auth::MutexLock lock(global_mutex_intern);
    FILE *stream = open_config_file();
    if (unreadable != nullptr) {
        *unreadable = stream == nullptr;
    }
    if (stream == nullptr) {
        return 0;
    }
    char line[kConfigLineSize];
    int found = 0;
    // A line longer than the buffer comes in several pieces; only the piece
    // that begins a line may hold a key, or the tail of a long comment
    // would be read as a setting.
    bool at_line_start = true;
    for (int reads = 0; reads < kConfigMaxReads && found == 0; ++reads) {
        if (std::fgets(line, sizeof line, stream) == nullptr) {
            break;
        }
        if (at_line_start) {
            found = config_line_matches(line, key, target, target_size) ? 1 : 0;
        }
        at_line_start = std::strchr(line, '\n') != nullptr;
    }
    close_config_file(stream);
    return found;
}

int http_auth::server_read_policy(bool *unreadable) {
    HTTP_AUTH_TRACE_COND("Read policy parameters.");
    char value[kPolicyValueSize];
    if (read_config_value(kPolicyKey, value, sizeof value, unreadable) != 0) {
        apply_policy_value(value);
    }
    const bool basic = gl_basic_allowed != 0;
    const bool digest = gl_digest_allowed != 0;
    const int res = (basic || digest) ? 0 : -1;
    HTTP_AUTH_TRACE("Leave with gl_basic_allowed %s & gl_digest_allowed %s Return %s",
                    flag_word(basic), flag_word(digest), result_word(res));
    return res;
}

void http_auth::server_read_qop_policy(bool *unreadable) {
    char value[kQopValueSize];
    if (unreadable != nullptr) {
        *unreadable = false;
    }
    if (read_qop_setting == 0) {
        gl_qop_used = 1;
    } else if (read_config_value(kQopKey, value, sizeof value, unreadable) != 0) {
        if (std::strcmp(value, "yes") == 0) {
            gl_qop_used = 1;
        } else if (std::strcmp(value, "no") == 0) {
            gl_qop_used = 0;
        } else {
            syslog(LOG_ERR, "Invalid value \"%s\" for QOP in %s; expected yes or no.", value,
                   kConfigPath);
        }
    }
    HTTP_AUTH_TRACE("Leave with gl_qop_used %s", flag_word(gl_qop_used != 0));
}

void http_auth::server_read_digest_algorithms(bool *unreadable) {
    char value[kAlgorithmsValueSize];
    bool file_unreadable = false;
    if (read_config_value(kAlgorithmsKey, value, sizeof value, &file_unreadable) == 0) {
        // A file without the key offers MD5 only; one that cannot be read
        // leaves the setting in force.
        if (!file_unreadable) {
            gl_digest_sha256 = 0;
        }
    } else if (std::strcmp(value, "md5") == 0) {
        gl_digest_sha256 = 0;
    } else if (std::strcmp(value, "sha256_md5") == 0) {
        gl_digest_sha256 = 1;
    } else {
        syslog(LOG_ERR,
               "Invalid value \"%s\" for DIGEST_ALGORITHMS in %s; expected md5 or sha256_md5.",
               value, kConfigPath);
    }
    if (unreadable != nullptr) {
        *unreadable = file_unreadable;
    }
    HTTP_AUTH_TRACE_COND("Leave with gl_digest_sha256 %s", flag_word(gl_digest_sha256 != 0));
}

void http_auth::server_read_trace_setting(bool *unreadable) {
    char value[kTraceValueSize];
    bool file_unreadable = false;
    if (read_config_value(kTraceKey, value, sizeof value, &file_unreadable) == 0) {
        // A file without the key traces, as before the key existed; one
        // that cannot be read leaves the setting in force.
        if (!file_unreadable) {
            trace_output = 1;
        }
    } else if (std::strcmp(value, "yes") == 0) {
        trace_output = 1;
    } else if (std::strcmp(value, "no") == 0) {
        trace_output = 0;
    } else {
        syslog(LOG_ERR, "Invalid value \"%s\" for TRACE in %s; expected yes or no.", value,
               kConfigPath);
    }
    if (unreadable != nullptr) {
        *unreadable = file_unreadable;
    }
}
