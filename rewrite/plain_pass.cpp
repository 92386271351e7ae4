// SPDX-License-Identifier: MIT
// The plain pass: the rules of rules.h applied a line at a time, with nothing
// done for speed. It is what the fast pass (pass.cpp) must write, byte for
// byte and state for state; the tests and the fuzzer compare the two. The
// program itself runs the fast pass.
#include "rewrite/rewrite.h"

namespace peephole {

namespace {

// Writes a line that no fold takes: a push line that joins the open merged
// line adds a comma and its operand; any other line ends an open merged line
// and goes out as it came, a push line without its line break (the merged
// line it opens may still grow), any other line with a CR LF where it had a
// line break.
void write_line(const text_line& line, line_form form, std::string_view operand, pass_state& state,
                out_span& out) {
    if (joins_run(state, form)) {
        span_put(out, &operand_comma, 1);
        span_put(out, operand.data(), operand.size());
    } else {
        if (state.run_open) span_newline(out);
        span_put(out, line.text, line.len);
        if (!is_push(form) && line.lf) span_newline(out);
    }
    state = state_after(form, line.lf);
}

// Writes a fold's replacement line in place of unit_line and the line after
// it. It is no push line, so it ends an open merged line as any such line does.
void write_fold(const unit_fold& fold, pass_state& state, out_span& out) {
    if (state.run_open) span_newline(out);
    span_put(out, fold.replacement.data(), fold.replacement.size());
    span_newline(out);
    state = state_after(line_form::other, true);
}

}  // namespace

void plain_block(const text_block& block, pass_state& state, out_span& out) {
    text_lines lines = text_lines_of(block);
    text_line line;
    // A unit line waits for the line after it, with which it may fold.
    bool waiting = false;
    text_line unit{};
    std::string_view unit_op;
    while (text_next_line(lines, line)) {
        if (waiting) {
            waiting = false;
            if (const unit_fold* fold = fold_unit_step(unit, line)) {
                write_fold(*fold, state, out);
                continue;
            }
            write_line(unit, line_form::unit, unit_op, state, out);
        }
        std::string_view operand;
        const line_form form = form_of(line, operand);
        if (form == line_form::unit) {
            waiting = true;
            unit = line;
            unit_op = operand;
            continue;
        }
        write_line(line, form, operand, state, out);
    }
    // A block ends at a cut, never between a unit line and its fold.
    if (waiting) write_line(unit, line_form::unit, unit_op, state, out);
}

void plain_pass(const text_block& buff, out_span& out) {
    pass_state state;
    plain_block(buff, state, out);
    // A merged line open at the end of the listing ends as its last line did.
    if (state.run_open && state.run_lf) span_newline(out);
}

}  // namespace peephole
