// SPDX-License-Identifier: MIT
// Cost of the nonce service, as ratios against an anchor measured in the
// same run (printed after the table):
//  - judging a nonce that another process issued / one of this process,
//    both with the table holding its 10,000 records (the other process's
//    nonce is found in the shared table as fast as an own one);
//  - judging the newest of 10,000 nonces / of 10 (no growth with the
//    table's content);
//  - the private memory a process adds with a flood of 100,000
//    challenges, in KiB (the table is shared, mapped once per device);
//  - signed-in sessions (of 32) whose next answer is refused after a
//    flood of 100,000 challenges.
// Also the cost of issuing and judging from 4 threads / 1.
//
// Run: nonce_bench [--benchmark_...]; it enters the sandbox itself.
#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "nonce.h"
#include "sandbox.h"

namespace {

constexpr const char *kNoncePath = "/var/run/httpd/nonces";

// A new process's state: no table mapped, no nonce file.
void start_afresh() {
    http_auth::end_nonce_service();
    unlink(kNoncePath);
}

std::string issue() {
    char nonce[HTTP_AUTH_NONCE_SIZE];
    get_new_nonce_val_intern(nonce);
    return nonce;
}

void fill_table(int nonces) {
    for (int i = 0; i < nonces; ++i) {
        issue();
    }
}

// A nonce issued by a forked child (another process of the device).
std::string foreign_nonce() {
    void *mem = mmap(nullptr, HTTP_AUTH_NONCE_SIZE, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    char *text = static_cast<char *>(mem);
    const pid_t pid = fork();
    if (pid == 0) {
        http_auth::end_nonce_service();
        std::strcpy(text, issue().c_str());
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::string out = text;
    munmap(mem, HTTP_AUTH_NONCE_SIZE);
    return out;
}

// ---- Judging ----------------------------------------------------------------

// arg 0: nonces issued before; arg 1: 1 when the judged nonce is another
// process's. Each iteration judges it with a new count.
void BM_Judge(benchmark::State &state) {
    start_afresh();
    fill_table(static_cast<int>(state.range(0)));
    const std::string nonce = state.range(1) != 0 ? foreign_nonce() : issue();
    int32_t nc = 0;
    for (auto _ : state) {
        if (validate_nonce_intern("alice", nonce.c_str(), ++nc) != http_auth_ok) {
            state.SkipWithError("nonce refused");
            break;
        }
    }
}
BENCHMARK(BM_Judge)
    ->ArgNames({"records", "foreign"})
    ->Args({10, 0})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->MinTime(0.3);

// Judging from `threads` threads at once, each its own nonce.
void BM_JudgeThreads(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    start_afresh();
    std::vector<std::string> nonces;
    for (int t = 0; t < threads; ++t) {
        nonces.push_back(issue());
    }
    constexpr int kPerThread = 200000;
    std::atomic<int> refused{0};
    for (auto _ : state) {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                int mine = 0;  // a shared counter would be the contended line
                for (int32_t nc = 1; nc <= kPerThread; ++nc) {
                    mine += validate_nonce_intern("alice", nonces[t].c_str(), nc) != http_auth_ok;
                }
                refused += mine;
            });
        }
        for (auto &t : pool) {
            t.join();
        }
        for (auto &n : nonces) {
            n = issue();
        }
    }
    if (refused.load() != 0) {
        state.SkipWithError("nonce refused");
        return;
    }
    state.counters["judged_per_s"] = benchmark::Counter(
        static_cast<double>(threads) * kPerThread, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_JudgeThreads)->ArgName("threads")->Arg(1)->Arg(4)->UseRealTime()->MinTime(0.5);

// ---- Issuing and floods ---------------------------------------------------------

void BM_IssueNonce(benchmark::State &state) {
    start_afresh();
    char nonce[HTTP_AUTH_NONCE_SIZE];
    for (auto _ : state) {
        get_new_nonce_val_intern(nonce);
        benchmark::DoNotOptimize(nonce);
    }
}
BENCHMARK(BM_IssueNonce)->MinTime(0.3);

// The private (anonymous) resident memory of this process, in KiB.
double anon_kib() {
    FILE *f = std::fopen("/proc/self/status", "r");
    char line[256];
    double kib = -1;
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "RssAnon: %lf", &kib) == 1) {
            break;
        }
    }
    if (f != nullptr) {
        std::fclose(f);
    }
    return kib;
}

// 32 signed-in sessions, then 100,000 challenges: the private memory the
// flood added, and the sessions whose next answer is refused.
void BM_Flood(benchmark::State &state) {
    constexpr int kSessions = 32;
    double added = 0;
    int refused = 0;
    for (auto _ : state) {
        start_afresh();
        std::vector<std::string> sessions;
        for (int i = 0; i < kSessions; ++i) {
            sessions.push_back(issue());
            validate_nonce_intern(("user" + std::to_string(i)).c_str(), sessions.back().c_str(), 1);
        }
        const double before = anon_kib();
        fill_table(100000);
        added = anon_kib() - before;
        refused = 0;
        for (int i = 0; i < kSessions; ++i) {
            refused += validate_nonce_intern(("user" + std::to_string(i)).c_str(),
                                             sessions[i].c_str(), 2) != http_auth_ok;
        }
    }
    state.counters["anon_kib_added"] = added;
    state.counters["sessions_refused"] = refused;
}
BENCHMARK(BM_Flood)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    return bench_support::run_main(
        argc, argv,
        {{"judging another process's nonce / an own one, 10000 records (goal <= 1.5)",
          "BM_Judge/records:10000/foreign:1", "BM_Judge/records:10000/foreign:0", ""},
         {"judging at 10000 records / at 10", "BM_Judge/records:10000/foreign:0",
          "BM_Judge/records:10/foreign:0", ""},
         {"judging from 4 threads / 1 thread", "BM_JudgeThreads/threads:4",
          "BM_JudgeThreads/threads:1", "judged_per_s"},
         {"private KiB a process adds with 100k challenges (goal <= 1024)", "BM_Flood", "",
          "anon_kib_added"},
         {"sessions of 32 refused after 100k challenges (goal 0)", "BM_Flood", "",
          "sessions_refused"}});
}
