// SPDX-License-Identifier: MIT
// A shared library that needs libstdc++, for the self-test of
// check_runtime_deps.sh.
#include <string>

extern "C" __attribute__((visibility("default"))) unsigned long probe_length(const char *text) {
    return std::string(text).size();
}
