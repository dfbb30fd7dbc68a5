// SPDX-License-Identifier: MIT
// Client side: answers the Basic and Digest challenges (RFC 2617, RFC 7616)
// of an origin server or a proxy with a complete Authorization or
// Proxy-Authorization line, and checks the server's proof (rspauth) in
// Authentication-Info.
//
// Two kinds of session share the code: the two process-wide slots (origin
// server and proxy, guarded by global_mutex_intern) and session handles,
// each owned by the thread that uses it and needing no lock at all.
//
// Everything a server sends is hostile until checked: a value that goes
// into the line is refused when it holds a control character, so a server
// cannot make the client send header lines of its choosing.
#include "auth_client.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "base64.h"
#include "char_classes.h"
#include "core.h"
#include "fd.h"
#include "header_fields.h"
#include "header_value.h"
#include "md5_hash.h"
#include "precondition.h"
#include "sys_calls.h"

namespace http_auth {

RandomSource random_source = getrandom;
SessionAllocator session_allocator = std::malloc;
SessionDeallocator session_deallocator = std::free;

namespace {

using std::string_view;

client_data server_record;
client_data proxy_record;

// Slots that answer Digest only, by proxy_or_server. A policy of the slot,
// not part of its session: a new http_auth_init_client keeps it.
bool digest_only_slot[kServerSlot + 1];

// Scratch size for the offered qop list.
constexpr size_t kQopScratchSize = 99;
// "user:password" at the longest, and its NUL.
constexpr size_t kBasicPlainSize =
    (kClientUserFieldSize - 1) + 1 + (kClientPasswordFieldSize - 1) + 1;
constexpr size_t kNcTextSize = 9;
// The longest user name with every byte escaped, and its NUL.
constexpr size_t kEscapedUserSize = 2 * (kClientUserFieldSize - 1) + 1;
// Room for the reason a challenge was skipped, in the summary log line.
constexpr size_t kReasonSize = 160;

// Copies a NUL-terminated source into a fixed field, always terminating it.
template <size_t N>
void copy_field(char (&field)[N], const char *source) {
    size_t length = strnlen(source, N - 1);
    std::memcpy(field, source, length);
    field[length] = '\0';
}

// An empty view may have no data at all.
template <size_t N>
void copy_field(char (&field)[N], string_view source) {
    size_t length = source.size() < N - 1 ? source.size() : N - 1;
    if (length != 0) {
        std::memcpy(field, source.data(), length);
    }
    field[length] = '\0';
}

// The items of the "Can't read ... value. %s%s%.0d%s" messages: the result
// text and, for a too-small target, " Needs <size> bytes".
void format_unreadable(char *out, size_t size, const char *format, http_auth_result res) {
    bool too_small = res > 1;
    std::snprintf(out, size, format, http_auth_translated_error(res), too_small ? " Needs " : "",
                  too_small ? res : 0, too_small ? " bytes" : "");
}

void log_unreadable(const char *format, http_auth_result res) {
    char message[kReasonSize];
    format_unreadable(message, sizeof message, format, res);
    syslog(LOG_ERR, "%s", message);
}

http_auth_result needed_size(size_t length) { return static_cast<http_auth_result>(length + 1); }

bool equals_nocase(string_view text, const char *word) {
    return text.size() == std::strlen(word) && strncasecmp(text.data(), word, text.size()) == 0;
}

// CTL of RFC 2616 section 2.2 (bytes 0 to 31 and 127): CR and LF would end
// the header line, and none belongs in a line the client sends.
bool has_control(string_view value) {
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127) {
            return true;
        }
    }
    return false;
}

const char *line_prefix(int proxy_or_server) {
    return proxy_or_server == kProxySlot ? "Proxy-Authorization: " : "Authorization: ";
}

const char *challenge_header(int proxy_or_server) {
    return proxy_or_server == kProxySlot ? "Proxy-Authenticate" : "WWW-Authenticate";
}

const char *info_header(int proxy_or_server) {
    return proxy_or_server == kProxySlot ? "Proxy-Authentication-Info" : "Authentication-Info";
}

// ---- Client nonces ----------------------------------------------------------
//
// RFC 7616 section 5.12: the cnonce must be unpredictable. It comes from the
// kernel, never from the host program's random() (whose seed the program
// owns and whose sequence the library must not disturb), and carries
// nothing about the device (no uptime, no serial number).

bool read_all(int fd, unsigned char *buffer, size_t length) {
    while (length != 0) {
        ssize_t got = read_intern(fd, buffer, length);
        if (got <= 0) {
            return false;
        }
        buffer += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

// For kernels without getrandom (before 3.17) or a seccomp policy that
// forbids it.
bool urandom_bytes(unsigned char *buffer, size_t length) {
    UniqueFd fd(open_intern("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY));
    return fd.valid() && read_all(fd.get(), buffer, length);
}

bool kernel_random_bytes(unsigned char *buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t got = random_source(buffer + done, length - done, 0);
        if (got > 0) {
            done += static_cast<size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            return urandom_bytes(buffer, length);
        }
    }
    return true;
}

// ---- Reading challenges -----------------------------------------------------
//
// WWW-Authenticate and Proxy-Authenticate hold a comma-separated list of
// challenges (RFC 2617 section 1.2): challenge = auth-scheme 1*SP
// 1#auth-param, auth-param = token "=" ( token | quoted-string ). A list
// element "token token=..." begins a new challenge and "token=..." is a
// parameter of the challenge before it. A bare token begins a new challenge
// when it is a scheme that this client answers, and is otherwise a
// parameter without a value, which cannot be read. A quoted string ends at
// the quote that closes it (a backslash takes the next byte in, RFC 2616
// quoted-pair); values are kept as received. Anything else between the
// elements is passed over, a quoted string whole. Each challenge keeps the
// first occurrence of each parameter that the client uses.
//
// A text that a collector cut to fit its buffer may end inside a quoted
// string, right after "name=", or inside a parameter or scheme name: such a
// challenge is marked cut and never answered, nor anything after it.

enum class Scheme { digest, basic, other };

Scheme scheme_of(string_view name) {
    if (equals_nocase(name, "Digest")) {
        return Scheme::digest;
    }
    return equals_nocase(name, "Basic") ? Scheme::basic : Scheme::other;
}

struct Param {
    string_view value;  // as received; between the quotes when quoted
    bool present = false;
    bool quoted = false;
    bool readable = false;  // a value was given, and a quoted one is closed
};

struct Challenge {
    string_view scheme;
    Param realm;
    Param nonce;
    Param opaque;
    Param algorithm;
    Param qop;
    Param userhash;
    Param stale;
    bool cut = false;  // the text ends inside this challenge's parameters
};

Param *param_of(Challenge *challenge, string_view name) {
    struct Slot {
        const char *name;
        Param Challenge::*param;
    };
    static constexpr Slot kParams[] = {
        {"realm", &Challenge::realm},   {"nonce", &Challenge::nonce},
        {"opaque", &Challenge::opaque}, {"algorithm", &Challenge::algorithm},
        {"qop", &Challenge::qop},       {"userhash", &Challenge::userhash},
        {"stale", &Challenge::stale},
    };
    for (const Slot &slot : kParams) {
        if (equals_nocase(name, slot.name)) {
            return &(challenge->*slot.param);
        }
    }
    return nullptr;
}

// A bare word at the very end of a text that may be the beginning of a
// parameter the client reads or of a scheme it answers: a cut, not a word.
bool may_be_cut_name(string_view word) {
    static constexpr const char *kNames[] = {"realm",    "nonce", "opaque", "algorithm", "qop",
                                             "userhash", "stale", "Digest", "Basic"};
    for (const char *name : kNames) {
        if (word.size() <= std::strlen(name) && strncasecmp(word.data(), name, word.size()) == 0) {
            return true;
        }
    }
    return false;
}

// Reads the challenges of one header value in [start, end).
class ChallengeReader {
public:
    // text: a header value, or a whole field with its name in front (as the
    // header field collectors give it).
    ChallengeReader(const char *start, const char *end)
        : start_(start), end_(end), pos_(after_field_name(start)) {}

    // The next challenge of the text; false at its end.
    bool next(Challenge *out) {
        for (;;) {
            pos_ = skip_separators(pos_);
            if (at_end(pos_)) {
                return false;
            }
            const string_view name = token_at(pos_);
            if (name.empty()) {
                pos_ = skip_junk(pos_);
                continue;
            }
            const char *after = skip_lws(pos_ + name.size());
            if (!at_end(after) && *after == '=') {
                // A parameter before any challenge.
                Param ignored;
                pos_ = read_value(after + 1, &ignored, nullptr);
                continue;
            }
            *out = Challenge{};
            out->scheme = name;
            if (at_end(pos_ + name.size()) && may_be_cut_name(name)) {
                out->cut = scheme_of(name) == Scheme::other;
            }
            pos_ += name.size();
            read_params(out);
            return true;
        }
    }

private:
    bool at_end(const char *pos) const { return pos >= end_ || *pos == '\0'; }

    const char *after_field_name(const char *text) const {
        const char *name = skip_lws(text);
        const string_view token = token_at(name);
        const char *colon = name + token.size();
        return !token.empty() && !at_end(colon) && *colon == ':' ? colon + 1 : text;
    }

    // Never passes end_: end_ is a field's CR LF that is not a fold, or the
    // end of the text.
    const char *skip_lws(const char *pos) const {
        const char *next = skip_lws_at(start_, pos);
        return next < end_ ? next : end_;
    }

    const char *skip_separators(const char *pos) const {
        for (pos = skip_lws(pos); !at_end(pos) && *pos == ','; pos = skip_lws(pos + 1)) {
        }
        return pos;
    }

    string_view token_at(const char *pos) const {
        const char *end = pos;
        while (end < end_ && is_token_char(*end)) {
            ++end;
        }
        return {pos, static_cast<size_t>(end - pos)};
    }

    // The quote that closes a quoted string whose content begins at value,
    // or null when the text ends first.
    const char *closing_quote_before_end(const char *value) const {
        for (const char *p = value; !at_end(p); ++p) {
            if (*p == '"') {
                return p;
            }
            if (*p == '\\' && !at_end(p + 1)) {
                ++p;
            }
        }
        return nullptr;
    }

    const char *text_end(const char *pos) const {
        while (!at_end(pos)) {
            ++pos;
        }
        return pos;
    }

    // Passes over one byte that begins no element, or a whole quoted string.
    const char *skip_junk(const char *pos) const {
        if (*pos != '"') {
            return pos + 1;
        }
        const char *close = closing_quote_before_end(pos + 1);
        return close != nullptr ? close + 1 : text_end(pos);
    }

    // Reads the value that follows '=' into param unless it already holds
    // one; returns the position after the value. cut: set when the text
    // ends inside the value.
    const char *read_value(const char *pos, Param *param, bool *cut) const {
        pos = skip_lws(pos);
        Param value;
        value.present = true;
        const char *after;
        if (!at_end(pos) && *pos == '"') {
            const char *close = closing_quote_before_end(pos + 1);
            value.quoted = true;
            value.readable = close != nullptr;
            after = close != nullptr ? close + 1 : text_end(pos);
            value.value = {pos + 1,
                           static_cast<size_t>((close != nullptr ? close : after) - (pos + 1))};
        } else {
            value.value = token_at(pos);
            value.readable = true;
            after = pos + value.value.size();
        }
        if (cut != nullptr && ((value.quoted && !value.readable) ||
                               (!value.quoted && value.value.empty() && at_end(after)))) {
            *cut = true;
        }
        if (param != nullptr && !param->present) {
            *param = value;
        }
        return after;
    }

    void read_params(Challenge *challenge) {
        for (;;) {
            const char *pos = skip_separators(pos_);
            if (at_end(pos)) {
                // A list that ends with a comma was cut after it.
                challenge->cut = challenge->cut || pos != skip_lws(pos_);
                pos_ = pos;
                return;
            }
            const string_view name = token_at(pos);
            if (name.empty()) {
                pos_ = skip_junk(pos);
                continue;
            }
            const char *after = skip_lws(pos + name.size());
            if (!at_end(after) && *after == '=') {
                pos_ = read_value(after + 1, param_of(challenge, name), &challenge->cut);
                continue;
            }
            const bool blank_then_token =
                after != pos + name.size() && !at_end(after) && is_token_char(*after);
            if (blank_then_token || scheme_of(name) != Scheme::other) {
                pos_ = pos;  // the next challenge begins here
                return;
            }
            Param *param = param_of(challenge, name);
            if (param != nullptr && !param->present) {
                param->present = true;  // without a value: cannot be read
            }
            if (at_end(after) && may_be_cut_name(name)) {
                challenge->cut = true;
                pos_ = after;
                return;
            }
            pos_ = pos + name.size();
        }
    }

    const char *start_;
    const char *end_;
    const char *pos_;
};

// The first field of the name at or after from that begins a line of the
// block (or the block itself). The name followed by ':' inside another
// field's value is no field: a server that puts a text of someone else's
// into a header (an error message, a reflected URL) must not give that
// someone a challenge or an Authentication-Info of his choosing.
const char *find_field(const char *block, const char *from, const char *header_name) {
    for (const char *p = find_header_field_start(from, header_name); p != nullptr;
         p = find_header_field_start(p + 1, header_name)) {
        if (p == block || p[-1] == '\n') {
            return p;
        }
    }
    return nullptr;
}

// The first line of a header block: a status line, or a field ("name:").
// A header value begins with neither (its scheme is followed by a blank).
bool begins_like_a_block(const char *text) {
    if (std::strncmp(text, "HTTP/", 5) == 0) {
        return true;
    }
    const char *p = text;
    while (is_token_char(*p)) {
        ++p;
    }
    return p != text && *p == ':';
}

// A header block holds a field end (a CR LF that is no fold) and either a
// field of the name or a first line of a block: a block without the field
// has no challenge at all, however its other fields read. Anything else is
// a header value, in which a CR LF is hostile.
bool is_header_block(const char *text, const char *header_name) {
    return find_header_end_intern(text) != nullptr &&
           (find_field(text, text, header_name) != nullptr || begins_like_a_block(text));
}

// The challenges of a text in order. The text is a header value (with or
// without its field name), or, when it holds a CR LF, the header block of
// a response: then every field of header_name is read where it stands,
// uncut (a field without its final CR LF is incomplete and not read, as
// the collectors do).
class ChallengeList {
public:
    ChallengeList(const char *text, const char *header_name)
        : name_(header_name), block_(is_header_block(text, header_name)), start_(text) {
        if (!block_) {
            reader_ = ChallengeReader(text, text + std::strlen(text));
            have_reader_ = true;
        } else {
            next_field_ = text;
        }
    }

    bool next(Challenge *out) {
        for (;;) {
            if (have_reader_ && reader_.next(out)) {
                return true;
            }
            if (!block_ || !open_next_field()) {
                return false;
            }
        }
    }

private:
    bool open_next_field() {
        have_reader_ = false;
        if (next_field_ == nullptr) {
            return false;
        }
        const char *field = find_field(start_, next_field_, name_);
        if (field == nullptr) {
            next_field_ = nullptr;
            return false;
        }
        const char *end = find_header_end_intern(field);
        if (end == nullptr) {
            next_field_ = nullptr;
            return false;
        }
        reader_ = ChallengeReader(field, end);
        have_reader_ = true;
        next_field_ = end + 2;
        return true;
    }

    const char *name_;
    bool block_;
    const char *start_;
    bool have_reader_ = false;
    const char *next_field_ = nullptr;
    static constexpr char kEmpty[] = "";
    ChallengeReader reader_{kEmpty, kEmpty};
};

// The first Digest challenge of a text, or its first challenge when none is
// Digest; false when the text holds no challenge.
bool first_digest_challenge(const char *text, Challenge *out) {
    ChallengeList list(text, challenge_header(kServerSlot));
    Challenge challenge;
    bool found = false;
    while (list.next(&challenge)) {
        if (scheme_of(challenge.scheme) == Scheme::digest) {
            *out = challenge;
            return true;
        }
        if (!found) {
            *out = challenge;
            found = true;
        }
    }
    return found;
}

// ---- Choosing a Digest challenge --------------------------------------------

// The Digest algorithms this client answers (RFC 7616 section 3.3), matched
// without regard to case: MD5, MD5-sess, SHA-256, SHA-256-sess, SHA-512-256
// and SHA-512-256-sess. A session variant ("-sess") derives the session key
// from HA1, the nonce and the client nonce (RFC 7616 section 3.4.2).
constexpr DigestAlgorithm kClientAlgorithms[] = {
    DigestAlgorithm::md5,         DigestAlgorithm::md5_sess,   DigestAlgorithm::sha256,
    DigestAlgorithm::sha256_sess, DigestAlgorithm::sha512_256, DigestAlgorithm::sha512_256_sess,
};

// RFC 2617 section 3.2.1: without an algorithm directive MD5 is assumed.
constexpr DigestAlgorithm kDefaultAlgorithm = DigestAlgorithm::md5;

bool find_algorithm(string_view name, DigestAlgorithm *found) {
    DigestAlgorithm algorithm;
    if (!parse_digest_algorithm(name, &algorithm)) {
        return false;
    }
    for (DigestAlgorithm answered : kClientAlgorithms) {
        if (answered == algorithm) {
            *found = algorithm;
            return true;
        }
    }
    return false;
}

// What an answerable Digest challenge gives the session: values as
// received.
struct DigestOffer {
    string_view realm;
    string_view nonce;
    string_view opaque;     // empty when absent
    string_view algorithm;  // empty when absent
    DigestAlgorithm digest_algorithm = kDefaultAlgorithm;
    bool with_qop = false;
    bool userhash = false;  // userhash=true (RFC 7616 section 3.4.4)
    bool stale = false;     // stale=true (RFC 2617 section 3.2.1)
};

enum class Verdict { answerable, skipped, hostile };

// Why the first skipped challenge of a header was skipped, for the one
// summary line of the call.
struct SkipReason {
    char text[kReasonSize] = "";
};

// Whether a Digest challenge can be answered. A challenge that cannot is
// skipped; why goes into reason (the first only), or straight to the log
// when reason is null. A value the answer would carry that holds a control
// character is always logged and makes the challenge hostile.
class DigestCheck {
public:
    DigestCheck(const char *header_name, bool need_nonce, SkipReason *reason)
        : header_name_(header_name), need_nonce_(need_nonce), reason_(reason) {}

    Verdict check(const Challenge &c, DigestOffer *offer) const {
        if (c.algorithm.present) {
            if (c.algorithm.readable && has_control(c.algorithm.value)) {
                return hostile("algorithm");
            }
            Verdict v = check_algorithm(c.algorithm, offer);
            if (v != Verdict::answerable) {
                return v;
            }
        }
        const struct {
            const char *name;
            const Param &param;
        } carried[] = {
            {"realm", c.realm}, {"nonce", c.nonce}, {"opaque", c.opaque}, {"qop", c.qop}};
        for (const auto &value : carried) {
            if (value.param.readable && has_control(value.param.value)) {
                return hostile(value.name);
            }
        }
        if (check_realm(c.realm, offer) != Verdict::answerable) {
            return Verdict::skipped;
        }
        // userhash and stale = "true" / "false", either case, quoted or not;
        // anything else counts as false.
        offer->userhash = c.userhash.readable && equals_nocase(c.userhash.value, "true");
        offer->stale = c.stale.readable && equals_nocase(c.stale.value, "true");
        if (check_qop(c.qop, offer) != Verdict::answerable ||
            check_opaque(c.opaque, offer) != Verdict::answerable) {
            return Verdict::skipped;
        }
        return need_nonce_ ? check_nonce(c.nonce, offer) : Verdict::answerable;
    }

private:
    Verdict hostile(const char *name) const {
        syslog(LOG_ERR, "Control character in the '%s' value of the %s header", name, header_name_);
        return Verdict::hostile;
    }

    __attribute__((format(printf, 2, 3))) Verdict skip(const char *format, ...) const {
        char text[kReasonSize];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        if (reason_ == nullptr) {
            syslog(LOG_ERR, "%s", text);
        } else if (reason_->text[0] == '\0') {
            copy_field(reason_->text, text);
        }
        return Verdict::skipped;
    }

    Verdict check_realm(const Param &realm, DigestOffer *offer) const {
        if (!realm.present) {
            return skip("No realm");
        }
        if (!realm.quoted || !realm.readable) {
            return skip("Can't read 'realm' value");
        }
        if (realm.value.size() >= kClientRealmSize) {
            return skip("Realm of %zu characters; at most %zu are answered", realm.value.size(),
                        kClientRealmSize - 1);
        }
        offer->realm = realm.value;
        return Verdict::answerable;
    }

    Verdict check_algorithm(const Param &algorithm, DigestOffer *offer) const {
        // The record holds the algorithm as written, up to 16 characters.
        if (!algorithm.readable || algorithm.value.size() >= kClientAlgorithmSize) {
            return skip("Can't read 'algorithm'-token");
        }
        if (!find_algorithm(algorithm.value, &offer->digest_algorithm)) {
            return skip("Can't handle 'algorithm'-token: %.*s",
                        static_cast<int>(algorithm.value.size()), algorithm.value.data());
        }
        offer->algorithm = algorithm.value;
        return Verdict::answerable;
    }

    // qop-options is a quoted list (RFC 2617 section 3.2.1); "auth" must be
    // one of its words ("auth-int" alone does not offer it). An unquoted or
    // overlong value is not read: the answer then carries no qop.
    Verdict check_qop(const Param &qop, DigestOffer *offer) const {
        if (!qop.quoted || !qop.readable || qop.value.size() >= kQopScratchSize) {
            return Verdict::answerable;
        }
        char offered[kQopScratchSize];
        copy_field(offered, qop.value);
        if (http_auth_find_token(offered, "auth") != nullptr) {
            offer->with_qop = true;
            return Verdict::answerable;
        }
        return skip("qop \"%s\" not supported", offered);
    }

    // RFC 2617 section 3.2.2: the client returns opaque unchanged.
    Verdict check_opaque(const Param &opaque, DigestOffer *offer) const {
        if (!opaque.present) {
            return Verdict::answerable;
        }
        if (!opaque.readable) {
            return skip("Can't read 'opaque' value");
        }
        if (opaque.value.size() >= kClientValueFieldSize) {
            return skip("Can't read 'opaque' value: %zu characters, at most %zu are answered",
                        opaque.value.size(), kClientValueFieldSize - 1);
        }
        offer->opaque = opaque.value;
        return Verdict::answerable;
    }

    Verdict check_nonce(const Param &nonce, DigestOffer *offer) const {
        char text[kReasonSize];
        if (!nonce.quoted || !nonce.readable) {
            format_unreadable(text, sizeof text, "Can't read nonce value. %s%s%.0d%s",
                              http_auth_not_found);
            return skip("%s", text);
        }
        if (nonce.value.size() >= kClientValueFieldSize) {
            format_unreadable(text, sizeof text, "Can't read nonce value. %s%s%.0d%s",
                              needed_size(nonce.value.size()));
            return skip("%s", text);
        }
        offer->nonce = nonce.value;
        return Verdict::answerable;
    }

    const char *header_name_;
    bool need_nonce_;
    SkipReason *reason_;
};

// ---- The Digest session -----------------------------------------------------

// unq() of RFC 2617: a quoted value without its quotes, each quoted-pair
// standing for its character (RFC 2616 section 2.2). The result is never
// longer than the value.
template <size_t N>
void unquote(string_view value, char (&out)[N]) {
    size_t length = 0;
    for (size_t i = 0; i < value.size() && length < N - 1; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            ++i;
        }
        out[length++] = value[i];
    }
    out[length] = '\0';
}

void set_up_session(const DigestOffer &offer, client_data *data) {
    copy_field(data->realm, offer.realm);
    copy_field(data->algorithm, offer.algorithm);
    copy_field(data->qop, offer.with_qop ? "auth" : "");
    copy_field(data->opaque, offer.opaque);
    data->digest_algorithm = offer.digest_algorithm;
    char realm[kClientRealmSize];
    unquote(offer.realm, realm);
    // Only the HA1 of this algorithm and realm is kept; the password stays
    // in the record, as it must for a later realm or algorithm.
    explicit_bzero(data->credentials, sizeof data->credentials);
    digest_ha1(offer.digest_algorithm, data->username, realm, data->passwd, data->credentials);
    data->hashed_user[0] = '\0';
    if (offer.userhash) {
        digest_userhash(offer.digest_algorithm, data->username, realm, data->hashed_user);
    }
}

enum NonceState : int { kNewNonce = 0, kSameNonce = 1, kNonceFailed = -1, kNonceHostile = -2 };

// What the answer to a challenge with challenge_nonce does with the nonce.
// restart: a new challenge (another nonce, or new_session: the same nonce
// offered with another algorithm or userhash), which starts afresh with its
// nonce. Otherwise a nextnonce of authentication_info that differs from the
// nonce in use is taken up (into next), else the nonce in use goes on.
NonceState choose_nonce(const char *authentication_info, string_view challenge_nonce,
                        bool new_session, const client_data *data,
                        char (&next)[kClientValueFieldSize], bool *restart) {
    *restart = new_session || !data->nonce_in_use || challenge_nonce != data->challenge_nonce;
    if (*restart) {
        return kNewNonce;
    }
    if (authentication_info == nullptr || authentication_info[0] == '\0') {
        return kSameNonce;
    }
    http_auth_result res =
        http_auth_get_string_value(authentication_info, "nextnonce", next, sizeof next);
    if (res == http_auth_not_found) {
        return kSameNonce;
    }
    if (res != http_auth_ok) {
        log_unreadable("Can't read nextnonce value. %s%s%.0d%s", res);
        return kNonceFailed;
    }
    if (has_control(next)) {
        syslog(LOG_ERR,
               "Control character in the 'nextnonce' value of the Authentication-Info header");
        return kNonceHostile;
    }
    return std::strcmp(next, data->nonce) == 0 ? kSameNonce : kNewNonce;
}

void apply_nonce(NonceState state, bool restart, string_view challenge_nonce, const char *next,
                 client_data *data) {
    if (restart) {
        copy_field(data->nonce, challenge_nonce);
        copy_field(data->challenge_nonce, challenge_nonce);
        data->nonce_in_use = true;
        data->nc = 1;
    } else if (state == kNewNonce) {
        copy_field(data->nonce, next);
        data->nc = 1;
    } else {
        ++data->nc;
    }
}

// The session key for a new nonce (RFC 2617 section 3.2.2.2); for the same
// nonce the key of the earlier request stays.
void update_session_key(client_data *data) {
    char nonce[kClientValueFieldSize];
    unquote(data->nonce, nonce);
    digest_session_key(data->digest_algorithm, data->credentials, nonce, data->cnonce,
                       data->session_key);
}

// ---- The Digest line ----------------------------------------------------------

// The user name as the content of a quoted string (RFC 2616 section 2.2):
// '"' and '\' become quoted-pairs.
void escape_user(const char *user, char (&out)[kEscapedUserSize]) {
    size_t length = 0;
    for (; *user != '\0' && length + 2 < kEscapedUserSize; ++user) {
        if (*user == '"' || *user == '\\') {
            out[length++] = '\\';
        }
        out[length++] = *user;
    }
    out[length] = '\0';
}

// Appends label as it stands, then value (quoted or plain, count bytes).
http_auth_result append_piece(char *target, size_t target_max_len, const char *label,
                              const char *value, bool quoted, size_t count) {
    http_auth_result res = target_add_intern(target, target_max_len, label, std::strlen(label));
    if (res != http_auth_ok) {
        return res;
    }
    return quoted ? target_add_in_qt_intern(target, target_max_len, value, count)
                  : target_add_intern(target, target_max_len, value, count);
}

struct DigestPiece {
    const char *label;
    const char *value;
    bool quoted;
    bool present;
};

// RFC 2617 section 3.2.2: realm, nonce and opaque go back as received;
// message-qop and nc-value are tokens.
http_auth_result build_digest_auth_header(char *authorization_header_target, size_t target_max_len,
                                          const char *header_str, const client_data *data,
                                          const char *uri, const char *nc_str, const char *response,
                                          size_t response_len) {
    HTTP_AUTH_ASSERT(authorization_header_target);
    HTTP_AUTH_ASSERT(data);
    HTTP_AUTH_ASSERT(header_str);
    HTTP_AUTH_ASSERT(uri);
    HTTP_AUTH_ASSERT(nc_str);
    HTTP_AUTH_ASSERT(response);
    bool with_qop = data->qop[0] != '\0';
    const bool hashed = data->hashed_user[0] != '\0';
    char user[kEscapedUserSize];
    // A hashed user name is hex digits: nothing to escape.
    escape_user(hashed ? data->hashed_user : data->username, user);
    const DigestPiece pieces[] = {
        {"Digest realm=", data->realm, true, true},
        {", username=", user, true, true},
        {", nonce=", data->nonce, true, true},
        {", uri=", uri, true, true},
        {", opaque=", data->opaque, true, data->opaque[0] != '\0'},
        {", algorithm=", data->algorithm, false, data->algorithm[0] != '\0'},
        {", qop=", data->qop, false, with_qop},
        {", nc=", nc_str, false, with_qop},
        {", cnonce=", data->cnonce, true, with_qop},
    };
    authorization_header_target[0] = '\0';
    http_auth_result res = target_add_intern(authorization_header_target, target_max_len,
                                             header_str, std::strlen(header_str));
    for (const DigestPiece &piece : pieces) {
        if (res == http_auth_ok && piece.present) {
            res = append_piece(authorization_header_target, target_max_len, piece.label,
                               piece.value, piece.quoted, std::strlen(piece.value));
        }
    }
    if (res != http_auth_ok) {
        return res;
    }
    res = append_piece(authorization_header_target, target_max_len, ", response=", response, true,
                       response_len);
    if (res != http_auth_ok || !hashed) {
        return res;
    }
    return target_add_intern(authorization_header_target, target_max_len, ", userhash=true",
                             std::strlen(", userhash=true"));
}

struct Request {
    const char *authentication_info;
    const char *uri;
    const char *method;
    char *target;
    size_t target_max_len;
    int proxy_or_server;
    // Receives the rspauth that the server's Authentication-Info must carry
    // for this request (RFC 7616 section 3.5), when not null.
    char *expected_rspauth;
};

// The response and the line of a request with the nonce in use; a new
// nonce gets its session key first.
http_auth_result finish_digest(const Request &request, bool new_nonce, client_data *data) {
    char nc_str[kNcTextSize] = "";
    if (data->qop[0] != '\0') {
        if (!generate_cnonce(data)) {
            return http_auth_other_error;
        }
        std::snprintf(nc_str, sizeof nc_str, "%08x", static_cast<unsigned>(data->nc));
    }
    if (new_nonce) {
        update_session_key(data);
    }
    if (request.uri == nullptr || request.method == nullptr) {
        return http_auth_bad_input;
    }
    char nonce[kClientValueFieldSize];
    unquote(data->nonce, nonce);
    char response[kClientHashHexSize];
    const size_t hex_length = digest_hex_length(data->digest_algorithm);
    const string_view key{data->session_key, hex_length};
    digest_response(data->digest_algorithm, key, nonce, nc_str, data->cnonce, data->qop,
                    request.method, request.uri, {}, response);
    if (request.expected_rspauth != nullptr) {
        digest_rspauth(data->digest_algorithm, key, nonce, nc_str, data->cnonce, data->qop,
                       request.uri, {}, request.expected_rspauth);
    }
    data->digest_answered = true;
    // The room test of the response counts its NUL, as it always has.
    return build_digest_auth_header(request.target, request.target_max_len,
                                    line_prefix(request.proxy_or_server), data, request.uri, nc_str,
                                    response, hex_length + 1);
}

http_auth_result answer_digest(const DigestOffer &offer, const Request &request,
                               client_data *data) {
    char next[kClientValueFieldSize];
    bool restart = false;
    // A server that offers the same nonce with another algorithm (or now
    // asks for userhash) is answered as it asks.
    const bool new_session = offer.digest_algorithm != data->digest_algorithm ||
                             offer.userhash != (data->hashed_user[0] != '\0');
    NonceState state =
        choose_nonce(request.authentication_info, offer.nonce, new_session, data, next, &restart);
    if (state == kNonceHostile) {
        return http_auth_bad_input;
    }
    if (state == kNonceFailed) {
        return http_auth_other_error;
    }
    // An HA1 whose first byte is 0 counts as no session: set up again.
    if (restart || data->credentials[0] == 0) {
        set_up_session(offer, data);
    }
    apply_nonce(state, restart, offer.nonce, next, data);
    data->scheme = 0;
    return finish_digest(request, state == kNewNonce, data);
}

// ---- The Basic line ---------------------------------------------------------

http_auth_result build_basic_auth_header(const char *header_str, char *authorization_header_target,
                                         size_t target_max_len, const client_data *data) {
    HTTP_AUTH_ASSERT(header_str);
    HTTP_AUTH_ASSERT(authorization_header_target);
    HTTP_AUTH_ASSERT(data);
    authorization_header_target[0] = '\0';
    http_auth_result res = target_add_intern(authorization_header_target, target_max_len,
                                             header_str, std::strlen(header_str));
    if (res != http_auth_ok) {
        return res;
    }
    return target_add_intern(authorization_header_target, target_max_len, data->basic_credentials,
                             std::strlen(data->basic_credentials));
}

// RFC 2617 section 2: basic-credentials = base64(userid ":" password).
void make_basic_credentials(client_data *data) {
    char plain[kBasicPlainSize];
    int length = std::snprintf(plain, sizeof plain, "%s:%s", data->username, data->passwd);
    int encoded = base64_encode_intern(data->basic_credentials, sizeof data->basic_credentials - 1,
                                       reinterpret_cast<const unsigned char *>(plain),
                                       static_cast<size_t>(length));
    // The field is sized for the longest credentials that init accepts.
    HTTP_AUTH_ASSERT(encoded >= 0);
    data->basic_credentials[encoded] = '\0';
    explicit_bzero(plain, sizeof plain);
}

http_auth_result handle_basic_auth(char *authorization_header_target, size_t target_max_len,
                                   client_data *data, int proxy_or_server) {
    HTTP_AUTH_ASSERT(authorization_header_target);
    HTTP_AUTH_ASSERT(target_max_len != 0);
    HTTP_AUTH_ASSERT(data);
    const char *prefix =
        proxy_or_server == kProxySlot ? "Proxy-Authorization: Basic " : "Authorization: Basic ";
    if (data->basic_credentials[0] == '\0') {
        make_basic_credentials(data);
    }
    data->scheme = 1;
    return build_basic_auth_header(prefix, authorization_header_target, target_max_len, data);
}

// ---- Choosing the challenge to answer ------------------------------------------

enum class Pick { digest, basic, unanswerable, no_scheme, hostile, cut };

struct Choice {
    Pick pick = Pick::no_scheme;
    DigestOffer offer;
    bool saw_basic = false;
    unsigned skipped = 0;  // Digest challenges that cannot be answered
    SkipReason reason;     // why the first of them was skipped
};

// Digest before Basic; among the Digest challenges the first that can be
// answered; Basic when none can. A text cut short before an answerable
// Digest challenge was found is answered not at all: what was cut may have
// been the challenge to answer, and Basic would then give the password
// away.
Choice choose_challenge(const char *text, int proxy_or_server) {
    Choice choice;
    const char *header_name = challenge_header(proxy_or_server);
    const DigestCheck check(header_name, true, &choice.reason);
    ChallengeList list(text, header_name);
    Challenge challenge;
    bool saw_digest = false;
    while (list.next(&challenge)) {
        if (challenge.cut) {
            choice.pick = Pick::cut;
            return choice;
        }
        switch (scheme_of(challenge.scheme)) {
        case Scheme::digest: {
            saw_digest = true;
            Verdict verdict = check.check(challenge, &choice.offer);
            if (verdict == Verdict::hostile) {
                choice.pick = Pick::hostile;
                return choice;
            }
            if (verdict == Verdict::answerable) {
                choice.pick = Pick::digest;
                return choice;
            }
            choice.offer = DigestOffer{};
            ++choice.skipped;
            break;
        }
        case Scheme::basic:
            choice.saw_basic = true;
            break;
        case Scheme::other:
            break;
        }
    }
    choice.pick = choice.saw_basic ? Pick::basic
                  : saw_digest     ? Pick::unanswerable
                                   : Pick::no_scheme;
    return choice;
}

// The one log line of a call that answers nothing. basic_refusal: why a
// Basic challenge was not answered, or null.
void log_unanswered(const Choice &choice, int proxy_or_server, const char *basic_refusal) {
    const char *header_name = challenge_header(proxy_or_server);
    if (choice.pick == Pick::cut) {
        syslog(LOG_ERR, "The %s header ends inside a challenge (cut short); not answered",
               header_name);
    } else if (choice.skipped != 0) {
        syslog(LOG_ERR, "No Digest challenge of the %s header answered (%u skipped): %s%s%s",
               header_name, choice.skipped, choice.reason.text,
               basic_refusal != nullptr ? "; Basic not answered: " : "",
               basic_refusal != nullptr ? basic_refusal : "");
    } else if (basic_refusal != nullptr) {
        syslog(LOG_ERR, "Basic challenge of the %s header not answered: %s", header_name,
               basic_refusal);
    } else if (choice.pick == Pick::no_scheme) {
        syslog(LOG_ERR, "No authentication scheme in the %s header", header_name);
    }
}

// Why a record may not answer Basic now, or null when it may.
const char *basic_refusal(const client_data *data, bool digest_only) {
    if (digest_only) {
        return "Digest only";
    }
    return data->digest_answered ? "a Digest session is in use" : nullptr;
}

// ---- Answering with a slot ----------------------------------------------------

http_auth_result answer_slot(const char *authentication_challenge, const Request &request,
                             client_data *data) {
    const Choice choice = choose_challenge(authentication_challenge, request.proxy_or_server);
    const char *refusal = basic_refusal(data, digest_only_slot[request.proxy_or_server]);
    switch (choice.pick) {
    case Pick::digest:
        return answer_digest(choice.offer, request, data);
    case Pick::hostile:
        return http_auth_bad_input;
    case Pick::basic:
        if (refusal == nullptr) {
            return handle_basic_auth(request.target, request.target_max_len, data,
                                     request.proxy_or_server);
        }
        log_unanswered(choice, request.proxy_or_server, refusal);
        return choice.skipped != 0 ? http_auth_other_error : http_auth_unknown_scheme;
    case Pick::cut:
    case Pick::unanswerable:
        log_unanswered(choice, request.proxy_or_server, nullptr);
        return http_auth_other_error;
    case Pick::no_scheme:
        break;
    }
    log_unanswered(choice, request.proxy_or_server, nullptr);
    return http_auth_unknown_scheme;
}

http_auth_result client_auth_req(const char *authentication_challenge,
                                 const char *authentication_info, const char *uri,
                                 const char *method, char *authorization_header_target,
                                 size_t target_max_len, int proxy_or_server) {
    HTTP_AUTH_ASSERT(proxy_or_server == kProxySlot || proxy_or_server == kServerSlot);
    if (authentication_challenge == nullptr || authorization_header_target == nullptr ||
        target_max_len == 0) {
        return http_auth_bad_input;
    }
    client_data *data = client_record(proxy_or_server);
    authorization_header_target[0] = '\0';
    http_auth::MutexLock lock(global_mutex_intern);
    if (!data->initialised) {
        syslog(LOG_ERR, "No client credentials to answer the %s header",
               challenge_header(proxy_or_server));
        return http_auth_not_initialized;
    }
    const Request request{
        authentication_info, uri,    method, authorization_header_target, target_max_len,
        proxy_or_server,     nullptr};
    http_auth_result res = answer_slot(authentication_challenge, request, data);
    if (res != http_auth_ok) {
        // No part of a line that does not fit is ever sent.
        authorization_header_target[0] = '\0';
    }
    return res;
}

// Checks the credentials of http_auth_init_client and of a session handle.
bool credentials_acceptable(const char *username, const char *passwd) {
    if (std::strlen(username) >= kClientUserFieldSize) {
        syslog(LOG_ERR, "Attempt to initialize client with too long username.");
        return false;
    }
    if (has_control(username)) {
        syslog(LOG_ERR, "Attempt to initialize client with a control character in the username.");
        return false;
    }
    if (std::strlen(passwd) >= kClientPasswordFieldSize) {
        syslog(LOG_ERR, "Attempt to initialize client with too long password.");
        return false;
    }
    if (passwd[0] == '\0') {
        syslog(LOG_ERR, "Attempt to initialize client with an empty password.");
        return false;
    }
    return true;
}

void fill_client_data(client_data *data, const char *username, const char *passwd) {
    // Cached secrets of the earlier credentials go with them.
    explicit_bzero(data, sizeof *data);
    copy_field(data->username, username);
    copy_field(data->passwd, passwd);
    data->nc = 1;
    data->scheme = -1;
    data->initialised = true;
}

}  // namespace

client_data *client_record(int proxy_or_server) {
    HTTP_AUTH_ASSERT(proxy_or_server == kProxySlot || proxy_or_server == kServerSlot);
    return proxy_or_server == kProxySlot ? &proxy_record : &server_record;
}

bool init_client_data(client_data *data, const char *username, const char *passwd) {
    HTTP_AUTH_ASSERT(data);
    HTTP_AUTH_ASSERT(username);
    HTTP_AUTH_ASSERT(passwd);
    if (!credentials_acceptable(username, passwd)) {
        return false;
    }
    http_auth::MutexLock lock(global_mutex_intern);
    fill_client_data(data, username, passwd);
    return true;
}

int set_auth_scheme(const char *authentication_challenge, client_data *data) {
    HTTP_AUTH_ASSERT(authentication_challenge);
    HTTP_AUTH_ASSERT(data);
    ChallengeList list(authentication_challenge, challenge_header(kServerSlot));
    Challenge challenge;
    bool basic = false;
    while (list.next(&challenge)) {
        Scheme scheme = scheme_of(challenge.scheme);
        if (scheme == Scheme::digest) {
            data->scheme = 0;
            return 0;
        }
        basic = basic || scheme == Scheme::basic;
    }
    if (!basic) {
        return -1;
    }
    data->scheme = 1;
    return 0;
}

int init_digest_session(const char *authentication_challenge, client_data *data) {
    HTTP_AUTH_ASSERT(authentication_challenge);
    HTTP_AUTH_ASSERT(data);
    Challenge challenge;
    if (!first_digest_challenge(authentication_challenge, &challenge)) {
        syslog(LOG_ERR, "No realm");
        return -1;
    }
    DigestOffer offer;
    const DigestCheck check(challenge_header(kServerSlot), false, nullptr);
    if (check.check(challenge, &offer) != Verdict::answerable) {
        return -1;
    }
    set_up_session(offer, data);
    return 0;
}

int set_nonce(const char *authentication_info, const char *authentication_challenge,
              client_data *data) {
    HTTP_AUTH_ASSERT(data);
    HTTP_AUTH_ASSERT(authentication_challenge);
    Challenge challenge;
    const Param *nonce =
        first_digest_challenge(authentication_challenge, &challenge) ? &challenge.nonce : nullptr;
    if (nonce == nullptr || !nonce->quoted || !nonce->readable) {
        log_unreadable("Can't read nonce value. %s%s%.0d%s", http_auth_not_found);
        return -1;
    }
    if (nonce->value.size() >= kClientValueFieldSize) {
        log_unreadable("Can't read nonce value. %s%s%.0d%s", needed_size(nonce->value.size()));
        return -1;
    }
    if (has_control(nonce->value)) {
        syslog(LOG_ERR, "Control character in the 'nonce' value of the %s header",
               challenge_header(kServerSlot));
        return -1;
    }
    char next[kClientValueFieldSize];
    bool restart = false;
    NonceState state = choose_nonce(authentication_info, nonce->value, false, data, next, &restart);
    if (state < 0) {
        return -1;
    }
    apply_nonce(state, restart, nonce->value, next, data);
    return state;
}

bool generate_cnonce(client_data *data) {
    HTTP_AUTH_ASSERT(data);
    unsigned char bytes[kClientNonceBytes];
    if (!kernel_random_bytes(bytes, sizeof bytes)) {
        syslog(LOG_ERR, "No random bytes for the client nonce (getrandom and /dev/urandom): %m");
        data->cnonce[0] = '\0';
        return false;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof bytes; ++i) {
        data->cnonce[2 * i] = kHex[bytes[i] >> 4];
        data->cnonce[2 * i + 1] = kHex[bytes[i] & 0x0f];
    }
    data->cnonce[2 * sizeof bytes] = '\0';
    explicit_bzero(bytes, sizeof bytes);
    return true;
}

}  // namespace http_auth

// ---- Session handles ------------------------------------------------------------
//
// A handle is one client_data of its own and what the handle knows about
// the exchange under way. It is used by one thread at a time and takes no
// lock: handles in different threads never meet.

namespace {

using http_auth::client_data;
using http_auth::kProxySlot;
using http_auth::kServerSlot;

// The answer sent last and not yet followed by a response that is not a
// challenge (http_auth_client_session_check).
enum class Pending : uint8_t { none, answered, answered_stale };

}  // namespace

struct http_auth_client_session {
    client_data data;
    int kind;  // kServerSlot or kProxySlot
    bool digest_only;
    Pending pending;
    // rspauth of the Digest request answered last, until it is checked.
    bool rspauth_due;
    char expected_rspauth[http_auth::kClientHashHexSize];
    char nc_text[http_auth::kNcTextSize];
    // A nextnonce was taken up: the next request starts its count at 1.
    bool fresh_nonce;
};

namespace {

void set_outcome(int *outcome, int value) {
    if (outcome != nullptr) {
        *outcome = value;
    }
}

http_auth_client_session *session_alloc() {
    void *memory = http_auth::session_allocator(sizeof(http_auth_client_session));
    if (memory == nullptr) {
        return nullptr;
    }
    std::memset(memory, 0, sizeof(http_auth_client_session));
    return static_cast<http_auth_client_session *>(memory);
}

// The line of a Digest or Basic answer, and what the handle remembers of
// it for the check of the server's response.
http_auth_result session_answer_digest(http_auth_client_session *session,
                                       const http_auth::DigestOffer *offer,
                                       http_auth::Request request) {
    request.expected_rspauth = session->expected_rspauth;
    client_data *data = &session->data;
    http_auth_result res;
    if (offer != nullptr) {
        res = http_auth::answer_digest(*offer, request, data);
    } else {
        if (session->fresh_nonce) {
            data->nc = 1;
        } else {
            ++data->nc;
        }
        res = http_auth::finish_digest(request, session->fresh_nonce, data);
    }
    session->fresh_nonce = false;
    session->rspauth_due = res == http_auth_ok;
    std::snprintf(session->nc_text, sizeof session->nc_text, "%08x",
                  static_cast<unsigned>(data->nc));
    return res;
}

http_auth_result session_answer_basic(http_auth_client_session *session,
                                      const http_auth::Request &request) {
    session->rspauth_due = false;
    return http_auth::handle_basic_auth(request.target, request.target_max_len, &session->data,
                                        session->kind);
}

// The next request of the session without a challenge: the nonce in use
// with the next count, or the Basic credentials again.
http_auth_result session_next_request(http_auth_client_session *session,
                                      const http_auth::Request &request, int *outcome) {
    const client_data *data = &session->data;
    http_auth_result res;
    if (data->digest_answered && data->nonce_in_use) {
        res = session_answer_digest(session, nullptr, request);
    } else if (data->scheme == 1 && !session->digest_only) {
        res = session_answer_basic(session, request);
    } else {
        return http_auth_not_found;
    }
    if (res == http_auth_ok) {
        session->pending = Pending::answered;
        set_outcome(outcome, http_auth_client_answered);
    }
    return res;
}

http_auth_result session_refuse(http_auth_client_session *session, http_auth_result res,
                                const char *why, int *outcome) {
    syslog(LOG_ERR, "%s challenge not answered: %s", http_auth::challenge_header(session->kind),
           why);
    session->pending = Pending::none;
    session->rspauth_due = false;
    set_outcome(outcome, http_auth_client_refused);
    return res;
}

// A stale challenge is answered once after an answer; any other challenge
// after an answer means the credentials were refused.
http_auth_result session_answer_challenge(http_auth_client_session *session, const char *challenge,
                                          const http_auth::Request &request, int *outcome) {
    using http_auth::Pick;
    client_data *data = &session->data;
    const http_auth::Choice choice = http_auth::choose_challenge(challenge, session->kind);
    const char *basic_refusal = http_auth::basic_refusal(data, session->digest_only);
    switch (choice.pick) {
    case Pick::hostile:
        return http_auth_bad_input;
    case Pick::cut:
    case Pick::unanswerable:
    case Pick::no_scheme:
        http_auth::log_unanswered(choice, session->kind, nullptr);
        return choice.pick == Pick::no_scheme ? http_auth_unknown_scheme : http_auth_other_error;
    case Pick::basic:
        if (basic_refusal != nullptr) {
            return session_refuse(session, http_auth_unknown_scheme, basic_refusal, outcome);
        }
        if (session->pending != Pending::none) {
            return session_refuse(session, http_auth_bad_credentials,
                                  "the Basic credentials were refused", outcome);
        }
        break;
    case Pick::digest:
        if (choice.offer.stale) {
            if (session->pending == Pending::answered_stale) {
                return session_refuse(session, http_auth_bad_credentials,
                                      "a second stale nonce in a row", outcome);
            }
            if (data->nonce_in_use && choice.offer.nonce == data->nonce) {
                return session_refuse(session, http_auth_bad_credentials,
                                      "the nonce answered is offered again as stale", outcome);
            }
        } else if (session->pending != Pending::none) {
            return session_refuse(session, http_auth_bad_credentials,
                                  "the Digest answer was refused", outcome);
        }
        break;
    }
    http_auth_result res = choice.pick == Pick::digest
                               ? session_answer_digest(session, &choice.offer, request)
                               : session_answer_basic(session, request);
    if (res == http_auth_ok) {
        const bool stale = choice.pick == Pick::digest && choice.offer.stale;
        session->pending = stale ? Pending::answered_stale : Pending::answered;
        set_outcome(outcome, stale ? http_auth_client_answered_stale : http_auth_client_answered);
    }
    return res;
}

// ---- Checking the server's Authentication-Info ----------------------------------

// The value of the info field: a text without CR LF is the value itself
// (with or without its field name); a header block gives its first field
// of that name, read where it stands. Null when there is none.
const char *info_value(const char *text, int kind) {
    const char *name = http_auth::info_header(kind);
    if (!http_auth::is_header_block(text, name)) {
        return text[0] != '\0' && find_header_end_intern(text) == nullptr ? text : nullptr;
    }
    const char *field = http_auth::find_field(text, text, name);
    return field != nullptr && find_header_end_intern(field) != nullptr ? field : nullptr;
}

// Compares two hex texts without regard to case, in time that does not
// depend on where they differ.
bool same_hex(const char *a, const char *b, size_t length) {
    unsigned difference = 0;
    for (size_t i = 0; i < length; ++i) {
        difference |= static_cast<unsigned>((a[i] | 0x20) ^ (b[i] | 0x20));
    }
    return difference == 0;
}

// A directive that, when the server sends it, must repeat the request's.
bool repeats(const char *info, const char *name, const char *ours, bool quoted) {
    char value[http_auth::kClientNonceSize + 1];
    http_auth_result res = quoted ? http_auth_get_string_value(info, name, value, sizeof value)
                                  : http_auth_get_token_value(info, name, value, sizeof value);
    if (res == http_auth_not_found) {
        return true;
    }
    if (res == http_auth_ok && !quoted && value[0] == '\0') {
        // qop="auth": some servers quote what RFC 2617 gives as a token.
        res = http_auth_get_string_value(info, name, value, sizeof value);
    }
    return res == http_auth_ok && strcasecmp(value, ours) == 0;
}

// rspauth of RFC 2617 section 3.2.3 for the request answered last.
int verify_rspauth(const http_auth_client_session *session, const char *info) {
    char rspauth[http_auth::kClientHashHexSize];
    http_auth_result res = http_auth_get_string_value(info, "rspauth", rspauth, sizeof rspauth);
    if (res == http_auth_not_found || res == http_auth_no_value) {
        res = http_auth_get_token_value(info, "rspauth", rspauth, sizeof rspauth);
    }
    if (res == http_auth_not_found) {
        return http_auth_info_absent;
    }
    const client_data *data = &session->data;
    const size_t length = http_auth::digest_hex_length(data->digest_algorithm);
    if (res != http_auth_ok || !session->rspauth_due || std::strlen(rspauth) != length) {
        return http_auth_info_wrong;
    }
    const bool with_qop = data->qop[0] != '\0';
    if (with_qop && (!repeats(info, "cnonce", data->cnonce, true) ||
                     !repeats(info, "nc", session->nc_text, false) ||
                     !repeats(info, "qop", data->qop, false))) {
        return http_auth_info_wrong;
    }
    return same_hex(rspauth, session->expected_rspauth, length) ? http_auth_info_verified
                                                                : http_auth_info_wrong;
}

// Takes up the nextnonce of info for the next request. bad_input (logged)
// for one that could not be sent back.
http_auth_result take_nextnonce(http_auth_client_session *session, const char *info) {
    char next[http_auth::kClientValueFieldSize];
    http_auth_result res = http_auth_get_string_value(info, "nextnonce", next, sizeof next);
    if (res == http_auth_not_found) {
        return http_auth_ok;
    }
    const char *header_name = http_auth::info_header(session->kind);
    if (res != http_auth_ok) {
        syslog(LOG_ERR, "Can't read the nextnonce value of the %s header. %s", header_name,
               http_auth_translated_error(res));
        return http_auth_bad_input;
    }
    if (http_auth::has_control(next)) {
        syslog(LOG_ERR, "Control character in the 'nextnonce' value of the %s header", header_name);
        return http_auth_bad_input;
    }
    client_data *data = &session->data;
    if (!data->digest_answered || std::strcmp(next, data->nonce) == 0) {
        return http_auth_ok;
    }
    http_auth::copy_field(data->nonce, next);
    session->fresh_nonce = true;
    return http_auth_ok;
}

}  // namespace

// ---- Header field collection ------------------------------------------------------

namespace {

// The length of the text the collectors make of every field named name in
// the block (the first with its name, each further non-empty value after a
// comma); -1 when there is none.
long collected_length(const char *header, const char *name) {
    const char *field = http_auth::find_header_field_start(header, name);
    if (field == nullptr) {
        return -1;
    }
    const char *end = find_header_end_intern(field);
    if (end == nullptr) {
        return 0;
    }
    long length = end - field;
    const size_t name_len = std::strlen(name);
    const char *from = end;
    while ((field = http_auth::find_header_field_start(from, name)) != nullptr) {
        const char *value = field + name_len + 1;
        from = find_header_end_intern(value);
        if (from == nullptr) {
            break;
        }
        const char *content = value;
        while (content < from && http_auth::skip_lws_at(value, content) != content) {
            content = http_auth::skip_lws_at(value, content);
        }
        if (content < from) {
            length += 1 + (from - value);
        }
    }
    return length;
}

}  // namespace

extern "C" {

http_auth_result http_auth_init_client(const char *user_name, const char *password,
                                       const char *proxy_user_name, const char *proxy_password) {
    mutex_init_intern();
    if ((user_name != nullptr && password == nullptr) ||
        (proxy_user_name != nullptr && proxy_password == nullptr)) {
        return http_auth_bad_input;
    }
    if (user_name != nullptr) {
        http_auth::MutexLock lock(global_mutex_intern);
        if (!http_auth::init_client_data(&http_auth::server_record, user_name, password)) {
            return http_auth_other_error;
        }
    }
    if (proxy_user_name != nullptr) {
        http_auth::MutexLock lock(global_mutex_intern);
        if (!http_auth::init_client_data(&http_auth::proxy_record, proxy_user_name,
                                         proxy_password)) {
            return http_auth_other_error;
        }
    }
    return http_auth_ok;
}

// Both records go, with every secret in them (password, Basic credentials,
// HA1, session key); the Digest-only settings stay.
http_auth_result http_auth_close_client(void) {
    mutex_init_intern();
    http_auth::MutexLock lock(global_mutex_intern);
    explicit_bzero(&http_auth::server_record, sizeof http_auth::server_record);
    explicit_bzero(&http_auth::proxy_record, sizeof http_auth::proxy_record);
    return http_auth_ok;
}

http_auth_result http_auth_client_digest_only(int slot, int digest_only) {
    if (slot != http_auth::kProxySlot && slot != http_auth::kServerSlot) {
        return http_auth_bad_input;
    }
    mutex_init_intern();
    http_auth::MutexLock lock(global_mutex_intern);
    http_auth::digest_only_slot[slot] = digest_only != 0;
    return http_auth_ok;
}

http_auth_result http_auth_client_auth_req(const char *authentication_challenge,
                                           const char *authentication_info, const char *uri,
                                           const char *method, char *authorization_header_target,
                                           size_t target_max_len) {
    return http_auth::client_auth_req(authentication_challenge, authentication_info, uri, method,
                                      authorization_header_target, target_max_len,
                                      http_auth::kServerSlot);
}

http_auth_result http_auth_client_proxy_auth_req(const char *authentication_challenge,
                                                 const char *authentication_info, const char *uri,
                                                 const char *method,
                                                 char *authorization_header_target,
                                                 size_t target_max_len) {
    return http_auth::client_auth_req(authentication_challenge, authentication_info, uri, method,
                                      authorization_header_target, target_max_len,
                                      http_auth::kProxySlot);
}

http_auth_result http_auth_client_session_new(const char *user_name, const char *password,
                                              int flags, http_auth_client_session **session) {
    constexpr int kKnownFlags = http_auth_session_digest_only | http_auth_session_proxy;
    if (session == nullptr) {
        return http_auth_bad_input;
    }
    *session = nullptr;
    if (user_name == nullptr || password == nullptr || (flags & ~kKnownFlags) != 0) {
        return http_auth_bad_input;
    }
    if (!http_auth::credentials_acceptable(user_name, password)) {
        return std::strlen(user_name) >= http_auth::kClientUserFieldSize ||
                       http_auth::has_control(user_name)
                   ? http_auth_bad_user_name
                   : http_auth_bad_password;
    }
    http_auth_client_session *made = session_alloc();
    if (made == nullptr) {
        syslog(LOG_ERR, "No memory for a client session.");
        return http_auth_other_error;
    }
    http_auth::fill_client_data(&made->data, user_name, password);
    made->kind = (flags & http_auth_session_proxy) != 0 ? kProxySlot : kServerSlot;
    made->digest_only = (flags & http_auth_session_digest_only) != 0;
    *session = made;
    return http_auth_ok;
}

void http_auth_client_session_free(http_auth_client_session *session) {
    if (session == nullptr) {
        return;
    }
    explicit_bzero(session, sizeof *session);
    http_auth::session_deallocator(session);
}

http_auth_result http_auth_client_session_answer(http_auth_client_session *session,
                                                 const char *challenge, const char *uri,
                                                 const char *method, char *target,
                                                 size_t target_size, int *outcome) {
    set_outcome(outcome, http_auth_client_failed);
    if (session == nullptr || target == nullptr || target_size == 0) {
        return http_auth_bad_input;
    }
    target[0] = '\0';
    const http_auth::Request request{nullptr,     uri,           method, target,
                                     target_size, session->kind, nullptr};
    http_auth_result res = challenge == nullptr
                               ? session_next_request(session, request, outcome)
                               : session_answer_challenge(session, challenge, request, outcome);
    if (res != http_auth_ok) {
        target[0] = '\0';
        if (outcome == nullptr || *outcome != http_auth_client_refused) {
            set_outcome(outcome, http_auth_client_failed);
        }
    }
    return res;
}

http_auth_result http_auth_client_session_check(http_auth_client_session *session,
                                                const char *response_header, int flags,
                                                int *verdict) {
    if (verdict != nullptr) {
        *verdict = http_auth_info_absent;
    }
    if (session == nullptr || (flags & ~http_auth_info_unchecked) != 0) {
        return http_auth_bad_input;
    }
    const char *info =
        response_header != nullptr ? info_value(response_header, session->kind) : nullptr;
    const int found = info != nullptr ? verify_rspauth(session, info) : http_auth_info_absent;
    session->pending = Pending::none;
    session->rspauth_due = false;
    if (verdict != nullptr) {
        *verdict = found;
    }
    if (found == http_auth_info_wrong) {
        syslog(LOG_ERR,
               "Wrong rspauth in the %s header: the response is not from a server "
               "that knows the password",
               http_auth::info_header(session->kind));
    }
    if (info == nullptr ||
        (found != http_auth_info_verified && (flags & http_auth_info_unchecked) == 0)) {
        return http_auth_ok;
    }
    return take_nextnonce(session, info);
}

http_auth_result http_auth_proxy_authentication_info_h(const char *header, char *target,
                                                       size_t target_size) {
    return http_auth::collect_header_data("Proxy-Authentication-Info", header, target, target_size)
               ? http_auth_ok
               : http_auth_other_error;
}

http_auth_result http_auth_header_field_h(const char *header, const char *name, char *target,
                                          size_t target_size) {
    if (header == nullptr || name == nullptr || name[0] == '\0' || target == nullptr ||
        target_size == 0) {
        return http_auth_bad_input;
    }
    const long length = collected_length(header, name);
    if (length < 0) {
        return http_auth_other_error;
    }
    if (static_cast<unsigned long>(length) >= target_size) {
        return static_cast<http_auth_result>(length + 1);
    }
    return http_auth::collect_header_data(name, header, target, target_size)
               ? http_auth_ok
               : http_auth_other_error;
}

}  // extern "C"
