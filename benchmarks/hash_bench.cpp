// SPDX-License-Identifier: MIT
// The library's hashes (MD5, SHA-256, SHA-512/256) against OpenSSL's,
// measured in the same run: each iteration times a batch of library
// digests and a batch of OpenSSL digests of the same input, alternating
// which goes first. Each call is a whole digest (init, update, final), as
// the Digest computations use it. OpenSSL may use the CPU's SHA
// instructions for SHA-256; the library's SHA-2 is portable C++.
//
// Counters: lib_ns and openssl_ns per digest (mean over the run), ratio =
// lib_ns / openssl_ns, and ratio_min from the fastest batch of each (less
// sensitive to other load on the machine).
//
// "Time" is that of one batch of library digests. Run: hash_bench
// [--benchmark_filter=Md5] [--benchmark_...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "md5.h"
#include "openssl_anchor.h"
#include "sha2.h"

namespace {

using Clock = std::chrono::steady_clock;

void library_md5(const unsigned char *data, size_t size, unsigned char *digest) {
    MD5_CTX context;
    MD5Init_intern(&context);
    MD5Update_intern(&context, data, static_cast<uint32_t>(size));
    MD5Final_intern(digest, &context);
}

void library_sha256(const unsigned char *data, size_t size, unsigned char *digest) {
    http_auth::Sha256Context context;
    http_auth::sha256_init(&context);
    http_auth::sha256_update(&context, data, size);
    http_auth::sha256_final(digest, &context);
}

void library_sha512_256(const unsigned char *data, size_t size, unsigned char *digest) {
    http_auth::Sha512Context context;
    http_auth::sha512_256_init(&context);
    http_auth::sha512_256_update(&context, data, size);
    http_auth::sha512_256_final(digest, &context);
}

using HashFn = void (*)(const unsigned char *, size_t, unsigned char *);

double time_batch(HashFn fn, const std::vector<unsigned char> &data, int calls) {
    unsigned char digest[32];
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        fn(data.data(), data.size(), digest);
        benchmark::DoNotOptimize(digest);
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Runs the comparison of `ours` and `theirs` (digest_size bytes) for the
// input size of the benchmark's argument.
void compare_with_openssl(benchmark::State &state, HashFn ours_fn, HashFn theirs_fn,
                          size_t digest_size) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> data(size);
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<unsigned char>(i * 131 + 7);
    }
    unsigned char ours[32];
    unsigned char theirs[32];
    ours_fn(data.data(), size, ours);
    theirs_fn(data.data(), size, theirs);
    if (std::memcmp(ours, theirs, digest_size) != 0) {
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
            lib = time_batch(ours_fn, data, batch);
            ossl = time_batch(theirs_fn, data, batch);
        } else {
            ossl = time_batch(theirs_fn, data, batch);
            lib = time_batch(ours_fn, data, batch);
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

void BM_Md5AgainstOpenSsl(benchmark::State &state) {
    compare_with_openssl(state, library_md5, bench_anchor::openssl_md5, 16);
}

void BM_Sha256AgainstOpenSsl(benchmark::State &state) {
    compare_with_openssl(state, library_sha256, bench_anchor::openssl_sha256, 32);
}

void BM_Sha512_256AgainstOpenSsl(benchmark::State &state) {
    compare_with_openssl(state, library_sha512_256, bench_anchor::openssl_sha512_256, 32);
}

void sizes(benchmark::internal::Benchmark *b) {
    b->ArgName("bytes")->Arg(16)->Arg(64)->Arg(1024)->Arg(16384)->UseManualTime()->MinTime(1.0);
}

BENCHMARK(BM_Md5AgainstOpenSsl)->Apply(sizes);
BENCHMARK(BM_Sha256AgainstOpenSsl)->Apply(sizes);
BENCHMARK(BM_Sha512_256AgainstOpenSsl)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
