// SPDX-License-Identifier: MIT
// Tables of rewrites, checked against what the program writes for each input.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "rewrite/rewrite.h"
#include "tests/run_filter.h"

using namespace peephole;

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
