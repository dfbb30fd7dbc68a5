// The library's MD5 against OpenSSL's, measured in the same run: each
// iteration times a batch of library digests and a batch of OpenSSL
// digests of the same input, alternating which goes first. Each call is a
// whole digest (init, update, final), as the Digest computations use it.
//
// Counters: lib_ns and openssl_ns per digest (mean over the run), ratio =
// lib_ns / openssl_ns, and ratio_min from the fastest batch of each (less
// sensitive to other load on the machine).
//
// Run: md5_bench [--benchmark_...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "md5.h"
#include "openssl_anchor.h"

namespace {

using Clock = std::chrono::steady_clock;

void library_md5(const unsigned char *data, size_t size, unsigned char *digest) {
    MD5_CTX context;
    MD5Init_intern(&context);
    MD5Update_intern(&context, data, static_cast<uint32_t>(size));
    MD5Final_intern(digest, &context);
}

using HashFn = void (*)(const unsigned char *, size_t, unsigned char *);

double time_batch(HashFn fn, const std::vector<unsigned char> &data, int calls) {
    unsigned char digest[16];
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        fn(data.data(), data.size(), digest);
        benchmark::DoNotOptimize(digest);
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

void BM_Md5AgainstOpenSsl(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> data(size);
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<unsigned char>(i * 131 + 7);
    }
    unsigned char ours[16];
    unsigned char theirs[16];
    library_md5(data.data(), size, ours);
    bench_anchor::openssl_md5(data.data(), size, theirs);
    if (std::memcmp(ours, theirs, sizeof ours) != 0) {
        state.SkipWithError("the digests differ");
        return;
    }

    const int batch = static_cast<int>(std::max<size_t>(1, 16384 / std::max<size_t>(size, 1)));
    double lib_total = 0, ossl_total = 0;
    double lib_min = 1e300, ossl_min = 1e300;
    bool library_first = true;
    for (auto _ : state) {
        double lib, ossl;
        if (library_first) {
            lib = time_batch(library_md5, data, batch);
            ossl = time_batch(bench_anchor::openssl_md5, data, batch);
        } else {
            ossl = time_batch(bench_anchor::openssl_md5, data, batch);
            lib = time_batch(library_md5, data, batch);
        }
        library_first = !library_first;
        lib_total += lib;
        ossl_total += ossl;
        lib_min = std::min(lib_min, lib);
        ossl_min = std::min(ossl_min, ossl);
        state.SetIterationTime(lib * 1e-9);
    }
    const double calls = static_cast<double>(state.iterations()) * batch;
    state.counters["lib_ns"] = lib_total / calls;
    state.counters["openssl_ns"] = ossl_total / calls;
    state.counters["ratio"] = lib_total / ossl_total;
    state.counters["ratio_min"] = lib_min / ossl_min;
    state.SetBytesProcessed(static_cast<int64_t>(calls * static_cast<double>(size)));
}

BENCHMARK(BM_Md5AgainstOpenSsl)
    ->ArgName("bytes")
    ->Arg(16)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(16384)
    ->UseManualTime()
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
