// SPDX-License-Identifier: MIT
// Helpers for tests that run inside the sandbox (tests/support/test_main.cpp
// enters it before any test starts).
#ifndef HTTP_AUTH_TEST_FIXTURES_H
#define HTTP_AUTH_TEST_FIXTURES_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "http_auth_build_config.h"
#include "sandbox.h"

namespace testing_support {

// The library's paths as this build sets them (inside the sandbox).
inline constexpr const char *kPasswdPath = "/etc/passwd";
inline constexpr const char *kConfigPath = HTTP_AUTH_CONFIG_FILE;
inline constexpr const char *kDigestPath = HTTP_AUTH_DIGEST_FILE;
inline constexpr const char *kNonceDir = HTTP_AUTH_NONCE_DIR;
inline constexpr const char *kNoncePath = HTTP_AUTH_NONCE_DIR "/nonces";

// Hands on_text every NUL-separated piece of every file of the named fuzz
// corpora (tests/fuzz/corpus/<target>), each piece a text of its own;
// returns the number of files read (0 when the corpora are not there).
size_t for_each_corpus_text(const std::vector<const char *> &targets,
                            const std::function<void(const std::string &)> &on_text);

void write_file(const std::string &path, const std::string &content, mode_t mode = 0644);
std::string read_file(const std::string &path);  // empty when missing
bool file_exists(const std::string &path);
void remove_file(const std::string &path);

// /etc/conf.d/http_auth with the given text.
void write_config(const std::string &content);

// A crypt hash of password with a fresh salt of the given method prefix
// ("$y$" yescrypt, "$6$" SHA-512, "$5$" SHA-256, "$1$" MD5, "" DES).
std::string crypt_hash(const std::string &password, const std::string &prefix = "$6$");

// One /etc/passwd line for user with the given password field.
std::string passwd_line(const std::string &user, const std::string &password_field);

// Writes /etc/passwd from whole lines (each without its newline).
void write_passwd(const std::vector<std::string> &lines);

// MD5 hex digest of text, computed by the system's md5sum, independently of
// the library.
std::string md5_hex(const std::string &text);

// RFC 2617 digests over md5_hex, for the expected values of the Digest
// tests (server and client side).
//
// H(A1) = MD5(user ":" realm ":" password), section 3.2.2.2.
std::string digest_ha1(const std::string &user, const std::string &realm,
                       const std::string &password);

// The MD5-sess session key MD5(H(A1) ":" nonce ":" cnonce), section 3.2.2.2.
std::string digest_session_key(const std::string &ha1, const std::string &nonce,
                               const std::string &cnonce);

// request-digest of section 3.2.2.1 over a given H(A2):
// MD5(ha1 ":" nonce ":" nc ":" cnonce ":" qop ":" ha2); with an empty qop the
// RFC 2069 form MD5(ha1 ":" nonce ":" ha2). ha1 is H(A1) or the session key.
std::string digest_kd(const std::string &ha1, const std::string &nonce, const std::string &nc,
                      const std::string &cnonce, const std::string &qop, const std::string &ha2);

// The same with H(A2) = MD5(method ":" uri); an empty method gives the
// rspauth of Authentication-Info (section 3.2.3).
std::string request_digest(const std::string &ha1, const std::string &nonce, const std::string &nc,
                           const std::string &cnonce, const std::string &qop,
                           const std::string &method, const std::string &uri);

// One digest password file line: user:realm:MD5(user:realm:password).
std::string digest_line(const std::string &user, const std::string &realm,
                        const std::string &password);
void write_digest_file(const std::vector<std::string> &lines);

// Takes an exclusive flock on path, starts reader in a forked child, lets
// it run into the lock (200 ms), makes change while still holding the lock,
// then releases it. Returns the reader's answer: a reader that waits for
// the lock sees the change. Failures to set this up are test failures.
bool reader_waits_for_lock(const std::string &path, const std::function<bool()> &reader,
                           const std::function<void()> &change);

// Aging without sleeping: see http_auth_sandbox::run_in_future.
using http_auth_sandbox::run_in_child;
using http_auth_sandbox::run_in_future;

}  // namespace testing_support

#endif
