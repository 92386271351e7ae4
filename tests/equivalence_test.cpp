// SPDX-License-Identifier: MIT
// The tool's promise: the output listing does the same work as the input.
// A small stack machine runs both and must end in the same state, having
// taken the same steps, on many generated listings.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/filter.h"
#include "tests/stack_machine.h"

using namespace peephole;

namespace {

// Listings that mix plain, list and odd push lines, unit steps and their near
// misses, blank lines, both line breaks, and a last line with or without one.
std::string generated_listing(std::mt19937& rng) {
    static const char* const plain[] = {"push 'a'",        "push 'b c'", "push ''",
                                        "  push\t'x,y'  ", "push '1'",   "push 'push'"};
    static const char* const lists[] = {"push 'a','b'", "push 'a', 'b'", " push 'a' ,'b',\t'c' ",
                                        "push '1','2'", "push 'x,y',''"};
    static const char* const odd[] = {
        "push x",          "push 'a",   "push 'a' ; c",  "pushx 'a'",    "push'a'",
        "push  '1'",       "xpush 'q'", "push 'a'\r",    "PUSH 'a'",     "push",
        "push 'subtract'", "push 'a',", "push 'a',,'b'", "push 'a' 'b'", "push 'a','b"};
    static const char* const steps[] = {"subtract",     "oldAdd",        "  subtract ", "\toldAdd",
                                        "subtract 'x'", "call 'oldAdd'", "Subtract"};
    static const char* const other[] = {"load 'v'",  "store 'w'", "",     "ret",
                                        "decrement", "increment", "a\rb", "  call 'f'"};
    auto pick = [&rng](const auto& table) { return std::string(table[rng() % std::size(table)]); };
    std::string listing;
    const int lines = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < lines; ++i) {
        std::string line;
        switch (rng() % 7) {
            case 0:
            case 1:
                line = pick(plain);
                break;
            case 2:
                line = pick(odd);
                break;
            case 6:
                line = pick(lists);
                break;
            case 3:
                line = "push '1'";
                break;
            case 4:
                line = pick(steps);
                break;
            default:
                line = pick(other);
                break;
        }
        const bool last = i + 1 == lines;
        listing += line;
        if (!last || rng() % 2 == 0) listing += rng() % 2 == 0 ? "\n" : "\r\n";
    }
    return listing;
}

TEST(Equivalence, OutputDoesTheSameWorkAndIsAFixedPoint) {
    std::mt19937 rng(20261222);
    for (int i = 0; i < 5000; ++i) {
        const std::string in = generated_listing(rng);
        const std::string out = run_filter(in);
        SCOPED_TRACE("input: " + in);
        ASSERT_EQ(run_machine(out), run_machine(in)) << "output: " << out;
        ASSERT_EQ(run_filter(out), out) << "the filter changed its own output";
    }
}

TEST(Equivalence, TheMachineSeesWhatAWrongRewriteWouldChange) {
    // Guards the check itself: rewrites that lose or reorder work differ.
    EXPECT_NE(run_machine("push 'a'\npush 'b'\n"), run_machine("push 'a'\n"));
    EXPECT_NE(run_machine("push '1','2'\nsubtract\n"), run_machine("decrement\n"));
    EXPECT_NE(run_machine("push x\npush 'b'\n"), run_machine("push x,'b'\n"));
    EXPECT_NE(run_machine("push 'a'\nret\n"), run_machine("ret\npush 'a'\n"));
    EXPECT_EQ(run_machine("push 'a'\npush '1'\nsubtract\n"), run_machine("push 'a'\ndecrement\n"));
}

}  // namespace
