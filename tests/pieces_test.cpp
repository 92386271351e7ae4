// SPDX-License-Identifier: MIT
// A large listing is rewritten in pieces on several threads; the pieces must
// write exactly what one pass over the whole writes, wherever they are cut.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/filter.h"

namespace {

std::string in_pieces(const std::string& in, std::size_t piece_size, unsigned threads) {
    std::string result;
    static text_out out;
    text_open_string(result, out);
    rewrite_in_pieces(text_view(in.data(), in.size()), out, piece_size, threads);
    text_close(out);
    return result;
}

TEST(RewriteCut, FallsAfterTheFirstLineThatIsNoPushLine) {
    struct Case {
        const char* why;
        std::string in;
        std::size_t from;
        std::size_t cut;
    };
    const Case cases[] = {
        {"after the line that ends a run", "push 'a'\npush 'b'\nx\npush 'c'\n", 0, 20},
        {"the line holding `from` is passed over", "x\ny\nz\n", 1, 4},
        {"a fold's second line", "push '1'\nsubtract\npush 'a'\n", 0, 18},
        {"CR LF lines", "push 'a'\r\nx\r\ny\r\n", 0, 13},
        {"only push lines follow: the end", "x\npush 'a'\npush 'b'\n", 0, 20},
        {"a last line without a break: the end", "x\ny", 0, 3},
        {"from the end", "x\n", 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(rewrite_cut(text_view(c.in.data(), c.in.size()), c.from), c.cut);
    }
}

TEST(RewriteInPieces, WritesWhatOnePassWrites) {
    // Lines whose neighbours matter: runs, folds and their second lines,
    // odd push lines, both line breaks, and a last line with or without one.
    static const char* const lines[] = {"push 'a'", "  push 'b'", "push '1'", "subtract",
                                        "oldAdd",   "push x",     "load 'v'", "",
                                        "ret",      "pop",        "push 'a",  "push 'c' ; d"};
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
        std::string in;
        const int n = 1 + static_cast<int>(rng() % 60);
        for (int k = 0; k < n; ++k) {
            in += lines[rng() % std::size(lines)];
            if (k + 1 < n || rng() % 2 == 0) in += rng() % 2 == 0 ? "\n" : "\r\n";
        }
        const std::string whole = run_filter(in);
        SCOPED_TRACE("input: " + in);
        for (std::size_t piece_size : {std::size_t{1}, std::size_t{9}, std::size_t{40}})
            for (unsigned threads : {1u, 2u, 5u})
                ASSERT_EQ(in_pieces(in, piece_size, threads), whole)
                    << "pieces of " << piece_size << " on " << threads << " threads";
    }
}

}  // namespace
