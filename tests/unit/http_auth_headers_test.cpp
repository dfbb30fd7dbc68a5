// SPDX-License-Identifier: MIT
// Header field collection: the four getters and their combining and
// cutting rules (RFC 2616 section 4.2).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixtures.h"
#include "http_auth_server.h"
#include "http_auth_stderr_capture.h"

using namespace testing_support;

namespace {

using Getter = http_auth_result (*)(const char *, char *, size_t);

// One row of the tables below: a header block, the getter run on it and the outcome expected. The
// text is checked after failures too, so a row expecting http_auth_other_error also demands an
// emptied target.
struct Case {
    const char *name;
    // A plain function pointer, so rows for different getters can share one table.
    Getter getter;
    std::string block;
    // Target size as told to the getter, terminating NUL included: size 10 leaves room for 9
    // characters. It must be at least 1 here, because with 0 the filler would never be replaced
    // and the text comparison would fail.
    size_t size;
    http_auth_result res;
    // Expected content up to the first NUL. An empty text can go with http_auth_ok, as for a field
    // that lacks its final CRLF.
    std::string text;
};

// Runs each row against a fresh buffer. The checks are EXPECT ones, so a failing row does not keep
// later rows from running, and the trace names the row that failed.
void run_cases(const std::vector<Case> &cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The 8 extra bytes are a guard zone the getter is not told about. The filler also exposes
        // a missing terminator, since the text read back would then run on into the Z characters.
        std::string target(c.size + 8, 'Z');
        EXPECT_EQ(c.getter(c.block.c_str(), &target[0], c.size), c.res);
        EXPECT_EQ(std::string(target.c_str()), c.text);
        // Nothing is written past the target.
        EXPECT_EQ(target.substr(c.size), std::string(8, 'Z'));
    }
}

const Getter kAuthorization = http_auth_authorization_h;
const Getter kWww = http_auth_www_authenticate_h;

}  // namespace

// A name matches in any letter case, directly before its colon and outside quotes. It may follow
// other text on a line, but not as the tail of a longer name. The result keeps the name as the
// block spells it and drops the closing CRLF.
TEST(HeaderGetters, FindingFields) {
    run_cases({
        {"one line", kAuthorization, "Authorization: Digest username=\"u\"\r\n", 100, http_auth_ok,
         "Authorization: Digest username=\"u\""},
        {"among other lines", kAuthorization,
         "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic YQ==\r\nAccept: */*\r\n\r\n", 100,
         http_auth_ok, "Authorization: Basic YQ=="},
        {"no final CRLF", kAuthorization, "Authorization: Digest username=\"u\"", 100, http_auth_ok,
         ""},
        {"lower case name", kWww, "www-authenticate: Basic realm=\"a\"\r\n", 100, http_auth_ok,
         "www-authenticate: Basic realm=\"a\""},
        {"not the end of another name", kAuthorization, "Proxy-Authorization: Basic YQ==\r\n", 100,
         http_auth_other_error, ""},
        {"blank before the colon", kAuthorization, "Authorization : Basic YQ==\r\n", 100,
         http_auth_other_error, ""},
        {"not at a line start", kAuthorization, "X-A: 1, Authorization: y\r\n", 100, http_auth_ok,
         "Authorization: y"},
        {"name inside a quoted value", kAuthorization,
         "WWW-Authenticate: Basic realm=\"Authorization: x\"\r\nAuthorization: real\r\n", 100,
         http_auth_ok, "Authorization: real"},
        {"only inside a quoted value", kAuthorization, "X: \"Authorization: y\"\r\n", 100,
         http_auth_other_error, ""},
        // Quotes are counted field by field: a stray quote (a cookie
        // value) does not hide the fields after it.
        {"stray quote in an earlier field", kAuthorization, "Cookie: a=\"x\r\nAuthorization: y\r\n",
         100, http_auth_ok, "Authorization: y"},
        {"stray quote, then the name quoted in the next field", kAuthorization,
         "Cookie: a=\"x\r\nX: \"Authorization: n\"\r\nAuthorization: y\r\n", 100, http_auth_ok,
         "Authorization: y"},
        // RFC 2616 quoted-pair: an escaped quote does not end the string.
        {"escaped quote inside a quoted value", kAuthorization,
         "X: \"a\\\" Authorization: n\"\r\nAuthorization: y\r\n", 100, http_auth_ok,
         "Authorization: y"},
        {"further field after a stray quote", kWww,
         "WWW-Authenticate: Basic realm=\"a\r\nWWW-Authenticate: Digest realm=\"b\"\r\n", 100,
         http_auth_ok, "WWW-Authenticate: Basic realm=\"a, Digest realm=\"b\""},
        {"name without colon first", kAuthorization, "Authorization x\r\nAuthorization: z\r\n", 100,
         http_auth_ok, "Authorization: z"},
        {"folded field kept whole", kWww,
         "WWW-Authenticate: Digest realm=\"a\",\r\n\tnonce=\"b\"\r\nHost: h\r\n", 100, http_auth_ok,
         "WWW-Authenticate: Digest realm=\"a\",\r\n\tnonce=\"b\""},
        {"empty block", kWww, "", 100, http_auth_other_error, ""},
    });
}

// The first field is copied with its name; each later one adds a comma and whatever follows its
// colon, blanks included. So "A", " B" and "C" without a blank join as "A, B,C". A blank value
// adds no comma either, and a field without its line end contributes nothing.
TEST(HeaderGetters, CombiningFields) {
    run_cases({
        {"two fields", kWww,
         "WWW-Authenticate: Basic realm=\"a\"\r\nWWW-Authenticate: Digest realm=\"b\", "
         "nonce=\"c\"\r\n",
         200, http_auth_ok, "WWW-Authenticate: Basic realm=\"a\", Digest realm=\"b\", nonce=\"c\""},
        {"three fields among others", kWww,
         "Host: x\r\nWWW-Authenticate: A\r\nContent-Length: 0\r\nWWW-Authenticate: B\r\n"
         "www-authenticate:C\r\n\r\n",
         200, http_auth_ok, "WWW-Authenticate: A, B,C"},
        {"empty and blank values skipped", kWww,
         "WWW-Authenticate: A\r\nWWW-Authenticate:\r\nWWW-Authenticate: \t \r\n"
         "WWW-Authenticate: D\r\n",
         200, http_auth_ok, "WWW-Authenticate: A, D"},
        {"folded blank value skipped", kWww,
         "WWW-Authenticate: A\r\nWWW-Authenticate: \r\n \r\nWWW-Authenticate: D\r\n", 200,
         http_auth_ok, "WWW-Authenticate: A, D"},
        {"later field without end", kWww, "WWW-Authenticate: A\r\nWWW-Authenticate: B", 200,
         http_auth_ok, "WWW-Authenticate: A"},
        {"first field without end stops", kWww, "WWW-Authenticate: A", 200, http_auth_ok, ""},
    });
}

// Cutting still reports http_auth_ok, so a caller cannot tell from the result that text was lost.
TEST(HeaderGetters, CuttingToTheTarget) {
    // Combined, these give "WWW-Authenticate: A, BCD", 24 characters, so 25 is the exact fit. The
    // first field alone takes 19: size 20 ends before the comma, 21 keeps the comma and 23 reaches
    // the B.
    const std::string two = "WWW-Authenticate: A\r\nWWW-Authenticate: BCD\r\n";
    const std::string one = "Authorization: Digest username=\"u\"\r\n";
    run_cases({
        {"first field cut", kAuthorization, one, 10, http_auth_ok, "Authoriza"},
        {"size 1", kAuthorization, one, 1, http_auth_ok, ""},
        {"no room for the comma", kWww, two, 20, http_auth_ok, "WWW-Authenticate: A"},
        {"comma only", kWww, two, 21, http_auth_ok, "WWW-Authenticate: A,"},
        {"value cut", kWww, two, 23, http_auth_ok, "WWW-Authenticate: A, B"},
        {"exact fit", kWww, two, 25, http_auth_ok, "WWW-Authenticate: A, BCD"},
    });
}

TEST(HeaderGetters, EachGetterHasItsName) {
    // One block for all getters, so looking up a wrong name yields another field's letter. The
    // last field ends in "Authorization" as well; were it matched by that tail, the first row
    // would read "a, x".
    const std::string block =
        "Authorization: a\r\nWWW-Authenticate: w\r\nProxy-Authenticate: p\r\n"
        "Authentication-Info: i\r\nProxy-Authorization: x\r\n";
    run_cases({
        {"authorization", http_auth_authorization_h, block, 64, http_auth_ok, "Authorization: a"},
        {"www", http_auth_www_authenticate_h, block, 64, http_auth_ok, "WWW-Authenticate: w"},
        {"proxy", http_auth_proxy_authenticate_h, block, 64, http_auth_ok, "Proxy-Authenticate: p"},
        {"info", http_auth_authentication_info_h, block, 64, http_auth_ok,
         "Authentication-Info: i"},
    });
}

// With a null block the target is still emptied, which the "keep" put there beforehand makes
// visible. With size 0 not even a terminator may be stored, so the same text has to survive.
TEST(HeaderGetters, MissingArgumentsAndZeroSize) {
    const char *block = "Authorization: a\r\n";
    char target[8] = "keep";
    EXPECT_EQ(http_auth_authorization_h(nullptr, target, sizeof target), http_auth_other_error);
    EXPECT_STREQ(target, "");
    EXPECT_EQ(http_auth_authorization_h(block, nullptr, 8), http_auth_other_error);
    // A zero-size target is never written.
    std::strcpy(target, "keep");
    EXPECT_EQ(http_auth_authorization_h(block, target, 0), http_auth_other_error);
    EXPECT_STREQ(target, "keep");
}

TEST(HeaderGetters, ConditionalTracesStayHidden) {
    // Set up before the call, so that output from the getter is caught.
    StderrCapture err;
    char target[64];
    EXPECT_EQ(http_auth_authorization_h("Authorization: Basic YWxpY2U6c2VjcmV0\r\n", target,
                                        sizeof target),
              http_auth_ok);
    // Compared with the empty string rather than searched for the credentials, so any trace line
    // at all fails the test.
    EXPECT_EQ(err.text(), "");
}

// The result is a pointer into the caller's block, at the first letter of the name. These checks
// compare addresses, not text.
TEST(FindHeaderFieldStart, SearchesFromTheGivenPosition) {
    const char *block = "Authorization: a\r\nX: b\r\nAuthorization: c\r\n";
    EXPECT_EQ(http_auth::find_header_field_start(block, "Authorization"), block);
    // Starting one character in leaves "uthorization: a", which no longer matches, so the search
    // moves on to the third line. A caller can step past a found field this way to reach the next
    // one.
    EXPECT_EQ(http_auth::find_header_field_start(block + 1, "Authorization"),
              std::strstr(block, "Authorization: c"));
    EXPECT_EQ(http_auth::find_header_field_start(block, "X-Missing"), nullptr);
}

// Unlike the getters, which answer a null block with http_auth_other_error, these inner functions
// stop the process. The patterns name the failed condition, which shows which argument was caught,
// and they rely on the wording of glibc's assert, so the test needs assertions compiled in.
TEST(HeaderDeathTest, NamesAndStartMustNotBeNull) {
    char target[8];
    EXPECT_DEATH(http_auth::collect_header_data(nullptr, "a", target, sizeof target),
                 "Assertion `header_name_str' failed");
    EXPECT_DEATH(http_auth::find_header_field_start(nullptr, "a"),
                 "Assertion `header_start' failed");
    EXPECT_DEATH(http_auth::find_header_field_start("a", nullptr),
                 "Assertion `header_name_str' failed");
}
