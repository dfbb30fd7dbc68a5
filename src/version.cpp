// SPDX-License-Identifier: MIT
// The version of the library that runs, as opposed to the one a program
// was compiled against (the HTTP_AUTH_VERSION_* macros of the header).
#include "http_auth.h"

#define HTTP_AUTH_STRINGIFY_(x) #x
#define HTTP_AUTH_STRINGIFY(x) HTTP_AUTH_STRINGIFY_(x)

namespace {

// "MAJOR.MINOR.PATCH" from the same generated macros the header gives, so
// the two cannot disagree within one build.
constexpr const char kVersionText[] =
    HTTP_AUTH_STRINGIFY(HTTP_AUTH_VERSION_MAJOR) "." HTTP_AUTH_STRINGIFY(
        HTTP_AUTH_VERSION_MINOR) "." HTTP_AUTH_STRINGIFY(HTTP_AUTH_VERSION_PATCH);

}  // namespace

extern "C" HTTP_AUTH_EXPORT const char *http_auth_version(void) {
    return kVersionText;
}
