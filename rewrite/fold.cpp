// SPDX-License-Identifier: MIT
#include "rewrite/blanks.h"
#include "rewrite/rewrite.h"

// A fold takes only whole instructions: a "push '1'" with further operands,
// or a successor that merely mentions "subtract" (inside an operand, after a
// call), would lose text if it were replaced, so such pairs are left alone.
bool fold_unit_step(const text_line& line, const text_line* next, text_out& out, bool& run_open) {
    if (next == nullptr || trim_blanks(line_text(line)) != "push '1'") return false;
    std::string_view op = trim_blanks(line_text(*next));
    const char* replacement;
    if (op == "subtract")
        replacement = "decrement\n";
    else if (op == "oldAdd")
        replacement = "increment\n";
    else
        return false;
    if (run_open) {
        text_newline(out);
        run_open = false;
    }
    text_write(out, replacement, 10);
    return true;
}
