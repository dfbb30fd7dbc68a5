// SPDX-License-Identifier: MIT
// The text of a server nonce (RFC 2617 section 3.2.1):
//   hex8(issue time) "Y" usec6 first31hex(MD5(time, serial, 16 random bytes))
// the issue time being the uptime, so that a nonce's age can be read from
// the nonce itself; and the home slot of a text in the nonce table.
#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "core.h"
#include "md5.h"
#include "nonce_state.h"
#include "precondition.h"
#include "random_uptime.h"

namespace http_auth {

namespace {

constexpr size_t kNonceLen = HTTP_AUTH_NONCE_LEN;
// The serial number's 12 characters go into every nonce's hash: the
// nonces of two devices differ even at the same uptime and random value.
constexpr size_t kSerialLen = 12;

// The random part of a nonce's hash input: 128 bits from the kernel, so
// that nonces cannot be foretold from earlier ones, and forked workers
// (which share every byte of their parent's memory) never draw the same.
constexpr size_t kRandomLen = 16;

// Serial number of the device, read once per process.
pthread_mutex_t serial_mutex = PTHREAD_MUTEX_INITIALIZER;
char serial_number[kSerialLen + 1] = {};
std::atomic<bool> serial_read{false};

const char *serial() {
    if (!serial_read.load(std::memory_order_acquire)) {
        MutexLock lock(serial_mutex);
        if (!serial_read.load(std::memory_order_relaxed)) {
            get_serial_number_intern(serial_number, sizeof serial_number);
            serial_read.store(true, std::memory_order_release);
        }
    }
    return serial_number;
}

}  // namespace

bool read_issue_time(const char *nonce, uint32_t *issued) {
    uint32_t value = 0;
    for (int i = 0; i < 8; ++i) {
        const int digit = hex_value(nonce[i]);
        if (digit < 0) {
            return false;
        }
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    if (std::isxdigit(static_cast<unsigned char>(nonce[8]))) {
        return false;
    }
    *issued = value;
    return true;
}

void make_nonce_text(uint32_t now, char (&text)[HTTP_AUTH_NONCE_SIZE]) {
    unsigned char input[4 + kSerialLen + kRandomLen];
    std::memcpy(input, &now, 4);
    std::memcpy(input + 4, serial(), kSerialLen);
    random_bytes(input + 4 + kSerialLen, kRandomLen);  // a system call, under no lock
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    MD5_CTX ctx;
    unsigned char digest[HTTP_AUTH_MD5_LEN];
    char hex[HTTP_AUTH_HASHHEX_SIZE];
    MD5Init_intern(&ctx);
    MD5Update_intern(&ctx, input, sizeof input);
    MD5Final_intern(digest, &ctx);
    byte_vect_to_hex_intern(digest, hex);
    // 8 + 1 + 6 + 32 characters do not fit the 47-byte field: the nonce
    // keeps only the first 31 hash digits.
    char printed[64];
    std::snprintf(printed, sizeof printed, "%08lxY%06ld%s", static_cast<unsigned long>(now),
                  static_cast<long>(tv.tv_usec), hex);
    std::memcpy(text, printed, kNonceLen);
    text[kNonceLen] = '\0';
    // Required as written: logs look for the quoted expression.
    HTTP_AUTH_ASSERT(strlen(text) == ((8 + (1 + 6) + 32) - 1));
}

// FNV-1a over the hash digits (the random part) of the text: the time
// and microseconds would only crowd nonces of one second together.
uint32_t home_slot(const char *text, uint32_t slots) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 15; i < kNonceLen; ++i) {
        h = (h ^ static_cast<unsigned char>(text[i])) * 0x100000001b3ull;
    }
    return static_cast<uint32_t>((h ^ (h >> 32)) % slots);
}

}  // namespace http_auth
