// SPDX-License-Identifier: MIT
// http_client: fetches a URL with libcurl, directly or through a forward
// proxy, and answers each 401 or 407 with the line that http_auth builds.
//
//   http_client [--user NAME --password-file FILE]
//               [--proxy URL [--proxy-user NAME --proxy-password-file FILE]]
//               [--count N] [--pause SECONDS] [--method METHOD] [--digest-only]
//               [--no-rspauth-check] URL...
//
// libcurl's own authentication stays off (no CURLOPT_USERPWD, HTTPAUTH or
// PROXYAUTH): every Authorization and Proxy-Authorization header comes from
// the library. Passwords are read from the first line of a file, never from
// the command line, where every user of the machine could read them.
// --digest-only restricts both slots to Digest: a Basic challenge (which a
// man in the middle can offer) is then refused instead of being answered
// with the password.
//
// The URLs are fetched in turn, N rounds (default 1), SECONDS apart
// (default 0), with one curl handle, so the requests to a peer share a
// connection while the peer keeps it open. Each peer has a session handle
// of its own: one per origin (scheme, host and port) of the URLs, with the
// same credentials, and one for the proxy. Every request carries the line
// that its peer's handle builds for it
// (the next nonce count, a nextnonce taken up), a challenge is answered
// once, a stale one once more, and a refusal ends the run without sending
// the password again. The server's rspauth is checked on every final
// response (Authentication-Info, Proxy-Authentication-Info); a wrong one
// ends the run, and a nextnonce is taken up only from a verified one.
// --no-rspauth-check takes the nextnonce up unverified and goes on.
//
// Output, one line each: "fetch N: URL" before each request; "> " each
// authorization line sent (Basic
// credentials hidden); "< " each status line, each challenge answered and
// each Authentication-Info; "= " the first line of each final body;
// "rspauth: verified|absent|wrong"; "request N: STATUS"; and at the end
// "connections: N" (connections opened). The exit status is 0 when every
// request ended with a 2xx status, 1 otherwise, 2 for a usage error.
#include <curl/curl.h>
#include <getopt.h>
#include <http_auth.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "buffer_sizes.h"

namespace {

// Collected WWW-Authenticate or Proxy-Authenticate fields: the collectors
// cut what does not fit, and a nonce or an opaque value of up to 1023
// characters each with the other directives stays well below 4 KiB.
constexpr size_t kFieldSize = 4096;
// Rounds per request: a proxy challenge, a server challenge, the answer.
constexpr int kMaxRounds = 4;

struct Options {
    std::vector<std::string> urls;
    std::string proxy;
    std::string user;
    std::string password_file;
    std::string proxy_user;
    std::string proxy_password_file;
    std::string method = "GET";
    long count = 1;
    double pause = 0;
    bool digest_only = false;
    bool check_rspauth = true;
};

struct Response {
    std::string headers;  // the last header block, CRLF-terminated lines
    std::string status_line;
    std::string body;
};

// The session of one peer: an origin server or the proxy.
struct Slot {
    std::string origin;  // scheme://host:port of an origin server
    http_auth_client_session *session = nullptr;
    bool proxy = false;
    std::string line;    // the answer to send
    bool fresh = false;  // line was just built from a challenge
};

int usage() {
    std::fprintf(stderr,
                 "usage: http_client [--user NAME --password-file FILE] [--proxy URL "
                 "[--proxy-user NAME --proxy-password-file FILE]] [--count N] "
                 "[--pause SECONDS] [--method METHOD] [--digest-only] [--no-rspauth-check] "
                 "URL...\n");
    return 2;
}

bool parse_options(int argc, char **argv, Options *opt) {
    static const option kLong[] = {
        {"user", required_argument, nullptr, 'u'},
        {"password-file", required_argument, nullptr, 'p'},
        {"proxy", required_argument, nullptr, 'x'},
        {"proxy-user", required_argument, nullptr, 'U'},
        {"proxy-password-file", required_argument, nullptr, 'P'},
        {"count", required_argument, nullptr, 'n'},
        {"pause", required_argument, nullptr, 's'},
        {"method", required_argument, nullptr, 'm'},
        {"digest-only", no_argument, nullptr, 'd'},
        {"no-rspauth-check", no_argument, nullptr, 'r'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "", kLong, nullptr)) != -1) {
        switch (c) {
        case 'u': opt->user = optarg; break;
        case 'p': opt->password_file = optarg; break;
        case 'x': opt->proxy = optarg; break;
        case 'U': opt->proxy_user = optarg; break;
        case 'P': opt->proxy_password_file = optarg; break;
        case 'n': opt->count = std::strtol(optarg, nullptr, 10); break;
        case 's': opt->pause = std::strtod(optarg, nullptr); break;
        case 'm': opt->method = optarg; break;
        case 'd': opt->digest_only = true; break;
        case 'r': opt->check_rspauth = false; break;
        default: return false;
        }
    }
    if (optind >= argc || opt->count < 1 || !(opt->pause >= 0 && opt->pause <= 3600)) {
        return false;
    }
    opt->urls.assign(argv + optind, argv + argc);
    return opt->user.empty() == opt->password_file.empty() &&
           opt->proxy_user.empty() == opt->proxy_password_file.empty();
}

// The first line of path, without its line end.
bool read_secret(const std::string &path, std::string *secret) {
    FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
        std::perror(path.c_str());
        return false;
    }
    char buf[256] = "";
    bool ok = std::fgets(buf, sizeof buf, f) != nullptr;
    std::fclose(f);
    if (ok) {
        *secret = std::string(buf, std::strcspn(buf, "\r\n"));
    }
    explicit_bzero(buf, sizeof buf);
    return ok;
}

// A handle for one peer from a user name and its password file.
bool make_session(const std::string &user, const std::string &password_file, int flags,
                  http_auth_client_session **session) {
    if (user.empty()) {
        return true;
    }
    std::string password;
    if (!read_secret(password_file, &password)) {
        return false;
    }
    http_auth_result res =
        http_auth_client_session_new(user.c_str(), password.c_str(), flags, session);
    explicit_bzero(password.data(), password.size());
    if (res != http_auth_ok) {
        std::fprintf(stderr, "http_auth_client_session_new: %s\n",
                     http_auth_translated_error(res));
        return false;
    }
    return true;
}

// One part of a parsed URL, or "" when it has none.
std::string url_part(CURLU *u, CURLUPart what, unsigned int flags = 0) {
    char *part = nullptr;
    std::string result;
    if (curl_url_get(u, what, &part, flags) == CURLUE_OK) {
        result = part;
    }
    curl_free(part);
    return result;
}

// What a URL gives a request: the request URI as curl puts it in the
// request line (absolute through a proxy, else path and query), which
// Digest signs exactly (RFC 2617 section 3.2.2, digest-uri), and its origin
// (scheme, host, port), which picks the session handle. Both empty for a
// URL that does not parse.
struct Target {
    std::string url;
    std::string uri;
    std::string origin;
};

Target parse_target(const std::string &url, bool through_proxy) {
    Target target{url, {}, {}};
    CURLU *u = curl_url();
    if (u == nullptr || curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        curl_url_cleanup(u);
        return target;
    }
    if (through_proxy) {
        target.uri = url_part(u, CURLUPART_URL);
    } else {
        target.uri = url_part(u, CURLUPART_PATH);
        const std::string query = url_part(u, CURLUPART_QUERY);
        if (!query.empty()) {
            target.uri += "?" + query;
        }
    }
    std::string host = url_part(u, CURLUPART_HOST);
    for (char &c : host) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    target.origin = url_part(u, CURLUPART_SCHEME) + "://" + host + ":" +
                    url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    curl_url_cleanup(u);
    if (target.uri.empty() || host.empty()) {
        target.uri.clear();
        target.origin.clear();
    }
    return target;
}

size_t on_header(char *data, size_t size, size_t count, void *user) {
    auto *resp = static_cast<Response *>(user);
    std::string line(data, size * count);
    if (line.compare(0, 5, "HTTP/") == 0) {
        // A new response (after an interim one): start its block afresh.
        resp->headers.clear();
        resp->status_line = line.substr(0, line.find_first_of("\r\n"));
    }
    resp->headers += line;
    return size * count;
}

size_t on_body(char *data, size_t size, size_t count, void *user) {
    static_cast<Response *>(user)->body.append(data, size * count);
    return size * count;
}

// Prints an authorization line without Basic credentials.
void print_sent(const std::string &line) {
    size_t basic = line.find(": Basic ");
    if (basic != std::string::npos) {
        std::printf("> %s[credentials hidden]\n", line.substr(0, basic + 8).c_str());
    } else {
        std::printf("> %s\n", line.c_str());
    }
}

using Collector = http_auth_result (*)(const char *, char *, size_t);

// The header field of the block as the library collects it, or "".
std::string collect(Collector getter, const std::string &headers) {
    char field[kFieldSize];
    if (getter(headers.c_str(), field, sizeof field) != http_auth_ok) {
        return {};
    }
    return field;
}

const char *verdict_name(int verdict) {
    return verdict == http_auth_info_verified ? "verified"
           : verdict == http_auth_info_wrong  ? "wrong"
                                              : "absent";
}

class Fetcher {
public:
    Fetcher(CURL *curl, const Options &opt) : curl_(curl), opt_(opt) { proxy_.proxy = true; }
    ~Fetcher() {
        for (Slot &server : servers_) {
            http_auth_client_session_free(server.session);
        }
        http_auth_client_session_free(proxy_.session);
    }
    Fetcher(const Fetcher &) = delete;
    Fetcher &operator=(const Fetcher &) = delete;

    // One handle per peer: each origin of the URLs, and the proxy. False
    // (reported) for a URL that does not parse or a handle not made.
    bool init() {
        const int only = opt_.digest_only ? http_auth_session_digest_only : 0;
        for (const std::string &url : opt_.urls) {
            Target target = parse_target(url, !opt_.proxy.empty());
            if (target.uri.empty()) {
                std::fprintf(stderr, "bad URL: %s\n", url.c_str());
                return false;
            }
            if (server_of(target.origin) == nullptr) {
                servers_.emplace_back();
                servers_.back().origin = target.origin;
                if (!make_session(opt_.user, opt_.password_file, only,
                                  &servers_.back().session)) {
                    return false;
                }
            }
            targets_.push_back(std::move(target));
        }
        return make_session(opt_.proxy_user, opt_.proxy_password_file,
                            only | http_auth_session_proxy, &proxy_.session);
    }

    const std::vector<Target> &targets() const { return targets_; }

    // One request, with as many rounds as its challenges need; true when it
    // ended with a 2xx status.
    bool fetch(long number, const Target &target) {
        Slot *server = server_of(target.origin);
        curl_easy_setopt(curl_, CURLOPT_URL, target.url.c_str());
        std::printf("fetch %ld: %s\n", number, target.url.c_str());
        for (int round = 0; round < kMaxRounds; ++round) {
            if (!prepare(&proxy_, target) || !prepare(server, target)) {
                return false;
            }
            Response resp;
            long status = perform(*server, &resp);
            if (status < 0) {
                return false;
            }
            std::printf("< %s\n", resp.status_line.c_str());
            if (status == 407) {
                if (!answer(&proxy_, target, resp)) {
                    return false;
                }
                continue;
            }
            // Past the proxy: it took the proxy credentials.
            if (!check(&proxy_, resp)) {
                return false;
            }
            if (status == 401) {
                if (!answer(server, target, resp)) {
                    return false;
                }
                continue;
            }
            if (!finish(server, resp)) {
                return false;
            }
            std::printf("request %ld: %ld\n", number, status);
            return status >= 200 && status < 300;
        }
        std::printf("request %ld: too many challenges\n", number);
        return false;
    }

    long connections() const { return connections_; }

private:
    // Every request sent is a new request to the peer: its line is built
    // afresh (next nonce count, new cnonce), unless it was just built from
    // a challenge. Nothing is sent before the first challenge.
    bool prepare(Slot *slot, const Target &target) {
        if (slot->session == nullptr || slot->fresh) {
            slot->fresh = false;
            return true;
        }
        int outcome = http_auth_client_failed;
        http_auth_result res = build(slot, target, nullptr, &outcome);
        return res == http_auth_ok || res == http_auth_not_found;
    }

    // Sends the request with the lines of the proxy and of its server.
    long perform(const Slot &server, Response *resp) {
        curl_slist *list = nullptr;
        for (const Slot *slot : {static_cast<const Slot *>(&proxy_), &server}) {
            if (!slot->line.empty()) {
                print_sent(slot->line);
                list = curl_slist_append(list, slot->line.c_str());
            }
        }
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, resp);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, resp);
        CURLcode rc = curl_easy_perform(curl_);
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(list);
        if (rc != CURLE_OK) {
            std::printf("curl: %s\n", curl_easy_strerror(rc));
            return -1;
        }
        long status = 0;
        long connects = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &connects);
        connections_ += connects;
        return status;
    }

    // Answers a 401 or 407 from the reply's header block; a refusal ends
    // the request.
    bool answer(Slot *slot, const Target &target, const Response &resp) {
        if (slot->session == nullptr) {
            std::printf("no credentials for this challenge\n");
            return false;
        }
        std::string shown = collect(slot->proxy ? http_auth_proxy_authenticate_h
                                                : http_auth_www_authenticate_h,
                                    resp.headers);
        std::printf("< %s\n", shown.c_str());
        int outcome = http_auth_client_failed;
        slot->fresh = build(slot, target, resp.headers.c_str(), &outcome) == http_auth_ok;
        if (outcome == http_auth_client_refused) {
            std::printf("credentials refused\n");
        }
        return slot->fresh;
    }

    http_auth_result build(Slot *slot, const Target &target, const char *challenge,
                           int *outcome) {
        std::string line(example::client_line_size(target.uri.size()), '\0');
        http_auth_result res =
            http_auth_client_session_answer(slot->session, challenge, target.uri.c_str(),
                                            opt_.method.c_str(), line.data(), line.size(),
                                            outcome);
        slot->line.clear();
        if (res != http_auth_ok) {
            if (res != http_auth_not_found) {
                std::printf("http_auth: %s\n", http_auth_translated_error(res));
            }
            return res;
        }
        line.resize(std::strlen(line.c_str()));
        slot->line = std::move(line);
        return res;
    }

    // The server's proof on a response that is not a challenge.
    bool check(Slot *slot, const Response &resp) {
        if (slot->session == nullptr || slot->line.empty()) {
            return true;
        }
        int verdict = http_auth_info_absent;
        http_auth_client_session_check(slot->session, resp.headers.c_str(),
                                       opt_.check_rspauth ? 0 : http_auth_info_unchecked,
                                       &verdict);
        if (verdict != http_auth_info_absent || slot->proxy == false) {
            std::printf("rspauth: %s\n", verdict_name(verdict));
        }
        if (verdict == http_auth_info_wrong && opt_.check_rspauth) {
            std::printf("the response is not from a server that knows the password\n");
            return false;
        }
        return true;
    }

    // Reports the final response and checks the server's proof.
    bool finish(Slot *server, const Response &resp) {
        std::string info = collect(http_auth_authentication_info_h, resp.headers);
        if (!info.empty()) {
            std::printf("< %s\n", info.c_str());
        }
        std::printf("= %s\n", resp.body.substr(0, resp.body.find_first_of("\r\n")).c_str());
        return check(server, resp);
    }

    // The slot of an origin; null before init made it.
    Slot *server_of(const std::string &origin) {
        for (Slot &server : servers_) {
            if (server.origin == origin) {
                return &server;
            }
        }
        return nullptr;
    }

    CURL *curl_;
    const Options &opt_;
    std::vector<Target> targets_;
    std::vector<Slot> servers_;  // one per origin, made once by init
    Slot proxy_;
    long connections_ = 0;
};

void setup_curl(CURL *curl, const Options &opt) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, opt.method == "GET" ? nullptr
                                                                       : opt.method.c_str());
    if (!opt.proxy.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXY, opt.proxy.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_NOPROXY, opt.proxy.empty() ? "*" : "");
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
}

void pause_for(double seconds) {
    timespec left{static_cast<time_t>(seconds),
                  static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) *
                                    1e9)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int run(const Options &opt) {
    CURL *curl = curl_easy_init();
    if (curl == nullptr) {
        std::fprintf(stderr, "curl_easy_init failed\n");
        return 1;
    }
    setup_curl(curl, opt);
    Fetcher fetcher(curl, opt);
    bool ok = fetcher.init();
    long number = 0;
    for (long n = 1; ok && n <= opt.count; ++n) {
        if (n > 1 && opt.pause > 0) {
            pause_for(opt.pause);
        }
        for (const Target &target : fetcher.targets()) {
            ok = ok && fetcher.fetch(++number, target);
        }
    }
    std::printf("connections: %ld\n", fetcher.connections());
    curl_easy_cleanup(curl);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    if (!parse_options(argc, argv, &opt)) {
        return usage();
    }
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return 1;
    }
    // Line-buffered output, so that a test sees every line even on a crash.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int status = run(opt);
    curl_global_cleanup();
    return status;
}
