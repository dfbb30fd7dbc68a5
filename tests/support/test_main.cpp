// SPDX-License-Identifier: MIT
// Test entry point: every test process runs inside the sandbox (see
// sandbox.h), so the library's fixed paths are private to the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sandbox.h"

namespace {

bool only_listing(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (!only_listing(argc, argv) && !http_auth_sandbox::inside()) {
        std::string err = http_auth_sandbox::enter_and_fork();
        if (!err.empty()) {
            std::fprintf(stderr, "%s\nThe tests refuse to run against the host's files.\n",
                         err.c_str());
            return 1;
        }
    }
    testing::InitGoogleTest(&argc, argv);
    // Death tests fork; the sandbox's children share it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
