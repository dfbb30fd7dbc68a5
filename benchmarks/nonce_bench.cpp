// SPDX-License-Identifier: MIT
// Cost of the nonce service, as ratios against an anchor measured in the
// same run (printed after the table):
//  - judging the newest nonce of 10000 queued / of 10 queued (the queue
//    lookup must not grow with the queue);
//  - judging a nonce that another process issued, so that the nonce file
//    is read and merged, at 10000 file records / at 1000 (linear: 10
//    times the records, at most about 10 times the time);
//  - the worst challenge latency / the median, issuing 2000 challenges a
//    second for 20 seconds (compactions of the nonce file included).
// Also the judgement by the nonce file against the queue alone, the cost
// of issuing, and judging from 4 threads against 1 (with and without a
// thread that holds global_mutex_intern 17 ms at a time).
//
// Run: nonce_bench [--benchmark_...]; it enters the sandbox itself.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "lock.h"
#include "nonce.h"
#include "nonce_items.h"
#include "sandbox.h"

namespace {

constexpr const char *kNoncePath = "/var/run/httpd/nonces";

uint32_t uptime() { return static_cast<uint32_t>(get_uptime_intern()); }

using nonce_test::make_item;

void write_file(const std::vector<nonce_item> &items) {
    mkdir("/var/run/httpd", 0700);
    FILE *f = std::fopen(kNoncePath, "wb");
    std::fwrite(items.data(), sizeof(nonce_item), items.size(), f);
    std::fclose(f);
}

// A new process's state: no queue, no nonce file.
void start_afresh() {
    http_auth::end_nonce_service();
    unlink(kNoncePath);
}

// ---- Judging a queued nonce ------------------------------------------------

// arg: nonces queued (issued by this process, all in the nonce file); the
// newest is judged with a new count each time.
void BM_ValidateNewest(benchmark::State &state) {
    start_afresh();
    const int queued = static_cast<int>(state.range(0));
    char nonce[HTTP_AUTH_NONCE_SIZE];
    for (int i = 0; i < queued; ++i) {
        get_new_nonce_val_intern(nonce);
    }
    int32_t nc = 0;
    for (auto _ : state) {
        if (validate_nonce_intern("alice", nonce, ++nc) != http_auth_ok) {
            state.SkipWithError("nonce refused");
            break;
        }
    }
}
BENCHMARK(BM_ValidateNewest)->ArgName("queued")->Arg(10)->Arg(1000)->Arg(10000)->MinTime(0.3);

// ---- Judging another process's nonce ----------------------------------------

// The file holds `records` fresh records of other processes, merged once
// into this process's queue; each iteration another process's newest
// record (not yet queued here) is judged, which reads and merges the file.
void BM_JudgeForeign(benchmark::State &state) {
    start_afresh();
    const int records = static_cast<int>(state.range(0));
    const uint32_t now = uptime();
    std::vector<nonce_item> items;
    for (int i = 0; i < records; ++i) {
        items.push_back(make_item(now - 2, static_cast<unsigned>(i)));
    }
    write_file(items);
    http_auth::init_nonce_service();
    const int fd = open(kNoncePath, O_WRONLY);
    const off_t last = static_cast<off_t>(records - 1) * static_cast<off_t>(sizeof(nonce_item));
    unsigned serial = 1000000;
    for (auto _ : state) {
        state.PauseTiming();
        const nonce_item foreign = make_item(uptime(), ++serial);
        if (pwrite(fd, &foreign, sizeof foreign, last) != sizeof foreign) {
            state.SkipWithError("pwrite");
            break;
        }
        state.ResumeTiming();
        if (validate_nonce_intern("alice", foreign.nonce_val, 1) != http_auth_ok) {
            state.SkipWithError("nonce refused");
            break;
        }
    }
    close(fd);
}
BENCHMARK(BM_JudgeForeign)->ArgName("records")->Arg(1000)->Arg(10000)->MinTime(0.5);

// ---- Issuing ------------------------------------------------------------------

void BM_IssueNonce(benchmark::State &state) {
    start_afresh();
    char nonce[HTTP_AUTH_NONCE_SIZE];
    for (auto _ : state) {
        get_new_nonce_val_intern(nonce);
        benchmark::DoNotOptimize(nonce);
    }
}
BENCHMARK(BM_IssueNonce)->MinTime(0.3);

double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// 2000 challenges a second for 20 seconds, each timed: counters with the
// median and the worst latency in microseconds and their ratio.
void BM_ChallengeLatency(benchmark::State &state) {
    constexpr double kRate = 2000;
    constexpr double kSeconds = 20;
    for (auto _ : state) {
        start_afresh();
        std::vector<double> latency;
        latency.reserve(static_cast<size_t>(kRate * kSeconds));
        char nonce[HTTP_AUTH_NONCE_SIZE];
        const double start = now_seconds();
        for (size_t i = 0; i < static_cast<size_t>(kRate * kSeconds); ++i) {
            const double due = start + static_cast<double>(i) / kRate;
            double t = now_seconds();
            while (t < due) {
                if (due - t > 200e-6) {
                    usleep(static_cast<useconds_t>((due - t) * 1e6) - 100);
                }
                t = now_seconds();
            }
            get_new_nonce_val_intern(nonce);
            latency.push_back((now_seconds() - t) * 1e6);
        }
        std::vector<double> sorted = latency;
        std::sort(sorted.begin(), sorted.end());
        state.counters["median_us"] = sorted[sorted.size() / 2];
        state.counters["p999_us"] = sorted[sorted.size() * 999 / 1000];
        state.counters["worst_us"] = sorted.back();
        state.counters["worst_per_median"] = sorted.back() / sorted[sorted.size() / 2];
    }
}
BENCHMARK(BM_ChallengeLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Judging from several threads --------------------------------------------

// args: threads, and whether a further thread holds global_mutex_intern
// for 17 ms at a time (as a Basic check against a yescrypt hash would).
// Each thread judges a nonce of its own with a new count, for one second;
// counter: checks per second, all threads together.
void BM_JudgeInThreads(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    const bool global_holder = state.range(1) != 0;
    for (auto _ : state) {
        start_afresh();
        std::atomic<bool> stop{false};
        std::atomic<long> checks{0};
        std::atomic<int> refused{0};
        std::thread holder;
        if (global_holder) {
            holder = std::thread([&] {
                while (!stop.load()) {
                    http_auth::GlobalLock lock;
                    usleep(17000);
                }
            });
        }
        std::vector<std::thread> workers;
        const double start = now_seconds();
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                char nonce[HTTP_AUTH_NONCE_SIZE];
                get_new_nonce_val_intern(nonce);
                long mine = 0;
                for (int32_t nc = 1; !stop.load(std::memory_order_relaxed); ++nc, ++mine) {
                    if (validate_nonce_intern("alice", nonce, nc) != http_auth_ok) {
                        ++refused;
                        break;
                    }
                }
                checks += mine;
            });
        }
        usleep(1000000);
        stop = true;
        for (std::thread &w : workers) {
            w.join();
        }
        const double elapsed = now_seconds() - start;
        if (holder.joinable()) {
            holder.join();
        }
        state.SetIterationTime(elapsed);
        if (refused.load() != 0) {
            state.SkipWithError("nonce refused");
            break;
        }
        state.counters["checks_per_s"] = static_cast<double>(checks.load()) / elapsed;
    }
}
BENCHMARK(BM_JudgeInThreads)
    ->ArgNames({"threads", "global_holder"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Iterations(1)
    ->UseManualTime();

// ---- Ratios -----------------------------------------------------------------

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            times_[run.benchmark_name()] = run.GetAdjustedRealTime();
            for (const auto &c : run.counters) {
                counters_[run.benchmark_name() + ":" + c.first] = c.second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        ratio("newest of 10000 queued / of 10 (goal <= 1.5)", "BM_ValidateNewest/queued:10000/min_time:0.300",
              "BM_ValidateNewest/queued:10/min_time:0.300");
        ratio("another process's nonce at 10000 records / at 1000 (goal <= 15)",
              "BM_JudgeForeign/records:10000/min_time:0.500",
              "BM_JudgeForeign/records:1000/min_time:0.500");
        counter_ratio("judging, 4 threads / 1 thread (checks per second)",
                      "BM_JudgeInThreads/threads:4/global_holder:0/iterations:1/manual_time",
                      "BM_JudgeInThreads/threads:1/global_holder:0/iterations:1/manual_time");
        counter_ratio("judging, 4 threads beside a 17 ms holder of global_mutex_intern / without",
                      "BM_JudgeInThreads/threads:4/global_holder:1/iterations:1/manual_time",
                      "BM_JudgeInThreads/threads:4/global_holder:0/iterations:1/manual_time");
        const auto w = counters_.find("BM_ChallengeLatency/iterations:1:worst_per_median");
        if (w != counters_.end()) {
            std::printf("ratio: worst challenge latency at 2000/s over 20 s / median (goal <= 50): "
                        "%.1f\n",
                        w->second);
        }
    }

private:
    void counter_ratio(const char *what, const std::string &a, const std::string &b) {
        const auto ia = counters_.find(a + ":checks_per_s");
        const auto ib = counters_.find(b + ":checks_per_s");
        if (ia != counters_.end() && ib != counters_.end() && ib->second > 0) {
            std::printf("ratio: %s: %.2f\n", what, ia->second / ib->second);
        }
    }

    void ratio(const char *what, const std::string &a, const std::string &b) {
        const auto ia = times_.find(a);
        const auto ib = times_.find(b);
        if (ia != times_.end() && ib != times_.end() && ib->second > 0) {
            std::printf("ratio: %s: %.2f\n", what, ia->second / ib->second);
        }
    }
    std::map<std::string, double> times_;
    std::map<std::string, double> counters_;
};

}  // namespace

int main(int argc, char **argv) {
    if (!bench_support::enter_sandbox()) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
