// SPDX-License-Identifier: MIT
// Fuzz target: http_auth_server_auth_user with a hostile Authorization
// header, as any client on the network can send it.
//
// The process enters the test sandbox first (private /etc, /run and /dev),
// writes a configuration offering Basic and Digest with qop, one system user
// and two Digest users, and starts the server side once. Each input is then
// tried as:
//  - the header as it stands, and after "Digest " and "Basic ";
//  - one directive value of an otherwise correct Digest request, whose
//    response is computed over what the server will read from it, so that
//    the input travels past the response check into the nonce judgement and
//    the Authentication-Info construction;
//  - trailing text after a correct Digest request, and the tail of a nonce
//    that looks fresh but was never issued.
// The result must be a defined code, never positive, and the target must hold
// a NUL-terminated text (empty unless the request was accepted).
#include <crypt.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "http_auth.h"
#include "http_auth_intern.h"
#include "sandbox.h"

namespace {

using fuzzing::HeapBuffer;
using fuzzing::HeapText;
using fuzzing::require;

constexpr size_t kTargetSize = 512;
constexpr const char *kMethod = "GET";
// A nonce is replaced well before three quarters of its lifetime of 120 s,
// so that Authentication-Info normally carries no nextnonce and the queue
// stays short.
constexpr unsigned long kNonceRefreshSeconds = 20;

struct DigestUser {
    const char *name;
    const char *password;
    unsigned char ha1[HTTP_AUTH_MD5_LEN];
};

DigestUser digest_users[] = {{"alice", "secret", {}}, {"bob", "b0b:pw", {}}};

struct NonceState {
    std::string value;
    unsigned long issued_at = 0;
    uint32_t next_nc = 1;
} current_nonce;

void write_text_file(const char *path, const std::string &text) {
    FILE *f = std::fopen(path, "w");
    require(f != nullptr, "writing a sandbox file");
    require(std::fwrite(text.data(), 1, text.size(), f) == text.size(), "writing a sandbox file");
    require(std::fclose(f) == 0, "closing a sandbox file");
}

std::string hash_password(const char *password) {
    struct crypt_data data;
    std::memset(&data, 0, sizeof data);
    // MD5-crypt is quick, so that a Basic input that decodes to valid
    // credentials does not slow the run; SHA-256 with its least rounds when
    // the system refuses MD5-crypt.
    for (const char *setting : {"$1$fuzzsalt$", "$5$rounds=1000$fuzzsalt$"}) {
        const char *hash = crypt_r(password, setting, &data);
        if (hash != nullptr && hash[0] != '*') {
            return hash;
        }
    }
    require(false, "crypt has a usable method");
    return {};
}

std::string hex(const unsigned char *digest) {
    char text[HTTP_AUTH_HASHHEX_SIZE];
    byte_vect_to_hex_intern(digest, text);
    return text;
}

void write_server_files() {
    mkdir("/etc/conf.d", 0755);
    mkdir("/etc/httpd", 0755);
    write_text_file("/etc/conf.d/http_auth", "AUTHENTICATION_POLICY=basic_digest\nQOP=yes\n");
    write_text_file("/etc/passwd", std::string("alice:") + hash_password("secret") +
                                       ":1000:1000:alice:/home/alice:/bin/sh\n");
    const char *realm = get_realm_string_intern();
    std::string digest_file;
    for (DigestUser &user : digest_users) {
        calc_HA1_shared_secret_intern(user.name, realm, user.password, user.ha1);
        digest_file += std::string(user.name) + ":" + realm + ":" + hex(user.ha1) + "\n";
    }
    write_text_file("/etc/httpd/digest_auth_passwd", digest_file);
}

// A fresh nonce from a real challenge, as a client would take it.
void refresh_nonce() {
    char challenge[1024];
    require(http_auth_server_www_auth(challenge, sizeof challenge, http_auth_bad_credentials) ==
                http_auth_ok,
            "a challenge fits 1024 bytes");
    const char *digest = http_auth_find_token(challenge, "Digest");
    require(digest != nullptr, "the challenge offers Digest");
    char nonce[HTTP_AUTH_NONCE_SIZE];
    require(http_auth_get_string_value(digest, "nonce", nonce, sizeof nonce) == http_auth_ok,
            "the challenge carries a nonce");
    current_nonce.value = nonce;
    current_nonce.issued_at = get_uptime_intern();
    current_nonce.next_nc = 1;
}

const std::string &nonce_for_request() {
    if (current_nonce.value.empty() ||
        get_uptime_intern() - current_nonce.issued_at >= kNonceRefreshSeconds ||
        current_nonce.next_nc > 0x7fff0000u) {
        refresh_nonce();
    }
    return current_nonce.value;
}

// ---- What the server reads from a Digest header --------------------------------

std::string string_value(const char *digest, const char *name, size_t limit) {
    std::vector<char> buffer(limit + 1);
    if (http_auth_get_string_value(digest, name, buffer.data(), buffer.size()) != http_auth_ok) {
        return {};
    }
    return buffer.data();
}

std::string uri_value(const char *digest) {
    std::vector<char> buffer(1000);
    http_auth_result res;
    while ((res = http_auth_get_string_value(digest, "uri", buffer.data(), buffer.size())) > 1) {
        buffer.resize(static_cast<size_t>(res));
    }
    return res == http_auth_ok ? buffer.data() : std::string();
}

std::string qop_value(const char *digest) {
    const char *at = http_auth_find_token(digest, "qop");
    char qop[9];
    if (at == nullptr || http_auth_read_token_value(at, "qop", qop, sizeof qop) != http_auth_ok) {
        return {};
    }
    return qop;
}

std::string nc_value(const char *digest) {
    char nc[9];
    uint32_t number = 0;
    return get_hex_val_intern(digest, "nc", nc, sizeof nc, &number) == http_auth_ok ? nc : "";
}

// The uri with each pair of backslashes taken as one, the form that some
// browsers hash.
std::string single_backslashes(const std::string &uri) {
    std::string out;
    for (size_t i = 0; i < uri.size(); ++i) {
        out += uri[i];
        if (uri[i] == '\\' && i + 1 < uri.size() && uri[i + 1] == '\\') {
            ++i;
        }
    }
    return out;
}

const unsigned char *stored_ha1(const std::string &user) {
    for (const DigestUser &entry : digest_users) {
        if (user == entry.name) {
            return entry.ha1;
        }
    }
    return nullptr;
}

// RFC 2617 section 3.2.2.1 over the values the server reads from header
// (algorithm MD5, the only one it accepts). Empty when the user is unknown.
std::string response_for(const char *header) {
    const char *digest = http_auth_find_token(header, "Digest");
    if (digest == nullptr) {
        return {};
    }
    const unsigned char *ha1 = stored_ha1(string_value(digest, "username", 127));
    if (ha1 == nullptr) {
        return {};
    }
    const std::string nonce = string_value(digest, "nonce", 46);
    const std::string cnonce = string_value(digest, "cnonce", 1023);
    const std::string qop = qop_value(digest);
    if (!qop.empty() && strcasecmp(qop.c_str(), "auth") != 0) {
        return {};  // refused before any digest is computed
    }
    const std::string nc = qop.empty() ? "" : nc_value(digest);
    const std::string uri = single_backslashes(uri_value(digest));
    char session_key[HTTP_AUTH_HASHHEX_SIZE];
    char response[HTTP_AUTH_HASHHEX_SIZE];
    dig_calc_HA1_w_hashed_passw_intern("MD5", nonce.c_str(), cnonce.c_str(), ha1, session_key);
    digest_calc_response_intern(session_key, nonce.c_str(), nc.c_str(), cnonce.c_str(), qop.c_str(),
                                kMethod, uri.c_str(), nullptr, response);
    return response;
}

// ---- Requests ---------------------------------------------------------------------

// kNone appends the input after the last directive; kForgedNonce puts it
// into a nonce with the current issue time that the server never issued.
enum Directive {
    kUsername,
    kRealm,
    kNonce,
    kUri,
    kQop,
    kNc,
    kCnonce,
    kAlgorithm,
    kResponse,
    kNone,
    kForgedNonce
};

struct DirectiveForm {
    const char *name;
    bool quoted;
};

constexpr DirectiveForm kForms[] = {
    {"username", true}, {"realm", true},  {"nonce", true},      {"uri", true},      {"qop", false},
    {"nc", false},      {"cnonce", true}, {"algorithm", false}, {"response", true},
};

constexpr const char kResponsePlaceholder[] = "00000000000000000000000000000000";

// The form of a server nonce: issue time in 8 hex digits, "Y", and here 37
// characters of the input (padded), so that the time check passes and the
// server must look the nonce up in its queue and the nonce file.
std::string forged_nonce(const HeapText &input) {
    char issued[16];
    std::snprintf(issued, sizeof issued, "%08lxY", get_uptime_intern());
    std::string tail(input.get(), input.length() < 37 ? input.length() : 37);
    tail.resize(37, '0');
    return issued + tail;
}

// A correct request of alice, with the input as the value of one directive
// (or as the Directive values above say).
std::string digest_request(const HeapText &input, Directive spliced) {
    char nc[9];
    std::snprintf(nc, sizeof nc, "%08x", current_nonce.next_nc++);
    const std::string values[] = {
        "alice",
        get_realm_string_intern(),
        spliced == kForgedNonce ? forged_nonce(input) : nonce_for_request(),
        "/dir/index.html",
        "auth",
        nc,
        "0a4f113b",
        "MD5",
        kResponsePlaceholder};
    std::string header = "Digest ";
    size_t response_at = std::string::npos;
    for (int d = kUsername; d <= kResponse; ++d) {
        const DirectiveForm &form = kForms[d];
        header += std::string(d == kUsername ? "" : ", ") + form.name + "=";
        header += form.quoted ? "\"" : "";
        if (d == kResponse) {
            response_at = header.size();
        }
        header += d == spliced ? std::string(input.get()) : values[d];
        header += form.quoted ? "\"" : "";
    }
    if (spliced == kNone) {
        header += input.get();
    }
    if (spliced != kResponse) {
        // The response is hex digits over the placeholder's hex digits: no
        // directive name, quote or boundary changes, so the server reads
        // the same values as response_for.
        const std::string response = response_for(header.c_str());
        if (!response.empty()) {
            header.replace(response_at, response.size(), response);
        }
    }
    return header;
}

void check_result(http_auth_result res, const HeapBuffer &target) {
    require(res <= 0 && res >= http_auth_other_error, "a defined, non-positive result");
    require(std::memchr(target.get(), '\0', target.size()) != nullptr, "target is terminated");
    // Only a request refused before it is looked at (empty header) keeps
    // the old text.
    if (res != http_auth_ok && res != http_auth_bad_input) {
        require(target.get()[0] == '\0', "a refused request leaves the target empty");
    }
}

http_auth_result authenticate(const std::string &header) {
    const HeapText text(header.data(), header.size());
    HeapBuffer target(kTargetSize);
    // An earlier reply's header, which the call must not leave behind.
    std::strcpy(target.get(), "Authentication-Info: rspauth=\"stale\"");
    const http_auth_result res =
        http_auth_server_auth_user(text.get(), kMethod, target.get(), kTargetSize);
    check_result(res, target);
    return res;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!http_auth_sandbox::inside()) {
        const std::string err = http_auth_sandbox::enter_and_fork();
        if (!err.empty()) {
            std::fprintf(stderr, "%s\nThe fuzz target refuses to run against the host's files.\n",
                         err.c_str());
            std::exit(1);
        }
    }
    write_server_files();
    require(http_auth_init_server(1) == http_auth_ok, "the server side starts");
    // The harness must reach the deep paths: a request it builds is accepted.
    const HeapText empty("", 0);
    require(authenticate(digest_request(empty, kNone)) == http_auth_ok,
            "a correct Digest request is accepted");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const HeapText input(data, size);
    authenticate(input.get());
    authenticate(std::string("Digest ") + input.get());
    authenticate(std::string("Basic ") + input.get());
    for (int d = kUsername; d <= kForgedNonce; ++d) {
        authenticate(digest_request(input, static_cast<Directive>(d)));
    }
    return 0;
}
