// SPDX-License-Identifier: MIT
// Client session handles: credentials, outcomes (answered, answered because
// stale, refused), the server's rspauth, nextnonce, cut challenges, the
// sized collector and many handles in many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "auth_client.h"
#include "fixtures.h"
#include "hash_reference.h"
#include "http_auth.h"
#include "http_auth_digest_client.h"
#include "syslog_capture.h"

namespace {

using testing_support::SyslogCapture;

constexpr int kErr = 3;
constexpr const char *kUser = "Mufasa";
constexpr const char *kPassword = "Circle of Life";
constexpr const char *kUri = "/dir/index.html";

// Owns a handle for the test.
struct Session {
    explicit Session(int flags = 0, const char *user = kUser, const char *password = kPassword) {
        res = http_auth_client_session_new(user, password, flags, &handle);
    }
    ~Session() { http_auth_client_session_free(handle); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    http_auth_client_session *handle = nullptr;
    http_auth_result res;
};

struct Answer {
    http_auth_result res;
    int outcome;
    std::string line;
};

Answer answer(http_auth_client_session *s, const char *challenge, const char *uri = kUri,
              size_t size = 4096) {
    std::string target(size, '#');
    int outcome = -1;
    http_auth_result res =
        http_auth_client_session_answer(s, challenge, uri, "GET", target.data(), size, &outcome);
    return {res, outcome, target.c_str()};
}

int check(http_auth_client_session *s, const std::string &info, int flags = 0,
          http_auth_result want = http_auth_ok) {
    int verdict = -1;
    EXPECT_EQ(http_auth_client_session_check(s, info.c_str(), flags, &verdict), want);
    return verdict;
}

// The value of a directive of a line (quotes removed); "" when absent.
std::string directive(const std::string &line, const std::string &name) {
    size_t at = line.find(" " + name + "=");
    if (at == std::string::npos) {
        return "";
    }
    at += name.size() + 2;
    if (line[at] == '"') {
        return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    }
    return line.substr(at, line.find(',', at) - at);
}

// H of RFC 7616 section 3.3, by Python's hashlib.
std::string h(const std::string &algorithm, const std::string &text) {
    const char *name = algorithm.rfind("SHA-512-256", 0) == 0 ? "sha512_256"
                       : algorithm.rfind("SHA-256", 0) == 0   ? "sha256"
                                                              : "md5";
    return hash_reference::hashlib_hex(name, text);
}

// rspauth of RFC 7616 section 3.5 for a line sent with qop=auth: the
// request digest with A2 = ":" uri. For -sess, session_cnonce is the cnonce
// of the first request with the nonce.
std::string rspauth_for(const std::string &algorithm, const std::string &line,
                        const std::string &session_cnonce) {
    const std::string realm = directive(line, "realm");
    const std::string nonce = directive(line, "nonce");
    std::string ha1 = h(algorithm, std::string(kUser) + ":" + realm + ":" + kPassword);
    if (algorithm.size() > 5 && algorithm.compare(algorithm.size() - 5, 5, "-sess") == 0) {
        ha1 = h(algorithm, ha1 + ":" + nonce + ":" + session_cnonce);
    }
    return h(algorithm, ha1 + ":" + nonce + ":" + directive(line, "nc") + ":" +
                            directive(line, "cnonce") + ":auth:" +
                            h(algorithm, ":" + directive(line, "uri")));
}

std::string info_block(const std::string &fields) {
    return "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 0\r\n\r\n";
}

std::string challenge_block(const std::string &value, bool proxy = false) {
    return std::string(proxy ? "HTTP/1.1 407 Proxy Authentication Required\r\n"
                              "Proxy-Authenticate: "
                             : "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: ") +
           value + "\r\nContent-Length: 0\r\n\r\n";
}

// ---- Making and freeing handles ---------------------------------------------------

TEST(ClientSessionNew, CredentialsAndFlags) {
    SyslogCapture log;
    struct Case {
        std::string user;
        std::string password;
        int flags;
        http_auth_result res;
    };
    const Case cases[] = {
        {std::string(128, 'u'), std::string(127, 'p'), 0, http_auth_ok},
        {"u", "p", http_auth_session_digest_only | http_auth_session_proxy, http_auth_ok},
        {std::string(129, 'u'), "pw", 0, http_auth_bad_user_name},
        {"a\nb", "pw", 0, http_auth_bad_user_name},
        {"u", std::string(128, 'p'), 0, http_auth_bad_password},
        {"u", "", 0, http_auth_bad_password},
        {"u", "pw", 4, http_auth_bad_input},
        {"u", "pw", -1, http_auth_bad_input},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user.substr(0, 8) + " " + std::to_string(c.flags));
        http_auth_client_session *s = reinterpret_cast<http_auth_client_session *>(&log);
        EXPECT_EQ(http_auth_client_session_new(c.user.c_str(), c.password.c_str(), c.flags, &s),
                  c.res);
        EXPECT_EQ(s != nullptr, c.res == http_auth_ok);
        http_auth_client_session_free(s);
    }
    http_auth_client_session *s = nullptr;
    EXPECT_EQ(http_auth_client_session_new(nullptr, "pw", 0, &s), http_auth_bad_input);
    EXPECT_EQ(http_auth_client_session_new("u", nullptr, 0, &s), http_auth_bad_input);
    EXPECT_EQ(http_auth_client_session_new("u", "pw", 0, nullptr), http_auth_bad_input);
    http_auth_client_session_free(nullptr);
}

void *no_memory(size_t) { return nullptr; }

TEST(ClientSessionNew, OutOfMemory) {
    SyslogCapture log;
    http_auth::session_allocator = no_memory;
    http_auth_client_session *s = nullptr;
    EXPECT_EQ(http_auth_client_session_new("u", "pw", 0, &s), http_auth_other_error);
    http_auth::session_allocator = std::malloc;
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(log.contains(kErr, "No memory for a client session."));
}

// Freeing wipes the handle before its memory goes back.
size_t nonzero_at_free = 0;
size_t size_at_free = 0;

void *remember_size(size_t size) {
    size_at_free = size;
    return std::malloc(size);
}

void inspect_and_free(void *memory) {
    const auto *bytes = static_cast<const unsigned char *>(memory);
    nonzero_at_free = 0;
    for (size_t i = 0; i < size_at_free; ++i) {
        nonzero_at_free += bytes[i] != 0;
    }
    std::free(memory);
}

TEST(ClientSessionNew, FreeWipesEverySecret) {
    http_auth::session_allocator = remember_size;
    http_auth::session_deallocator = inspect_and_free;
    for (const char *challenge : {"Basic realm=\"r\"",
                                  "Digest realm=\"r\", nonce=\"n\", qop=\"auth\", "
                                  "algorithm=SHA-256-sess, userhash=true"}) {
        SCOPED_TRACE(challenge);
        http_auth_client_session *s = nullptr;
        ASSERT_EQ(http_auth_client_session_new(kUser, kPassword, 0, &s), http_auth_ok);
        ASSERT_EQ(answer(s, challenge).res, http_auth_ok);
        const std::string memory(reinterpret_cast<const char *>(s), size_at_free);
        ASSERT_NE(memory.find(kPassword), std::string::npos);
        nonzero_at_free = 1;
        http_auth_client_session_free(s);
        EXPECT_EQ(nonzero_at_free, 0u);
    }
    http_auth::session_allocator = std::malloc;
    http_auth::session_deallocator = std::free;
}

// ---- Against the library's own server ---------------------------------------------

class OwnServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(testing_support::start_server("AUTHENTICATION_POLICY=digest\nQOP=yes\n"
                                                "DIGEST_ALGORITHMS=sha256_md5\n"),
                  http_auth_ok);
        ASSERT_EQ(http_auth_server_update_passwd_digest(kUser, kPassword,
                                                        http_auth_passwd_change),
                  http_auth_ok);
    }
    void TearDown() override { http_auth_close_server(); }

    static std::string challenge(http_auth_result last = http_auth_bad_credentials) {
        char text[512];
        EXPECT_EQ(http_auth_server_www_auth(text, sizeof text, last), http_auth_ok);
        return "HTTP/1.1 401 Unauthorized\r\n" + std::string(text) + "\r\n\r\n";
    }

    // The server's verdict on a line; info receives its Authentication-Info.
    static http_auth_result serve(const std::string &line, std::string *info = nullptr) {
        char user[512];
        char text[1280];
        int scheme = 0;
        http_auth_result res = http_auth_server_auth_request(line.c_str(), "GET", kUri, user,
                                                             sizeof user, &scheme, text,
                                                             sizeof text);
        if (info != nullptr) {
            *info = text[0] != '\0' ? info_block(std::string(text) + "\r\n") : info_block("");
        }
        return res;
    }
};

TEST_F(OwnServer, AnswerCheckAndNextRequests) {
    Session s;
    Answer first = answer(s.handle, challenge().c_str());
    ASSERT_EQ(first.res, http_auth_ok);
    EXPECT_EQ(first.outcome, http_auth_client_answered);
    EXPECT_EQ(directive(first.line, "algorithm"), "SHA-256");
    std::string info;
    ASSERT_EQ(serve(first.line, &info), http_auth_ok);
    EXPECT_EQ(check(s.handle, info), http_auth_info_verified) << info;
    for (const char *nc : {"00000002", "00000003"}) {
        Answer next = answer(s.handle, nullptr);
        ASSERT_EQ(next.res, http_auth_ok);
        EXPECT_EQ(directive(next.line, "nc"), nc);
        EXPECT_EQ(directive(next.line, "nonce"), directive(first.line, "nonce"));
        ASSERT_EQ(serve(next.line, &info), http_auth_ok);
        EXPECT_EQ(check(s.handle, info), http_auth_info_verified);
    }
}

// A wrong password: every 401 after an answer is refused, never answered
// again, except the stale one the server sends to move a refused SHA-256
// answer to MD5 (its README: "a wrong password is refused once more with
// MD5"), which is answered once.
TEST_F(OwnServer, WrongPasswordIsNotAnsweredAgain) {
    SyslogCapture log;
    Session s(0, kUser, "wrong password");
    std::vector<std::string> sent;
    Answer a = answer(s.handle, challenge().c_str());
    while (a.res == http_auth_ok) {
        sent.push_back(a.line);
        const http_auth_result verdict = serve(a.line);
        ASSERT_NE(verdict, http_auth_ok);
        a = answer(s.handle, challenge(verdict).c_str());
        ASSERT_LE(sent.size(), 3u);
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(directive(sent[0], "algorithm"), "SHA-256");
    EXPECT_EQ(directive(sent[1], "algorithm"), "");
    EXPECT_EQ(a.outcome, http_auth_client_refused);
    EXPECT_EQ(a.res, http_auth_bad_credentials);
    EXPECT_EQ(a.line, "");
    EXPECT_TRUE(log.contains(kErr, "WWW-Authenticate challenge not answered: the Digest answer "
                                   "was refused"))
        << log.dump();
}

TEST_F(OwnServer, StaleNonceIsAnsweredOnceMore) {
    Session s;
    Answer first = answer(s.handle, challenge().c_str());
    ASSERT_EQ(serve(first.line), http_auth_ok);
    int verdict = -1;
    ASSERT_EQ(http_auth_client_session_check(s.handle, nullptr, 0, &verdict), http_auth_ok);
    EXPECT_EQ(verdict, http_auth_info_absent);
    Answer fresh = answer(s.handle, challenge(http_auth_stale_nonce).c_str());
    EXPECT_EQ(fresh.outcome, http_auth_client_answered_stale);
    EXPECT_EQ(directive(fresh.line, "nc"), "00000001");
    EXPECT_EQ(serve(fresh.line), http_auth_ok);
    check(s.handle, "");
    // A second stale reply in a row is not answered again.
    Answer stale_again = answer(s.handle, challenge(http_auth_stale_nonce).c_str());
    ASSERT_EQ(stale_again.outcome, http_auth_client_answered_stale);
    EXPECT_EQ(answer(s.handle, challenge(http_auth_stale_nonce).c_str()).outcome,
              http_auth_client_refused);
}

// 8 threads, each with 8 handles of its own, against one server.
TEST_F(OwnServer, ManyHandlesInManyThreads) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&failures] {
            std::vector<http_auth_client_session *> handles(8, nullptr);
            for (auto &handle : handles) {
                if (http_auth_client_session_new(kUser, kPassword, 0, &handle) != http_auth_ok) {
                    ++failures;
                }
            }
            for (int round = 0; round < 5; ++round) {
                for (auto *handle : handles) {
                    // Each handle its own nonce: one nonce answered by
                    // many would be a replay.
                    Answer a = answer(handle, round == 0 ? challenge().c_str() : nullptr);
                    std::string info;
                    int verdict = -1;
                    if (a.res != http_auth_ok || serve(a.line, &info) != http_auth_ok ||
                        http_auth_client_session_check(handle, info.c_str(), 0, &verdict) !=
                            http_auth_ok ||
                        verdict != http_auth_info_verified) {
                        ++failures;
                    }
                }
            }
            for (auto *handle : handles) {
                http_auth_client_session_free(handle);
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

// ---- rspauth ---------------------------------------------------------------------

struct RspauthCase {
    const char *algorithm;
    bool userhash;
};

TEST(ClientRspauth, RightWrongAndMissing) {
    const RspauthCase cases[] = {
        {"MD5", false},      {"MD5-sess", false},        {"SHA-256", false},
        {"SHA-256", true},   {"SHA-512-256-sess", false}, {"SHA-512-256-sess", true},
    };
    for (const RspauthCase &c : cases) {
        for (bool proxy : {false, true}) {
            SCOPED_TRACE(std::string(c.algorithm) + (c.userhash ? ", userhash" : "") +
                         (proxy ? ", proxy" : ""));
            const std::string value = std::string("Digest realm=\"r\", nonce=\"n1\", ") +
                                      "qop=\"auth\", algorithm=" + c.algorithm +
                                      (c.userhash ? ", userhash=true" : "");
            Session s(proxy ? http_auth_session_proxy : 0);
            const char *field = proxy ? "Proxy-Authentication-Info: " : "Authentication-Info: ";
            const Answer first = answer(s.handle, challenge_block(value, proxy).c_str());
            ASSERT_EQ(first.res, http_auth_ok) << first.line;
            EXPECT_EQ(first.line.rfind(proxy ? "Proxy-Authorization: Digest " : "Authorization: Digest ", 0), 0u);
            const std::string session_cnonce = directive(first.line, "cnonce");
            const std::string right = rspauth_for(c.algorithm, first.line, session_cnonce);
            const std::string common = "qop=auth, cnonce=\"" + session_cnonce + "\", nc=00000001";
            // Right, in either case of its hex digits.
            EXPECT_EQ(check(s.handle, info_block(field + common + ", rspauth=\"" + right + "\"\r\n")),
                      http_auth_info_verified);
            // Wrong: one digit changed, and a forged nextnonce not taken up.
            Answer second = answer(s.handle, nullptr);
            std::string wrong = rspauth_for(c.algorithm, second.line, session_cnonce);
            wrong[5] = wrong[5] == '0' ? '1' : '0';
            EXPECT_EQ(check(s.handle, info_block(std::string(field) + "nextnonce=\"forged\", rspauth=\"" +
                                                 wrong + "\"\r\n")),
                      http_auth_info_wrong);
            Answer third = answer(s.handle, nullptr);
            EXPECT_EQ(directive(third.line, "nonce"), "n1");
            EXPECT_EQ(directive(third.line, "nc"), "00000003");
            // The right rspauth of another request (the nc of the second)
            // does not prove this one.
            const std::string of_second = rspauth_for(c.algorithm, second.line, session_cnonce);
            EXPECT_EQ(check(s.handle, info_block(std::string(field) + "rspauth=\"" + of_second +
                                                 "\"\r\n")),
                      http_auth_info_wrong);
            // Missing: no field, or a field of the other kind.
            Answer fourth = answer(s.handle, nullptr);
            EXPECT_EQ(check(s.handle, info_block("")), http_auth_info_absent);
            Answer fifth = answer(s.handle, nullptr);
            const char *other = proxy ? "Authentication-Info: " : "Proxy-Authentication-Info: ";
            EXPECT_EQ(check(s.handle, info_block(std::string(other) + "rspauth=\"" +
                                                 rspauth_for(c.algorithm, fifth.line,
                                                             session_cnonce) +
                                                 "\"\r\n")),
                      http_auth_info_absent);
            // A verified nextnonce is taken up: count 1, a new session key.
            Answer sixth = answer(s.handle, nullptr);
            std::string upper = rspauth_for(c.algorithm, sixth.line, session_cnonce);
            for (char &ch : upper) {
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            }
            EXPECT_EQ(check(s.handle, info_block(std::string(field) + "nextnonce=\"n2\", rspauth=\"" +
                                                 upper + "\", cnonce=\"" +
                                                 directive(sixth.line, "cnonce") +
                                                 "\", nc=00000006, qop=auth\r\n")),
                      http_auth_info_verified);
            Answer seventh = answer(s.handle, nullptr);
            EXPECT_EQ(directive(seventh.line, "nonce"), "n2");
            EXPECT_EQ(directive(seventh.line, "nc"), "00000001");
            EXPECT_EQ(check(s.handle, info_block(std::string(field) + "rspauth=\"" +
                                                 rspauth_for(c.algorithm, seventh.line,
                                                             directive(seventh.line, "cnonce")) +
                                                 "\"\r\n")),
                      http_auth_info_verified);
            (void)fourth;
        }
    }
}

TEST(ClientRspauth, MismatchedDirectivesAndUncheckedNextnonce) {
    Session s;
    const Answer a = answer(s.handle, "Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"");
    const std::string cnonce = directive(a.line, "cnonce");
    const std::string right = rspauth_for("MD5", a.line, cnonce);
    // The same rspauth beside the cnonce or nc of another request.
    EXPECT_EQ(check(s.handle, "Authentication-Info: rspauth=\"" + right +
                                  "\", cnonce=\"other\", nc=00000001"),
              http_auth_info_wrong);
    const Answer b = answer(s.handle, nullptr);
    EXPECT_EQ(check(s.handle, "rspauth=\"" + rspauth_for("MD5", b.line, cnonce) +
                                  "\", nc=00000001"),
              http_auth_info_wrong);
    // Nothing answered since the last check: any rspauth is wrong.
    EXPECT_EQ(check(s.handle, "rspauth=\"" + rspauth_for("MD5", b.line, cnonce) + "\""),
              http_auth_info_wrong);
    // Asked not to check: the nextnonce is taken up all the same.
    (void)answer(s.handle, nullptr);
    EXPECT_EQ(check(s.handle, "nextnonce=\"n9\"", http_auth_info_unchecked),
              http_auth_info_absent);
    EXPECT_EQ(directive(answer(s.handle, nullptr).line, "nonce"), "n9");
    // A nextnonce that could not be sent back is refused.
    SyslogCapture log;
    EXPECT_EQ(check(s.handle, "nextnonce=\"a\x01b\"", http_auth_info_unchecked,
                    http_auth_bad_input),
              http_auth_info_absent);
    EXPECT_TRUE(log.contains(
        kErr, "Control character in the 'nextnonce' value of the Authentication-Info header"));
    EXPECT_EQ(directive(answer(s.handle, nullptr).line, "nonce"), "n9");
    int verdict = -1;
    EXPECT_EQ(http_auth_client_session_check(nullptr, "", 0, &verdict), http_auth_bad_input);
    EXPECT_EQ(http_auth_client_session_check(s.handle, "", 2, &verdict), http_auth_bad_input);
}

// ---- Outcomes -----------------------------------------------------------------------

TEST(ClientSessionOutcome, Table) {
    SyslogCapture log;
    const std::string digest = "Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"";
    {
        // No challenge yet: nothing to send.
        Session s;
        Answer a = answer(s.handle, nullptr);
        EXPECT_EQ(a.res, http_auth_not_found);
        EXPECT_EQ(a.outcome, http_auth_client_failed);
    }
    {
        // Basic after Digest, and Basic to a Digest-only handle: refused.
        Session s;
        ASSERT_EQ(answer(s.handle, digest.c_str()).outcome, http_auth_client_answered);
        Answer a = answer(s.handle, "Basic realm=\"r\"");
        EXPECT_EQ(a.outcome, http_auth_client_refused);
        EXPECT_EQ(a.res, http_auth_unknown_scheme);
        Session only(http_auth_session_digest_only);
        EXPECT_EQ(answer(only.handle, "Basic realm=\"r\"").outcome, http_auth_client_refused);
        EXPECT_TRUE(log.contains(kErr, "WWW-Authenticate challenge not answered: Digest only"));
    }
    {
        // Basic: refused credentials are not sent again; the next request
        // sends them unasked.
        Session s;
        Answer a = answer(s.handle, "Basic realm=\"r\"");
        EXPECT_EQ(a.line, "Authorization: Basic TXVmYXNhOkNpcmNsZSBvZiBMaWZl");
        EXPECT_EQ(answer(s.handle, "Basic realm=\"r\"").outcome, http_auth_client_refused);
        EXPECT_EQ(answer(s.handle, nullptr).line, a.line);
    }
    {
        // A stale challenge that offers the nonce just answered is refused.
        Session s;
        ASSERT_EQ(answer(s.handle, digest.c_str()).outcome, http_auth_client_answered);
        EXPECT_EQ(answer(s.handle, (digest + ", stale=true").c_str()).outcome,
                  http_auth_client_refused);
    }
    {
        // Failures leave no line and say failed.
        Session s;
        Answer hostile = answer(s.handle, "Digest realm=\"r\", nonce=\"a\x01\"");
        EXPECT_EQ(hostile.res, http_auth_bad_input);
        EXPECT_EQ(hostile.outcome, http_auth_client_failed);
        Answer small = answer(s.handle, digest.c_str(), kUri, 40);
        EXPECT_EQ(small.res, http_auth_mem_target_too_small);
        EXPECT_EQ(small.outcome, http_auth_client_failed);
        EXPECT_EQ(small.line, "");
        Answer none = answer(s.handle, "NTLM");
        EXPECT_EQ(none.res, http_auth_unknown_scheme);
        int outcome = -1;
        char line[8];
        EXPECT_EQ(http_auth_client_session_answer(nullptr, digest.c_str(), kUri, "GET", line,
                                                  sizeof line, &outcome),
                  http_auth_bad_input);
        EXPECT_EQ(outcome, http_auth_client_failed);
    }
}

// Two handles of one process never disturb each other's sessions.
TEST(ClientSessionOutcome, HandlesKeepTheirOwnState) {
    Session a;
    Session b(0, "other", "pw");
    ASSERT_EQ(answer(a.handle, "Digest realm=\"a\", nonce=\"na\", qop=\"auth\"").res, http_auth_ok);
    ASSERT_EQ(answer(b.handle, "Digest realm=\"b\", nonce=\"nb\", qop=\"auth\"").res, http_auth_ok);
    for (const char *nc : {"00000002", "00000003"}) {
        check(a.handle, "");
        check(b.handle, "");
        const Answer la = answer(a.handle, nullptr);
        const Answer lb = answer(b.handle, nullptr);
        EXPECT_EQ(directive(la.line, "nonce"), "na");
        EXPECT_EQ(directive(lb.line, "nonce"), "nb");
        EXPECT_EQ(directive(la.line, "nc"), nc);
        EXPECT_EQ(directive(lb.line, "username"), "other");
    }
}

// ---- Cut challenges ----------------------------------------------------------------

const std::string kThree =
    "Digest realm=\"r\", nonce=\"n1\", qop=\"auth\", algorithm=SHA-384, "
    "Digest realm=\"r\", nonce=\"n2\", qop=\"auth\", opaque=\"o2\", algorithm=SHA-256, "
    "Basic realm=\"r\"";

// The answer to the whole header: the second challenge, with everything
// it carries.
void expect_whole_answer(const Answer &a) {
    ASSERT_EQ(a.res, http_auth_ok);
    EXPECT_EQ(directive(a.line, "nonce"), "n2");
    EXPECT_EQ(directive(a.line, "algorithm"), "SHA-256");
    EXPECT_EQ(directive(a.line, "opaque"), "o2");
    EXPECT_EQ(directive(a.line, "qop"), "auth");
}

// Every cut point of the reply's header block: only whole fields are
// read, so the answer is the whole header's or none.
TEST(ClientCut, EveryCutPointOfTheHeaderBlock) {
    const std::string block = "HTTP/1.1 401 Unauthorized\r\n"
                              "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"auth\", "
                              "algorithm=SHA-384\r\n"
                              "WWW-Authenticate: Digest realm=\"r\", nonce=\"n2\", qop=\"auth\", "
                              "opaque=\"o2\", algorithm=SHA-256\r\n"
                              "WWW-Authenticate: Basic realm=\"r\"\r\n\r\n";
    const size_t second_end = block.find("\r\nWWW-Authenticate: Basic");
    for (size_t n = 0; n <= block.size(); ++n) {
        SCOPED_TRACE(n);
        Session s;
        const Answer a = answer(s.handle, block.substr(0, n).c_str());
        if (n >= second_end + 2) {
            expect_whole_answer(a);
        } else {
            EXPECT_NE(a.res, http_auth_ok) << a.line;
            EXPECT_EQ(a.line, "");
        }
    }
}

// Every cut point of the collected value: a text that ends inside a quoted
// string, after "name=", inside a name or after a comma is never answered
// (nor with Basic). A value cut right after a whole parameter cannot be
// told from a whole one; it is answered as it reads (hand in the reply's
// header block, or collect with http_auth_header_field_h, to rule that
// out: the two tests above and below).
TEST(ClientCut, EveryCutPointOfTheValue) {
    SyslogCapture log;
    int cut_logged = 0;
    for (size_t n = 0; n <= kThree.size(); ++n) {
        const std::string text = kThree.substr(0, n);
        SCOPED_TRACE(text);
        Session s;
        const Answer a = answer(s.handle, text.c_str());
        cut_logged += log.count(kErr, "The WWW-Authenticate header ends inside a challenge (cut "
                                      "short); not answered");
        log.clear();
        if (a.res != http_auth_ok) {
            EXPECT_EQ(a.line, "");
            continue;
        }
        // Answered: the text ends where a whole value ends, and the line
        // carries Digest (never Basic) with the answered challenge's nonce
        // as it stands.
        if (n >= kThree.find(", Basic")) {
            // What is cut follows the answered challenge.
            expect_whole_answer(a);
            continue;
        }
        const std::string rest = kThree.substr(n);
        EXPECT_TRUE(rest.empty() || rest[0] == ',') << rest;
        EXPECT_EQ(a.line.rfind("Authorization: Digest ", 0), 0u) << a.line;
        const std::string nonce = directive(a.line, "nonce");
        EXPECT_TRUE(nonce == "n1" || nonce == "n2") << nonce;
        if (nonce == "n2") {
            EXPECT_EQ(directive(a.line, "opaque"),
                      text.find("opaque=\"o2\"") != std::string::npos ? "o2" : "");
        }
    }
    EXPECT_GT(cut_logged, 10);
}

// The sized collector never cuts: a too small target gets the size needed.
TEST(ClientCut, SizedCollector) {
    const std::string block = challenge_block(kThree) + "WWW-Authenticate: Negotiate\r\n\r\n";
    const std::string whole = "WWW-Authenticate: " + kThree + ", Negotiate";
    for (size_t size = 1; size <= whole.size() + 1; ++size) {
        SCOPED_TRACE(size);
        std::string target(size, '#');
        http_auth_result res =
            http_auth_header_field_h(block.c_str(), "WWW-Authenticate", target.data(), size);
        if (size <= whole.size()) {
            EXPECT_EQ(res, static_cast<http_auth_result>(whole.size() + 1));
            EXPECT_EQ(target, std::string(size, '#'));
        } else {
            ASSERT_EQ(res, http_auth_ok);
            EXPECT_EQ(std::string(target.c_str()), whole);
            Session s;
            expect_whole_answer(answer(s.handle, target.c_str()));
        }
    }
    char target[16];
    EXPECT_EQ(http_auth_header_field_h(block.c_str(), "Authentication-Info", target, sizeof target),
              http_auth_other_error);
    EXPECT_EQ(http_auth_header_field_h(block.c_str(), "", target, sizeof target),
              http_auth_bad_input);
    EXPECT_EQ(http_auth_header_field_h(nullptr, "X", target, sizeof target), http_auth_bad_input);
    EXPECT_EQ(http_auth_header_field_h(block.c_str(), "X", target, 0), http_auth_bad_input);
}

TEST(ClientCut, ProxyAuthenticationInfoCollector) {
    const std::string block = "HTTP/1.1 200 OK\r\nProxy-Authentication-Info: nextnonce=\"a\"\r\n"
                              "Authentication-Info: nextnonce=\"b\"\r\n"
                              "Proxy-Authentication-Info: rspauth=\"c\"\r\n\r\n";
    char target[128];
    ASSERT_EQ(http_auth_proxy_authentication_info_h(block.c_str(), target, sizeof target),
              http_auth_ok);
    EXPECT_STREQ(target, "Proxy-Authentication-Info: nextnonce=\"a\", rspauth=\"c\"");
    EXPECT_EQ(http_auth_proxy_authentication_info_h("HTTP/1.1 200 OK\r\n\r\n", target,
                                                    sizeof target),
              http_auth_other_error);
}

// ---- Fields of a header block ----------------------------------------------------

// "WWW-Authenticate:" or "Authentication-Info:" inside the value of another
// field (a server's error text or a reflected URL, a folded line) is no
// field: only a field that begins a line is read.
TEST(ClientHeaderBlock, FieldNamesInsideAnotherValueAreNoFields) {
    const char *reflected[] = {
        "X-Help: send WWW-Authenticate: Basic realm=\"x\"\r\n",
        "X-Help: send\r\n WWW-Authenticate: Basic realm=\"x\"\r\n",
        "Location: /login?WWW-Authenticate: Basic realm=\"x\"\r\n",
    };
    for (const char *field : reflected) {
        SCOPED_TRACE(field);
        // Only SHA-384 is really offered: nothing to answer, least of all
        // Basic with the password.
        const std::string sha384 = std::string("HTTP/1.1 401 Unauthorized\r\n") + field +
                                   "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", "
                                   "qop=\"auth\", algorithm=SHA-384\r\n\r\n";
        Session s;
        const Answer refused = answer(s.handle, sha384.c_str());
        EXPECT_EQ(refused.res, http_auth_other_error) << refused.line;
        EXPECT_EQ(refused.line, "");
        // Nor is it taken for a proxy's challenge.
        std::string proxy_text = std::string("HTTP/1.1 407 Proxy Authentication Required\r\n") +
                                 field;
        proxy_text.replace(proxy_text.find("WWW-"), 4, "Proxy-");
        Session p(http_auth_session_proxy);
        EXPECT_EQ(answer(p.handle, (proxy_text + "\r\n").c_str()).res, http_auth_unknown_scheme);
    }
    // A block without any challenge field has no challenge, whatever its
    // other fields say; neither has one without any Authentication-Info.
    for (const char *block : {"HTTP/1.1 401 Unauthorized\r\nX-Help: Basic realm=\"x\"\r\n\r\n",
                              "X-Help: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n"}) {
        SCOPED_TRACE(block);
        Session s;
        const Answer a = answer(s.handle, block);
        EXPECT_EQ(a.res, http_auth_unknown_scheme) << a.line;
        EXPECT_EQ(a.line, "");
    }
    // A field at the very start of the text is a field.
    Session s;
    const Answer first = answer(s.handle, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", "
                                          "qop=\"auth\"\r\n\r\n");
    ASSERT_EQ(first.res, http_auth_ok) << first.line;
    EXPECT_EQ(directive(first.line, "nonce"), "n1");
    // A wrong rspauth in another field's value neither spoils the real
    // field after it nor counts on its own.
    const std::string right = rspauth_for("MD5", first.line, directive(first.line, "cnonce"));
    const std::string fake = "X-Note: Authentication-Info: rspauth=\"" + std::string(32, '0') +
                             "\", nextnonce=\"forged\"\r\n";
    EXPECT_EQ(check(s.handle, info_block(fake + "Authentication-Info: rspauth=\"" + right +
                                         "\", qop=auth, nc=00000001, cnonce=\"" +
                                         directive(first.line, "cnonce") + "\"\r\n")),
              http_auth_info_verified);
    const Answer second = answer(s.handle, nullptr);
    EXPECT_EQ(directive(second.line, "nonce"), "n1");
    EXPECT_EQ(check(s.handle, info_block(fake)), http_auth_info_absent);
    EXPECT_EQ(directive(answer(s.handle, nullptr).line, "nonce"), "n1");
    EXPECT_EQ(check(s.handle, "X-Note: see Authentication-Info: rspauth=\"0\"\r\n\r\n"),
              http_auth_info_absent);
}

}  // namespace
