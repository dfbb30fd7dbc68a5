// SPDX-License-Identifier: MIT
// What the header value getters cost on long hostile headers: an
// unreadable pair after a long run of blanks, quotes or escaped quotes is
// searched for, and read, from every byte before it. The same number of
// header bytes in 16 KB headers must cost about what it costs in 1 KB
// headers; a search that scanned the run again from each byte would cost 16
// times as much per byte.
//
// Counter: bytes_per_second, header bytes read per second by getter calls.
// Compare the 1 KB and 16 KB rows of a run kind: they should be close (the
// 16 KB row's rate well above a fifth of the 1 KB row's). Wall-clock time,
// so run it in the optimised build without sanitizers on an otherwise idle
// machine.
// Run: getter_cost_bench [--benchmark_filter=quotes] [--benchmark_...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "http_auth.h"

namespace {

enum Run { blanks, quotes, escaped_quotes };

std::string run_of(Run kind, size_t size) {
    switch (kind) {
    case blanks:
        return std::string(size, ' ');
    case quotes:
        return std::string(size, '"');
    case escaped_quotes:
        break;
    }
    // Escaped quotes: every search begun inside the string starts a scan
    // that rejoins the header's own at the next escaped quote.
    std::string text;
    while (text.size() < size) {
        text += "\\\"";
    }
    return text;
}

void BM_UnreadablePairAfterRun(benchmark::State &state) {
    const auto kind = static_cast<Run>(state.range(0));
    const auto size = static_cast<size_t>(state.range(1));
    // The read of the pair itself scans the blanks after '='.
    const std::string header =
        "Digest " + run_of(kind, size) + "username=" + std::string(size, ' ') + "x \" username=y";
    char target[64];
    for (auto _ : state) {
        const http_auth_result res =
            http_auth_get_string_value(header.c_str(), "username", target, sizeof target);
        if (res != http_auth_not_found) {
            state.SkipWithError("the getter found a value");
            break;
        }
        benchmark::DoNotOptimize(target);
    }
    state.SetLabel(kind == blanks ? "blanks" : kind == quotes ? "quotes" : "escaped quotes");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(header.size()));
}

BENCHMARK(BM_UnreadablePairAfterRun)
    ->ArgNames({"run", "bytes"})
    ->ArgsProduct({{blanks, quotes, escaped_quotes}, {1024, 16384}});

}  // namespace

BENCHMARK_MAIN();
