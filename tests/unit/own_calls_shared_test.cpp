// SPDX-License-Identifier: MIT
// The shared library's calls to its own exported functions are bound when
// it is linked: a program that defines a function of the same name gets it
// for its own calls, and the library's computations stay its own.
//
// This program defines MD5Init_intern, which the library exports and which
// its HA1 computation calls. The expected HA1 is the example of RFC 2617
// section 3.5.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

int own_init_calls = 0;

}  // namespace

extern "C" {

// A stand-in that would spoil every MD5 made with it.
void MD5Init_intern(void *context) {
    ++own_init_calls;
    std::memset(context, 0x5a, 16);
}

// Declared here rather than through the library's header, whose
// declaration of MD5Init_intern this program replaces.
void calc_HA1_shared_secret_intern(const char *user, const char *realm, const char *password,
                                   unsigned char *ha1);

}  // extern "C"

namespace {

TEST(OwnCalls, TheLibraryKeepsItsOwnMd5WhenTheProgramDefinesOne) {
    unsigned char ha1[16];
    calc_HA1_shared_secret_intern("Mufasa", "testrealm@host.com", "Circle Of Life", ha1);
    std::string hex;
    for (const unsigned char byte : ha1) {
        static const char kDigits[] = "0123456789abcdef";
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    EXPECT_EQ(hex, "939e7578ed9e3c518a452acee763bce9");
    EXPECT_EQ(own_init_calls, 0);

    // The program's own call reaches its own definition.
    unsigned char context[128] = {};
    MD5Init_intern(context);
    EXPECT_EQ(own_init_calls, 1);
    EXPECT_EQ(context[0], 0x5a);
}

}  // namespace
