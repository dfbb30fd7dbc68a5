// SPDX-License-Identifier: MIT
// End to end in one libmicrohttpd server: requests per second when the
// handler checks Digest with this library / when it checks with
// libmicrohttpd's own Digest check, at 1, 4, 16 and 64 concurrent clients.
// The ratio (counter `ratio`, also printed after the table) should be at
// least 0.95 at each client count.
//
// The server: one libmicrohttpd daemon on 127.0.0.1 with a pool of 8
// threads; pages under /lib/ are protected with http_auth_server_auth_request
// (the request's method and URL; challenges from http_auth_server_www_auth,
// stale=TRUE after http_auth_stale_nonce, Authentication-Info sent after a
// success), pages under /mhd/ with MHD_digest_auth_check2 and
// MHD_queue_auth_fail_response2 (MD5, stale on MHD_INVALID_NONCE). Both
// answer the same small body; policy Digest with qop "auth".
//
// The clients: one thread per client, each with its own libcurl easy
// handle (CURLAUTH_DIGEST) that keeps its connection and its Digest session
// for the whole run, and a page of its own (see run_side). Each side runs
// kRounds times for kSideSeconds, alternating which goes first (library,
// libmicrohttpd, libmicrohttpd, library, ...) so that a change of the
// machine's load hits both, with fresh handles each time; a warm-up request
// per handle (the first 401 round) is outside the
// timed part. Counters: lib_rps, mhd_rps, ratio = lib_rps / mhd_rps;
// lib_401 / mhd_401, the challenges sent per accepted request during the
// timed part (near 0 when clients reuse their nonce); lib_again /
// mhd_again, the requests that curl's answer to a challenge did not get
// through, sent again from the new challenge (see run_side).
//
// Run: mhd_server_bench [--benchmark_...]; it enters the sandbox itself.
#include <curl/curl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/random.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using bench_support::Barrier;
using Clock = std::chrono::steady_clock;

constexpr const char *kUser = "alice";
constexpr const char *kPassword = "secret";
constexpr const char *kOpaque = "5ccc069c403ebaf9f0171e9517f40e41";
constexpr unsigned kPoolThreads = 8;
constexpr double kSideSeconds = 1.0;
constexpr int kRounds = 6;
constexpr int kMaxAttempts = 5;
// libmicrohttpd keeps the counts of a nonce in a slot chosen by a hash of
// the nonce; a new nonce that falls into the slot of a nonce in use makes
// that client's next request fail. Many slots make that rare.
constexpr unsigned kNonceSlots = 65536;
constexpr std::string_view kBody = "<html><body>ok</body></html>\n";
constexpr std::string_view kChallengeField = "WWW-Authenticate:";
constexpr std::string_view kAuthInfoField = "Authentication-Info:";

struct SideCounters {
    std::atomic<long> accepted{0};
    std::atomic<long> challenged{0};
};
SideCounters lib_counters;
SideCounters mhd_counters;

std::string_view field_value(std::string_view line, std::string_view name) {
    if (line.substr(0, name.size()) == name) {
        line.remove_prefix(name.size());
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        line.remove_prefix(1);
    }
    return line;
}

MHD_Response *body_response() {
    return MHD_create_response_from_buffer(kBody.size(), const_cast<char *>(kBody.data()),
                                           MHD_RESPMEM_PERSISTENT);
}

MHD_Result queue(MHD_Connection *connection, unsigned status, MHD_Response *response) {
    if (response == nullptr) {
        return MHD_NO;
    }
    const MHD_Result r = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return r;
}

// The library's check, as a web server uses it.
MHD_Result serve_with_library(MHD_Connection *connection, const char *url, const char *method) {
    const char *header =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    char user[256];
    char info[2048];
    int scheme = http_auth_scheme_none;
    const http_auth_result result = http_auth_server_auth_request(
        header != nullptr ? header : "", method, url, user, sizeof user, &scheme, info,
        sizeof info);
    if (result == http_auth_bad_request) {
        return queue(connection, MHD_HTTP_BAD_REQUEST, body_response());
    }
    if (result != http_auth_ok) {
        lib_counters.challenged++;
        char text[1024];
        if (http_auth_server_www_auth(text, sizeof text, result) != http_auth_ok) {
            return queue(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, body_response());
        }
        MHD_Response *response = body_response();
        if (response == nullptr) {
            return MHD_NO;
        }
        // One WWW-Authenticate field per challenge line.
        std::string_view rest = text;
        while (!rest.empty()) {
            const size_t end = rest.find("\r\n");
            const std::string value(field_value(rest.substr(0, end), kChallengeField));
            if (!value.empty()) {
                MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                                        value.c_str());
            }
            if (end == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(end + 2);
        }
        return queue(connection, MHD_HTTP_UNAUTHORIZED, response);
    }
    lib_counters.accepted++;
    MHD_Response *response = body_response();
    if (response != nullptr && info[0] != '\0') {
        const std::string value(field_value(info, kAuthInfoField));
        MHD_add_response_header(response, "Authentication-Info", value.c_str());
    }
    return queue(connection, MHD_HTTP_OK, response);
}

// libmicrohttpd's own Digest check (MD5).
MHD_Result serve_with_mhd(MHD_Connection *connection) {
    char *user = MHD_digest_auth_get_username(connection);
    int checked = MHD_NO;
    if (user != nullptr) {
        checked = std::strcmp(user, kUser) == 0
                      ? MHD_digest_auth_check2(connection, bench_support::kRealm, user,
                                               kPassword, 300, MHD_DIGEST_ALG_MD5)
                      : MHD_NO;
        MHD_free(user);
    }
    if (checked == MHD_YES) {
        mhd_counters.accepted++;
        return queue(connection, MHD_HTTP_OK, body_response());
    }
    mhd_counters.challenged++;
    MHD_Response *response = body_response();
    if (response == nullptr) {
        return MHD_NO;
    }
    const MHD_Result r = MHD_queue_auth_fail_response2(
        connection, bench_support::kRealm, kOpaque, response,
        checked == MHD_INVALID_NONCE ? MHD_YES : MHD_NO, MHD_DIGEST_ALG_MD5);
    MHD_destroy_response(response);
    return r;
}

MHD_Result handle(void *, MHD_Connection *connection, const char *url, const char *method,
                  const char *, const char *, size_t *upload_size, void **) {
    if (*upload_size != 0) {
        *upload_size = 0;
        return MHD_YES;
    }
    if (std::strncmp(url, "/lib/", 5) == 0) {
        return serve_with_library(connection, url, method);
    }
    if (std::strncmp(url, "/mhd/", 5) == 0) {
        return serve_with_mhd(connection);
    }
    return queue(connection, MHD_HTTP_NOT_FOUND, body_response());
}

// The nonce secret of libmicrohttpd's Digest check; must outlive the daemon.
unsigned char mhd_random[32];

struct DaemonStop {
    void operator()(MHD_Daemon *d) const { MHD_stop_daemon(d); }
};
using Daemon = std::unique_ptr<MHD_Daemon, DaemonStop>;

Daemon start_daemon(uint16_t &port) {
    if (getrandom(mhd_random, sizeof mhd_random, 0) != static_cast<ssize_t>(sizeof mhd_random)) {
        return nullptr;
    }
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    Daemon daemon(MHD_start_daemon(
        MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, &handle, nullptr,
        MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_THREAD_POOL_SIZE, kPoolThreads,
        MHD_OPTION_DIGEST_AUTH_RANDOM, sizeof mhd_random, mhd_random,
        MHD_OPTION_NONCE_NC_SIZE, kNonceSlots, MHD_OPTION_END));
    if (daemon) {
        const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon.get(), MHD_DAEMON_INFO_BIND_PORT);
        port = info != nullptr ? info->port : 0;
        if (port == 0) {
            daemon.reset();
        }
    }
    return daemon;
}

bool start_library() {
    mkdir("/etc/httpd", 0755);
    return bench_support::write_file("/etc/passwd", "root:*:0:0::/root:/bin/sh\n", 0644) &&
           bench_support::write_policy("digest") &&
           bench_support::write_digest_file(bench_support::digest_line(kUser, kPassword)) &&
           http_auth_init_server(1) == http_auth_ok;
}

size_t discard(char *, size_t size, size_t count, void *) { return size * count; }

struct SideResult {
    double seconds = 0;
    long accepted = 0;     // 200 answers in the timed part
    long challenged = 0;   // 401 answers in the timed part
    long refused = 0;      // requests answered again after a 401 to curl
    bool failed = false;   // a transfer failed or was answered otherwise
    std::string why;       // the first failure
};

// `clients` threads, each with its own easy handle, fetch a page under
// prefix for kSideSeconds after a warm-up request each. Each client of each
// run has a page of its own: libmicrohttpd 0.9.75 makes its nonce from the
// second, the method and the URI, so clients that fetch the same page in
// the same second would share one nonce and refuse each other's counts.
SideResult run_side(const std::string &prefix, int clients, SideCounters &counters) {
    static std::atomic<int> runs{0};
    const int run = ++runs;
    Barrier ready(static_cast<unsigned>(clients) + 1);
    Barrier go(static_cast<unsigned>(clients) + 1);
    Clock::time_point deadline;
    std::atomic<bool> failed{false};
    std::atomic<long> done{0};
    std::atomic<long> refused{0};
    std::mutex why_mutex;
    std::string why;
    auto fail = [&](const std::string &text) {
        std::lock_guard<std::mutex> lock(why_mutex);
        if (why.empty()) {
            why = text;
        }
        failed = true;
    };
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            const std::string page =
                prefix + "run" + std::to_string(run) + "/client" + std::to_string(c);
            std::string url = page + ".html";
            CURL *curl = curl_easy_init();
            long retries = 0;
            auto set_options = [&]() {
                curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
                curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
                curl_easy_setopt(curl, CURLOPT_USERNAME, kUser);
                curl_easy_setopt(curl, CURLOPT_PASSWORD, kPassword);
                curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
                curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
                curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
            };
            if (curl != nullptr) {
                set_options();
            }
            // One request until it is accepted. A 401 to curl's answer to a
            // challenge (a nonce refused) leaves curl's Digest session at the
            // refused nonce, since curl takes up a new nonce only with
            // stale=TRUE; the session is then dropped (the connection stays)
            // and the client goes on with a new page of its own, so that
            // libmicrohttpd cannot hand out the refused nonce again within
            // the same second. Counted in lib_again / mhd_again.
            auto fetch = [&]() {
                for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
                    if (curl == nullptr) {
                        fail("no curl handle");
                        return false;
                    }
                    const CURLcode performed = curl_easy_perform(curl);
                    if (performed != CURLE_OK) {
                        fail(url + ": " + curl_easy_strerror(performed));
                        return false;
                    }
                    long code = 0;
                    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
                    if (code == 200) {
                        return true;
                    }
                    if (code != 401) {
                        fail(url + ": HTTP status " + std::to_string(code));
                        return false;
                    }
                    ++retries;
                    url = page + "-" + std::to_string(retries) + ".html";
                    curl_easy_reset(curl);
                    set_options();
                }
                fail(url + ": still 401 after " + std::to_string(kMaxAttempts) + " attempts");
                return false;
            };
            fetch();
            ready.wait();
            go.wait();
            retries = 0;
            long n = 0;
            while (!failed.load(std::memory_order_relaxed) && Clock::now() < deadline) {
                if (!fetch()) {
                    break;
                }
                ++n;
            }
            refused += retries;
            done += n;
            if (curl != nullptr) {
                curl_easy_cleanup(curl);
            }
        });
    }
    ready.wait();
    const long accepted_before = counters.accepted;
    const long challenged_before = counters.challenged;
    const Clock::time_point start = Clock::now();
    deadline = start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(kSideSeconds));
    go.wait();
    for (std::thread &t : threads) {
        t.join();
    }
    SideResult result;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.accepted = done;
    result.challenged = counters.challenged - challenged_before;
    result.refused = refused;
    result.failed = failed;
    result.why = why;
    if (!failed && counters.accepted - accepted_before < done) {
        result.failed = true;
        result.why = prefix + ": fewer requests accepted by the server than answered 200";
    }
    return result;
}

void BM_EndToEnd(benchmark::State &state) {
    const int clients = static_cast<int>(state.range(0));
    auto quiet = std::make_unique<bench_support::QuietStderr>();
    uint16_t port = 0;
    Daemon daemon;
    const bool started = start_library() && (daemon = start_daemon(port)) != nullptr;
    if (!started) {
        daemon.reset();
        http_auth_close_server();
        quiet.reset();
        state.SkipWithError("the server did not start");
        return;
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    SideResult lib, mhd;
    bool failed = false;
    auto add = [&failed](SideResult &total, const SideResult &part) {
        total.seconds += part.seconds;
        total.accepted += part.accepted;
        total.challenged += part.challenged;
        total.refused += part.refused;
        if (part.failed && !failed) {
            total.why = part.why;
        }
        failed = failed || part.failed;
    };
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const bool lib_first = round % 2 == 0;
            for (int i = 0; i < 2; ++i) {
                if ((i == 0) == lib_first) {
                    add(lib, run_side(base + "/lib/", clients, lib_counters));
                } else {
                    add(mhd, run_side(base + "/mhd/", clients, mhd_counters));
                }
            }
        }
        state.SetIterationTime(lib.seconds + mhd.seconds);
    }
    daemon.reset();
    http_auth_close_server();
    quiet.reset();
    if (failed || lib.accepted == 0 || mhd.accepted == 0) {
        const std::string why = !lib.why.empty() ? lib.why : !mhd.why.empty() ? mhd.why
                                                                              : "no request accepted";
        state.SkipWithError(why.c_str());
        return;
    }
    const double lib_rps = static_cast<double>(lib.accepted) / lib.seconds;
    const double mhd_rps = static_cast<double>(mhd.accepted) / mhd.seconds;
    state.counters["lib_rps"] = lib_rps;
    state.counters["mhd_rps"] = mhd_rps;
    state.counters["ratio"] = lib_rps / mhd_rps;
    state.counters["lib_401"] =
        static_cast<double>(lib.challenged) / static_cast<double>(lib.accepted);
    state.counters["mhd_401"] =
        static_cast<double>(mhd.challenged) / static_cast<double>(mhd.accepted);
    state.counters["lib_again"] = static_cast<double>(lib.refused);
    state.counters["mhd_again"] = static_cast<double>(mhd.refused);
}
BENCHMARK(BM_EndToEnd)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

bool init_curl() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::fprintf(stderr, "curl_global_init failed\n");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const int status = bench_support::run_main(
        argc, argv,
        {{"requests/s with the library's check / with libmicrohttpd's, 1 client (goal >= 0.95)",
          "BM_EndToEnd/clients:1", "", "ratio"},
         {"requests/s with the library's check / with libmicrohttpd's, 4 clients (goal >= 0.95)",
          "BM_EndToEnd/clients:4", "", "ratio"},
         {"requests/s with the library's check / with libmicrohttpd's, 16 clients (goal >= 0.95)",
          "BM_EndToEnd/clients:16", "", "ratio"},
         {"requests/s with the library's check / with libmicrohttpd's, 64 clients (goal >= 0.95)",
          "BM_EndToEnd/clients:64", "", "ratio"}},
        &init_curl);
    curl_global_cleanup();
    return status;
}
