// SPDX-License-Identifier: MIT
#include "password_input.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "http_auth_intern.h"

namespace passwd_tool {

Secret::Secret() { std::memset(buffer_, 0, sizeof buffer_); }

Secret::~Secret() { clear(); }

bool Secret::equals(const Secret &other) const {
    return length_ == other.length_ && std::memcmp(buffer_, other.buffer_, length_) == 0;
}

void Secret::push_back(char c) {
    if (length_ + 1 < kCapacity) {
        buffer_[length_++] = c;
        buffer_[length_] = '\0';
    }
}

void Secret::clear() {
    explicit_bzero(buffer_, sizeof buffer_);
    length_ = 0;
}

namespace {

// ---- Terminal echo ------------------------------------------------------

// The terminal settings to restore; also used by the signal handler, so
// that an interrupted prompt does not leave the terminal without echo.
struct termios saved_termios;
volatile std::sig_atomic_t echo_is_off = 0;

constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restore_echo() {
    if (echo_is_off != 0) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_termios);
        echo_is_off = 0;
    }
}

extern "C" void restore_echo_and_die(int sig) {
    // tcsetattr, signal and raise are async-signal-safe.
    restore_echo();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

bool turn_echo_off() {
    if (tcgetattr(STDIN_FILENO, &saved_termios) != 0) {
        return false;
    }
    for (int sig : kRestoringSignals) {
        std::signal(sig, restore_echo_and_die);
    }
    struct termios quiet = saved_termios;
    // Canonical mode stays on: the terminal still edits the line (erase,
    // kill) and hands it over at the newline.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    echo_is_off = 1;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
        echo_is_off = 0;
        return false;
    }
    return true;
}

void write_text(const char *text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return;  // a prompt that cannot be shown does not stop the input
        }
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// ---- Reading one line -----------------------------------------------------

enum class LineResult { line, end_of_input, nul_byte, read_error };

// Reads up to the next newline (not kept) byte by byte, so that nothing
// after the line is consumed from a shared descriptor. A last line without
// a newline counts as a line.
LineResult read_line(Secret &line) {
    line.clear();
    bool got_any = false;
    bool has_nul = false;
    for (;;) {
        char c = 0;
        ssize_t n = read_intern(STDIN_FILENO, &c, 1);
        if (n < 0) {
            return LineResult::read_error;
        }
        if (n == 0) {
            if (!got_any) {
                return LineResult::end_of_input;
            }
            break;
        }
        got_any = true;
        if (c == '\n') {
            break;
        }
        has_nul = has_nul || c == '\0';
        line.push_back(c);
    }
    return has_nul ? LineResult::nul_byte : LineResult::line;
}

InputResult to_input_result(LineResult res) {
    switch (res) {
    case LineResult::line:
        return InputResult::ok;
    case LineResult::end_of_input:
        return InputResult::no_input;
    case LineResult::nul_byte:
        return InputResult::nul_byte;
    case LineResult::read_error:
        break;
    }
    return InputResult::read_error;
}

// Shows the prompt and reads one line with echo off. Echo goes off before
// the prompt appears, so that nothing typed after the prompt is echoed.
InputResult prompt_quietly(const char *prompt, Secret &line) {
    if (!turn_echo_off()) {
        return InputResult::read_error;
    }
    write_text(prompt);
    LineResult res = read_line(line);
    restore_echo();
    // The newline the user typed was not echoed.
    write_text("\n");
    return to_input_result(res);
}

InputResult read_from_terminal(const char *user, Secret &password) {
    write_text("Setting the Digest password of ");
    write_text(user);
    write_text(".\n");
    InputResult res = prompt_quietly("New password: ", password);
    if (res != InputResult::ok) {
        return res;
    }
    Secret again;
    res = prompt_quietly("Re-type new password: ", again);
    if (res != InputResult::ok) {
        return res;
    }
    return password.equals(again) ? InputResult::ok : InputResult::mismatch;
}

}  // namespace

InputResult read_password_to_check(const char *user, Secret &password) {
    if (isatty(STDIN_FILENO)) {
        write_text("Checking the Digest password of ");
        write_text(user);
        write_text(".\n");
        return prompt_quietly("Current password: ", password);
    }
    return to_input_result(read_line(password));
}

InputResult read_new_password(const char *user, Secret &password) {
    if (isatty(STDIN_FILENO)) {
        return read_from_terminal(user, password);
    }
    return to_input_result(read_line(password));
}

}  // namespace passwd_tool
