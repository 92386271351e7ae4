// SPDX-License-Identifier: MIT
// The rewrite rules, each stated once: what a line is to the pass (its form),
// which pairs of lines fold and into what, whether a line joins the merged
// line before it, and the state of the pass after a line. Both passes take
// their decisions from here: the plain pass (plain_pass.cpp), which reads as
// these rules applied a line at a time, and the fast pass (pass.cpp and its
// kernel, pass_generic.h), which finds the same answers 64 bytes at a time
// with masks built from the constants below. The tests and the fuzzer hold
// the fast pass to the plain one, so a change made here that the fast pass
// does not follow fails there.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "text/lines.h"

namespace peephole {

// The blanks around an instruction and between its words: space and tab.
constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

constexpr std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

constexpr std::string_view line_text(const text_line& line) {
    return {line.text, line.len};
}

// Whether `needle` occurs in the characters of `line` (its line break is not
// one of them): a case-sensitive, byte-for-byte substring search.
inline bool line_contains(const text_line& line, std::string_view needle) {
    const std::size_t n = needle.size();
    if (n == 0 || line.len < n) return false;
    const char* const last = line.text + line.len - n;
    for (const char* p = line.text; p <= last; ++p) {
        p = static_cast<const char*>(
            std::memchr(p, needle[0], static_cast<std::size_t>(last - p) + 1));
        if (p == nullptr) return false;
        if (std::memcmp(p, needle.data(), n) == 0) return true;
    }
    return false;
}

// The mnemonic that makes a line a push line, the quote that opens and
// closes an operand, and the comma between the operands of a list line.
inline constexpr std::string_view push_word = "push";
inline constexpr char quote = '\'';
inline constexpr char operand_comma = ',';

// Whether `line` is a push line: push_word occurs among its characters. The
// fast pass finds where push_word starts 64 bytes at a time, which is the
// same test, as push_word holds no line break and no CR: an occurrence that
// starts among a line's characters ends among them.
inline bool is_push_line(const text_line& line) {
    return line_contains(line, push_word);
}
static_assert(push_word.find('\n') == std::string_view::npos &&
              push_word.find('\r') == std::string_view::npos);

// What a line is to the pass.
//
// A plain line is push_word, one or more blanks and one quoted operand with no
// quote inside it, with optional blanks around the whole; a list line has
// more such operands, separated by commas with optional blanks around them.
// Only plain lines are appended to a merged line, and only a merged line that
// starts with a plain or a list line takes them, so the merged line pushes
// exactly what the separate lines pushed; after any other first line (text
// after the operands, an unclosed quote) an appended operand would be
// swallowed or would change its meaning. The unit line is the one plain line
// that may fold with the line after it.
enum class line_form {
    other,  // no push line
    push,   // a push line of neither form: it takes no appends, nor is appended
    list,   // a list line
    plain,  // a plain line
    unit,   // a plain line that is unit_line but for blanks around it
};

constexpr bool is_push(line_form form) {
    return form != line_form::other;
}

// Whether a merged line that starts with a line of `form` takes appends.
constexpr bool takes_appends(line_form form) {
    return form == line_form::list || form == line_form::plain || form == line_form::unit;
}

// Whether a line of `form` is appended to an open merged line that takes
// appends.
constexpr bool is_appended(line_form form) {
    return form == line_form::plain || form == line_form::unit;
}

// The push line that folds with the line after it, exactly but for blanks
// around it. The fast pass knows it as push_word, a blank and this operand.
inline constexpr std::string_view unit_line = "push '1'";
inline constexpr std::string_view unit_operand = unit_line.substr(push_word.size() + 1);
static_assert(unit_line.substr(0, push_word.size()) == push_word &&
              is_blank(unit_line[push_word.size()]));

// Whether `line` is unit_line but for blanks around it.
constexpr bool is_unit_line(const text_line& line) {
    return trim_blanks(line_text(line)) == unit_line;
}

// The form of `line`, which is a push line (is_push_line); for a plain line,
// and the unit line, `operand` is its operand with its quotes.
inline line_form push_line_form(const text_line& line, std::string_view& operand) {
    const std::string_view s = trim_blanks(line_text(line));
    // push_word, then blanks.
    if (s.substr(0, push_word.size()) != push_word || s.size() == push_word.size() ||
        !is_blank(s[push_word.size()]))
        return line_form::push;
    std::size_t p = s.find_first_not_of(" \t", push_word.size());
    // Quoted operands separated by commas, up to the end of the line.
    for (bool first = true;; first = false) {
        if (p >= s.size() || s[p] != quote) return line_form::push;
        const std::size_t close = s.find(quote, p + 1);
        if (close == std::string_view::npos) return line_form::push;
        if (close + 1 == s.size()) {
            if (!first) return line_form::list;
            operand = s.substr(p);
            return is_unit_line(line) ? line_form::unit : line_form::plain;
        }
        p = s.find_first_not_of(" \t", close + 1);
        if (p >= s.size() || s[p] != operand_comma) return line_form::push;
        p = s.find_first_not_of(" \t", p + 1);
    }
}

// The form of any line; `operand` as push_line_form sets it.
inline line_form form_of(const text_line& line, std::string_view& operand) {
    return is_push_line(line) ? push_line_form(line, operand) : line_form::other;
}

// A unit step: the line after unit_line that folds with it, exactly but for
// blanks around it, and the replacement line written in place of both. A
// fold takes only whole instructions: a "push '1'" with further operands, or
// a successor that merely mentions "subtract" (inside an operand, after a
// call), would lose text if it were replaced. Adding a fold is adding a row.
struct unit_fold {
    std::string_view next;
    std::string_view replacement;
};

inline constexpr unit_fold unit_folds[] = {
    {"subtract", "decrement"},
    {"oldAdd", "increment"},
};

// What the passes and the cuts rely on of every row: the line that folds is
// an instruction and no push line (so the line before it is always offered to
// the fold, and a push line never needs the test), and the replacement is one
// line and no push line (so after a fold no merged line is open).
constexpr bool fold_row_fits(const unit_fold& fold) {
    auto one_line = [](std::string_view s) {
        return !s.empty() && trim_blanks(s) == s && s.find_first_of("\r\n") == s.npos &&
               s.find(push_word) == s.npos;
    };
    return one_line(fold.next) && one_line(fold.replacement);
}
static_assert([] {
    for (const unit_fold& fold : unit_folds)
        if (!fold_row_fits(fold)) return false;
    return true;
}());

// The fold that `next`, the line after unit_line, gives; null when none.
constexpr const unit_fold* fold_after_unit(const text_line& next) {
    const std::string_view op = trim_blanks(line_text(next));
    for (const unit_fold& fold : unit_folds)
        if (op == fold.next) return &fold;
    return nullptr;
}

// Which fold, if any, the line `line` and the line after it (`next`) give:
// "decrement" for "push '1'" then "subtract", "increment" for "push '1'" then
// "oldAdd", or null when the two do not fold.
constexpr const unit_fold* fold_unit_step(const text_line& line, const text_line& next) {
    return is_unit_line(line) ? fold_after_unit(next) : nullptr;
}

// The state of the pass between two lines.
struct pass_state {
    bool run_open = false;   // a merged line is open; its line break is not yet written
    bool run_takes = false;  // the open merged line takes appended operands
    bool run_lf = false;     // the open merged line's last push line had a line break
};

// Whether a line of `form` joins the open merged line in `state` as an
// appended operand; every other push line starts a merged line of its own.
constexpr bool joins_run(const pass_state& state, line_form form) {
    return state.run_open && state.run_takes && is_appended(form);
}

// The state after a line of `form` (`lf`: it has a line break) that does not
// fold with the line after it: after a push line a merged line is open, and
// it takes appends when the line that opened it did (a line that joins it is
// plain, which takes them too); after any other line none is open. A fold's
// replacement line is no push line, so this gives the state after a fold as
// well. A closed state is always the fresh one, so that states compare equal
// whenever the pass goes on alike from them.
constexpr pass_state state_after(line_form form, bool lf) {
    if (!is_push(form)) return pass_state{};
    return pass_state{true, takes_appends(form), lf};
}

}  // namespace peephole
