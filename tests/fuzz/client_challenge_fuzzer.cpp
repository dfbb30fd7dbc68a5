// SPDX-License-Identifier: MIT
// Fuzz target: the client's answers to a hostile WWW-Authenticate or
// Proxy-Authenticate challenge and Authentication-Info header, as any server
// or proxy can send them.
//
// For each target size both slots are initialised afresh and answer, in
// turn: the input as the challenge; the input as challenge and as
// Authentication-Info; a well-formed Digest challenge with the input as
// Authentication-Info; the well-formed challenge again, which must then be
// answered when the target has room. The result must be a defined code and
// the target a NUL-terminated text that, on success, begins with the field
// name and holds no control character (a server cannot inject a header
// line).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_input.h"
#include "http_auth.h"

namespace {

using fuzzing::HeapBuffer;
using fuzzing::HeapText;
using fuzzing::require;

using Answer = http_auth_result (*)(const char *, const char *, const char *, const char *, char *,
                                    size_t);

struct Slot {
    Answer answer;
    const char *prefix;
};

constexpr Slot kSlots[] = {
    {http_auth_client_auth_req, "Authorization: "},
    {http_auth_client_proxy_auth_req, "Proxy-Authorization: "},
};

constexpr size_t kTargetSizes[] = {1, 64, 4096};

constexpr const char kWellFormed[] =
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

void check_answer(http_auth_result res, const HeapBuffer &target, const Slot &slot) {
    require(res == http_auth_ok || res == http_auth_mem_target_too_small ||
                res == http_auth_unknown_scheme || res == http_auth_other_error ||
                res == http_auth_bad_input,
            "a defined client result");
    require(std::memchr(target.get(), '\0', target.size()) != nullptr, "target is terminated");
    if (res == http_auth_ok) {
        require(std::strncmp(target.get(), slot.prefix, std::strlen(slot.prefix)) == 0,
                "a line begins with its field name");
        for (const char *p = target.get(); *p != '\0'; ++p) {
            const auto byte = static_cast<unsigned char>(*p);
            require(byte >= 32 && byte != 127, "a line holds no control character");
        }
    }
    if (res == http_auth_unknown_scheme || res == http_auth_other_error ||
        res == http_auth_bad_input) {
        require(target.get()[0] == '\0', "a failed answer leaves the target empty");
    }
}

http_auth_result answer(const Slot &slot, const char *challenge, const char *info, size_t size) {
    const HeapText uri("/dir/index.html", std::strlen("/dir/index.html"));
    HeapBuffer target(size);
    const http_auth_result res = slot.answer(challenge, info, uri.get(), "GET", target.get(), size);
    check_answer(res, target, slot);
    return res;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const HeapText input(data, size);
    const HeapText well_formed(kWellFormed, std::strlen(kWellFormed));
    for (size_t target_size : kTargetSizes) {
        require(http_auth_init_client("u", "p", "pu", "pp") == http_auth_ok, "client starts");
        for (const Slot &slot : kSlots) {
            answer(slot, input.get(), nullptr, target_size);
            answer(slot, input.get(), input.get(), target_size);
            answer(slot, well_formed.get(), input.get(), target_size);
            const http_auth_result res = answer(slot, well_formed.get(), nullptr, target_size);
            // Whatever came before, a well-formed challenge is answered when
            // the line has room: no earlier input spoils the session.
            require(target_size < 4096 || res == http_auth_ok,
                    "a well-formed challenge is answered");
        }
    }
    return 0;
}
