// SPDX-License-Identifier: MIT
// Runs the rewriter over bytes in memory, as the program runs it over a file.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "rewrite/rewrite.h"
#include "text/lines.h"
#include "text/out.h"

// The bytes the program would write to the output listing for an input
// listing of `in`.
inline std::string run_filter(std::string_view in) {
    std::string result;
    static text_out out;
    text_open_string(result, out);
    rewrite_pass(text_view(in.data(), in.size()), out);
    text_close(out);
    return result;
}

// One row of a table of rewrites: why it matters, the input, the output bytes.
struct Case {
    const char* why;
    std::string in;
    std::string out;
};

template <std::size_t N>
void check(const Case (&cases)[N]) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(run_filter(c.in), c.out);
    }
}
