// SPDX-License-Identifier: MIT
// Reading a new password for http-auth-passwd: twice without echo when
// standard input is a terminal, otherwise one line of standard input (for
// scripts and provisioning). A password is never taken from the command
// line, where other users could read it in the process list.
#ifndef HTTP_AUTH_PASSWD_PASSWORD_INPUT_H
#define HTTP_AUTH_PASSWD_PASSWORD_INPUT_H

#include <cstddef>

namespace passwd_tool {

// A password held in a fixed buffer that is wiped when it goes away, so
// that no copy is left in freed memory. Longer input is cut at
// kCapacity - 1 bytes; that is still far above the longest password the
// library accepts, so a cut password is refused, never shortened into a
// valid one.
class Secret {
public:
    static constexpr std::size_t kCapacity = 256;

    Secret();
    ~Secret();
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;

    const char *c_str() const { return buffer_; }
    std::size_t size() const { return length_; }
    bool equals(const Secret &other) const;

    // Appends one byte (dropped once the buffer is full).
    void push_back(char c);
    void clear();

private:
    char buffer_[kCapacity];
    std::size_t length_ = 0;
};

enum class InputResult {
    ok,
    mismatch,     // the two entries on the terminal differ
    no_input,     // end of input before any line
    nul_byte,     // the line holds a NUL byte, which no password may hold
    read_error,
};

// Reads the new password for user into password; prompts on standard
// error when standard input is a terminal.
InputResult read_new_password(const char *user, Secret &password);

// Reads the password of user to check it: once without echo from a
// terminal, else one line of standard input.
InputResult read_password_to_check(const char *user, Secret &password);

}  // namespace passwd_tool

#endif
