// SPDX-License-Identifier: MIT
// Many threads of one process at once: Digest checks (both entry points),
// Basic checks, challenges, Digest password updates, re-reads of the
// password files and of the policy, and the client side, for about a
// second and a half. Every result must be one that the call may give in
// that situation; ThreadSanitizer runs this test too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "http_auth_digest_client.h"
#include "http_auth_server.h"

using namespace testing_support;

namespace {

// RFC 4648 Base64 of "alice:secret" and "alice:wrong".
const char kBasicGood[] = "Basic YWxpY2U6c2VjcmV0";
const char kBasicWrong[] = "Basic YWxpY2U6d3Jvbmc=";
const char kUri[] = "/dir/index.html";
const char kCNonce[] = "0a4f113b";
constexpr int kHeadersPerClient = 300;
constexpr auto kRunTime = std::chrono::milliseconds(1500);

const char kBothSchemes[] = "AUTHENTICATION_POLICY=basic_digest\nQOP=yes\n";
const char kDigestOnly[] = "AUTHENTICATION_POLICY=digest\nQOP=yes\n";

// The configuration replaced in one step (a reader sees the old file or the
// new one, never a part).
void replace_config(const char *text) {
    write_file(std::string(kConfigPath) + ".new", text);
    ASSERT_EQ(std::rename((std::string(kConfigPath) + ".new").c_str(), kConfigPath), 0);
}

// One Digest request to make: user, nonce and count.
struct Request {
    std::string user;
    std::string password;
    std::string nonce;
    std::string nc;
};

// RFC 2617 section 3.2.2.1 responses (qop auth, method GET) of all requests
// in one run of Python's hashlib, independently of the library.
std::vector<std::string> responses(const std::vector<Request> &requests) {
    const std::string input = "/run/stress-requests";
    std::string text;
    for (const auto &r : requests) {
        text += r.user + " " + r.password + " " + r.nonce + " " + r.nc + "\n";
    }
    write_file(input, text);
    const std::string cmd =
        "python3 -c '\n"
        "import hashlib, sys\n"
        "h = lambda s: hashlib.md5(s.encode()).hexdigest()\n"
        "realm, uri, cnonce = sys.argv[1:4]\n"
        "for line in open(sys.argv[4]):\n"
        "    user, password, nonce, nc = line.split()\n"
        "    ha1 = h(user + \":\" + realm + \":\" + password)\n"
        "    ha2 = h(\"GET:\" + uri)\n"
        "    print(h(\":\".join([ha1, nonce, nc, cnonce, \"auth\", ha2])))\n"
        "' '" +
        std::string(get_realm_string_intern()) + "' " + kUri + " " + kCNonce + " " + input;
    std::vector<std::string> out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char line[64];
        while (std::fgets(line, sizeof line, p) != nullptr) {
            out.emplace_back(line, strnlen(line, 32));
        }
        pclose(p);
    }
    remove_file(input);
    return out;
}

std::string authorization(const Request &r, const std::string &response) {
    return "Digest username=\"" + r.user + "\", realm=\"" + get_realm_string_intern() +
           "\", nonce=\"" + r.nonce + "\", uri=\"" + kUri + "\", response=\"" + response +
           "\", qop=auth, nc=" + r.nc + ", cnonce=\"" + kCNonce + "\", algorithm=MD5";
}

// Headers of one client: a few nonces, each with climbing counts.
std::vector<Request> client_requests(const std::string &user, const std::string &password) {
    std::vector<Request> requests;
    for (int i = 0; i < kHeadersPerClient; ++i) {
        if (i % 100 == 0) {
            requests.push_back({user, password, issue_nonce(), ""});
        } else {
            requests.push_back(requests.back());
        }
        char nc[9];
        std::snprintf(nc, sizeof nc, "%08x", i % 100 + 1);
        requests.back().nc = nc;
    }
    return requests;
}

// Results of one kind of call: how often each code came, and the first
// result that was not allowed.
class Tally {
public:
    Tally(const char *name, std::set<http_auth_result> allowed)
        : name_(name), allowed_(std::move(allowed)) {}

    void add(http_auth_result res, bool content_ok = true) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_[res];
        if ((allowed_.count(res) == 0 || !content_ok) && unexpected_.empty()) {
            unexpected_ = std::string(name_) + ": " + std::to_string(res) +
                          (content_ok ? "" : " with a faulty text");
        }
    }
    int ok() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_[http_auth_ok];
    }
    std::string unexpected() {
        std::lock_guard<std::mutex> lock(mutex_);
        return unexpected_;
    }
    std::string summary() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text = name_;
        for (const auto &[res, n] : count_) {
            text += " " + std::to_string(res) + ":" + std::to_string(n);
        }
        return text;
    }

private:
    const char *name_;
    std::set<http_auth_result> allowed_;
    std::mutex mutex_;
    std::map<http_auth_result, int> count_;
    std::string unexpected_;
};

// A challenge of either policy: Digest, then Basic when both are allowed.
bool is_challenge(const std::string &text) {
    const std::string realm = get_realm_string_intern();
    const std::string digest = "WWW-Authenticate: Digest realm=\"" + realm + "\", nonce=\"";
    const std::string digest_end = "\", stale=FALSE, qop=\"auth\"";
    const std::string basic = "\r\nWWW-Authenticate: Basic realm=\"" + realm + "\"";
    const size_t nonce_end = digest.size() + HTTP_AUTH_NONCE_SIZE - 1;
    if (text.compare(0, digest.size(), digest) != 0 ||
        text.compare(nonce_end, digest_end.size(), digest_end) != 0) {
        return false;
    }
    const std::string rest = text.substr(nonce_end + digest_end.size());
    return rest.empty() || rest == basic;
}

// Standard error to /dev/null while in scope: the run writes some hundred
// thousand trace lines.
class QuietStderr {
public:
    QuietStderr() : saved_(dup(2)) {
        const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null_fd, 2);
        close(null_fd);
    }
    ~QuietStderr() {
        dup2(saved_, 2);
        close(saved_);
    }
    QuietStderr(const QuietStderr &) = delete;
    QuietStderr &operator=(const QuietStderr &) = delete;

private:
    int saved_;
};

}  // namespace

TEST(Stress, EveryCallGivesAnAllowedResult) {
    ASSERT_EQ(start_server(kBothSchemes), http_auth_ok);
    ASSERT_EQ(http_auth_server_update_passwd_digest("carol", "one", http_auth_passwd_add),
              http_auth_ok);
    ASSERT_EQ(http_auth_init_client(kUser.c_str(), kPassword.c_str(), nullptr, nullptr),
              http_auth_ok);

    // Each Digest client its own nonces; carol's were hashed with "one",
    // which the updater keeps replacing.
    std::vector<std::vector<Request>> clients = {client_requests(kUser, kPassword),
                                                 client_requests(kUser, kPassword),
                                                 client_requests("carol", "one")};
    std::vector<Request> all;
    for (const auto &c : clients) {
        all.insert(all.end(), c.begin(), c.end());
    }
    const std::vector<std::string> hashed = responses(all);
    ASSERT_EQ(hashed.size(), all.size());
    std::vector<std::vector<std::string>> headers(clients.size());
    for (size_t i = 0; i < all.size(); ++i) {
        headers[i / kHeadersPerClient].push_back(authorization(all[i], hashed[i]));
    }

    // A nonce may be refused (a count used before once a client starts its
    // headers again, a nonce pushed out or aged by the many challenges).
    const std::set<http_auth_result> nonce_refusals = {http_auth_bad_nonce, http_auth_stale_nonce};
    auto with = [](std::set<http_auth_result> s, std::set<http_auth_result> more) {
        s.insert(more.begin(), more.end());
        return s;
    };
    // Basic credentials under the Digest-only policy are no Digest ones.
    Tally basic_good("basic good", {http_auth_ok, http_auth_bad_credentials});
    Tally basic_wrong("basic wrong", {http_auth_bad_user_name, http_auth_bad_credentials});
    Tally digest_user("digest auth_user", with(nonce_refusals, {http_auth_ok}));
    Tally digest_request("digest auth_request", with(nonce_refusals, {http_auth_ok}));
    Tally digest_changing("digest of a changing password",
                          with(nonce_refusals, {http_auth_ok, http_auth_bad_credentials}));
    Tally challenges("challenge", {http_auth_ok});
    Tally updates("update", {http_auth_ok});
    Tally client("client", {http_auth_ok});
    Tally client_checks("check of the client's line", with(nonce_refusals, {http_auth_ok}));

    auto quiet = std::make_unique<QuietStderr>();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    auto run = [&](std::function<void()> step) {
        threads.emplace_back([&stop, step] {
            while (!stop) {
                step();
            }
        });
    };
    run([&, n = 0]() mutable {
        char info[400];
        const char *header = n++ % 2 == 0 ? kBasicGood : kBasicWrong;
        (header == kBasicGood ? basic_good : basic_wrong)
            .add(http_auth_server_auth_user(header, "GET", info, sizeof info));
    });
    run([&, n = size_t{0}]() mutable {
        char info[400];
        digest_user.add(http_auth_server_auth_user(headers[0][n++ % headers[0].size()].c_str(),
                                                   "GET", info, sizeof info));
    });
    run([&, n = size_t{0}]() mutable {
        char info[400];
        char user[129];
        int scheme = -1;
        const http_auth_result res =
            http_auth_server_auth_request(headers[1][n++ % headers[1].size()].c_str(), "GET", kUri,
                                          user, sizeof user, &scheme, info, sizeof info);
        digest_request.add(res, res != http_auth_ok || (std::string(user) == kUser &&
                                                        scheme == http_auth_scheme_digest));
    });
    run([&, n = size_t{0}]() mutable {
        char info[400];
        digest_changing.add(http_auth_server_auth_user(headers[2][n++ % headers[2].size()].c_str(),
                                                       "GET", info, sizeof info));
    });
    run([&] {
        char target[400];
        const http_auth_result res = http_auth_server_www_auth(target, sizeof target, http_auth_ok);
        challenges.add(res, res != http_auth_ok || is_challenge(target));
    });
    run([&, n = 0]() mutable {
        updates.add(http_auth_server_update_passwd_digest("carol", n++ % 2 == 0 ? "two" : "one",
                                                          http_auth_passwd_change));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    run([&, n = 0]() mutable {
        replace_config(n++ % 2 == 0 ? kDigestOnly : kBothSchemes);
        http_auth_server_read_policy();
        http_auth_server_read_password_file();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    run([&] {
        char challenge[400];
        if (http_auth_server_www_auth(challenge, sizeof challenge, http_auth_ok) != http_auth_ok) {
            challenges.add(http_auth_other_error);
            return;
        }
        // The Digest challenge's value: after the field name, up to a
        // following Basic challenge.
        std::string value = challenge + std::strlen("WWW-Authenticate: ");
        value = value.substr(0, value.find("\r\n"));
        char line[1000];
        const http_auth_result res =
            http_auth_client_auth_req(value.c_str(), nullptr, kUri, "GET", line, sizeof line);
        client.add(res,
                   res != http_auth_ok || std::strncmp(line, "Authorization: Digest ", 22) == 0);
        if (res == http_auth_ok) {
            char info[400];
            client_checks.add(http_auth_server_auth_user(line, "GET", info, sizeof info));
        }
    });

    std::this_thread::sleep_for(kRunTime);
    stop = true;
    for (auto &thread : threads) {
        thread.join();
    }
    quiet.reset();

    for (Tally *t : {&basic_good, &basic_wrong, &digest_user, &digest_request, &digest_changing,
                     &challenges, &updates, &client, &client_checks}) {
        EXPECT_EQ(t->unexpected(), "") << t->summary();
        std::printf("%s\n", t->summary().c_str());
    }
    // Each kind of call succeeded at least once.
    for (Tally *t : {&basic_good, &digest_user, &digest_request, &challenges, &updates, &client,
                     &client_checks}) {
        EXPECT_GT(t->ok(), 0) << t->summary();
    }
}
