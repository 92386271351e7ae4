// SPDX-License-Identifier: MIT
#include "rewrite/blanks.h"
#include "rewrite/rewrite.h"

// Tells whether a unit line and the line after it match a row of unit_folds, blanks around either
// ignored.
bool is_unit_line(const text_line& line) {
    return trim_blanks(line_text(line)) == unit_line;
}

const unit_fold* fold_unit_step(const text_line& line, const text_line& next) {
    if (!is_unit_line(line)) return nullptr;
    const std::string_view op = trim_blanks(line_text(next));
    // By reference, since pass.cpp works out the row's index from its address.
    for (const unit_fold& fold : unit_folds)
        if (op == fold.next) return &fold;
    return nullptr;
}
