// SPDX-License-Identifier: MIT
// End to end in one libmicrohttpd server: requests per second when the
// handler checks Digest with this library / when it checks with
// libmicrohttpd's own Digest check / when it checks nothing, at 1, 4, 16
// and 64 concurrent clients. The ratio lib / mhd (counter `ratio`, also
// printed after the table) should be at least 0.95 at each client count;
// mhd / plain and lib / plain say how much of the server's capacity each
// check takes. Argument trace: 1 with the library's trace lines on (the
// default, standard error sent to /dev/null), 0 with TRACE=no.
//
// The server: one libmicrohttpd daemon on 127.0.0.1 with a pool of 8
// threads; pages under /lib/ are protected with http_auth_server_auth_request
// (the request's method and URL; challenges from http_auth_server_www_auth,
// stale=TRUE after http_auth_stale_nonce, Authentication-Info sent after a
// success), pages under /mhd/ with MHD_digest_auth_check2 and
// MHD_queue_auth_fail_response2 (MD5, stale on MHD_INVALID_NONCE), pages
// under /plain/ answer without any check: the ceiling of server and
// clients together. Pages under /libq/ are the /lib/ pages without the
// Authentication-Info field in the answer (the library still writes it):
// what sending that one field costs the server and the clients, which
// libmicrohttpd's side never sends. All answer the same small body; policy Digest with qop
// "auth".
//
// The clients: a load generator in this process, light enough that the
// server is the cap and not the clients (a general HTTP client spends more
// per request than a Digest check costs, and would hide the gap between
// the two checks). Load threads (kLoadThreads, never more than the cores
// left beside the server's pool, nor more than the connections) each
// drive their share of the keep-alive TCP connections with epoll
// (non-blocking sockets, TCP_NODELAY), one request in flight per
// connection. A request is built into a buffer with a Digest Authorization
// computed by the client itself with OpenSSL's MD5 (independent of the
// library); the answer is read up to the end of its header and
// Content-Length bytes, and only the status, the Digest challenge and
// Content-Length are looked at; anything unexpected fails the run. On a
// 401 the client takes the new nonce and sends the request again. The
// /plain/ requests carry an Authorization of the same shape, so that all
// sides cost the clients the same. Most of a client's time is the
// kernel's TCP work on loopback, which is as large as the server's, so
// the clients need nearly as many cores as the pool.
//
// Counter client_busy: the CPU time of the load threads over load threads
// x wall time, per side (lib_client_busy, mhd_client_busy,
// plain_client_busy) and the highest of them. Near 1 the clients are the
// cap of that side (then plain_rps is a floor of the ceiling, not the
// ceiling); well below 1 they waited for the server. It includes the
// kernel's loopback work done on the clients' system calls, part of which
// is the delivery into the server's sockets.
//
// Each side runs kRounds times for kSideSeconds, each round in another
// order of the four sides so that a change of the machine's load hits all
// of them alike. The connections are made once per client count and kept
// for every side, spread evenly over the pool threads (see start_daemon),
// so that every side and every run sees the same spread. Each connection
// of each run has a page of its own (see run_side); a warm-up exchange per
// connection (the first 401 and its answer) is outside the timed part.
// Counters: lib_rps, mhd_rps, plain_rps, libq_rps (the /libq/ side),
// ratio = lib_rps / mhd_rps, libq_ratio = libq_rps / mhd_rps,
// mhd_plain = mhd_rps / plain_rps, lib_plain = lib_rps / plain_rps;
// lib_401 / mhd_401, the challenges sent per accepted request during the
// timed part (near 0 when clients reuse their nonce); lib_again /
// mhd_again, the requests answered with a 401 in the timed part and sent
// again (see take_challenge); load_threads.
//
// Run: mhd_server_bench [--benchmark_...]; it enters the sandbox itself.
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "fd.h"
#include "openssl_anchor.h"

namespace {

using bench_support::Barrier;
using Clock = std::chrono::steady_clock;
using http_auth::UniqueFd;

constexpr const char *kUser = "alice";
constexpr const char *kPassword = "secret";
constexpr const char *kOpaque = "5ccc069c403ebaf9f0171e9517f40e41";
constexpr unsigned kPoolThreads = 8;
// The cores beside the pool on a 15-core machine: with 4 load threads the
// clients were the cap from 16 clients on.
constexpr unsigned kLoadThreads = 7;
constexpr double kSideSeconds = 1.0;
constexpr int kRounds = 6;
// 401s in a row on one connection before the run is given up.
constexpr int kMaxAttempts = 5;
// How long the warm-up and the answers still in flight at the end of a
// side may take.
constexpr auto kSettleTime = std::chrono::seconds(5);
// libmicrohttpd keeps the counts of a nonce in a slot chosen by a hash of
// the nonce; a new nonce that falls into the slot of a nonce in use makes
// that client's next request fail. Many slots make that rare.
constexpr unsigned kNonceSlots = 65536;
constexpr std::string_view kBody = "<html><body>ok</body></html>\n";
constexpr std::string_view kChallengeField = "WWW-Authenticate:";
constexpr std::string_view kAuthInfoField = "Authentication-Info:";

// ---------------------------------------------------------------------------
// The server

struct SideCounters {
    std::atomic<long> accepted{0};
    std::atomic<long> challenged{0};
};
SideCounters lib_counters;
SideCounters mhd_counters;
SideCounters plain_counters;
SideCounters libq_counters;

std::string_view field_value(std::string_view line, std::string_view name) {
    if (line.substr(0, name.size()) == name) {
        line.remove_prefix(name.size());
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        line.remove_prefix(1);
    }
    return line;
}

MHD_Response *body_response() {
    return MHD_create_response_from_buffer(kBody.size(), const_cast<char *>(kBody.data()),
                                           MHD_RESPMEM_PERSISTENT);
}

MHD_Result queue(MHD_Connection *connection, unsigned status, MHD_Response *response) {
    if (response == nullptr) {
        return MHD_NO;
    }
    const MHD_Result r = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return r;
}

// The library's check, as a web server uses it; send_info false leaves the
// Authentication-Info field out of the answer.
MHD_Result serve_with_library(MHD_Connection *connection, const char *url, const char *method,
                              bool send_info, SideCounters &counters) {
    const char *header =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    char user[256];
    char info[2048];
    int scheme = http_auth_scheme_none;
    const http_auth_result result =
        http_auth_server_auth_request(header != nullptr ? header : "", method, url, user,
                                      sizeof user, &scheme, info, sizeof info);
    if (result == http_auth_bad_request) {
        return queue(connection, MHD_HTTP_BAD_REQUEST, body_response());
    }
    if (result != http_auth_ok) {
        counters.challenged++;
        char text[1024];
        if (http_auth_server_www_auth(text, sizeof text, result) != http_auth_ok) {
            return queue(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, body_response());
        }
        MHD_Response *response = body_response();
        if (response == nullptr) {
            return MHD_NO;
        }
        // One WWW-Authenticate field per challenge line.
        std::string_view rest = text;
        while (!rest.empty()) {
            const size_t end = rest.find("\r\n");
            const std::string value(field_value(rest.substr(0, end), kChallengeField));
            if (!value.empty()) {
                MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, value.c_str());
            }
            if (end == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(end + 2);
        }
        return queue(connection, MHD_HTTP_UNAUTHORIZED, response);
    }
    counters.accepted++;
    MHD_Response *response = body_response();
    if (response != nullptr && send_info && info[0] != '\0') {
        // The library writes the one header without a line end: its value
        // runs to the NUL, and libmicrohttpd copies it.
        MHD_add_response_header(response, "Authentication-Info",
                                field_value(info, kAuthInfoField).data());
    }
    return queue(connection, MHD_HTTP_OK, response);
}

// libmicrohttpd's own Digest check (MD5).
MHD_Result serve_with_mhd(MHD_Connection *connection) {
    char *user = MHD_digest_auth_get_username(connection);
    int checked = MHD_NO;
    if (user != nullptr) {
        checked = std::strcmp(user, kUser) == 0
                      ? MHD_digest_auth_check2(connection, bench_support::kRealm, user, kPassword,
                                               300, MHD_DIGEST_ALG_MD5)
                      : MHD_NO;
        MHD_free(user);
    }
    if (checked == MHD_YES) {
        mhd_counters.accepted++;
        return queue(connection, MHD_HTTP_OK, body_response());
    }
    mhd_counters.challenged++;
    MHD_Response *response = body_response();
    if (response == nullptr) {
        return MHD_NO;
    }
    const MHD_Result r = MHD_queue_auth_fail_response2(
        connection, bench_support::kRealm, kOpaque, response,
        checked == MHD_INVALID_NONCE ? MHD_YES : MHD_NO, MHD_DIGEST_ALG_MD5);
    MHD_destroy_response(response);
    return r;
}

// The page that names the pool thread serving the connection (its thread
// id as the body), so that the clients can spread their connections evenly.
constexpr const char *kWorkerPage = "/worker";

MHD_Response *worker_response() {
    const std::string id = std::to_string(static_cast<long>(gettid()));
    return MHD_create_response_from_buffer(id.size(), const_cast<char *>(id.data()),
                                           MHD_RESPMEM_MUST_COPY);
}

// Answers on the second call of a request: libmicrohttpd closes the
// connection after an answer queued on the first (before it has read the
// whole request), and the clients keep theirs.
MHD_Result handle(void *, MHD_Connection *connection, const char *url, const char *method,
                  const char *, const char *, size_t *upload_size, void **request) {
    static int seen;
    if (*request == nullptr) {
        *request = &seen;
        return MHD_YES;
    }
    if (*upload_size != 0) {
        *upload_size = 0;
        return MHD_YES;
    }
    if (std::strncmp(url, "/lib/", 5) == 0) {
        return serve_with_library(connection, url, method, true, lib_counters);
    }
    if (std::strncmp(url, "/libq/", 6) == 0) {
        return serve_with_library(connection, url, method, false, libq_counters);
    }
    if (std::strncmp(url, "/mhd/", 5) == 0) {
        return serve_with_mhd(connection);
    }
    if (std::strcmp(url, kWorkerPage) == 0) {
        return queue(connection, MHD_HTTP_OK, worker_response());
    }
    if (std::strncmp(url, "/plain/", 7) == 0) {
        plain_counters.accepted++;
        return queue(connection, MHD_HTTP_OK, body_response());
    }
    return queue(connection, MHD_HTTP_NOT_FOUND, body_response());
}

// The nonce secret of libmicrohttpd's Digest check; must outlive the daemon.
unsigned char mhd_random[32];

struct DaemonStop {
    void operator()(MHD_Daemon *d) const { MHD_stop_daemon(d); }
};
using Daemon = std::unique_ptr<MHD_Daemon, DaemonStop>;

// The connections each pool thread serves with `clients` clients.
size_t connections_per_worker(size_t clients) {
    return (clients + kPoolThreads - 1) / kPoolThreads;
}

// The connection limit makes each pool thread stop taking connections
// once it has its share (libmicrohttpd divides the limit among them):
// left alone, the threads race for each new connection and one thread
// may win most of them, so that a run would measure that thread.
Daemon start_daemon(uint16_t &port, size_t clients) {
    const auto limit = static_cast<unsigned>(kPoolThreads * connections_per_worker(clients));
    if (getrandom(mhd_random, sizeof mhd_random, 0) != static_cast<ssize_t>(sizeof mhd_random)) {
        return nullptr;
    }
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    Daemon daemon(MHD_start_daemon(
        MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, &handle, nullptr,
        MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_THREAD_POOL_SIZE, kPoolThreads,
        MHD_OPTION_DIGEST_AUTH_RANDOM, sizeof mhd_random, mhd_random, MHD_OPTION_NONCE_NC_SIZE,
        kNonceSlots, MHD_OPTION_CONNECTION_LIMIT, limit, MHD_OPTION_END));
    if (daemon) {
        const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon.get(), MHD_DAEMON_INFO_BIND_PORT);
        port = info != nullptr ? info->port : 0;
        if (port == 0) {
            daemon.reset();
        }
    }
    return daemon;
}

// trace: the library's trace lines on (the default; standard error goes
// to /dev/null) or off (TRACE=no).
bool start_library(bool trace) {
    mkdir("/etc/httpd", 0755);
    return bench_support::write_file("/etc/passwd", "root:*:0:0::/root:/bin/sh\n", 0644) &&
           bench_support::write_policy("digest", trace) &&
           bench_support::write_digest_file(bench_support::digest_line(kUser, kPassword)) &&
           http_auth_init_server(1) == http_auth_ok;
}

// ---------------------------------------------------------------------------
// The clients' Digest computation (RFC 2617 section 3.2.2.1, qop "auth"):
// response = MD5(HA1 ":" nonce ":" nc ":" cnonce ":" qop ":" HA2), with
// HA1 = MD5(user ":" realm ":" password) and HA2 = MD5(method ":" uri).

// Bounds of the challenge values the client keeps; a longer one fails the
// run, so that a request always fits its buffer.
constexpr size_t kMaxValue = 256;

struct HexDigest {
    char text[33];
    std::string_view view() const { return {text, 32}; }
};

HexDigest md5_hex(std::string_view data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    unsigned char digest[16];
    bench_anchor::openssl_md5(reinterpret_cast<const unsigned char *>(data.data()), data.size(),
                              digest);
    HexDigest hex;
    for (int i = 0; i < 16; ++i) {
        hex.text[2 * i] = kDigits[digest[i] >> 4];
        hex.text[2 * i + 1] = kDigits[digest[i] & 15];
    }
    hex.text[32] = '\0';
    return hex;
}

// Appends to a fixed buffer; once a piece does not fit, everything after
// is dropped and ok() stays false.
class Appender {
public:
    Appender(char *buffer, size_t size) : buffer_(buffer), size_(size) {}
    Appender &operator<<(std::string_view piece) {
        if (ok_ && piece.size() <= size_ - length_) {
            std::memcpy(buffer_ + length_, piece.data(), piece.size());
            length_ += piece.size();
        } else {
            ok_ = false;
        }
        return *this;
    }
    bool ok() const { return ok_; }
    size_t length() const { return length_; }
    std::string_view view() const { return {buffer_, length_}; }

private:
    char *buffer_;
    size_t size_;
    size_t length_ = 0;
    bool ok_ = true;
};

// nc: 8 hex digits (RFC 2617 section 3.2.2).
void nc_hex(unsigned nc, char (&text)[8]) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int i = 7; i >= 0; --i) {
        text[i] = kDigits[nc & 15];
        nc >>= 4;
    }
}

// ---------------------------------------------------------------------------
// The clients' reader of an answer: strict and minimal, for the answers of
// this server only. A text that it does not expect fails the run.

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const unsigned char x = static_cast<unsigned char>(a[i]);
        const unsigned char y = static_cast<unsigned char>(b[i]);
        if (x != y && (x | 0x20) != (y | 0x20)) {
            return false;
        }
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

struct Challenge {
    std::string_view realm;
    std::string_view nonce;
    std::string_view opaque;
    bool stale = false;
};

// One parameter name=value of a challenge; value a token or a quoted
// string without escapes. Returns an error text, or nullptr.
const char *take_param(std::string_view &rest, std::string_view &name, std::string_view &value) {
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) {
        return "a challenge parameter without '='";
    }
    name = trim(rest.substr(0, eq));
    rest = trim(rest.substr(eq + 1));
    if (!rest.empty() && rest.front() == '"') {
        const size_t close = rest.find('"', 1);
        if (close == std::string_view::npos) {
            return "an unterminated quoted string in the challenge";
        }
        value = rest.substr(1, close - 1);
        if (value.find('\\') != std::string_view::npos) {
            return "an escape in a quoted challenge value";
        }
        rest.remove_prefix(close + 1);
    } else {
        const size_t end = rest.find(',');
        value = trim(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    rest = trim(rest);
    if (!rest.empty() && rest.front() != ',') {
        return "text after a challenge value";
    }
    if (!rest.empty()) {
        rest.remove_prefix(1);
    }
    if (name.empty() || value.size() > kMaxValue) {
        return "an empty parameter name or an overlong value in the challenge";
    }
    return nullptr;
}

// A WWW-Authenticate value. md5 is set when it is a Digest challenge for
// MD5 (no algorithm or algorithm=MD5); other schemes and algorithms are
// passed over.
const char *read_challenge(std::string_view value, Challenge &c, bool &md5) {
    md5 = false;
    const size_t space = value.find(' ');
    if (space == std::string_view::npos || !equal_nocase(value.substr(0, space), "Digest")) {
        return nullptr;
    }
    std::string_view rest = trim(value.substr(space + 1));
    Challenge found;
    bool is_md5 = true;
    while (!rest.empty()) {
        std::string_view name, v;
        if (const char *error = take_param(rest, name, v)) {
            return error;
        }
        if (equal_nocase(name, "realm")) {
            found.realm = v;
        } else if (equal_nocase(name, "nonce")) {
            found.nonce = v;
        } else if (equal_nocase(name, "opaque")) {
            found.opaque = v;
        } else if (equal_nocase(name, "stale")) {
            found.stale = equal_nocase(v, "true");
        } else if (equal_nocase(name, "algorithm")) {
            is_md5 = equal_nocase(v, "MD5");
        }
        rest = trim(rest);
    }
    if (!is_md5) {
        return nullptr;
    }
    if (found.realm.empty() || found.nonce.empty()) {
        return "a Digest challenge without realm or nonce";
    }
    c = found;
    md5 = true;
    return nullptr;
}

struct AnswerHead {
    unsigned status = 0;
    size_t content_length = 0;
    bool challenged = false;  // a Digest challenge for MD5 came with it
    Challenge challenge;
};

const char *read_status_line(std::string_view line, unsigned &status) {
    constexpr std::string_view kVersion = "HTTP/1.1 ";
    if (line.substr(0, kVersion.size()) != kVersion || line.size() < kVersion.size() + 3 ||
        (line.size() > kVersion.size() + 3 && line[kVersion.size() + 3] != ' ')) {
        return "a malformed status line";
    }
    status = 0;
    for (size_t i = kVersion.size(); i < kVersion.size() + 3; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            return "a malformed status code";
        }
        status = status * 10 + static_cast<unsigned>(line[i] - '0');
    }
    return nullptr;
}

const char *read_content_length(std::string_view value, size_t &length) {
    if (value.empty() || value.size() > 6) {
        return "a missing or overlong Content-Length";
    }
    length = 0;
    for (const char ch : value) {
        if (ch < '0' || ch > '9') {
            return "a Content-Length that is not a number";
        }
        length = length * 10 + static_cast<size_t>(ch - '0');
    }
    return nullptr;
}

const char *read_field(std::string_view line, AnswerHead &head, bool &has_length) {
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos || line.front() == ' ' ||
        line.front() == '\t') {
        return "a malformed header line";
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (equal_nocase(name, "Content-Length")) {
        if (has_length) {
            return "two Content-Length fields";
        }
        has_length = true;
        return read_content_length(value, head.content_length);
    }
    if (equal_nocase(name, "Transfer-Encoding")) {
        return "a Transfer-Encoding (only Content-Length is read)";
    }
    if (equal_nocase(name, "Connection") && equal_nocase(value, "close")) {
        return "the server closes the connection";
    }
    if (equal_nocase(name, "WWW-Authenticate") && !head.challenged) {
        return read_challenge(value, head.challenge, head.challenged);
    }
    return nullptr;
}

// head: the answer up to its blank line, without the final CRLF CRLF.
const char *read_head(std::string_view head, AnswerHead &answer) {
    size_t end = head.find("\r\n");
    if (const char *error = read_status_line(head.substr(0, end), answer.status)) {
        return error;
    }
    bool has_length = false;
    while (end != std::string_view::npos) {
        head.remove_prefix(end + 2);
        end = head.find("\r\n");
        if (const char *error = read_field(head.substr(0, end), answer, has_length)) {
            return error;
        }
    }
    return has_length ? nullptr : "an answer without Content-Length";
}

// ---------------------------------------------------------------------------
// The load generator

// The first failure of a side; every load thread stops at it.
class Failure {
public:
    void set(const std::string &text) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (why_.empty()) {
            why_ = text;
        }
        failed_.store(true, std::memory_order_relaxed);
    }
    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    std::string why() {
        std::lock_guard<std::mutex> lock(mutex_);
        return why_;
    }

private:
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::string why_;
};

// One keep-alive connection and its client's Digest session. Buffers
// are sized for this server's answers and for requests whose challenge
// values are at most kMaxValue bytes each.
struct Connection {
    UniqueFd fd;
    std::string page;  // the connection's page of the run, without ".html"
    int moves = 0;     // times it went on to a new page of its own
    std::string uri;
    HexDigest ha1{};
    HexDigest ha2{};
    std::string realm;
    std::string nonce;
    std::string opaque;
    unsigned nc = 0;
    int refused_in_row = 0;
    bool authorized = false;  // the request in flight has an Authorization
    bool in_flight = false;
    bool sending = false;  // waiting for EPOLLOUT with out_sent < out_length
    char out[2048];
    size_t out_length = 0;
    size_t out_sent = 0;
    char in[4096];
    size_t in_length = 0;
    size_t head_length = 0;  // up to and with the blank line; 0 until it came
    AnswerHead head;
};

// The request: GET of the connection's page, with an Authorization once
// the connection has a nonce.
bool build_request(Connection &c, std::string_view host) {
    Appender out(c.out, sizeof c.out);
    c.authorized = !c.nonce.empty();
    out << "GET " << c.uri << " HTTP/1.1\r\nHost: " << host << "\r\n";
    if (!c.nonce.empty()) {
        char nc[8];
        nc_hex(++c.nc, nc);
        const std::string_view count(nc, sizeof nc);
        char text[512];
        Appender a2(text, sizeof text);
        a2 << c.ha1.view() << ":" << c.nonce << ":" << count << ":" << bench_support::kCNonce
           << ":auth:" << c.ha2.view();
        const HexDigest response = md5_hex(a2.view());
        out << "Authorization: Digest username=\"" << kUser << "\", realm=\"" << c.realm
            << "\", nonce=\"" << c.nonce << "\", uri=\"" << c.uri << "\", qop=auth, nc=" << count
            << ", cnonce=\"" << bench_support::kCNonce << "\", response=\"" << response.view()
            << "\"";
        if (!c.opaque.empty()) {
            out << ", opaque=\"" << c.opaque << "\"";
        }
        out << "\r\n";
        if (!a2.ok()) {
            return false;
        }
    }
    out << "\r\n";
    c.out_length = out.length();
    c.out_sent = 0;
    return out.ok();
}

// The nonce of the requests to pages without a check: the length of the
// library's nonces, never judged by anyone.
constexpr const char *kMadeUpNonce = "00000000000000000000000000000000000000000000ff";

// The connection's URI: its page, with "-N" after it moved N times.
void set_page(Connection &c) {
    c.uri = c.page;
    if (c.moves != 0) {
        c.uri += "-" + std::to_string(c.moves);
    }
    c.uri += ".html";
    c.ha2 = md5_hex("GET:" + c.uri);
}

// A side's session on a connection: its page, and no nonce yet (or, for
// pages without a check, a made-up one so that the request has the same
// shape as the others).
void start_session(Connection &c, std::string page, bool made_up_nonce) {
    c.page = std::move(page);
    c.moves = 0;
    set_page(c);
    c.realm = bench_support::kRealm;
    c.ha1 = md5_hex(std::string(kUser) + ":" + c.realm + ":" + kPassword);
    c.nonce = made_up_nonce ? kMadeUpNonce : "";
    c.opaque.clear();
    c.nc = 0;
    c.refused_in_row = 0;
}

// The new nonce of a 401 (with its realm and opaque); counts restart.
// libmicrohttpd hands out the nonce that it just refused again within the
// same second (its nonce is made from the second, the method and the URI);
// when a new nonce of another client took that nonce's count slot, the
// two would refuse each other for the rest of the second. The client goes
// on with a new page of its own then, and asks for its challenge.
void take_challenge(Connection &c, const Challenge &challenge) {
    if (c.authorized && challenge.nonce == c.nonce) {
        ++c.moves;
        set_page(c);
        c.nonce.clear();
        c.opaque.clear();
        c.nc = 0;
        return;
    }
    if (challenge.realm != c.realm) {
        c.realm.assign(challenge.realm);
        c.ha1 = md5_hex(std::string(kUser) + ":" + c.realm + ":" + kPassword);
    }
    c.nonce.assign(challenge.nonce);
    c.opaque.assign(challenge.opaque);
    c.nc = 0;
}

UniqueFd connect_to(uint16_t port, std::string &why) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const int one = 1;
    if (!fd.valid() || setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) {
        why = std::string("connecting to the server: ") + std::strerror(errno);
        return UniqueFd();
    }
    return fd;
}

double thread_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One load thread: its connections in an epoll set of its own.
class Driver {
public:
    enum class Phase {
        warm_up,  // one accepted request per connection
        timed,    // requests until the deadline
        drain,    // the answers still in flight
    };

    Driver(std::vector<Connection *> connections, std::string_view host, Failure &failure)
        : connections_(std::move(connections)), host_(host), failure_(failure) {}

    bool open() {
        epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
        if (!epoll_.valid()) {
            return fail(std::string("epoll_create1: ") + std::strerror(errno));
        }
        for (Connection *c : connections_) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = c;
            if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->fd.get(), &event) != 0) {
                return fail(std::string("epoll_ctl: ") + std::strerror(errno));
            }
        }
        return true;
    }

    // Sends a request on every connection and runs the exchanges of phase
    // until `until` (timed) or until no answer is in flight (the others,
    // which fail at `until`).
    bool run(Phase phase, Clock::time_point until) {
        phase_ = phase;
        if (phase != Phase::drain) {
            for (Connection *c : connections_) {
                if (!send_request(*c)) {
                    return false;
                }
            }
        }
        return pump(until);
    }

    long accepted() const { return accepted_; }
    long again() const { return again_; }

private:
    bool fail(const std::string &why) {
        failure_.set(why);
        return false;
    }

    bool pump(Clock::time_point until) {
        epoll_event events[64];
        Clock::time_point now = Clock::now();
        for (;;) {
            if (failure_.failed()) {
                return false;
            }
            if (phase_ == Phase::timed ? now >= until : in_flight_ == 0) {
                return true;
            }
            if (now >= until) {
                return fail(connections_.front()->uri + " and its neighbours: no answer within " +
                            std::to_string(kSettleTime.count()) + " s");
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
            const int n = epoll_wait(epoll_.get(), events, 64, static_cast<int>(left));
            if (n < 0 && errno != EINTR) {
                return fail(std::string("epoll_wait: ") + std::strerror(errno));
            }
            now = Clock::now();
            in_time_ = phase_ != Phase::timed || now < until;
            for (int i = 0; i < n; ++i) {
                if (!service(*static_cast<Connection *>(events[i].data.ptr), events[i].events)) {
                    return false;
                }
            }
        }
    }

    bool watch(Connection &c, uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.ptr = &c;
        if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &event) != 0) {
            return fail(std::string("epoll_ctl: ") + std::strerror(errno));
        }
        return true;
    }

    bool send_request(Connection &c) {
        if (!build_request(c, host_)) {
            return fail(c.uri + ": the request does not fit its buffer");
        }
        c.in_flight = true;
        ++in_flight_;
        return send_rest(c);
    }

    bool send_rest(Connection &c) {
        while (c.out_sent < c.out_length) {
            const ssize_t n =
                send(c.fd.get(), c.out + c.out_sent, c.out_length - c.out_sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                c.sending = true;
                return watch(c, EPOLLIN | EPOLLOUT);
            }
            if (n <= 0) {
                return fail(c.uri + ": sending: " + std::strerror(errno));
            }
            c.out_sent += static_cast<size_t>(n);
        }
        if (c.sending) {
            c.sending = false;
            return watch(c, EPOLLIN);
        }
        return true;
    }

    bool service(Connection &c, uint32_t events) {
        if ((events & EPOLLOUT) != 0 && c.sending && !send_rest(c)) {
            return false;
        }
        if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) == 0) {
            return true;
        }
        const ssize_t n = recv(c.fd.get(), c.in + c.in_length, sizeof c.in - c.in_length, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return true;
        }
        if (n < 0) {
            return fail(c.uri + ": receiving: " + std::strerror(errno));
        }
        if (n == 0) {
            return fail(c.uri + ": the server closed the connection");
        }
        if (!c.in_flight) {
            return fail(c.uri + ": bytes from the server without a request");
        }
        c.in_length += static_cast<size_t>(n);
        return read_answer(c);
    }

    // Takes the answer when all of it came.
    bool read_answer(Connection &c) {
        if (c.head_length == 0) {
            const std::string_view text(c.in, c.in_length);
            const size_t blank = text.find("\r\n\r\n");
            if (blank == std::string_view::npos) {
                return c.in_length < sizeof c.in || fail(c.uri + ": an answer header too long");
            }
            c.head = AnswerHead();
            if (const char *error = read_head(text.substr(0, blank), c.head)) {
                return fail(c.uri + ": " + error + " in the answer \"" +
                            std::string(text.substr(0, text.find("\r\n"))) + "\"...");
            }
            c.head_length = blank + 4;
            if (c.head_length + c.head.content_length > sizeof c.in) {
                return fail(c.uri + ": an answer body too long");
            }
        }
        const size_t whole = c.head_length + c.head.content_length;
        if (c.in_length < whole) {
            return true;
        }
        if (c.in_length > whole) {
            return fail(c.uri + ": bytes after the answer");
        }
        c.in_length = 0;
        c.head_length = 0;
        c.in_flight = false;
        --in_flight_;
        return answered(c);
    }

    bool answered(Connection &c) {
        const bool counted = phase_ == Phase::timed && in_time_;
        if (c.head.status == 200) {
            c.refused_in_row = 0;
            accepted_ += counted ? 1 : 0;
            return phase_ != Phase::timed || !in_time_ || send_request(c);
        }
        if (c.head.status != 401) {
            return fail(c.uri + ": HTTP status " + std::to_string(c.head.status));
        }
        if (!c.head.challenged) {
            return fail(c.uri + ": a 401 without a Digest challenge for MD5");
        }
        if (c.authorized && ++c.refused_in_row > kMaxAttempts) {
            return fail(c.uri + ": still 401 after " + std::to_string(kMaxAttempts) +
                        " answers to new nonces");
        }
        take_challenge(c, c.head.challenge);
        again_ += counted ? 1 : 0;
        const bool resend = phase_ == Phase::warm_up || (phase_ == Phase::timed && in_time_);
        return !resend || send_request(c);
    }

    std::vector<Connection *> connections_;
    std::string_view host_;
    Failure &failure_;
    UniqueFd epoll_;
    Phase phase_ = Phase::warm_up;
    bool in_time_ = true;
    int in_flight_ = 0;
    long accepted_ = 0;
    long again_ = 0;
};

// Load threads beside the server's pool: at most kLoadThreads, at most the
// cores the pool leaves, at most one per connection, at least one.
unsigned load_threads(size_t connections) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned spare = cores > kPoolThreads ? cores - kPoolThreads : 1u;
    const unsigned n = std::min({kLoadThreads, spare, static_cast<unsigned>(connections)});
    return std::max(1u, n);
}

struct SideResult {
    double seconds = 0;
    long accepted = 0;        // 200 answers in the timed part
    long challenged = 0;      // 401 answers in the timed part (server's count)
    long again = 0;           // requests answered with a 401 in the timed part
    double busy_seconds = 0;  // CPU time of the load threads in the timed part
    double load_seconds = 0;  // the load threads' wall time in the timed part
    bool failed = false;      // a request failed or was answered otherwise
    std::string why;          // the first failure
};

// One side on the kept connections: each connection gets a page of its
// own for this run (prefix + "runN/clientC.html"): libmicrohttpd 0.9.75
// makes its nonce from the second, the method and the URI, so clients
// that fetch the same page in the same second would share one nonce and
// refuse each other's counts. With made_up_nonce the requests carry an
// Authorization from the start (pages without a check).
SideResult run_side(std::vector<Connection> &connections, const std::string &host,
                    const std::string &prefix, bool made_up_nonce, SideCounters &counters) {
    static std::atomic<int> runs{0};
    const int run = ++runs;
    for (size_t i = 0; i < connections.size(); ++i) {
        start_session(connections[i],
                      prefix + "run" + std::to_string(run) + "/client" + std::to_string(i),
                      made_up_nonce);
    }
    const unsigned threads_count = load_threads(connections.size());
    Barrier ready(threads_count + 1);
    Barrier go(threads_count + 1);
    Clock::time_point deadline;
    Failure failure;
    std::atomic<long> accepted{0};
    std::atomic<long> again{0};
    std::mutex times_mutex;
    double busy_seconds = 0;
    double load_seconds = 0;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < threads_count; ++t) {
        std::vector<Connection *> share;
        for (size_t i = t; i < connections.size(); i += threads_count) {
            share.push_back(&connections[i]);
        }
        threads.emplace_back([&, share = std::move(share)]() mutable {
            pthread_setname_np(pthread_self(), "bench-load");
            Driver driver(std::move(share), host, failure);
            if (driver.open()) {
                driver.run(Driver::Phase::warm_up, Clock::now() + kSettleTime);
            }
            ready.wait();
            go.wait();
            const Clock::time_point start = Clock::now();
            const double cpu_start = thread_cpu_seconds();
            const bool ran = !failure.failed() && driver.run(Driver::Phase::timed, deadline);
            const double cpu = thread_cpu_seconds() - cpu_start;
            const double wall = std::chrono::duration<double>(Clock::now() - start).count();
            if (ran) {
                driver.run(Driver::Phase::drain, Clock::now() + kSettleTime);
            }
            accepted += driver.accepted();
            again += driver.again();
            std::lock_guard<std::mutex> lock(times_mutex);
            busy_seconds += cpu;
            load_seconds += wall;
        });
    }
    ready.wait();
    const long accepted_before = counters.accepted;
    const long challenged_before = counters.challenged;
    const Clock::time_point start = Clock::now();
    deadline = start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(kSideSeconds));
    go.wait();
    for (std::thread &t : threads) {
        t.join();
    }
    SideResult result;
    result.seconds = std::chrono::duration<double>(deadline - start).count();
    result.accepted = accepted;
    result.challenged = counters.challenged - challenged_before;
    result.again = again;
    result.busy_seconds = busy_seconds;
    result.load_seconds = load_seconds;
    result.failed = failure.failed();
    result.why = failure.why();
    if (!result.failed && counters.accepted - accepted_before < result.accepted) {
        result.failed = true;
        result.why = prefix + ": fewer requests accepted by the server than answered 200";
    }
    return result;
}

void add(SideResult &total, const SideResult &part) {
    total.seconds += part.seconds;
    total.accepted += part.accepted;
    total.challenged += part.challenged;
    total.again += part.again;
    total.busy_seconds += part.busy_seconds;
    total.load_seconds += part.load_seconds;
}

double rate(const SideResult &side) { return static_cast<double>(side.accepted) / side.seconds; }

double busy(const SideResult &side) {
    return side.load_seconds > 0 ? side.busy_seconds / side.load_seconds : 0;
}

// The pool thread (its thread id) that serves the connection: one
// exchange with the worker page, before any side runs.
bool worker_of(Connection &c, std::string_view host, long &worker, std::string &why) {
    Appender out(c.out, sizeof c.out);
    out << "GET " << kWorkerPage << " HTTP/1.1\r\nHost: " << host << "\r\n\r\n";
    if (send(c.fd.get(), c.out, out.length(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.length())) {
        why = std::string("asking for the worker: ") + std::strerror(errno);
        return false;
    }
    size_t length = 0;
    for (;;) {
        pollfd p{c.fd.get(), POLLIN, 0};
        const ssize_t n =
            poll(&p, 1, 5000) == 1 ? recv(c.fd.get(), c.in + length, sizeof c.in - length, 0) : 0;
        if (n <= 0) {
            why = "no answer from the worker page";
            return false;
        }
        length += static_cast<size_t>(n);
        const std::string_view text(c.in, length);
        const size_t blank = text.find("\r\n\r\n");
        AnswerHead head;
        if (blank == std::string_view::npos) {
            continue;
        }
        if (const char *error = read_head(text.substr(0, blank), head)) {
            why = std::string("the worker page: ") + error;
            return false;
        }
        if (length < blank + 4 + head.content_length) {
            continue;
        }
        const std::string body(text.substr(blank + 4));
        worker = std::strtol(body.c_str(), nullptr, 10);
        if (head.status != 200 || worker <= 0 || body.size() != head.content_length) {
            why = "the worker page: an unexpected answer";
            return false;
        }
        return true;
    }
}

// The connections, made one after the other, each after the one before
// has been answered, so that each pool thread takes its share
// (connections_per_worker; see start_daemon). The worker page tells which
// thread took one; fails when a thread took more than its share.
bool connect_all(std::vector<Connection> &connections, uint16_t port, std::string_view host,
                 std::string &why) {
    const size_t share = connections_per_worker(connections.size());
    std::vector<std::pair<long, size_t>> served;  // worker, its connections
    for (Connection &c : connections) {
        long worker = 0;
        c.fd = connect_to(port, why);
        if (!c.fd.valid() || !worker_of(c, host, worker, why)) {
            return false;
        }
        auto it = std::find_if(served.begin(), served.end(),
                               [worker](const auto &w) { return w.first == worker; });
        if (it == served.end()) {
            served.emplace_back(worker, 0);
            it = served.end() - 1;
        }
        if (++it->second > share) {
            why = "more than " + std::to_string(share) + " connections on one pool thread";
            return false;
        }
    }
    return true;
}

// The four sides, each round in another order: over the six rounds each
// side comes first, and last, at least once.
constexpr int kSides = 4;
constexpr int kOrders[6][kSides] = {{0, 1, 2, 3}, {1, 2, 3, 0}, {2, 3, 0, 1},
                                    {3, 0, 1, 2}, {3, 2, 1, 0}, {1, 0, 3, 2}};

void BM_EndToEnd(benchmark::State &state) {
    const auto clients = static_cast<size_t>(state.range(0));
    auto quiet = std::make_unique<bench_support::QuietStderr>();
    uint16_t port = 0;
    Daemon daemon;
    const bool started =
        start_library(state.range(1) != 0) && (daemon = start_daemon(port, clients)) != nullptr;
    std::vector<Connection> connections(clients);
    std::string why = "the server did not start";
    const std::string host = "127.0.0.1:" + std::to_string(port);
    if (!started || !connect_all(connections, port, host, why)) {
        connections.clear();
        daemon.reset();
        http_auth_close_server();
        quiet.reset();
        state.SkipWithError(why.c_str());
        return;
    }
    SideResult sides[kSides];
    const std::string prefixes[kSides] = {"/lib/", "/mhd/", "/plain/", "/libq/"};
    SideCounters *counters[kSides] = {&lib_counters, &mhd_counters, &plain_counters,
                                      &libq_counters};
    // The first failure ends the run: the connections may hold answers
    // that nobody read.
    why.clear();
    for (auto _ : state) {
        for (int round = 0; round < kRounds && why.empty(); ++round) {
            for (const int side : kOrders[round % 6]) {
                const SideResult part =
                    run_side(connections, host, prefixes[side], side == 2, *counters[side]);
                if (part.failed) {
                    why = part.why;
                    break;
                }
                add(sides[side], part);
            }
        }
        state.SetIterationTime(sides[0].seconds + sides[1].seconds + sides[2].seconds +
                               sides[3].seconds);
    }
    connections.clear();
    daemon.reset();
    http_auth_close_server();
    quiet.reset();
    const SideResult &lib = sides[0];
    const SideResult &mhd = sides[1];
    const SideResult &plain = sides[2];
    const SideResult &libq = sides[3];
    if (!why.empty() || lib.accepted == 0 || mhd.accepted == 0 || plain.accepted == 0 ||
        libq.accepted == 0) {
        state.SkipWithError(why.empty() ? "no request accepted" : why.c_str());
        return;
    }
    state.counters["lib_rps"] = rate(lib);
    state.counters["mhd_rps"] = rate(mhd);
    state.counters["plain_rps"] = rate(plain);
    state.counters["ratio"] = rate(lib) / rate(mhd);
    state.counters["mhd_plain"] = rate(mhd) / rate(plain);
    state.counters["lib_plain"] = rate(lib) / rate(plain);
    state.counters["libq_rps"] = rate(libq);
    state.counters["libq_ratio"] = rate(libq) / rate(mhd);
    state.counters["lib_401"] =
        static_cast<double>(lib.challenged) / static_cast<double>(lib.accepted);
    state.counters["mhd_401"] =
        static_cast<double>(mhd.challenged) / static_cast<double>(mhd.accepted);
    state.counters["lib_again"] = static_cast<double>(lib.again);
    state.counters["mhd_again"] = static_cast<double>(mhd.again);
    state.counters["lib_client_busy"] = busy(lib);
    state.counters["mhd_client_busy"] = busy(mhd);
    state.counters["plain_client_busy"] = busy(plain);
    state.counters["client_busy"] = std::max({busy(lib), busy(mhd), busy(plain)});
    state.counters["load_threads"] = load_threads(clients);
}
BENCHMARK(BM_EndToEnd)
    ->ArgNames({"clients", "trace"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({4, 1})
    ->Args({4, 0})
    ->Args({16, 1})
    ->Args({16, 0})
    ->Args({64, 1})
    ->Args({64, 0})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A counter of one run as a ratio line: what, at `clients` clients, with
// the trace lines on or off.
bench_support::Ratio ratio(const std::string &what, const char *counter, int clients, bool trace) {
    const std::string n = std::to_string(clients);
    return {what + ", " + n + (clients == 1 ? " client" : " clients") +
                (trace ? "" : ", trace lines off"),
            "BM_EndToEnd/clients:" + n + "/trace:" + (trace ? "1" : "0"), "", counter};
}

}  // namespace

int main(int argc, char **argv) {
    constexpr int kClients[] = {1, 4, 16, 64};
    std::vector<bench_support::Ratio> ratios;
    for (const bool trace : {true, false}) {
        for (const int n : kClients) {
            ratios.push_back(ratio("requests/s with the library's check / with libmicrohttpd's",
                                   "ratio", n, trace));
            ratios.back().label += " (goal >= 0.95)";
        }
    }
    for (const bool trace : {true, false}) {
        for (const int n : kClients) {
            ratios.push_back(
                ratio("requests/s with the library's check, Authentication-Info not "
                      "sent / with libmicrohttpd's",
                      "libq_ratio", n, trace));
        }
    }
    for (const int n : kClients) {
        ratios.push_back(
            ratio("requests/s with libmicrohttpd's check / without a check", "mhd_plain", n, true));
    }
    for (const bool trace : {true, false}) {
        for (const int n : kClients) {
            ratios.push_back(ratio("requests/s with the library's check / without a check",
                                   "lib_plain", n, trace));
        }
    }
    return bench_support::run_main(argc, argv, std::move(ratios));
}
