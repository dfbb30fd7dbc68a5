// SPDX-License-Identifier: MIT
// Small pieces shared by the benchmarks: entering the sandbox, files
// written inside it, trace lines sent to /dev/null, Digest and Basic
// Authorization headers made with the library's own helpers, a thread
// barrier, and a console reporter that prints ratios of counters measured
// in the same run.
#ifndef HTTP_AUTH_BENCH_SUPPORT_H
#define HTTP_AUTH_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "http_auth.h"
#include "http_auth_intern.h"
#include "sandbox.h"

namespace bench_support {

constexpr const char *kRealm = "bench@example.org";
constexpr const char *kCNonce = "0a4f113b";

inline bool write_file(const char *path, const std::string &text, mode_t mode) {
    FILE *f = std::fopen(path, "w");
    if (f == nullptr) {
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    return ok && chmod(path, mode) == 0;
}

// policy: "digest", "basic" or "basic_digest"; qop "auth" is asked for.
// trace false adds TRACE=no (no trace lines at all).
inline bool write_policy(const char *policy, bool trace = true) {
    mkdir("/etc/conf.d", 0755);
    return write_file("/etc/conf.d/http_auth",
                      std::string("AUTHENTICATION_POLICY=") + policy + "\nQOP=yes\n" +
                          (trace ? "" : "TRACE=no\n"),
                      0644);
}

// HA1 of user with the process's realm, as 32 hex digits.
inline std::string ha1_hex(const std::string &user, const char *password) {
    unsigned char ha1[HTTP_AUTH_MD5_LEN];
    calc_HA1_shared_secret_intern(user.c_str(), get_realm_string_intern(), password, ha1);
    char text[HTTP_AUTH_HASHHEX_SIZE];
    byte_vect_to_hex_intern(ha1, text);
    return text;
}

// One line of the digest password file.
inline std::string digest_line(const std::string &user, const char *password) {
    return user + ":" + get_realm_string_intern() + ":" + ha1_hex(user, password) + "\n";
}

inline bool write_digest_file(const std::string &text) {
    mkdir("/etc/httpd", 0755);
    return write_file("/etc/httpd/digest_auth_passwd", text, 0600);
}

inline std::string nc_text(unsigned nc) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", nc);
    return text;
}

// The Authorization header value of one GET of uri with nonce count nc,
// qop "auth"; ha1 is the user's HA1 in hex.
inline std::string authorization(const std::string &user, const std::string &ha1,
                                 const std::string &nonce, unsigned nc, const char *uri) {
    const std::string count = nc_text(nc);
    char response[HTTP_AUTH_HASHHEX_SIZE];
    digest_calc_response_intern(ha1.c_str(), nonce.c_str(), count.c_str(), kCNonce, "auth", "GET",
                                uri, nullptr, response);
    return "Digest username=\"" + user + "\", realm=\"" + get_realm_string_intern() +
           "\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", response=\"" + response +
           "\", qop=auth, nc=" + count + ", cnonce=\"" + kCNonce + "\", algorithm=MD5";
}

// The Authorization header value of a Basic login.
inline std::string basic_authorization(const std::string &user, const char *password) {
    const std::string credentials = user + ":" + password;
    char encoded[256];
    const int n = base64_encode_intern(encoded, sizeof encoded,
                                       reinterpret_cast<const unsigned char *>(credentials.data()),
                                       credentials.size());
    return "Basic " + std::string(encoded, n > 0 ? static_cast<size_t>(n) : 0);
}

inline std::string new_nonce() {
    char nonce[HTTP_AUTH_NONCE_SIZE];
    get_new_nonce_val_intern(nonce);
    return nonce;
}

// A pthread barrier for count threads.
class Barrier {
public:
    explicit Barrier(unsigned count) { pthread_barrier_init(&barrier_, nullptr, count); }
    ~Barrier() { pthread_barrier_destroy(&barrier_); }
    Barrier(const Barrier &) = delete;
    Barrier &operator=(const Barrier &) = delete;
    void wait() { pthread_barrier_wait(&barrier_); }

private:
    pthread_barrier_t barrier_;
};

// Trace lines to /dev/null while in scope; standard error is back after.
class QuietStderr {
public:
    QuietStderr() {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd >= 0) {
            dup2(null_fd, STDERR_FILENO);
            close(null_fd);
        }
    }
    ~QuietStderr() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
    }
    QuietStderr(const QuietStderr &) = delete;
    QuietStderr &operator=(const QuietStderr &) = delete;

private:
    int saved_ = -1;
};

// A ratio printed after the table: the counter `counter` (or the real time
// per iteration when counter is empty) of run `numerator` divided by that
// of run `denominator`; with no denominator, the counter itself (a ratio
// that the run computed). Runs are named by function and arguments, without
// the min_time or iterations suffixes ("BM_Load/users:10000").
struct Ratio {
    std::string label;
    std::string numerator;
    std::string denominator;
    std::string counter;
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    explicit RatioReporter(std::vector<Ratio> ratios)
        : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular),
          ratios_(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) {
                continue;
            }
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) {
                name += "/" + run.run_name.args;
            }
            values_[name + ":"] = run.GetAdjustedRealTime();
            for (const auto &c : run.counters) {
                values_[name + ":" + c.first] = c.second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const Ratio &r : ratios_) {
            const auto a = values_.find(r.numerator + ":" + r.counter);
            if (r.denominator.empty()) {
                if (a != values_.end()) {
                    std::printf("ratio: %s: %.4g\n", r.label.c_str(), a->second);
                } else {
                    std::printf("ratio: %s: not measured\n", r.label.c_str());
                }
                continue;
            }
            const auto b = values_.find(r.denominator + ":" + r.counter);
            if (a != values_.end() && b != values_.end() && b->second > 0) {
                std::printf("ratio: %s: %.4g\n", r.label.c_str(), a->second / b->second);
            } else {
                std::printf("ratio: %s: not measured\n", r.label.c_str());
            }
        }
        std::fflush(stdout);
    }

private:
    std::vector<Ratio> ratios_;
    std::map<std::string, double> values_;
};

// Enters the sandbox (the library's fixed paths become private) unless
// this process is inside already; false, with the reason on standard
// error, when it cannot.
inline bool enter_sandbox() {
    if (!http_auth_sandbox::inside()) {
        std::string err = http_auth_sandbox::enter_and_fork();
        if (!err.empty()) {
            std::fprintf(stderr, "%s\nThe benchmarks refuse to run against the host's files.\n",
                         err.c_str());
            return false;
        }
    }
    return true;
}

// Enters the sandbox, sets the realm, calls setup (when given; false
// stops) and runs the benchmarks with the ratio reporter.
inline int run_main(int argc, char **argv, std::vector<Ratio> ratios, bool (*setup)() = nullptr) {
    if (!enter_sandbox()) {
        return 1;
    }
    setenv("realm", kRealm, 1);
    if (setup != nullptr && !setup()) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter(std::move(ratios));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The library's exit handler writes trace lines too.
    std::fflush(stderr);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDERR_FILENO);
        close(null_fd);
    }
    return 0;
}

}  // namespace bench_support

#endif
