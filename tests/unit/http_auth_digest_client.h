// SPDX-License-Identifier: MIT
// A Digest client for the server tests, computed independently of the
// library (MD5 through md5sum): it builds Authorization headers by RFC 2617
// section 3.2.2 from its own fields, and lets a test drop or rewrite any
// directive.
#ifndef HTTP_AUTH_TEST_DIGEST_CLIENT_H
#define HTTP_AUTH_TEST_DIGEST_CLIENT_H

#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "http_auth_server.h"

namespace testing_support {

inline const std::string kUser = "alice";
inline const std::string kPassword = "secret";

// Basic and Digest user alice (password "secret") with the given
// configuration text; starts the server side with the QOP key honoured.
inline http_auth_result start_server(const std::string &config) {
    write_passwd({passwd_line(kUser, crypt_hash(kPassword, "$5$"))});
    write_digest_file({digest_line(kUser, get_realm_string_intern(), kPassword)});
    write_config(config);
    return http_auth_init_server(1);
}

// A nonce as the server issues it (recorded in its nonce queue).
inline std::string issue_nonce() {
    char nonce[HTTP_AUTH_NONCE_SIZE];
    get_new_nonce_val_intern(nonce);
    return nonce;
}

struct DigestClient {
    std::string user = kUser;
    std::string realm = get_realm_string_intern();
    std::string password = kPassword;
    std::string method = "GET";
    std::string nonce;
    std::string uri = "/dir/index.html";
    std::string hashed_uri;  // when the client hashes another form of uri
    std::string qop = "auth";
    std::string nc = "00000001";
    std::string cnonce = "0a4f113b";

    std::string ha1() const { return digest_ha1(user, realm, password); }

    // RFC 2617 section 3.2.2.1; RFC 2069 form when qop is empty.
    std::string response() const {
        return request_digest(ha1(), nonce, nc, cnonce, qop, method,
                              hashed_uri.empty() ? uri : hashed_uri);
    }

    // rspauth of RFC 2617 section 3.2.3: the same digest with an empty
    // method over the uri as sent.
    std::string rspauth() const { return request_digest(ha1(), nonce, nc, cnonce, qop, "", uri); }

    // Directives as written: name and raw value (quotes included).
    using Directives = std::vector<std::pair<std::string, std::string>>;

    Directives directives() const {
        Directives d = {{"username", quote(user)},
                        {"realm", quote(realm)},
                        {"nonce", quote(nonce)},
                        {"uri", quote(uri)},
                        {"response", quote(response())}};
        if (!qop.empty()) {
            d.push_back({"qop", qop});
            d.push_back({"nc", nc});
            d.push_back({"cnonce", quote(cnonce)});
        }
        d.push_back({"algorithm", "MD5"});
        return d;
    }

    static std::string quote(const std::string &v) { return "\"" + v + "\""; }

    static std::string header(const Directives &d) {
        std::string text = "Digest ";
        for (size_t i = 0; i < d.size(); ++i) {
            text += (i == 0 ? "" : ", ") + d[i].first + "=" + d[i].second;
        }
        return text;
    }

    std::string header() const { return header(directives()); }

    // The header with one directive removed or its raw value replaced.
    static Directives without(Directives d, const std::string &name) {
        for (auto it = d.begin(); it != d.end(); ++it) {
            if (it->first == name) {
                d.erase(it);
                break;
            }
        }
        return d;
    }
    static Directives with(Directives d, const std::string &name, const std::string &raw) {
        for (auto &entry : d) {
            if (entry.first == name) {
                entry.second = raw;
                return d;
            }
        }
        d.push_back({name, raw});
        return d;
    }
};

// True when text has the form of a server nonce: the issue time in 8
// lowercase hexadecimal digits, "Y", 6 decimal digits of microseconds and
// 31 lowercase hexadecimal digits.
inline bool is_nonce_text(const std::string &text) {
    if (text.size() != HTTP_AUTH_NONCE_LEN || text[8] != 'Y') {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool decimal = c >= '0' && c <= '9';
        const bool hex = decimal || (c >= 'a' && c <= 'f');
        if (i != 8 && !((i > 8 && i < 15) ? decimal : hex)) {
            return false;
        }
    }
    return true;
}

// True when text is exactly before, a server nonce, then after.
inline bool is_text_around_nonce(const std::string &text, const std::string &before,
                                 const std::string &after) {
    return text.size() == before.size() + HTTP_AUTH_NONCE_LEN + after.size() &&
           text.compare(0, before.size(), before) == 0 &&
           text.compare(before.size() + HTTP_AUTH_NONCE_LEN, std::string::npos, after) == 0 &&
           is_nonce_text(text.substr(before.size(), HTTP_AUTH_NONCE_LEN));
}

// The text of a nonce parameter in a challenge or Authentication-Info header.
inline std::string quoted_param(const std::string &header, const std::string &name) {
    const std::string key = name + "=\"";
    size_t at = header.find(key);
    if (at == std::string::npos) {
        return "";
    }
    at += key.size();
    return header.substr(at, header.find('"', at) - at);
}

}  // namespace testing_support

#endif
