// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "tests/filter.h"

using namespace peephole;

namespace {

// A fold takes exactly two lines, a unit push and the bare word after it, and writes one line in
// their place. The rows also pin what surrounds the pair, since a wrong neighbour fails as surely
// as a missed fold.
TEST(Fold, ReplacesUnitStepsByOneInstruction) {
    // Only the nearest push is consumed: of two "push '1'" lines before a subtract, the first is
    // written unchanged and the second becomes part of "decrement". The folded line ends in CR LF
    // even when the input stops right after "subtract".
    const Case cases[] = {
        {"push '1' then subtract", "push '1'\nsubtract\n", "decrement\r\n"},
        {"push '1' then oldAdd", "push '1'\noldAdd\n", "increment\r\n"},
        {"CR LF input", "push '1'\r\nsubtract\r\n", "decrement\r\n"},
        {"blanks around either line", "  push '1'\t\n\t subtract  \n", "decrement\r\n"},
        // Lines longer than the fast pass's copies of fixed size.
        {"many blanks around either line",
         std::string(30, ' ') + "push '1'\n\tsubtract" + std::string(40, ' ') + "\n",
         "decrement\r\n"},
        {"folds follow one another", "push '1'\nsubtract\npush '1'\noldAdd\n",
         "decrement\r\nincrement\r\n"},
        {"an open run ends before the fold", "push 'a'\npush 'b'\npush '1'\nsubtract\nx\n",
         "push 'a','b'\r\ndecrement\r\nx\r\n"},
        {"two push '1' then subtract", "push '1'\npush '1'\nsubtract\n",
         "push '1'\r\ndecrement\r\n"},
        {"a push after the fold opens a new run", "push '1'\noldAdd\npush 'a'\npush 'b'\n",
         "increment\r\npush 'a','b'\r\n"},
        {"a final subtract without a line break", "push '1'\nsubtract", "decrement\r\n"},
        {"the line after the fold is handled as usual", "push '1'\nsubtract\nsubtract\n",
         "decrement\r\nsubtract\r\n"},
    };
    // The array's length is deduced, so a new row needs no count, and a failing row is reported by
    // its reason without stopping the rest.
    check(cases);
}

// A fold takes whole instructions only; anything else is left to the pass.
TEST(Fold, LeavesEverythingElseAlone) {
    // Most rows are one detail away from a fold. An unfolded "push '1'" is still an ordinary push,
    // so it may merge with its neighbours, as in "push '1','subtract'".
    const Case cases[] = {
        {"neither word follows", "push '1'\nmultiply\n", "push '1'\r\nmultiply\r\n"},
        {"push '1' is the last line", "x\npush '1'\n", "x\r\npush '1'\r\n"},
        {"push '1' joins a run when nothing folds", "push 'a'\npush '1'\nret\n",
         "push 'a','1'\r\nret\r\n"},
        {"a further operand would be lost", "push '1','2'\nsubtract\n",
         "push '1','2'\r\nsubtract\r\n"},
        {"another operand", "push '2'\nsubtract\n", "push '2'\r\nsubtract\r\n"},
        {"two blanks before the quote", "push  '1'\nsubtract\n", "push  '1'\r\nsubtract\r\n"},
        {"'1' only as a later operand", "push 'a','1'\nsubtract\n", "push 'a','1'\r\nsubtract\r\n"},
        {"subtract inside an operand", "push '1'\npush 'subtract'\n", "push '1','subtract'\r\n"},
        {"oldAdd as a call's operand", "push '1'\ncall 'oldAdd'\n",
         "push '1'\r\ncall 'oldAdd'\r\n"},
        {"subtract with an operand", "push '1'\nsubtract 'x'\n", "push '1'\r\nsubtract 'x'\r\n"},
        {"case matters", "push '1'\nSubtract\n", "push '1'\r\nSubtract\r\n"},
        {"an empty line between", "push '1'\n\nsubtract\n", "push '1'\r\n\r\nsubtract\r\n"},
        {"a final push '1' without a break", "x\npush '1'", "x\r\npush '1'"},
    };
    // Whole outputs are compared, so the last row also requires that no line break be added after
    // an unended "push '1'".
    check(cases);
}

}  // namespace
