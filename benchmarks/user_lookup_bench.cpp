// SPDX-License-Identifier: MIT
// Cost of the user stores by their size, as ratios of runs in the same
// process (printed after the table):
//  - loading the digest password file of 10000 users / of 1000 users
//    (read_passwd_dig_file_intern; linear: at most about 15);
//  - a successful Digest check of the last of 1000 users / of the first
//    (http_auth_server_auth_user; the lookup must not show: at most 1.5);
//  - loading /etc/passwd of 10000 accounts / of 1000 (free_user_list_intern
//    and parse_passwd_intern, as a re-read does; at most about 15);
//  - a successful Basic check of the last of 1000 accounts / of the first.
//    The accounts' hash is the cheapest that the system's crypt offers
//    (traditional DES when it is enabled, else MD5-crypt "$1$"), so that
//    the lookup is not hidden behind the hash; the hash used is printed in
//    the counter des_hash (1 DES, 0 MD5-crypt).
//
// Digest checks use one nonce per run and a climbing count; their headers
// are made in chunks outside the timed part. Trace lines go to /dev/null.
// Run: user_lookup_bench [--benchmark_...]; it enters the sandbox itself.
#include <crypt.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using bench_support::QuietStderr;

constexpr const char *kPassword = "secret";
constexpr const char *kUri = "/dir/index.html";
constexpr unsigned kChunk = 4096;

std::string user_name(long i) {
    std::string digits = std::to_string(i);
    return "user" + std::string(digits.size() < 5 ? 5 - digits.size() : 0, '0') + digits;
}

std::string digest_file(long users) {
    std::string text;
    text.reserve(static_cast<size_t>(users) * 80);
    for (long i = 0; i < users; ++i) {
        text += bench_support::digest_line(user_name(i), kPassword);
    }
    return text;
}

// The password field for kPassword: traditional DES when crypt offers it,
// else MD5-crypt. Empty when neither works.
std::string cheap_hash(bool &des) {
    struct crypt_data data;
    std::memset(&data, 0, sizeof data);
    const char *hash = crypt_r(kPassword, "ab", &data);
    des = hash != nullptr && hash[0] != '*';
    if (des) {
        return hash;
    }
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$1$", 0, nullptr, 0, setting, sizeof setting) == nullptr) {
        return "";
    }
    std::memset(&data, 0, sizeof data);
    hash = crypt_r(kPassword, setting, &data);
    return hash != nullptr && hash[0] != '*' ? hash : "";
}

std::string passwd_file(long users, const std::string &hash) {
    std::string text;
    text.reserve(static_cast<size_t>(users) * (hash.size() + 48));
    for (long i = 0; i < users; ++i) {
        text += user_name(i) + ":" + hash + ":" + std::to_string(1000 + i) + ":1000::/home/" +
                user_name(i) + ":/bin/sh\n";
    }
    return text;
}

// Writes the three files and starts the server side afresh.
bool restart_server(const char *policy, const std::string &passwd, const std::string &digests) {
    http_auth_close_server();
    return bench_support::write_policy(policy) &&
           bench_support::write_file("/etc/passwd", passwd, 0644) &&
           bench_support::write_digest_file(digests) && http_auth_init_server(1) == http_auth_ok;
}

const std::string &des_or_md5_hash(bool &des) {
    static bool is_des = false;
    static const std::string hash = cheap_hash(is_des);
    des = is_des;
    return hash;
}

// Whether the server side started (ok); when it did not, standard error
// is back and the run is marked failed.
bool started(benchmark::State &state, std::unique_ptr<QuietStderr> &quiet, bool ok) {
    if (!ok) {
        quiet.reset();
        state.SkipWithError("the server side did not start");
    }
    return ok;
}

// Closes the server side, brings standard error back and marks the run
// failed with error when there is one.
void finish(benchmark::State &state, std::unique_ptr<QuietStderr> &quiet, const char *error) {
    http_auth_close_server();
    quiet.reset();
    if (error != nullptr) {
        state.SkipWithError(error);
    }
}

// ---- Digest users -------------------------------------------------------

void BM_LoadDigestUsers(benchmark::State &state) {
    const long users = state.range(0);
    auto quiet = std::make_unique<QuietStderr>();
    if (!started(state, quiet,
                 restart_server("digest", "root:*:0:0::/root:/bin/sh\n", digest_file(users)))) {
        return;
    }
    int res = 0;
    for (auto _ : state) {
        res = read_passwd_dig_file_intern();
        if (res != 0) {
            break;
        }
    }
    const bool found = find_digest_user_intern(user_name(users - 1).c_str()) >= 0;
    finish(state, quiet, res != 0 || !found ? "the digest password file did not load" : nullptr);
}
BENCHMARK(BM_LoadDigestUsers)
    ->ArgName("users")
    ->Arg(1000)
    ->Arg(10000)
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

// range(0): users in the file; range(1): 0 checks the first, 1 the last.
void BM_DigestCheckUser(benchmark::State &state) {
    const long users = state.range(0);
    const long index = state.range(1) == 0 ? 0 : users - 1;
    auto quiet = std::make_unique<QuietStderr>();
    if (!started(state, quiet,
                 restart_server("digest", "root:*:0:0::/root:/bin/sh\n", digest_file(users)))) {
        return;
    }
    const std::string user = user_name(index);
    const std::string ha1 = bench_support::ha1_hex(user, kPassword);
    const std::string nonce = bench_support::new_nonce();
    std::vector<std::string> headers;
    unsigned nc = 0;
    size_t next = 0;
    auto refill = [&] {
        headers.clear();
        for (unsigned i = 0; i < kChunk; ++i) {
            headers.push_back(bench_support::authorization(user, ha1, nonce, ++nc, kUri));
        }
        next = 0;
    };
    refill();
    char info[1024];
    http_auth_result failure = http_auth_ok;
    for (auto _ : state) {
        if (next == headers.size()) {
            state.PauseTiming();
            refill();
            state.ResumeTiming();
        }
        const http_auth_result r =
            http_auth_server_auth_user(headers[next++].c_str(), "GET", info, sizeof info);
        if (r != http_auth_ok) {
            failure = r;
            break;
        }
    }
    finish(state, quiet, failure != http_auth_ok ? http_auth_translated_error(failure) : nullptr);
}
BENCHMARK(BM_DigestCheckUser)
    ->ArgNames({"users", "last"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->MinTime(1.0);

// ---- System users (Basic) ---------------------------------------------------

void BM_LoadSystemUsers(benchmark::State &state) {
    const long users = state.range(0);
    bool des = false;
    const std::string &hash = des_or_md5_hash(des);
    auto quiet = std::make_unique<QuietStderr>();
    if (!started(
            state, quiet,
            !hash.empty() && restart_server("basic", passwd_file(users, hash), digest_file(1)))) {
        return;
    }
    int res = 0;
    for (auto _ : state) {
        free_user_list_intern();
        res = parse_passwd_intern();
        if (res != 0) {
            break;
        }
    }
    const bool found = find_user_intern(user_name(users - 1).c_str()) != nullptr;
    finish(state, quiet, res != 0 || !found ? "/etc/passwd did not load" : nullptr);
}
BENCHMARK(BM_LoadSystemUsers)
    ->ArgName("users")
    ->Arg(1000)
    ->Arg(10000)
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

// range(0): accounts in /etc/passwd; range(1): 0 checks the first, 1 the
// last.
void BM_BasicCheckUser(benchmark::State &state) {
    const long users = state.range(0);
    const long index = state.range(1) == 0 ? 0 : users - 1;
    bool des = false;
    const std::string &hash = des_or_md5_hash(des);
    auto quiet = std::make_unique<QuietStderr>();
    if (!started(
            state, quiet,
            !hash.empty() && restart_server("basic", passwd_file(users, hash), digest_file(1)))) {
        return;
    }
    const std::string header = bench_support::basic_authorization(user_name(index), kPassword);
    char info[256];
    http_auth_result failure = http_auth_ok;
    for (auto _ : state) {
        const http_auth_result r =
            http_auth_server_auth_user(header.c_str(), "GET", info, sizeof info);
        if (r != http_auth_ok) {
            failure = r;
            break;
        }
    }
    finish(state, quiet, failure != http_auth_ok ? http_auth_translated_error(failure) : nullptr);
    if (failure != http_auth_ok) {
        return;
    }
    state.counters["des_hash"] = des ? 1 : 0;
}
BENCHMARK(BM_BasicCheckUser)
    ->ArgNames({"users", "last"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->MinTime(1.0);

}  // namespace

int main(int argc, char **argv) {
    return bench_support::run_main(
        argc, argv,
        {{"loading 10000 digest users / 1000 (goal <= 15)", "BM_LoadDigestUsers/users:10000",
          "BM_LoadDigestUsers/users:1000", ""},
         {"Digest check of the last of 1000 users / the first (goal <= 1.5)",
          "BM_DigestCheckUser/users:1000/last:1", "BM_DigestCheckUser/users:1000/last:0", ""},
         {"loading 10000 system users / 1000 (goal <= 15)", "BM_LoadSystemUsers/users:10000",
          "BM_LoadSystemUsers/users:1000", ""},
         {"Basic check of the last of 1000 system users / the first (goal <= 1.5)",
          "BM_BasicCheckUser/users:1000/last:1", "BM_BasicCheckUser/users:1000/last:0", ""}});
}
