// SPDX-License-Identifier: MIT
// One successful Digest check through http_auth_server_auth_user (MD5, qop
// "auth", the Authentication-Info header written), against the OpenSSL
// time of the four MD5 digests that the check needs (H(A2) and the request
// digest, then the same two for rspauth), measured in the same run:
// each iteration times a batch of checks and a batch of OpenSSL digests of
// the same four texts, alternating which goes first. Trace lines go to
// /dev/null while the batches run.
//
// The Authorization headers are made beforehand, one per nonce count, with
// a fresh nonce for every chunk of them (so the nonce never grows old
// during a run); making them is outside the timed batches.
//
// Counters: check_ns per check, openssl_4md5_ns per four OpenSSL digests,
// ratio = check_ns / openssl_4md5_ns, ratio_min from the fastest batch of
// each. Argument trace: 0 with TRACE=no in the configuration (no trace
// lines), 1 with them on (to /dev/null); goals: ratio at most 3 and 6.
// Argument disk: 1 with /var/run/httpd (the nonce table) on a disk file
// system instead of the sandbox's tmpfs; goal: check_ns at most 1.5 times
// that on tmpfs. Run: digest_check_bench [--benchmark_...]; it enters the sandbox
// itself.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "http_auth.h"
#include "http_auth_intern.h"
#include "bench_support.h"
#include "nonce.h"
#include "openssl_anchor.h"
#include "sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kUser = "alice";
constexpr const char *kPassword = "secret";
constexpr const char *kUri = "/dir/index.html";
constexpr int kBatch = 32;
constexpr int kChunk = 2048;

using bench_support::kCNonce;
using bench_support::nc_text;
using bench_support::QuietStderr;

std::string ha1_hex() { return bench_support::ha1_hex(kUser, kPassword); }

// trace: the TRACE key's value, "yes" (the default) or "no".
bool start_server(const char *trace) {
    return bench_support::write_file("/etc/passwd", "alice:x:1000:1000::/home/alice:/bin/sh\n",
                                     0644) &&
           bench_support::write_file("/etc/conf.d/http_auth",
                                     std::string("AUTHENTICATION_POLICY=digest\nQOP=yes\nTRACE=") +
                                         trace + "\n",
                                     0644) &&
           bench_support::write_digest_file(bench_support::digest_line(kUser, kPassword)) &&
           http_auth_init_server(1) == http_auth_ok;
}

// The Authorization header of one request with nonce count nc.
std::string authorization(const std::string &nonce, unsigned nc) {
    return bench_support::authorization(kUser, ha1_hex(), nonce, nc, kUri);
}

std::vector<std::string> make_chunk() {
    char nonce[HTTP_AUTH_NONCE_SIZE];
    get_new_nonce_val_intern(nonce);
    std::vector<std::string> headers;
    headers.reserve(kChunk);
    for (unsigned nc = 1; nc <= kChunk; ++nc) {
        headers.push_back(authorization(nonce, nc));
    }
    return headers;
}

// The four texts that one check hashes, as OpenSSL's input.
std::vector<std::string> md5_inputs() {
    const std::string ha1 = ha1_hex();
    const std::string nonce(HTTP_AUTH_NONCE_SIZE - 1, 'n');
    const std::string ha2(32, 'h');
    const std::string tail = ":" + nonce + ":" + nc_text(1) + ":" + kCNonce + ":auth:" + ha2;
    return {std::string("GET:") + kUri, ha1 + tail, std::string(":") + kUri, ha1 + tail};
}

// /var/run/httpd on a disk file system while the object lives: a
// directory of its own under /var/tmp (outside the sandbox's tmpfs mounts)
// bound over it, and the nonce service started afresh there.
class NonceDirOnDisk {
public:
    NonceDirOnDisk() {
        char path[] = "/var/tmp/http-auth-bench-XXXXXX";
        if (mkdtemp(path) == nullptr) {
            return;
        }
        dir_ = path;
        mkdir("/run/httpd", 0700);
        http_auth::end_nonce_service();
        mounted_ = mount(dir_.c_str(), "/run/httpd", nullptr, MS_BIND, nullptr) == 0;
    }
    ~NonceDirOnDisk() {
        http_auth::end_nonce_service();
        if (mounted_) {
            umount("/run/httpd");
        }
        if (!dir_.empty()) {
            unlink((dir_ + "/nonces").c_str());
            rmdir(dir_.c_str());
        }
    }
    NonceDirOnDisk(const NonceDirOnDisk &) = delete;
    NonceDirOnDisk &operator=(const NonceDirOnDisk &) = delete;

    bool ok() const { return mounted_; }

private:
    std::string dir_;
    bool mounted_ = false;
};

void BM_DigestCheckAgainstOpenSslMd5(benchmark::State &state) {
    std::unique_ptr<NonceDirOnDisk> disk;
    if (state.range(1) != 0) {
        disk = std::make_unique<NonceDirOnDisk>();
        if (!disk->ok()) {
            state.SkipWithError("/var/run/httpd could not be put on a disk file system");
            return;
        }
    }
    auto quiet = std::make_unique<QuietStderr>();
    mkdir("/etc/conf.d", 0755);
    if (!start_server(state.range(0) != 0 ? "yes" : "no")) {
        quiet.reset();
        state.SkipWithError("the server side did not start");
        return;
    }
    const std::vector<std::string> inputs = md5_inputs();
    std::vector<std::string> headers = make_chunk();
    size_t next = 0;
    char info[1024];
    double check_total = 0, ossl_total = 0;
    double check_min = 1e300, ossl_min = 1e300;
    bool checks_first = true;
    http_auth_result failure = http_auth_ok;

    auto time_checks = [&]() {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            http_auth_result r =
                http_auth_server_auth_user(headers[next++].c_str(), "GET", info, sizeof info);
            if (r != http_auth_ok) {
                failure = r;
            }
        }
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    };
    auto time_openssl = [&]() {
        unsigned char digest[16];
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            for (const std::string &text : inputs) {
                bench_anchor::openssl_md5(reinterpret_cast<const unsigned char *>(text.data()),
                                          text.size(), digest);
                benchmark::DoNotOptimize(digest);
            }
        }
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    };

    for (auto _ : state) {
        if (next + kBatch > headers.size()) {
            headers = make_chunk();
            next = 0;
        }
        double checks, ossl;
        if (checks_first) {
            checks = time_checks();
            ossl = time_openssl();
        } else {
            ossl = time_openssl();
            checks = time_checks();
        }
        checks_first = !checks_first;
        check_total += checks;
        ossl_total += ossl;
        check_min = std::min(check_min, checks);
        ossl_min = std::min(ossl_min, ossl);
        state.SetIterationTime(checks * 1e-9);
        if (failure != http_auth_ok) {
            break;
        }
    }
    http_auth_close_server();
    quiet.reset();
    if (failure != http_auth_ok) {
        state.SkipWithError(http_auth_translated_error(failure));
        return;
    }
    const double checks = static_cast<double>(state.iterations()) * kBatch;
    state.counters["check_ns"] = check_total / checks;
    state.counters["openssl_4md5_ns"] = ossl_total / checks;
    state.counters["ratio"] = check_total / ossl_total;
    state.counters["ratio_min"] = check_min / ossl_min;
}
BENCHMARK(BM_DigestCheckAgainstOpenSslMd5)
    ->ArgNames({"trace", "disk"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->UseManualTime()
    ->MinTime(2.0);

}  // namespace

int main(int argc, char **argv) {
    return bench_support::run_main(
        argc, argv,
        {{"Digest check / OpenSSL's 4 MD5s, trace lines off (goal <= 3)",
          "BM_DigestCheckAgainstOpenSslMd5/trace:0/disk:0", "", "ratio"},
         {"Digest check / OpenSSL's 4 MD5s, trace lines to /dev/null (goal <= 6)",
          "BM_DigestCheckAgainstOpenSslMd5/trace:1/disk:0", "", "ratio"},
         {"Digest check, nonce directory on a disk file system / on tmpfs (goal <= 1.5)",
          "BM_DigestCheckAgainstOpenSslMd5/trace:0/disk:1",
          "BM_DigestCheckAgainstOpenSslMd5/trace:0/disk:0", "check_ns"}});
}
