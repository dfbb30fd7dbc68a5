// SPDX-License-Identifier: MIT
// Digest checks per second by the number of forked worker processes, as a
// web server's workers check: the server side is started once and the
// workers are forked from it, sharing the device's nonce table. Ratios
// printed after the table: 4 processes / 1 and 16 processes / 1.
//
// Each worker is one client with its own Digest user, its own nonce
// (issued in the worker) and a climbing nonce count; it makes its
// Authorization headers before the timed phase, then all workers start
// together and each checks its headers. The phase lasts from the start to
// the end of the last worker. Counter: checks_per_s (all workers
// together). Trace lines go to /dev/null.
// Run: process_scaling_bench [--benchmark_...]; it enters the sandbox
// itself.
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

constexpr const char *kPassword = "secret";
constexpr const char *kUri = "/dir/index.html";
constexpr int kMaxWorkers = 16;
constexpr int kChecksPerWorker = 100000;

std::string digest_user(int worker) { return "client" + std::to_string(worker); }

double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Board {
    std::atomic<int> ready;
    std::atomic<int> go;
    std::atomic<int> failures;
    double end[kMaxWorkers];
};

bool start_server() {
    std::string users;
    for (int w = 0; w < kMaxWorkers; ++w) {
        users += bench_support::digest_line(digest_user(w), kPassword);
    }
    return bench_support::write_policy("digest") && bench_support::write_digest_file(users) &&
           http_auth_init_server(1) == http_auth_ok;
}

[[noreturn]] void worker(Board &board, int index) {
    const std::string user = digest_user(index);
    const std::string ha1 = bench_support::ha1_hex(user, kPassword);
    const std::string nonce = bench_support::new_nonce();
    std::vector<std::string> headers;
    headers.reserve(kChecksPerWorker);
    for (unsigned nc = 1; nc <= kChecksPerWorker; ++nc) {
        headers.push_back(bench_support::authorization(user, ha1, nonce, nc, kUri));
    }
    board.ready.fetch_add(1);
    while (board.go.load() == 0) {
    }
    char info[1024];
    for (const std::string &header : headers) {
        if (http_auth_server_auth_user(header.c_str(), "GET", info, sizeof info) != http_auth_ok) {
            board.failures.fetch_add(1);
            break;
        }
    }
    board.end[index] = now_seconds();
    _exit(0);
}

void BM_ForkedChecksPerSecond(benchmark::State &state) {
    const int workers = static_cast<int>(state.range(0));
    auto quiet = std::make_unique<bench_support::QuietStderr>();
    if (!start_server()) {
        http_auth_close_server();
        quiet.reset();
        state.SkipWithError("the server side did not start");
        return;
    }
    void *mem = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
    Board &board = *static_cast<Board *>(mem);
    double seconds = 0;
    for (auto _ : state) {
        board.ready = 0;
        board.go = 0;
        board.failures = 0;
        std::vector<pid_t> pids;
        for (int w = 0; w < workers; ++w) {
            const pid_t pid = fork();
            if (pid == 0) {
                worker(board, w);
            }
            pids.push_back(pid);
        }
        while (board.ready.load() < workers) {
            usleep(1000);
        }
        const double start = now_seconds();
        board.go = 1;
        for (pid_t pid : pids) {
            int status = 0;
            waitpid(pid, &status, 0);
        }
        double end = start;
        for (int w = 0; w < workers; ++w) {
            end = board.end[w] > end ? board.end[w] : end;
        }
        seconds = end - start;
        state.SetIterationTime(seconds);
    }
    const int failures = board.failures.load();
    munmap(mem, sizeof(Board));
    http_auth_close_server();
    quiet.reset();
    if (failures != 0) {
        state.SkipWithError("a check failed");
        return;
    }
    state.counters["checks_per_s"] =
        seconds > 0 ? static_cast<double>(workers) * kChecksPerWorker / seconds : 0;
}
BENCHMARK(BM_ForkedChecksPerSecond)
    ->ArgName("processes")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    return bench_support::run_main(
        argc, argv,
        {{"Digest checks/s, 4 forked processes / 1 (goal >= 3.5)",
          "BM_ForkedChecksPerSecond/processes:4", "BM_ForkedChecksPerSecond/processes:1",
          "checks_per_s"},
         {"Digest checks/s, 16 forked processes / 1 (goal >= 8)",
          "BM_ForkedChecksPerSecond/processes:16", "BM_ForkedChecksPerSecond/processes:1",
          "checks_per_s"}});
}
