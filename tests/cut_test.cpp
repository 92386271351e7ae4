// SPDX-License-Identifier: MIT
// The pass can stop at a cut and go on from there, on another thread or with
// the next block of a listing: wherever it is cut, the parts must write
// exactly what one pass over the whole writes. The pipeline that cuts
// listings so is tested in stream_test.cpp.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/filter.h"
#include "tests/listings.h"

using namespace peephole;

namespace {

text_block block_of(const std::string& s, std::size_t from, std::size_t to) {
    return text_block{s.data() + from, to - from};
}

std::string state_name(const pass_state& s) {
    return std::string(s.run_open ? "open" : "closed") + (s.run_takes ? ", takes" : "") +
           (s.run_lf ? ", lf" : "");
}

// The output of the listing `in` rewritten as two blocks, cut at `cut`: the
// first from a fresh state, the second from `at`. `reached` gets the state
// the first block ends in.
std::string split_at(const std::string& in, std::size_t cut, pass_state at, pass_state& reached) {
    string_sink sink;
    text_out& out = *sink.out;
    reached = pass_state{};
    rewrite_block(block_of(in, 0, cut), reached, out.span);
    rewrite_block(block_of(in, cut, in.size()), at, out.span);
    rewrite_end(at, out.span);
    return sink.take();
}

const pass_state closed{};
const pass_state takes{true, true, true};

TEST(RewriteCut, FallsAtTheFirstLineStartWhoseStateIsKnown) {
    struct Case {
        const char* why;
        std::string in;
        std::size_t from;
        bool more;
        std::size_t cut;
        pass_state at;
    };
    const Case cases[] = {
        {"the start of the listing", "push 'a'\n", 0, false, 0, closed},
        {"a line start is a cut", "x\ny\n", 2, false, 2, closed},
        {"from inside a line, the next line start", "x\ny\n", 1, false, 2, closed},
        {"after a plain push line", "push 'a'\npush 'b'\n", 1, false, 9, takes},
        {"after a list line", "push 'a','b'\nx\n", 1, false, 13, takes},
        {"after an odd push line, nothing is taken",
         "push x\npush 'a'\n",
         1,
         false,
         7,
         {true, false, true}},
        {"after a push line ending in CR LF", "push 'a'\r\npush 'b'\r\n", 1, false, 10, takes},
        {"after push '1' that does not fold", "push '1'\nret\n", 1, false, 9, takes},
        {"not between push '1' and subtract", "push '1'\nsubtract\npush 'a'\n", 1, false, 18,
         closed},
        {"not between push '1' and oldAdd in blanks", "push '1'\n oldAdd\t\nx\n", 1, false, 18,
         closed},
        {"between two push '1' lines", "push '1'\npush '1'\nsubtract\n", 1, false, 9, takes},
        {"a fold at the end: the end", "push '1'\npush '1'\nsubtract\n", 10, false, 27, closed},
        {"the end of the listing, no line break", "x\npush 'a'", 3, false, 10, {true, true, false}},
        {"the end of a listing", "x\n", 2, false, 2, closed},
        {"past the end", "x\n", 3, false, no_cut, closed},
        {"streamed: the line after needs its break", "push 'a'\npush 'b'", 1, true, no_cut, closed},
        {"streamed: a whole line after", "push 'a'\npush 'b'\n", 1, true, 9, takes},
        {"streamed: a fold's second line cut short", "push '1'\nsubt", 1, true, no_cut, closed},
        {"the same at the end of the listing", "push '1'\nsubt", 1, false, 9, takes},
        {"streamed: past a fold", "push '1'\nsubtract\nx\n", 1, true, 18, closed},
        {"streamed: the end of the block is no cut", "x\n", 2, true, no_cut, closed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        pass_state at;
        const std::size_t cut =
            rewrite_cut(text_view(c.in.data(), c.in.size()), c.from, c.more, at);
        EXPECT_EQ(cut, c.cut);
        if (cut == c.cut && cut != no_cut) {
            EXPECT_EQ(state_name(at), state_name(c.at));
        }
    }
}

// Every listing the tests draw: the fixtures and generated ones of each kind,
// as the program reads them.
std::vector<std::string> listings() {
    return listing_texts(short_lines, 7, 100, 40);
}

bool line_start(const std::string& in, std::size_t at) {
    return at == 0 || at == in.size() || in[at - 1] == '\n';
}

// For every place to start looking, the cut found is a line start at or
// after it, the state given there is the one the pass reaches, and passing
// the rest from there writes what the whole pass writes.
TEST(RewriteCut, EveryCutGoesOnAsOnePass) {
    for (const std::string& in : listings()) {
        SCOPED_TRACE("input: " + in);
        const std::string whole = run_filter(in);
        const text_block buff = text_view(in.data(), in.size());
        for (std::size_t from = 0; from <= in.size(); ++from) {
            pass_state at;
            const std::size_t cut = rewrite_cut(buff, from, false, at);
            ASSERT_TRUE(cut >= from && cut <= in.size() && line_start(in, cut)) << from;
            pass_state reached;
            ASSERT_EQ(split_at(in, cut, at, reached), whole) << "cut at " << cut;
            ASSERT_EQ(state_name(at), state_name(reached)) << "cut at " << cut;
        }
    }
}

// A streamed block is a listing's first bytes, with more to come: it gives the
// cut the whole listing gives when the line after that cut is whole in the
// block, and no cut otherwise.
TEST(RewriteCut, AStreamedBlockCutsWhereTheWholeListingDoes) {
    std::mt19937 rng(11);
    for (const std::string& in : listings()) {
        SCOPED_TRACE("input: " + in);
        const text_block buff = text_view(in.data(), in.size());
        for (std::size_t end = 0; end <= in.size(); ++end) {
            const std::size_t from = rng() % (end + 1);
            pass_state want_at;
            const std::size_t want = rewrite_cut(buff, from, false, want_at);
            const bool whole_line = want < end && in.find('\n', want) < end;
            pass_state at;
            const std::size_t cut = rewrite_cut(block_of(in, 0, end), from, true, at);
            ASSERT_EQ(cut, whole_line ? want : no_cut) << "from " << from << " in " << end;
            if (whole_line) {
                ASSERT_EQ(state_name(at), state_name(want_at));
            }
        }
    }
}

}  // namespace
