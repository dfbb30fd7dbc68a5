// SPDX-License-Identifier: MIT
// The text of a server nonce (RFC 2617 section 3.2.1):
//   hex8(issue time) "Y" usec6 first31hex(MD5(time, serial, random))
// the issue time being the uptime, so that a nonce's age can be read from
// the nonce itself; and the home slot of a text in the nonce table.
#include <pthread.h>
#include <sys/time.h>

#include <cassert>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "md5.h"
#include "nonce_state.h"
#include "trace.h"

namespace http_auth {

namespace {

constexpr size_t kNonceLen = HTTP_AUTH_NONCE_LEN;
// The serial number's 12 characters go into every nonce's hash: the
// nonces of two devices differ even at the same uptime and random value.
constexpr size_t kSerialLen = 12;

// Serial number of the device, read once per process.
char serial_number[kSerialLen + 1] = {};

// The generator is seeded once per process, and a forked child is a
// process of its own: workers forked after their parent issued a nonce
// would otherwise draw the same random() values, and two of them issuing
// in the same microsecond would hand out the same nonce.
pthread_mutex_t seed_mutex = PTHREAD_MUTEX_INITIALIZER;
int seeded_by = 0;

void seed_once() {
    pthread_mutex_lock(&seed_mutex);
    if (serial_number[0] == '\0') {
        get_serial_number_intern(serial_number, sizeof serial_number);
    }
    const int self = trace_pid();
    if (seeded_by != self) {
        srandom(get_random_seed_intern());
        seeded_by = self;
    }
    pthread_mutex_unlock(&seed_mutex);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

bool read_issue_time(const char *nonce, uint32_t *issued) {
    uint32_t value = 0;
    for (int i = 0; i < 8; ++i) {
        const int digit = hex_digit(nonce[i]);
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
    seed_once();
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    const int32_t r = static_cast<int32_t>(random());
    unsigned char input[4 + kSerialLen + 4];
    std::memcpy(input, &now, 4);
    std::memcpy(input + 4, serial_number, kSerialLen);
    std::memcpy(input + 4 + kSerialLen, &r, 4);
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
    assert(strlen(text) == ((8 + (1 + 6) + 32) - 1));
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
