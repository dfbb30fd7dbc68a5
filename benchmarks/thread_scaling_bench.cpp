// SPDX-License-Identifier: MIT
// Digest checks per second in one process, by the number of threads that
// check at once, with and without a further thread that logs in with Basic
// against a yescrypt hash all the time. Ratios printed after the table:
//  - 4 threads with the yescrypt Basic thread / 4 threads without it
//    (a slow hash must not stop the Digest clients);
//  - 4 threads / 1 thread and 16 threads / 1 thread (checks of different
//    clients run in parallel).
//
// Each checking thread is one client: its own Digest user, its own nonce
// (issued in that thread) and a climbing nonce count, as a real client
// sends. The Authorization headers are made in chunks by the threads
// themselves between timed phases (the library's MD5 helpers), so the
// timed phases hold checks only; all threads start a phase together and
// the phase ends as soon as one thread has checked its whole chunk, or the
// run's time is up (checks that end after it are not counted, nor the time
// after it). A phase thus measures the threads while all of them check:
// one that was preempted, or that shares a core with another when there
// are more threads than cores, does not leave the others waiting at the
// phase's end. The policy
// allows both schemes in every case, so the cases differ only in threads.
//
// Argument trace: 1 with the trace lines on (the default), to /dev/null;
// 0 with TRACE=no. Counters: checks_per_s (all checking threads together),
// basic_logins (Basic logins completed meanwhile).
// Run: thread_scaling_bench [--benchmark_...]; it enters the sandbox
// itself.
#include <crypt.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench_support::authorization;
using bench_support::Barrier;

constexpr const char *kPassword = "secret";
constexpr const char *kBasicUser = "bob";
constexpr const char *kBasicPassword = "basic-secret";
constexpr const char *kUri = "/dir/index.html";
constexpr int kMaxThreads = 16;
constexpr int kChunk = 2048;
constexpr double kRunSeconds = 2.0;

std::string digest_user(int thread) { return "client" + std::to_string(thread); }

// /etc/passwd with one user whose password is a yescrypt hash.
bool write_passwd() {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr) {
        return false;
    }
    struct crypt_data data;
    std::memset(&data, 0, sizeof data);
    const char *hash = crypt_r(kBasicPassword, setting, &data);
    if (hash == nullptr || hash[0] == '*') {
        return false;
    }
    return bench_support::write_file(
        "/etc/passwd", std::string(kBasicUser) + ":" + hash + ":1000:1000::/home/bob:/bin/sh\n",
        0644);
}

bool start_server(bool trace) {
    std::string users;
    for (int t = 0; t < kMaxThreads; ++t) {
        users += bench_support::digest_line(digest_user(t), kPassword);
    }
    return write_passwd() && bench_support::write_policy("basic_digest", trace) &&
           bench_support::write_digest_file(users) && http_auth_init_server(1) == http_auth_ok;
}

struct Run {
    explicit Run(int threads)
        : start(static_cast<unsigned>(threads) + 1), done(static_cast<unsigned>(threads) + 1) {}
    Barrier start;
    Barrier done;
    bool stop = false;           // written by the main thread before `start`
    Clock::time_point deadline;  // likewise
    // Set by the first thread through its chunk; cleared by the main
    // thread before `start`.
    std::atomic<bool> phase_over{false};
    std::atomic<long> checks{0};
    std::atomic<int> failure{http_auth_ok};
};

void checking_thread(Run &run, int index) {
    const std::string user = digest_user(index);
    const std::string ha1 = bench_support::ha1_hex(user, kPassword);
    const std::string nonce = bench_support::new_nonce();
    std::vector<std::string> headers;
    headers.reserve(kChunk);
    unsigned nc = 0;
    char info[1024];
    for (;;) {
        headers.clear();
        for (int i = 0; i < kChunk; ++i) {
            headers.push_back(authorization(user, ha1, nonce, ++nc, kUri));
        }
        run.start.wait();
        if (run.stop) {
            return;
        }
        long done = 0;
        for (const std::string &header : headers) {
            const http_auth_result r =
                http_auth_server_auth_user(header.c_str(), "GET", info, sizeof info);
            if (r != http_auth_ok) {
                run.failure = r;
                break;
            }
            // A check that ends after the deadline or after the phase is
            // not counted.
            if (Clock::now() >= run.deadline || run.phase_over.load(std::memory_order_relaxed)) {
                break;
            }
            ++done;
        }
        if (done == kChunk) {
            run.phase_over.store(true, std::memory_order_relaxed);
        }
        run.checks += done;
        run.done.wait();
    }
}

// range(0): checking threads; range(1): 1 for the yescrypt Basic thread.
void BM_DigestChecksPerSecond(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    const bool with_basic = state.range(1) != 0;
    auto quiet = std::make_unique<bench_support::QuietStderr>();
    if (!start_server(state.range(2) != 0)) {
        http_auth_close_server();
        quiet.reset();
        state.SkipWithError("the server side did not start");
        return;
    }
    const std::string basic = bench_support::basic_authorization(kBasicUser, kBasicPassword);
    std::atomic<bool> basic_stop{false};
    std::atomic<long> basic_logins{0};
    std::atomic<int> basic_failure{http_auth_ok};
    double seconds = 0;
    int failure = http_auth_ok;
    long checks = 0;

    for (auto _ : state) {
        Run run(threads);
        const Clock::time_point begin = Clock::now();
        const Clock::time_point deadline = begin + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(kRunSeconds));
        run.deadline = deadline;
        std::thread basic_thread;
        if (with_basic) {
            // Stops at the deadline, so that checks waiting behind a login
            // end soon after it.
            basic_thread = std::thread([&, deadline] {
                char info[256];
                while (!basic_stop.load() && Clock::now() < deadline) {
                    const http_auth_result r =
                        http_auth_server_auth_user(basic.c_str(), "GET", info, sizeof info);
                    if (r != http_auth_ok) {
                        basic_failure = r;
                        return;
                    }
                    ++basic_logins;
                }
            });
        }
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back(checking_thread, std::ref(run), t);
        }
        for (;;) {
            run.stop = Clock::now() >= run.deadline || run.failure != http_auth_ok;
            run.phase_over.store(false, std::memory_order_relaxed);
            run.start.wait();
            if (run.stop) {
                break;
            }
            const Clock::time_point t0 = Clock::now();
            run.done.wait();
            // Time after the deadline holds no counted check.
            seconds += std::max(
                0.0, std::chrono::duration<double>(std::min(Clock::now(), deadline) - t0).count());
        }
        for (std::thread &w : workers) {
            w.join();
        }
        basic_stop = true;
        if (basic_thread.joinable()) {
            basic_thread.join();
        }
        basic_stop = false;
        checks += run.checks;
        failure = run.failure;
        state.SetIterationTime(seconds);
    }
    http_auth_close_server();
    quiet.reset();
    if (failure != http_auth_ok || basic_failure != http_auth_ok) {
        state.SkipWithError(
            http_auth_translated_error(failure != http_auth_ok ? failure : basic_failure.load()));
        return;
    }
    state.counters["checks_per_s"] = seconds > 0 ? static_cast<double>(checks) / seconds : 0;
    state.counters["basic_logins"] = static_cast<double>(basic_logins);
}
BENCHMARK(BM_DigestChecksPerSecond)
    ->ArgNames({"threads", "yescrypt", "trace"})
    ->Args({1, 0, 1})
    ->Args({4, 0, 1})
    ->Args({4, 1, 1})
    ->Args({16, 0, 1})
    ->Args({1, 0, 0})
    ->Args({4, 0, 0})
    ->Args({16, 0, 0})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    return bench_support::run_main(
        argc, argv,
        {{"Digest checks/s, 4 threads with a 5th doing yescrypt Basic / without it (goal >= 0.5)",
          "BM_DigestChecksPerSecond/threads:4/yescrypt:1/trace:1",
          "BM_DigestChecksPerSecond/threads:4/yescrypt:0/trace:1", "checks_per_s"},
         {"Digest checks/s, 4 threads / 1 thread, trace lines to /dev/null (goal >= 3.5)",
          "BM_DigestChecksPerSecond/threads:4/yescrypt:0/trace:1",
          "BM_DigestChecksPerSecond/threads:1/yescrypt:0/trace:1", "checks_per_s"},
         {"Digest checks/s, 16 threads / 1 thread, trace lines to /dev/null (goal >= 8)",
          "BM_DigestChecksPerSecond/threads:16/yescrypt:0/trace:1",
          "BM_DigestChecksPerSecond/threads:1/yescrypt:0/trace:1", "checks_per_s"},
         {"Digest checks/s, 4 threads / 1 thread, trace lines off (goal >= 3.5)",
          "BM_DigestChecksPerSecond/threads:4/yescrypt:0/trace:0",
          "BM_DigestChecksPerSecond/threads:1/yescrypt:0/trace:0", "checks_per_s"},
         {"Digest checks/s, 16 threads / 1 thread, trace lines off (goal >= 8)",
          "BM_DigestChecksPerSecond/threads:16/yescrypt:0/trace:0",
          "BM_DigestChecksPerSecond/threads:1/yescrypt:0/trace:0", "checks_per_s"}});
}
