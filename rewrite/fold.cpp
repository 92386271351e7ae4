#include "rewrite/blanks.h"
#include "rewrite/rewrite.h"

// A fold takes only whole instructions: a "push '1'" with further operands,
// or a successor that merely mentions "subtract" (inside an operand, after a
// call), would lose text if it were replaced, so such pairs are left alone.
const char* unit_step(const text_line& line, const text_line& next) {
    if (trim_blanks(line_text(line)) != "push '1'") return nullptr;
    const std::string_view op = trim_blanks(line_text(next));
    if (op == "subtract") return "decrement\n";
    if (op == "oldAdd") return "increment\n";
    return nullptr;
}

bool fold_unit_step(const text_line& line, const text_line* next, text_out& out, bool& run_open) {
    const char* replacement = next != nullptr ? unit_step(line, *next) : nullptr;
    if (replacement == nullptr) return false;
    if (run_open) {
        text_newline(out);
        run_open = false;
    }
    // Both words are nine characters; the line break goes out as the file
    // takes it.
    text_put(out, replacement, 9);
    text_newline(out);
    return true;
}
