// SPDX-License-Identifier: MIT
// Client side through the exported interface: hostile challenge values,
// lists of challenges, sessions that follow the server, slots without
// credentials or restricted to Digest, and the grammar of the line.
//
// Every expected line is computed here from RFC 2617 with md5sum: HA1 =
// MD5(unq(username) ":" unq(realm) ":" password), for MD5-sess MD5(HA1 ":"
// unq(nonce) ":" cnonce), HA2 = MD5(method ":" uri), and the response
// MD5(HA1 ":" unq(nonce) ":" nc ":" cnonce ":" qop ":" HA2), or without qop
// MD5(HA1 ":" unq(nonce) ":" HA2). For SHA-256 and SHA-512-256 (RFC 7616)
// the same formulas with Python's hashlib sha256 and sha512_256 as H;
// with userhash the user name is H(username ":" unq(realm)) (RFC 7616
// section 3.4.4). unq() takes the quotes away and each quoted-pair stands
// for its character (RFC 2616 section 2.2); in the line the server's
// values go back as received.
#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"
#include "hash_reference.h"
#include "http_auth.h"
#include "syslog_capture.h"

namespace {

using testing_support::md5_hex;
using testing_support::SyslogCapture;

constexpr int kErr = 3;
constexpr const char *kUser = "Mufasa";
constexpr const char *kPassword = "Circle Of Life";

struct Answer {
    http_auth_result res;
    std::string line;
};

Answer answer(const std::string &challenge, const char *info = nullptr, bool proxy = false,
              const char *uri = "/dir/index.html", const char *method = "GET") {
    std::string target(4096, '#');
    http_auth_result res =
        (proxy ? http_auth_client_proxy_auth_req : http_auth_client_auth_req)(
            challenge.c_str(), info, uri, method, target.data(), target.size());
    return {res, target.c_str()};
}

// The value of a directive of a built line, as it stands in the line
// (quoted-pairs kept); "" when absent.
std::string directive(const std::string &line, const std::string &name) {
    size_t at = line.find(", " + name + "=");
    if (at == std::string::npos) {
        at = line.find(" " + name + "=");
        if (at == std::string::npos) {
            return "";
        }
        at += name.size() + 2;
    } else {
        at += name.size() + 3;
    }
    if (line[at] != '"') {
        return line.substr(at, line.find(',', at) - at);
    }
    std::string value;
    for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\') {
            value += line[i++];
        }
        value += line[i];
    }
    return value;
}

std::string unq(const std::string &value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            ++i;
        }
        out += value[i];
    }
    return out;
}

// What the line should carry. Wire forms (as the server sent them).
struct Expected {
    std::string realm;
    std::string nonce;
    std::string opaque;     // "" when the line has none
    std::string algorithm;  // "" when the line has none
    bool qop = true;
    std::string nc = "00000001";
    std::string user = kUser;  // raw user name
    std::string password = kPassword;
    std::string prefix = "Authorization: ";
    std::string uri = "/dir/index.html";
    std::string method = "GET";
    std::string session_cnonce;  // MD5-sess: the cnonce of the nonce's first request
    bool userhash = false;       // the line names the user by H(user ":" realm)
};

std::string escaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string lower(std::string text) {
    for (char &c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// H of the algorithm (RFC 7616 section 3.3), independently of the library.
// Each value is computed once per test process.
std::string hash_of(const std::string &algorithm, const std::string &text) {
    const std::string a = lower(algorithm);
    const char *name = a.rfind("sha-512-256", 0) == 0 ? "sha512_256"
                       : a.rfind("sha-256", 0) == 0   ? "sha256"
                                                      : nullptr;
    if (name == nullptr) {
        return md5_hex(text);
    }
    static std::map<std::string, std::string> known;
    const std::string key = std::string(name) + '\n' + text;
    auto it = known.find(key);
    if (it == known.end()) {
        it = known.emplace(key, hash_reference::hashlib_hex(name, text)).first;
    }
    return it->second;
}

// The exact line for e, with the cnonce that the line itself carries.
std::string expected_line(const Expected &e, const std::string &line) {
    const std::string cnonce = directive(line, "cnonce");
    const std::string &alg = e.algorithm;
    std::string ha1 = hash_of(alg, e.user + ":" + unq(e.realm) + ":" + e.password);
    const std::string a = lower(alg);
    if (a.size() > 5 && a.compare(a.size() - 5, 5, "-sess") == 0) {
        ha1 = hash_of(alg, ha1 + ":" + unq(e.nonce) + ":" +
                               (e.session_cnonce.empty() ? cnonce : e.session_cnonce));
    }
    const std::string ha2 = hash_of(alg, e.method + ":" + e.uri);
    const std::string response =
        e.qop ? hash_of(alg, ha1 + ":" + unq(e.nonce) + ":" + e.nc + ":" + cnonce + ":auth:" +
                                 ha2)
              : hash_of(alg, ha1 + ":" + unq(e.nonce) + ":" + ha2);
    const std::string user =
        e.userhash ? hash_of(alg, e.user + ":" + unq(e.realm)) : escaped(e.user);
    std::string out = e.prefix + "Digest realm=\"" + e.realm + "\", username=\"" + user +
                      "\", nonce=\"" + e.nonce + "\", uri=\"" + e.uri + "\"";
    if (!e.opaque.empty()) {
        out += ", opaque=\"" + e.opaque + "\"";
    }
    if (!e.algorithm.empty()) {
        out += ", algorithm=" + e.algorithm;
    }
    if (e.qop) {
        out += ", qop=auth, nc=" + e.nc + ", cnonce=\"" + cnonce + "\"";
    }
    return out + ", response=\"" + response + "\"" + (e.userhash ? ", userhash=true" : "");
}

// A header block of a 401 (or 407) reply with the given fields.
std::string reply_block(const std::vector<std::string> &fields) {
    std::string block = "HTTP/1.1 401 Unauthorized\r\nServer: test\r\n";
    for (const std::string &field : fields) {
        block += field + "\r\n";
    }
    return block + "Content-Length: 0\r\n\r\n";
}

std::string collect(bool proxy, const std::string &block) {
    std::string target(4096, '\0');
    const http_auth_result res =
        (proxy ? http_auth_proxy_authenticate_h : http_auth_www_authenticate_h)(
            block.c_str(), target.data(), target.size());
    return res == http_auth_ok ? std::string(target.c_str()) : std::string();
}

void init_both() {
    ASSERT_EQ(http_auth_init_client(kUser, kPassword, kUser, kPassword), http_auth_ok);
}

// ---- Hostile values ---------------------------------------------------------

struct HostileCase {
    const char *what;
    std::string value;         // the challenge, raw
    http_auth_result raw;      // result for the raw value
    http_auth_result via_block;  // result when sent in a header block and collected
    Expected line;             // the line when the result is http_auth_ok
    const char *message;       // logged, or null
};

TEST(ClientHostile, ValuesThatWouldBreakTheLine) {
    const std::string tail = ", qop=\"auth\"";
    Expected plain;
    plain.realm = "r";
    plain.nonce = "n";
    Expected escaped_quote = plain;
    escaped_quote.realm = "a\\\"b";
    escaped_quote.nonce = "n1";
    Expected escaped_backslash = plain;
    escaped_backslash.nonce = "n\\\\";
    escaped_backslash.opaque = "o\\\"p";
    const char *control_nonce = "Control character in the 'nonce' value of the ";
    const HostileCase cases[] = {
        {"CR", "Digest realm=\"r\", nonce=\"ab\rc\"" + tail, http_auth_bad_input,
         http_auth_bad_input, {}, control_nonce},
        {"LF", "Digest realm=\"r\nX-Injected: 1\", nonce=\"n\"" + tail, http_auth_bad_input,
         http_auth_bad_input, {}, "Control character in the 'realm' value of the "},
        // In a header block the CRLF ends the field: the nonce is then cut
        // and cannot be read.
        {"CRLF", "Digest realm=\"r\", nonce=\"ab\r\nX-Injected: 1\"" + tail,
         http_auth_bad_input, http_auth_other_error, {}, nullptr},
        {"CRLF in opaque", "Digest realm=\"r\", opaque=\"o\r\nX: 1\", nonce=\"n\"" + tail,
         http_auth_bad_input, http_auth_other_error, {}, nullptr},
        {"folded line", "Digest realm=\"r\", nonce=\"ab\r\n cd\"" + tail, http_auth_bad_input,
         http_auth_bad_input, {}, control_nonce},
        // A NUL ends the text: the quoted nonce is not closed (in a block
        // the field has no end and gives nothing).
        {"NUL cut", std::string("Digest realm=\"r\", nonce=\"ab\0cd\"", 31) + tail,
         http_auth_other_error, http_auth_unknown_scheme, {}, nullptr},
        {"control character", "Digest realm=\"r\x01\", nonce=\"n\"" + tail, http_auth_bad_input,
         http_auth_bad_input, {}, "Control character in the 'realm' value of the "},
        {"DEL in qop", "Digest realm=\"r\", nonce=\"n\", qop=\"auth\x7f\"", http_auth_bad_input,
         http_auth_bad_input, {}, "Control character in the 'qop' value of the "},
        {"escape in algorithm", "Digest realm=\"r\", nonce=\"n\", algorithm=\"MD5\x1b\"" + tail,
         http_auth_bad_input, http_auth_bad_input, {},
         "Control character in the 'algorithm' value of the "},
        {"tab in opaque", "Digest realm=\"r\", nonce=\"n\", opaque=\"a\tb\"" + tail,
         http_auth_bad_input, http_auth_bad_input, {},
         "Control character in the 'opaque' value of the "},
        // Quoted-pairs: the value is read whole, the nonce after an escaped
        // quote is found, and the line carries the values as received.
        {"escaped quote", "Digest realm=\"a\\\"b\", nonce=\"n1\"" + tail, http_auth_ok,
         http_auth_ok, escaped_quote, nullptr},
        {"escaped backslash",
         "Digest realm=\"r\", nonce=\"n\\\\\", opaque=\"o\\\"p\"" + tail, http_auth_ok,
         http_auth_ok, escaped_backslash, nullptr},
    };
    for (const HostileCase &c : cases) {
        for (bool proxy : {false, true}) {
            for (bool via_block : {false, true}) {
                SCOPED_TRACE(std::string(c.what) + (proxy ? ", proxy" : ", server") +
                             (via_block ? ", collected" : ", raw"));
                init_both();
                SyslogCapture log;
                const std::string field =
                    (proxy ? "Proxy-Authenticate: " : "WWW-Authenticate: ") + c.value;
                const std::string challenge =
                    via_block ? collect(proxy, reply_block({field})) : c.value;
                const Answer a = answer(challenge, nullptr, proxy);
                const http_auth_result want = via_block ? c.via_block : c.raw;
                EXPECT_EQ(a.res, want);
                if (want != http_auth_ok) {
                    EXPECT_EQ(a.line, "");
                    continue;
                }
                Expected e = c.line;
                e.prefix = proxy ? "Proxy-Authorization: " : "Authorization: ";
                EXPECT_EQ(a.line, expected_line(e, a.line));
                if (c.message != nullptr && want == http_auth_bad_input) {
                    EXPECT_TRUE(log.contains_prefix(kErr, c.message)) << log.dump();
                }
            }
        }
    }
}

TEST(ClientHostile, MessagesNameTheHeader) {
    init_both();
    SyslogCapture log;
    EXPECT_EQ(answer("Digest realm=\"r\", nonce=\"a\rb\"").res, http_auth_bad_input);
    EXPECT_TRUE(log.contains(
        kErr, "Control character in the 'nonce' value of the WWW-Authenticate header"))
        << log.dump();
    EXPECT_EQ(answer("Digest realm=\"r\", nonce=\"a\nb\"", nullptr, true).res,
              http_auth_bad_input);
    EXPECT_TRUE(log.contains(
        kErr, "Control character in the 'nonce' value of the Proxy-Authenticate header"))
        << log.dump();
}

// The nextnonce of Authentication-Info goes into the line as well.
TEST(ClientHostile, NextnonceWithALineBreak) {
    init_both();
    SyslogCapture log;
    const std::string challenge = "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"";
    ASSERT_EQ(answer(challenge).res, http_auth_ok);
    for (const char *info : {"nextnonce=\"x\r\nEvil: 1\"", "nextnonce=\"x\r\n y\"",
                             "qop=auth, nextnonce=\"\x01\""}) {
        SCOPED_TRACE(testing::PrintToString(std::string(info)));
        const Answer a = answer(challenge, info);
        EXPECT_EQ(a.res, http_auth_bad_input);
        EXPECT_EQ(a.line, "");
    }
    EXPECT_TRUE(log.contains(
        kErr, "Control character in the 'nextnonce' value of the Authentication-Info header"))
        << log.dump();
    // The refused answers changed nothing: the count goes on from 1.
    const Answer next = answer(challenge);
    Expected e;
    e.realm = "r";
    e.nonce = "n";
    e.nc = "00000002";
    EXPECT_EQ(next.line, expected_line(e, next.line));
}

// ---- Lists of challenges ------------------------------------------------------

struct ListCase {
    const char *what;
    std::vector<std::string> fields;  // WWW-Authenticate values, one field each
    http_auth_result res;
    Expected line;        // Digest answer
    bool basic = false;   // the answer is Basic
};

Expected digest(const std::string &realm, const std::string &nonce, const std::string &opaque,
                const std::string &algorithm, bool qop) {
    Expected e;
    e.realm = realm;
    e.nonce = nonce;
    e.opaque = opaque;
    e.algorithm = algorithm;
    e.qop = qop;
    return e;
}

TEST(ClientChallengeList, BestChallengeWithItsOwnParameters) {
    const std::string sha =
        "Digest realm=\"r1\", nonce=\"n1\", algorithm=SHA-256, qop=\"auth\", opaque=\"o1\"";
    const std::string md5 =
        "Digest realm=\"r2\", nonce=\"n2\", algorithm=MD5, qop=\"auth\", opaque=\"o2\"";
    const std::string basic = "Basic realm=\"b\"";
    const ListCase cases[] = {
        // The first challenge that can be answered, in the server's order.
        {"SHA-256 then MD5, one field", {sha + ", " + md5}, http_auth_ok,
         digest("r1", "n1", "o1", "SHA-256", true)},
        {"SHA-256 then MD5, two fields", {sha, md5}, http_auth_ok,
         digest("r1", "n1", "o1", "SHA-256", true)},
        {"MD5 then SHA-256", {md5 + ", " + sha}, http_auth_ok,
         digest("r2", "n2", "o2", "MD5", true)},
        {"SHA-512-256-sess first",
         {"Digest realm=\"r1\", nonce=\"n1\", algorithm=SHA-512-256-sess, qop=\"auth\"",
          "Digest nonce=\"n3\", algorithm=\"md5-sess\", realm=\"r3\""},
         http_auth_ok, digest("r1", "n1", "", "SHA-512-256-sess", true)},
        {"unknown algorithm first",
         {"Digest realm=\"r1\", nonce=\"n1\", algorithm=SHA-384, qop=\"auth\"",
          "Digest nonce=\"n3\", algorithm=\"md5-sess\", realm=\"r3\""},
         http_auth_ok, digest("r3", "n3", "", "md5-sess", false)},
        {"Digest unanswerable, then Basic",
         {"Digest realm=\"r1\", nonce=\"n1\", qop=\"auth-int\"", basic}, http_auth_ok, {}, true},
        {"Basic then Digest", {basic + ", " + md5}, http_auth_ok,
         digest("r2", "n2", "o2", "MD5", true)},
        // The algorithm of the second challenge is not read for the first.
        {"algorithm bound to its challenge",
         {"Digest realm=\"r\", nonce=\"n1\", qop=\"auth\", Digest realm=\"s\", nonce=\"n2\", "
          "algorithm=SHA-256"},
         http_auth_ok, digest("r", "n1", "", "", true)},
        // Nor its opaque and qop.
        {"opaque and qop bound to their challenge",
         {"Digest realm=\"r\", nonce=\"n1\", Digest realm=\"s\", nonce=\"n2\", opaque=\"o\", "
          "qop=\"auth\""},
         http_auth_ok, digest("r", "n1", "", "", false)},
        {"another scheme's parameters",
         {"Newauth realm=\"x\", nonce=\"bad\", qop=\"auth\", Digest realm=\"r\", nonce=\"n\""},
         http_auth_ok, digest("r", "n", "", "", false)},
        {"no nonce in the first Digest challenge",
         {"Digest realm=\"r1\", qop=\"auth\"", "Digest realm=\"r2\", nonce=\"n2\""},
         http_auth_ok, digest("r2", "n2", "", "", false)},
        {"no Digest challenge can be answered",
         {"Digest realm=\"r1\", nonce=\"n1\", algorithm=SHA-384", "Digest nonce=\"n2\""},
         http_auth_other_error, {}},
        {"neither scheme", {"Negotiate", "NTLM"}, http_auth_unknown_scheme, {}},
    };
    for (const ListCase &c : cases) {
        for (bool via_block : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (via_block ? ", collected" : ", raw"));
            init_both();
            std::string challenge;
            if (via_block) {
                std::vector<std::string> fields;
                for (const std::string &value : c.fields) {
                    fields.push_back("WWW-Authenticate: " + value);
                }
                challenge = collect(false, reply_block(fields));
            } else {
                for (const std::string &value : c.fields) {
                    challenge += (challenge.empty() ? "" : ", ") + value;
                }
            }
            const Answer a = answer(challenge);
            EXPECT_EQ(a.res, c.res);
            if (c.res != http_auth_ok) {
                EXPECT_EQ(a.line, "");
            } else if (c.basic) {
                // RFC 2617 section 2: base64 of "Mufasa:Circle Of Life".
                EXPECT_EQ(a.line, "Authorization: Basic TXVmYXNhOkNpcmNsZSBPZiBMaWZl");
            } else {
                EXPECT_EQ(a.line, expected_line(c.line, a.line));
            }
        }
    }
}

// ---- Algorithms of RFC 7616 and userhash --------------------------------------

// The challenge values of RFC 7616 section 3.9.1, answered for the user
// Mufasa with each algorithm, with and without qop and userhash.
TEST(ClientAlgorithms, EveryAlgorithmWithAndWithoutUserhash) {
    const std::string realm = "http-auth@example.org";
    const std::string nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
    const std::string opaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
    const char *algorithms[] = {"MD5",          "MD5-sess",    "SHA-256",
                                "SHA-256-sess", "SHA-512-256", "SHA-512-256-sess",
                                "sha-256"};
    for (const char *algorithm : algorithms) {
        for (bool qop : {true, false}) {
            for (const char *userhash : {"", ", userhash=true", ", userhash=\"TRUE\"",
                                         ", userhash=false"}) {
                SCOPED_TRACE(std::string(algorithm) + (qop ? " qop" : "") + userhash);
                ASSERT_EQ(http_auth_init_client(kUser, "Circle of Life", nullptr, nullptr),
                          http_auth_ok);
                const std::string challenge =
                    "Digest realm=\"" + realm + "\", " + (qop ? "qop=\"auth, auth-int\", " : "") +
                    "algorithm=" + algorithm + ", nonce=\"" + nonce + "\", opaque=\"" + opaque +
                    "\"" + userhash;
                const Answer a = answer(challenge, nullptr, false, "/dir/index.html");
                ASSERT_EQ(a.res, http_auth_ok);
                Expected e = digest(realm, nonce, opaque, algorithm, qop);
                e.password = "Circle of Life";
                e.userhash = lower(userhash).find("true") != std::string::npos;
                EXPECT_EQ(a.line, expected_line(e, a.line));
                // The next request with the same nonce: nc climbs, the
                // session key stays.
                if (qop) {
                    const Answer again = answer(challenge, nullptr, false, "/dir/index.html");
                    e.nc = "00000002";
                    e.session_cnonce = directive(a.line, "cnonce");
                    EXPECT_EQ(again.line, expected_line(e, again.line));
                }
            }
        }
    }
}

// The same nonce offered with another algorithm, or now with userhash,
// starts a new session for it; the same challenge again continues.
TEST(ClientAlgorithms, SameNonceWithAnotherAlgorithmStartsAfresh) {
    init_both();
    const std::string sha = "Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=SHA-256";
    const std::string md5 = "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"";
    ASSERT_EQ(answer(sha).res, http_auth_ok);
    const Answer second = answer(sha);
    Expected e = digest("r", "n", "", "SHA-256", true);
    e.nc = "00000002";
    EXPECT_EQ(second.line, expected_line(e, second.line));
    const Answer third = answer(md5);
    EXPECT_EQ(third.line, expected_line(digest("r", "n", "", "", true), third.line));
    // MD5 named or not is the same session, which keeps its line.
    const Answer fourth = answer(md5 + ", algorithm=MD5");
    e = digest("r", "n", "", "", true);
    e.nc = "00000002";
    EXPECT_EQ(fourth.line, expected_line(e, fourth.line));
    const Answer fifth = answer(md5 + ", userhash=true");
    e = digest("r", "n", "", "", true);
    e.userhash = true;
    EXPECT_EQ(fifth.line, expected_line(e, fifth.line));
}

// RFC 7616 section 3.9.1 gives the SHA-256 userhash of Mufasa.
TEST(ClientAlgorithms, Rfc7616Userhash) {
    ASSERT_EQ(http_auth_init_client(kUser, "Circle of Life", nullptr, nullptr), http_auth_ok);
    const Answer a = answer(
        "Digest realm=\"http-auth@example.org\", qop=\"auth\", algorithm=SHA-256, "
        "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", userhash=true");
    ASSERT_EQ(a.res, http_auth_ok);
    EXPECT_EQ(directive(a.line, "username"),
              "a947aad205e80e429958a387394944c6b496301e79f89d35a4cc23b6ee12b5b6");
    EXPECT_EQ(a.line.substr(a.line.size() - 15), ", userhash=true");
}

// A target that holds the MD5 line exactly is too small for the SHA-256
// line; the 64-digit response needs its room.
TEST(ClientAlgorithms, Sha256LineNeedsRoomForItsResponse) {
    ASSERT_EQ(http_auth_init_client(kUser, kPassword, nullptr, nullptr), http_auth_ok);
    const std::string sha = "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256";
    const std::string full = answer(sha).line;
    ASSERT_EQ(directive(full, "response").size(), 64u);
    // The room test counts the response's NUL, as for MD5.
    for (size_t size : {full.size() + 2, full.size() + 1}) {
        ASSERT_EQ(http_auth_init_client(kUser, kPassword, nullptr, nullptr), http_auth_ok);
        std::string target(size, '#');
        http_auth_result res = http_auth_client_auth_req(sha.c_str(), nullptr, "/dir/index.html",
                                                         "GET", target.data(), size);
        EXPECT_EQ(res, size > full.size() + 1 ? http_auth_ok : http_auth_mem_target_too_small)
            << size;
    }
}

// The documented room: the URI, nonce and opaque plus 500 bytes hold the
// longest SHA line (a user of 99 characters that all need escaping, the
// longest realm and algorithm name, qop and the proxy prefix).
TEST(ClientAlgorithms, DocumentedRoomHoldsTheLongestLine) {
    const std::string user(99, '"');
    ASSERT_EQ(http_auth_init_client(nullptr, nullptr, user.c_str(), "pw"), http_auth_ok);
    const std::string challenge = "Digest realm=\"" + std::string(39, 'r') +
                                  "\", nonce=\"n\", opaque=\"o\", qop=\"auth\", "
                                  "algorithm=SHA-512-256-sess";
    const size_t room = 1 + 1 + 1 + 500;  // uri "/", nonce, opaque, and 500
    std::string target(room, '#');
    EXPECT_EQ(http_auth_client_proxy_auth_req(challenge.c_str(), nullptr, "/", "GET",
                                              target.data(), target.size()),
              http_auth_ok);
    EXPECT_GT(std::string(target.c_str()).size(), 400u);
}

// Skipped challenges are logged only when none can be answered.
TEST(ClientChallengeList, WhySkippedIsLoggedWhenNothingCanBeAnswered) {
    init_both();
    SyslogCapture log;
    ASSERT_EQ(answer("Digest realm=\"r1\", nonce=\"n1\", algorithm=SHA-384, "
                     "Digest realm=\"r2\", nonce=\"n2\"")
                  .res,
              http_auth_ok);
    EXPECT_FALSE(log.contains(kErr, "Can't handle 'algorithm'-token: SHA-384")) << log.dump();
    EXPECT_EQ(answer("Digest realm=\"r1\", nonce=\"n1\", algorithm=SHA-384, "
                     "Digest realm=\"r2\", qop=\"auth-int\", nonce=\"n2\"")
                  .res,
              http_auth_other_error);
    // One line for the call, with the reason of the first skipped challenge.
    EXPECT_TRUE(log.contains(kErr, "No Digest challenge of the WWW-Authenticate header answered "
                                   "(2 skipped): Can't handle 'algorithm'-token: SHA-384"))
        << log.dump();
    EXPECT_EQ(log.messages().size(), 1u) << log.dump();
}

// A header of many unanswerable challenges writes one line, not one each.
TEST(ClientChallengeList, OneLogLinePerCall) {
    init_both();
    SyslogCapture log;
    std::string header;
    for (int i = 0; i < 500; ++i) {
        header += "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-384, ";
    }
    header += "Digest nonce=\"n\"";
    EXPECT_EQ(answer(header).res, http_auth_other_error);
    ASSERT_EQ(log.messages().size(), 1u) << log.dump();
    EXPECT_EQ(log.messages()[0].text,
              "No Digest challenge of the WWW-Authenticate header answered (501 skipped): "
              "Can't handle 'algorithm'-token: SHA-384");
}

// ---- Sessions that follow the server ----------------------------------------

TEST(ClientSessionFollowUp, StaleNonceWithAnOldAuthenticationInfo) {
    init_both();
    const std::string first = "Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"";
    ASSERT_EQ(answer(first).res, http_auth_ok);
    const Answer second = answer(first, "qop=auth, rspauth=\"x\", nc=00000001");
    Expected e = digest("r", "n1", "", "", true);
    e.nc = "00000002";
    EXPECT_EQ(second.line, expected_line(e, second.line));
    // A 401 with stale=TRUE and a new nonce, handed in with the
    // Authentication-Info of the last 200 (with or without a nextnonce):
    // answered with the new nonce, counting from 1.
    const char *old_infos[] = {"qop=auth, rspauth=\"x\", nc=00000002",
                               "nextnonce=\"n1b\", qop=auth, rspauth=\"x\""};
    for (size_t i = 0; i < std::size(old_infos); ++i) {
        const char *old_info = old_infos[i];
        SCOPED_TRACE(old_info);
        const std::string nonce = "n2-" + std::to_string(i);
        const std::string stale =
            "Digest realm=\"r\", nonce=\"" + nonce + "\", stale=TRUE, qop=\"auth\"";
        const Answer a = answer(stale, old_info);
        EXPECT_EQ(a.line, expected_line(digest("r", nonce, "", "", true), a.line));
    }
}

TEST(ClientSessionFollowUp, TheSameAuthenticationInfoTwice) {
    init_both();
    const std::string challenge = "Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"";
    ASSERT_EQ(answer(challenge).res, http_auth_ok);
    const char *info = "nextnonce=\"n2\", qop=auth, rspauth=\"x\"";
    const Answer first = answer(challenge, info);
    EXPECT_EQ(first.line, expected_line(digest("r", "n2", "", "", true), first.line));
    // The nextnonce is the nonce in use now: the count goes on.
    const Answer again = answer(challenge, info);
    Expected e = digest("r", "n2", "", "", true);
    e.nc = "00000002";
    EXPECT_EQ(again.line, expected_line(e, again.line));
    const Answer plain = answer(challenge);
    e.nc = "00000003";
    EXPECT_EQ(plain.line, expected_line(e, plain.line));
}

// A server that changes its opaque per challenge, or a second origin on the
// same slot: each new challenge restarts the session from itself.
TEST(ClientSessionFollowUp, EachNewChallengeRestartsTheSession) {
    init_both();
    struct Step {
        std::string challenge;
        Expected line;
    };
    Expected sess = digest("r", "n1", "o1", "MD5-sess", true);
    const Step steps[] = {
        {"Digest realm=\"r\", nonce=\"n1\", opaque=\"o1\", algorithm=MD5-sess, qop=\"auth\"",
         sess},
        {"Digest realm=\"r\", nonce=\"n2\", opaque=\"o2\", qop=\"auth\"",
         digest("r", "n2", "o2", "", true)},
        {"Digest realm=\"other origin\", nonce=\"n3\"",
         digest("other origin", "n3", "", "", false)},
        {"Digest realm=\"r\", nonce=\"n4\", opaque=\"o4\", qop=\"auth\"",
         digest("r", "n4", "o4", "", true)},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.challenge);
        // nc climbs from 1 again after each restart.
        std::string session_cnonce;
        for (const char *nc : {"00000001", "00000002", "00000003"}) {
            const Answer a = answer(step.challenge);
            ASSERT_EQ(a.res, http_auth_ok);
            Expected e = step.line;
            e.nc = nc;
            e.session_cnonce = session_cnonce;
            EXPECT_EQ(a.line, expected_line(e, a.line)) << nc;
            if (session_cnonce.empty()) {
                session_cnonce = directive(a.line, "cnonce");
            }
        }
    }
}

// ---- Slots -------------------------------------------------------------------

TEST(ClientSlots, NoCredentialsNoLine) {
    SyslogCapture log;
    for (const char *challenge : {"Digest realm=\"r\", nonce=\"n\"", "Basic realm=\"r\""}) {
        for (bool proxy : {false, true}) {
            SCOPED_TRACE(std::string(challenge) + (proxy ? ", proxy" : ", server"));
            const Answer a = answer(challenge, nullptr, proxy);
            EXPECT_EQ(a.res, http_auth_not_initialized);
            EXPECT_EQ(a.line, "");
        }
    }
    EXPECT_TRUE(log.contains(kErr, "No client credentials to answer the WWW-Authenticate header"))
        << log.dump();
    EXPECT_TRUE(
        log.contains(kErr, "No client credentials to answer the Proxy-Authenticate header"));
    // Credentials for one slot only: the other still has none.
    ASSERT_EQ(http_auth_init_client(kUser, kPassword, nullptr, nullptr), http_auth_ok);
    EXPECT_EQ(answer("Basic realm=\"r\"").res, http_auth_ok);
    EXPECT_EQ(answer("Basic realm=\"r\"", nullptr, true).res, http_auth_not_initialized);
}

TEST(ClientSlots, DigestOnly) {
    SyslogCapture log;
    init_both();
    const std::string digest_challenge = "Digest realm=\"r\", nonce=\"n\"";
    const std::string basic_line = "Authorization: Basic TXVmYXNhOkNpcmNsZSBPZiBMaWZl";
    ASSERT_EQ(answer(digest_challenge).res, http_auth_ok);
    // A Basic-only challenge after a Digest session is refused (a man in the
    // middle can offer one) until the slot is initialised again ...
    Answer after_digest = answer("Basic realm=\"r\"");
    EXPECT_EQ(after_digest.res, http_auth_unknown_scheme);
    EXPECT_EQ(after_digest.line, "");
    EXPECT_TRUE(log.contains(kErr, "Basic challenge of the WWW-Authenticate header not "
                                   "answered: a Digest session is in use"))
        << log.dump();
    // ... and a slot that answers Digest only never answers it.
    init_both();
    EXPECT_EQ(http_auth_client_digest_only(http_auth_client_server, 1), http_auth_ok);
    Answer refused = answer("Basic realm=\"r\"");
    EXPECT_EQ(refused.res, http_auth_unknown_scheme);
    EXPECT_EQ(refused.line, "");
    EXPECT_TRUE(log.contains(
        kErr, "Basic challenge of the WWW-Authenticate header not answered: Digest only"))
        << log.dump();
    EXPECT_EQ(answer("Digest realm=\"r\", nonce=\"n\", algorithm=SHA-384, Basic realm=\"r\"").res,
              http_auth_other_error);
    const Answer d = answer("Basic realm=\"r\", " + digest_challenge);
    EXPECT_EQ(d.line, expected_line(digest("r", "n", "", "", false), d.line));
    // The other slot is not restricted; a new init keeps the restriction.
    EXPECT_EQ(answer("Basic realm=\"p\"", nullptr, true).res, http_auth_ok);
    init_both();
    EXPECT_EQ(answer("Basic realm=\"r\"").res, http_auth_unknown_scheme);
    EXPECT_EQ(http_auth_client_digest_only(http_auth_client_proxy, 7), http_auth_ok);
    EXPECT_EQ(answer("Basic realm=\"p\"", nullptr, true).res, http_auth_unknown_scheme);
    EXPECT_EQ(http_auth_client_digest_only(http_auth_client_server, 0), http_auth_ok);
    EXPECT_EQ(answer("Basic realm=\"r\"").line, basic_line);
    for (int slot : {0, 3, -1}) {
        EXPECT_EQ(http_auth_client_digest_only(slot, 1), http_auth_bad_input);
    }
}

// ---- Grammar of the line -------------------------------------------------------

// RFC 2617 section 3.2.2: message-qop is a token; username is a
// quoted-string, so '"' and '\' in it are sent as quoted-pairs while HA1
// covers the name itself.
TEST(ClientGrammar, QopTokenAndEscapedUserName) {
    const std::string user = "a\"b\\c";
    ASSERT_EQ(http_auth_init_client(user.c_str(), kPassword, nullptr, nullptr), http_auth_ok);
    const Answer a = answer("Digest realm=\"r\", nonce=\"n\", qop=\"auth\"");
    ASSERT_EQ(a.res, http_auth_ok);
    EXPECT_NE(a.line.find(", username=\"a\\\"b\\\\c\", "), std::string::npos) << a.line;
    EXPECT_NE(a.line.find(", qop=auth, nc=00000001, "), std::string::npos) << a.line;
    Expected e = digest("r", "n", "", "", true);
    e.user = user;
    EXPECT_EQ(a.line, expected_line(e, a.line));
}

}  // namespace
