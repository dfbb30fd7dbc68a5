// SPDX-License-Identifier: MIT
// The precondition checks of the library's calls (a null pointer where the
// interface asks for a string, say). They are part of the calls' behaviour
// and stay active in every build type, whatever NDEBUG says. The message is
// HTTP_AUTH_ASSERT(3)'s, "file:line: function: Assertion `expr' failed.", with the
// function's plain name rather than its whole signature, which would keep
// some 2.5 KB of signature texts in the library.
#ifndef HTTP_AUTH_PRECONDITION_H
#define HTTP_AUTH_PRECONDITION_H

#ifdef NDEBUG
#error "the library's sources are compiled with -UNDEBUG: __assert_fail is declared only then"
#endif
#include <assert.h>

#define HTTP_AUTH_ASSERT(expr) \
    (static_cast<bool>(expr) ? void(0) : __assert_fail(#expr, __FILE__, __LINE__, __func__))

#endif
