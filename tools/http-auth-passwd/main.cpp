// SPDX-License-Identifier: MIT
// http-auth-passwd: maintains the Digest users of the http_auth library in
// /etc/httpd/digest_auth_passwd (or the file of -f, for a staging tree)
// through the library itself, the way htdigest does for other web servers.
//
//   http-auth-passwd [-f FILE] [--realm REALM] create | list [-l] |
//                    add USER | change USER | delete USER | verify USER
//
// Options may also follow the command. Passwords are read from the
// terminal (without echo) or as one line of standard input, never from the
// command line.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "digest_file.h"
#include "digest_format.h"
#include "http_auth.h"
#include "http_auth_intern.h"
#include "password_input.h"
#include "sha2.h"

#ifndef HTTP_AUTH_PASSWD_VERSION
#define HTTP_AUTH_PASSWD_VERSION "unknown"
#endif

namespace passwd_tool {
namespace {

// Exit codes; each is listed in --help.
enum ExitCode : int {
    kExitOk = 0,
    kExitMismatch = 1,
    kExitUsage = 2,
    kExitPasswordInput = 3,
    kExitBadUserName = 4,
    kExitBadPassword = 5,
    kExitUserExists = 6,
    kExitNoSuchUser = 7,
    kExitNoFile = 8,
    kExitFileError = 9,
    kExitOtherError = 10,
};

constexpr const char kProgram[] = "http-auth-passwd";
constexpr size_t kMaxRealmLen = HTTP_AUTH_REALM_SIZE - 1;  // 39
constexpr size_t kMaxUserNameLen = HTTP_AUTH_USER_NAME_SIZE - 1;  // 128

constexpr const char kExitCodeHelp[] =
    "Exit codes:\n"
    "  0   done (verify: the password matches)\n"
    "  1   verify: the password does not match, or there is no such user\n"
    "  2   bad command line (unknown command or option, missing or extra\n"
    "      argument, unusable realm)\n"
    "  3   no password read: the two entries differ, the input ended or\n"
    "      could not be read, or it holds a NUL byte\n"
    "  4   bad user name: 1 to 128 of A-Z a-z 0-9 _ (change also takes any\n"
    "      name the file holds)\n"
    "  5   bad password: 1 to 127 bytes\n"
    "  6   add: the user exists already\n"
    "  7   delete: no such user\n"
    "  8   the digest password file does not exist (run create first)\n"
    "  9   the digest password file could not be read or written\n"
    "  10  any other failure of the library (for example out of memory)\n"
    "\n"
    "The file is " HTTP_AUTH_DIGEST_FILE " unless -f names another. HA1\n"
    "values are computed with the realm of --realm, else of the environment\n"
    "variable realm, else the library's default realm; it must match the\n"
    "realm of the server that checks the passwords. verify uses the realm\n"
    "of the user's line. Options may come before or after the command.\n";

void say(const std::string &text) { std::printf("%s\n", text.c_str()); }

void complain(const std::string &text) {
    std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
}

std::string library_message(http_auth_result res) { return http_auth_translated_error(res); }

// ---- Checks made before the library is asked --------------------------

// The library takes the realm as it is, but a ':' would break the line
// format of the file, a '"' or '\' the quoted realm of the challenge, and
// a realm above 39 characters would be cut silently.
bool is_usable_realm(const std::string &realm, std::string &why) {
    if (realm.empty() || realm.size() > kMaxRealmLen) {
        why = "it must have 1 to 39 characters";
        return false;
    }
    for (unsigned char c : realm) {
        if (c < 0x20 || c == 0x7f || c == ':' || c == '"' || c == '\\') {
            why = "it must not contain ':', '\"', '\\' or control characters";
            return false;
        }
    }
    return true;
}

// Sets the realm before the first library call: the library fixes it at
// its first use in the process.
bool set_up_realm(const std::string &option_realm, bool option_given) {
    const char *source = "--realm";
    std::string realm = option_realm;
    if (!option_given) {
        const char *env = std::getenv("realm");
        if (env == nullptr) {
            return true;
        }
        realm = env;
        source = "the environment variable realm";
    }
    std::string why;
    if (!is_usable_realm(realm, why)) {
        complain("unusable realm from " + std::string(source) + ": " + why + ".");
        return false;
    }
    return setenv("realm", realm.c_str(), 1) == 0;
}

// The library's rule for Digest user names, checked before a password is
// asked for; the library checks it again.
bool is_valid_user_name(const std::string &name) {
    return http_auth::digest_format::is_valid_user_name(name);
}

int bad_user_name(const std::string &name, int action) {
    std::string text = library_message(http_auth_bad_user_name) + " '" + name +
                       "' is not a Digest user name: use 1 to 128 characters, each a letter "
                       "A-Z or a-z, a digit or '_'.";
    if (action == http_auth_passwd_change) {
        text += " (A change takes other names only for users the file holds.)";
    }
    complain(text);
    return kExitBadUserName;
}

bool file_chosen = false;

// The command line of another command on the same file, for advice.
std::string command_hint(const std::string &command) {
    std::string hint = std::string(kProgram) + " ";
    if (file_chosen) {
        hint += "-f " + digest_path() + " ";
    }
    return "'" + hint + command + "'";
}

int missing_file() {
    complain(digest_path() + " does not exist. Create it with " + command_hint("create") +
             " (it then holds the user root with the initial password of the build; change "
             "that at once with " +
             command_hint("change root") + ").");
    return kExitNoFile;
}

// Why the file could not be used, as far as the tool can see for itself.
std::string file_problem() {
    struct stat st;
    if (stat(digest_path().c_str(), &st) != 0) {
        return std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return "it is not a regular file";
    }
    if (access(digest_path().c_str(), R_OK) != 0) {
        return std::string("it cannot be read: ") + std::strerror(errno);
    }
    return "";
}

// The library's messages (shown above, and in the system log) name the
// cause; the tool adds what it sees itself.
int file_error(const char *what) {
    std::string problem = file_problem();
    complain(library_message(http_auth_fatal) + " " + what + " " + digest_path() +
             (problem.empty() ? std::string() : ": " + problem) +
             ". The messages of the library above tell the cause; run as a user who may "
             "read and write the file (usually root).");
    return kExitFileError;
}

// Checks that the file exists; kExitOk or the exit code to stop with.
int require_file() {
    switch (digest_file_state()) {
    case FileState::present:
        return kExitOk;
    case FileState::missing:
        return missing_file();
    case FileState::unreadable:
        break;
    }
    return file_error("Could not examine");
}

// Loads the library's cache of the file, so that the tool sees the users
// exactly as the library does.
int load_users() {
    if (init_user_digests_intern() != 0) {
        return file_error("Could not read");
    }
    return kExitOk;
}

bool user_exists(const std::string &name) {
    // Longer names are never stored (and the lookup asserts the limit).
    return name.size() <= kMaxUserNameLen && find_digest_user_intern(name.c_str()) >= 0;
}

// ---- Password input -------------------------------------------------------

int password_input_failure(InputResult res) {
    switch (res) {
    case InputResult::mismatch:
        complain("the two passwords differ; nothing changed.");
        break;
    case InputResult::no_input:
        complain("no password given: type it at the prompt, or give it as one line of "
                 "standard input.");
        break;
    case InputResult::nul_byte:
        complain("the password holds a NUL byte, which no password may hold; nothing "
                 "changed.");
        break;
    case InputResult::read_error:
    case InputResult::ok:
        complain(std::string("could not read the password: ") + std::strerror(errno) + ".");
        break;
    }
    return kExitPasswordInput;
}

// ---- Results of the library -------------------------------------------------

// Exit code and advice for a failed update of user.
int update_failure(http_auth_result res, const std::string &user, int action) {
    std::string msg = library_message(res);
    switch (res) {
    case http_auth_bad_user_name:
        return bad_user_name(user, action);
    case http_auth_bad_password:
        complain(msg + " A Digest password has 1 to 127 bytes; nothing changed.");
        return kExitBadPassword;
    case http_auth_duplicate_data:
        complain(msg + " The user " + user + " exists already; set a new password with " +
                 command_hint("change " + user) + ".");
        return kExitUserExists;
    case http_auth_fatal:
        return file_error("Could not read or write");
    default:
        complain(msg + " The user " + user + " was not changed; the system log may tell "
                 "more.");
        return kExitOtherError;
    }
}

// The library keeps the file's owner, group and mode where it may.
int update(const std::string &user, const char *password, int action) {
    http_auth_result res = http_auth_server_update_passwd_digest(user.c_str(), password, action);
    return res != http_auth_ok ? update_failure(res, user, action) : kExitOk;
}

std::string realm_note() { return std::string(" (realm ") + get_realm_string_intern() + ")"; }

// ---- Commands ---------------------------------------------------------------

std::string directory_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

int cmd_create() {
    // The library leaves a file alone that exists and is not empty,
    // whatever it holds.
    struct stat st;
    if (stat(digest_path().c_str(), &st) == 0 && st.st_size > 0) {
        say(digest_path() + " exists already; nothing changed.");
        return kExitOk;
    }
    // The library writes the file but does not make its directory (one
    // level only: a missing staging tree is a mistake worth seeing).
    const std::string dir = directory_of(digest_path());
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        complain("could not create the directory " + dir + ": " + std::strerror(errno) + ".");
        return kExitFileError;
    }
    if (http_auth_check_digest_file() != 0) {
        return file_error("Could not create");
    }
    say("Created " + digest_path() + " with the user root" + realm_note() +
        ". It has the initial password of the build: set your own now with " +
        command_hint("change root") + ".");
    return kExitOk;
}

int cmd_list(bool long_form) {
    if (int rc = require_file(); rc != kExitOk) {
        return rc;
    }
    Listing listing;
    if (!list_digest_users(listing)) {
        return file_error("Could not read");
    }
    for (const ListedUser &user : listing.users) {
        if (long_form) {
            // The Digest algorithms the user can answer: never an HA1.
            std::printf("%s\t%s\t%s\n", user.name.c_str(), user.realm.c_str(),
                        user.sha256.present ? "MD5,SHA-256" : "MD5");
        } else {
            std::printf("%s\n", user.name.c_str());
        }
    }
    for (unsigned line : listing.bad_lines) {
        complain("warning: line " + std::to_string(line) + " of " + digest_path() +
                 " is damaged; the library ignores it.");
    }
    for (unsigned line : listing.bad_sha256_lines) {
        complain("warning: the SHA-256 HA1 on line " + std::to_string(line) + " of " +
                 digest_path() + " is damaged; the library ignores it (the user keeps MD5).");
    }
    for (unsigned line : listing.stray_sha256_lines) {
        complain("warning: line " + std::to_string(line) + " of " + digest_path() +
                 " holds a SHA-256 HA1 without an MD5 line of that user and realm, or a "
                 "second one; the library does not use it.");
    }
    return kExitOk;
}

int cmd_set_password(const std::string &user, int action) {
    if (int rc = require_file(); rc != kExitOk) {
        return rc;
    }
    const bool rule_name = is_valid_user_name(user);
    if (!rule_name && action == http_auth_passwd_add) {
        return bad_user_name(user, action);
    }
    if (int rc = load_users(); rc != kExitOk) {
        return rc;
    }
    bool existed = user_exists(user);
    // A change also takes a name that breaks the rule for new names but
    // that the file holds (written by htdigest, say).
    if (!rule_name && !existed) {
        return bad_user_name(user, action);
    }
    if (action == http_auth_passwd_add && existed) {
        return update_failure(http_auth_duplicate_data, user, action);
    }
    Secret password;
    InputResult input = read_new_password(user.c_str(), password);
    if (input != InputResult::ok) {
        return password_input_failure(input);
    }
    int rc = update(user, password.c_str(), action);
    password.clear();
    if (rc == kExitOk) {
        say((existed ? "Changed the password of " : "Added user ") + user + realm_note() + ".");
    }
    return rc;
}

int cmd_delete(const std::string &user) {
    if (int rc = require_file(); rc != kExitOk) {
        return rc;
    }
    if (int rc = load_users(); rc != kExitOk) {
        return rc;
    }
    if (!user_exists(user)) {
        complain(library_message(http_auth_no_such_user) + " " + user + " is not in " +
                 digest_path() + "; " + command_hint("list") + " shows the users.");
        return kExitNoSuchUser;
    }
    int rc = update(user, nullptr, http_auth_passwd_delete);
    if (rc == kExitOk) {
        say("Deleted user " + user + ".");
    }
    return rc;
}

// ---- verify ---------------------------------------------------------------------

bool same_bytes(const unsigned char *a, const unsigned char *b, size_t size) {
    unsigned char diff = 0;
    for (size_t i = 0; i < size; ++i) {
        diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    }
    return diff == 0;
}

void sha256_ha1(const std::string &user, const std::string &realm, const Secret &password,
                unsigned char (&ha1)[http_auth::kSha256DigestSize]) {
    http_auth::Sha256Context context;
    http_auth::sha256_init(&context);
    auto add = [&context](const void *data, size_t size) {
        http_auth::sha256_update(&context, static_cast<const unsigned char *>(data), size);
    };
    add(user.data(), user.size());
    add(":", 1);
    add(realm.data(), realm.size());
    add(":", 1);
    add(password.c_str(), password.size());
    http_auth::sha256_final(ha1, &context);
}

// Whether password gives the stored HA1 values of user (both, where the
// user has both). An unknown user costs the same work as a known one, so
// that the time taken does not tell which names exist.
bool password_matches(const ListedUser *user, const std::string &name, const Secret &password) {
    static const ListedUser kNobody{};
    const ListedUser &against = user != nullptr ? *user : kNobody;
    const std::string realm = user != nullptr ? user->realm : get_realm_string_intern();
    unsigned char md5[HTTP_AUTH_MD5_LEN];
    unsigned char sha256[http_auth::kSha256DigestSize];
    calc_HA1_shared_secret_intern(name.c_str(), realm.c_str(), password.c_str(), md5);
    sha256_ha1(name, realm, password, sha256);
    const bool md5_ok = same_bytes(md5, against.md5, sizeof md5);
    const bool sha256_ok = same_bytes(sha256, against.sha256.ha1, sizeof sha256);
    explicit_bzero(md5, sizeof md5);
    explicit_bzero(sha256, sizeof sha256);
    return user != nullptr && md5_ok && (sha256_ok || !against.sha256.present);
}

int cmd_verify(const std::string &user) {
    if (int rc = require_file(); rc != kExitOk) {
        return rc;
    }
    Listing listing;
    if (!list_digest_users(listing)) {
        return file_error("Could not read");
    }
    Secret password;
    InputResult input = read_password_to_check(user.c_str(), password);
    if (input != InputResult::ok) {
        return password_input_failure(input);
    }
    const ListedUser *found = find_listed(listing, user);
    // The password is read and hashed first whatever the name; only the
    // message differs.
    if (password_matches(found, user, password)) {
        say("The password of " + user + " is right.");
        return kExitOk;
    }
    if (found == nullptr) {
        complain(library_message(http_auth_no_such_user) + " " + user + " is not in " +
                 digest_path() + ".");
    } else {
        complain("the password of " + user + " does not match" +
                 (found->sha256.present ? " (MD5 and SHA-256 HA1 checked)." : "."));
    }
    return kExitMismatch;
}

// ---- Command line -------------------------------------------------------------

struct Arguments {
    std::string realm;
    std::string file;
    std::string user;
    bool long_list = false;
};

void add_user_command(CLI::App &app, const char *name, const char *what, Arguments &args) {
    CLI::App *cmd = app.add_subcommand(name, what);
    cmd->add_option("user", args.user, "Digest user name (after -- when it begins with '-')")
        ->required();
}

constexpr const char kCommands[] = "create, list, add, change, delete, verify";

int parse_failure(CLI::App &app, const CLI::ParseError &e) {
    // A word where the command should be: name it rather than say that a
    // command is missing.
    if (dynamic_cast<const CLI::RequiredError *>(&e) != nullptr && app.get_subcommands().empty()) {
        for (const std::string &word : app.remaining()) {
            if (!word.empty() && word[0] != '-') {
                complain("unknown subcommand '" + word + "'; the subcommands are " + kCommands +
                         " (see --help).");
                return kExitUsage;
            }
        }
    }
    int rc = app.exit(e);
    if (rc == 0) {
        return kExitOk;  // --help or --version
    }
    return kExitUsage;
}

// Arguments left over after the command's own: an unknown option, or a
// second word after the user name (which is what a password typed on the
// command line looks like).
int extra_arguments(const CLI::App &command, const std::vector<std::string> &extras) {
    const std::string &first = extras.front();
    if (!first.empty() && first[0] == '-') {
        complain("unknown option " + first + "; see " + kProgram + " --help.");
        return kExitUsage;
    }
    std::string text = "unexpected argument '" + first + "' after " + command.get_name();
    if (command.get_name() != "create" && command.get_name() != "list") {
        text += " " + std::string("USER: passwords are never taken from the command line; type "
                                  "them at the prompt or give them as one line of standard "
                                  "input.");
    } else {
        text += ": it takes no argument.";
    }
    complain(text);
    return kExitUsage;
}

// Makes the library work on the file of -f.
bool set_up_file(const std::string &file, bool option_given) {
    if (!option_given) {
        return true;
    }
    if (file.empty()) {
        complain("-f needs a file name.");
        return false;
    }
    if (set_digest_file_intern(file.c_str()) != 0) {
        complain("the file name of -f is too long.");
        return false;
    }
    choose_digest_path(file);
    file_chosen = true;
    return true;
}

int run(int argc, char **argv) {
    CLI::App app{"Maintains the Digest users of the http_auth library.", kProgram};
    app.footer(kExitCodeHelp);
    app.set_version_flag("--version", HTTP_AUTH_PASSWD_VERSION);
    app.require_subcommand(1);
    // Options of the program are taken after the command too.
    app.fallthrough();
    Arguments args;
    CLI::Option *realm_opt =
        app.add_option("--realm", args.realm, "realm for the HA1 values (1 to 39 characters)");
    CLI::Option *file_opt = app.add_option(
        "-f,--file", args.file,
        std::string("digest password file to work on (default ") + kDigestPath + ")");
    app.add_subcommand("create",
                       "create the file with the default user root when it is missing or "
                       "empty");
    CLI::App *list = app.add_subcommand("list", "list the user names");
    list->add_flag("-l,--long", args.long_list,
                   "also show the realm and the Digest algorithms (MD5, SHA-256) of each user");
    add_user_command(app, "add", "add a new user (asks for the password)", args);
    add_user_command(app, "change",
                     "set the password of a user (asks for it; adds a missing user)", args);
    add_user_command(app, "delete", "delete a user", args);
    add_user_command(app, "verify",
                     "check a password (read like a new one, asked once): exit 0 when it "
                     "matches, 1 when not",
                     args);
    // Left-over arguments are judged below, so that the message names them.
    app.allow_extras();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return parse_failure(app, e);
    }
    const CLI::App &command = *app.get_subcommands().front();
    if (!app.remaining().empty()) {
        return extra_arguments(command, app.remaining());
    }
    if (!set_up_file(args.file, file_opt->count() > 0) ||
        !set_up_realm(args.realm, realm_opt->count() > 0)) {
        return kExitUsage;
    }
    // The library's messages go to standard error as well as to the system
    // log: they name the cause of a failure.
    openlog(kProgram, LOG_PERROR, LOG_AUTH);
    const std::string name = command.get_name();
    if (name == "create") {
        return cmd_create();
    }
    if (name == "list") {
        return cmd_list(args.long_list);
    }
    if (name == "add") {
        return cmd_set_password(args.user, http_auth_passwd_add);
    }
    if (name == "change") {
        return cmd_set_password(args.user, http_auth_passwd_change);
    }
    if (name == "verify") {
        return cmd_verify(args.user);
    }
    return cmd_delete(args.user);
}

}  // namespace
}  // namespace passwd_tool

int main(int argc, char **argv) {
    try {
        return passwd_tool::run(argc, argv);
    } catch (const std::exception &e) {
        passwd_tool::complain(e.what());
        return passwd_tool::kExitOtherError;
    }
}
