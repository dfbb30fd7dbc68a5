// Cost of judging a nonce: the judgement reads and updates the nonce's
// record in the nonce file under its lock (so that a count accepted by one
// process is refused by all), against the judgement by the queue alone
// (nonce file absent). Files of 10 and 1200 records; the nonce judged is
// the newest record or the oldest (the record is looked up by its issue
// time, so both should cost about the same).
//
// Run: nonce_bench [--benchmark_...]; it enters the sandbox itself.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nonce.h"
#include "sandbox.h"

namespace {

constexpr const char *kNoncePath = "/var/run/httpd/nonces";

nonce_item make_item(uint32_t ts, unsigned serial) {
    nonce_item item;
    std::memset(&item, 0, sizeof item);
    item.timestamp = ts;
    std::snprintf(item.nonce_val, sizeof item.nonce_val, "%08xY%06u%031u", ts, serial % 1000000,
                  serial);
    return item;
}

// A nonce file of `records` fresh records, issued evenly over the last
// 12 seconds (the lifetime is 15 s with 1200 queued), merged into a new
// queue. Returns the text of the oldest or the newest one.
std::string prepare(int records, bool newest) {
    http_auth::free_nonce_queue();
    const uint32_t now = static_cast<uint32_t>(get_uptime_intern());
    std::vector<nonce_item> items;
    for (int i = 0; i < records; ++i) {
        const uint32_t age = 12 - static_cast<uint32_t>(i * 12 / records);
        items.push_back(make_item(now - age, static_cast<unsigned>(i)));
    }
    mkdir("/var/run/httpd", 0700);
    FILE *f = std::fopen(kNoncePath, "wb");
    std::fwrite(items.data(), sizeof(nonce_item), items.size(), f);
    std::fclose(f);
    http_auth::init_nonce_service();
    return newest ? items.back().nonce_val : items.front().nonce_val;
}

// args: records in the file, 1 newest / 0 oldest, 1 file kept / 0 removed
void BM_ValidateNonce(benchmark::State &state) {
    const int records = static_cast<int>(state.range(0));
    const std::string nonce = prepare(records, state.range(1) != 0);
    if (state.range(2) == 0) {
        unlink(kNoncePath);
    }
    int32_t nc = 0;
    for (auto _ : state) {
        if (validate_nonce_intern("alice", nonce.c_str(), ++nc) != http_auth_ok) {
            state.SkipWithError("nonce refused");
            break;
        }
    }
    state.SetLabel(state.range(2) ? "with nonce file" : "queue only");
}

BENCHMARK(BM_ValidateNonce)
    ->ArgNames({"records", "newest", "file"})
    ->Args({10, 1, 0})
    ->Args({10, 1, 1})
    ->Args({10, 0, 1})
    ->Args({1200, 1, 0})
    ->Args({1200, 1, 1})
    ->Args({1200, 0, 0})
    ->Args({1200, 0, 1})
    ->MinTime(0.5);

void BM_IssueNonce(benchmark::State &state) {
    prepare(static_cast<int>(state.range(0)), true);
    char nonce[HTTP_AUTH_NONCE_SIZE];
    for (auto _ : state) {
        get_new_nonce_val_intern(nonce);
        benchmark::DoNotOptimize(nonce);
    }
}
BENCHMARK(BM_IssueNonce)->ArgName("records")->Arg(10)->MinTime(0.5);

}  // namespace

int main(int argc, char **argv) {
    if (!http_auth_sandbox::inside()) {
        std::string err = http_auth_sandbox::enter_and_fork();
        if (!err.empty()) {
            std::fprintf(stderr, "%s\nThe benchmarks refuse to run against the host's files.\n",
                         err.c_str());
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
