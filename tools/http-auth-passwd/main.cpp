// SPDX-License-Identifier: MIT
// http-auth-passwd: maintains the Digest users of the http_auth library in
// /etc/httpd/digest_auth_passwd through the library itself, the way
// htdigest does for other web servers.
//
//   http-auth-passwd [--realm REALM] create | list [-l] | add USER |
//                    change USER | delete USER
//
// Passwords are read from the terminal (twice, without echo) or as one
// line of standard input, never from the command line.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "digest_file.h"
#include "digest_format.h"
#include "http_auth.h"
#include "http_auth_intern.h"
#include "password_input.h"

#ifndef HTTP_AUTH_PASSWD_VERSION
#define HTTP_AUTH_PASSWD_VERSION "unknown"
#endif

namespace passwd_tool {
namespace {

// Exit codes; each is listed in --help.
enum ExitCode : int {
    kExitOk = 0,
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
    "  0   done\n"
    "  2   bad command line (unknown command or option, missing or extra\n"
    "      argument, unusable realm)\n"
    "  3   no password read: the two entries differ, the input ended or\n"
    "      could not be read, or it holds a NUL byte\n"
    "  4   bad user name: 1 to 128 of A-Z a-z 0-9 _\n"
    "  5   bad password: 1 to 127 bytes\n"
    "  6   add: the user exists already\n"
    "  7   delete: no such user\n"
    "  8   the digest password file does not exist (run create first)\n"
    "  9   the digest password file could not be read or written\n"
    "  10  any other failure of the library (for example out of memory)\n"
    "\n"
    "The file is " HTTP_AUTH_DIGEST_FILE ". HA1 values are computed\n"
    "with the realm of --realm, else of the environment variable realm,\n"
    "else the library's default realm; it must match the realm of the\n"
    "server that checks the passwords.\n";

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

int bad_user_name(const std::string &name) {
    complain(library_message(http_auth_bad_user_name) + " '" + name +
             "' is not a Digest user name: use 1 to 128 characters, each a letter A-Z or "
             "a-z, a digit or '_'.");
    return kExitBadUserName;
}

int missing_file() {
    complain(std::string(kDigestPath) +
             " does not exist. Create it with 'http-auth-passwd create' (it then holds the "
             "user root with the initial password of the build; change that at once with "
             "'http-auth-passwd change root').");
    return kExitNoFile;
}

int file_error(const char *what) {
    complain(library_message(http_auth_fatal) + " " + what + " " + kDigestPath +
             ": run as a user who may read and write it and its directory (usually root); "
             "the system log tells the cause.");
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
int update_failure(http_auth_result res, const std::string &user) {
    std::string msg = library_message(res);
    switch (res) {
    case http_auth_bad_user_name:
        return bad_user_name(user);
    case http_auth_bad_password:
        complain(msg + " A Digest password has 1 to 127 bytes; nothing changed.");
        return kExitBadPassword;
    case http_auth_duplicate_data:
        complain(msg + " The user " + user + " exists already; set a new password with "
                 "'http-auth-passwd change " + user + "'.");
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
    return res != http_auth_ok ? update_failure(res, user) : kExitOk;
}

std::string realm_note() { return std::string(" (realm ") + get_realm_string_intern() + ")"; }

// ---- Commands ---------------------------------------------------------------

int cmd_create() {
    // The library leaves a file alone that exists and is not empty,
    // whatever it holds.
    struct stat st;
    if (stat(kDigestPath, &st) == 0 && st.st_size > 0) {
        say(std::string(kDigestPath) + " exists already; nothing changed.");
        return kExitOk;
    }
    // The library writes the file but does not make its directory.
    if (mkdir(kDigestDir, 0755) != 0 && errno != EEXIST) {
        complain(std::string("could not create the directory ") + kDigestDir + ": " +
                 std::strerror(errno) + ".");
        return kExitFileError;
    }
    if (http_auth_check_digest_file() != 0) {
        return file_error("Could not create");
    }
    say(std::string("Created ") + kDigestPath + " with the user root" + realm_note() +
        ". It has the initial password of the build: set your own now with "
        "'http-auth-passwd change root'.");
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
                        user.sha256 ? "MD5,SHA-256" : "MD5");
        } else {
            std::printf("%s\n", user.name.c_str());
        }
    }
    for (unsigned line : listing.bad_lines) {
        complain("warning: line " + std::to_string(line) + " of " + kDigestPath +
                 " is damaged; the library ignores it.");
    }
    for (unsigned line : listing.bad_sha256_lines) {
        complain("warning: the SHA-256 HA1 on line " + std::to_string(line) + " of " +
                 kDigestPath + " is damaged; the library ignores it (the user keeps MD5).");
    }
    return kExitOk;
}

int cmd_set_password(const std::string &user, int action) {
    if (int rc = require_file(); rc != kExitOk) {
        return rc;
    }
    if (!is_valid_user_name(user)) {
        return bad_user_name(user);
    }
    if (int rc = load_users(); rc != kExitOk) {
        return rc;
    }
    bool existed = user_exists(user);
    if (action == http_auth_passwd_add && existed) {
        return update_failure(http_auth_duplicate_data, user);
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
                 kDigestPath + "; 'http-auth-passwd list' shows the users.");
        return kExitNoSuchUser;
    }
    int rc = update(user, nullptr, http_auth_passwd_delete);
    if (rc == kExitOk) {
        say("Deleted user " + user + ".");
    }
    return rc;
}

// ---- Command line -------------------------------------------------------------

struct Arguments {
    std::string realm;
    std::string user;
    bool long_list = false;
};

void add_user_command(CLI::App &app, const char *name, const char *what, Arguments &args) {
    CLI::App *cmd = app.add_subcommand(name, what);
    cmd->add_option("user", args.user, "Digest user name")->required();
}

int parse_failure(CLI::App &app, const CLI::ParseError &e) {
    int rc = app.exit(e);
    if (rc == 0) {
        return kExitOk;  // --help or --version
    }
    if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr) {
        complain("passwords are never taken from the command line: type them at the "
                 "prompt or give them as one line of standard input.");
    }
    return kExitUsage;
}

int run(int argc, char **argv) {
    CLI::App app{"Maintains the Digest users of the http_auth library.", kProgram};
    app.footer(kExitCodeHelp);
    app.set_version_flag("--version", HTTP_AUTH_PASSWD_VERSION);
    app.require_subcommand(1);
    Arguments args;
    CLI::Option *realm_opt =
        app.add_option("--realm", args.realm, "realm for the HA1 values (1 to 39 characters)");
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
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return parse_failure(app, e);
    }
    if (!set_up_realm(args.realm, realm_opt->count() > 0)) {
        return kExitUsage;
    }
    const std::string command = app.get_subcommands().front()->get_name();
    if (command == "create") {
        return cmd_create();
    }
    if (command == "list") {
        return cmd_list(args.long_list);
    }
    if (command == "add") {
        return cmd_set_password(args.user, http_auth_passwd_add);
    }
    if (command == "change") {
        return cmd_set_password(args.user, http_auth_passwd_change);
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
