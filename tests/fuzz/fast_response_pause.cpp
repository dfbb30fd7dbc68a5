// SPDX-License-Identifier: MIT
// Linked into the libFuzzer build of server_request only. A wrong Digest
// response costs the caller a 20 ms pause (a brake on guessing), which
// would hold the fuzzer to 50 inputs a second; this nanosleep returns at
// once for exactly that pause and sleeps as asked for any other.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

extern "C" int nanosleep(const struct timespec *request, struct timespec *remaining) {
    if (request != nullptr && request->tv_sec == 0 && request->tv_nsec == 20000000) {
        return 0;
    }
    return static_cast<int>(syscall(SYS_nanosleep, request, remaining));
}
