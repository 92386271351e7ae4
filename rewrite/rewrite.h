// SPDX-License-Identifier: MIT
// The peephole rewriter: one forward pass over a loaded listing that merges
// runs of push lines and folds unit steps, writing the shorter listing as it
// goes. Every decision is a plain text match on one line, or on a line and
// the line after it; the listing is never parsed.
#pragma once

#include <cstddef>
#include <string_view>

#include "text/lines.h"
#include "text/out.h"

// Whether `needle` occurs in the characters of `line` (its line break is not
// one of them): a case-sensitive, byte-for-byte substring search.
bool line_contains(const text_line& line, std::string_view needle);

// The mnemonic that makes a line a push line.
inline constexpr std::string_view push_word = "push";

// Whether `line` is a push line: push_word occurs among its characters. This
// is the one definition; the pass finds push lines 64 bytes at a time from
// where push_word starts among those bytes, which is the same test, as
// push_word holds no line break and no CR: an occurrence that starts among a
// line's characters ends among them.
inline bool is_push_line(const text_line& line) {
    return line_contains(line, push_word);
}

// The push line that folds with the line after it, exactly but for blanks
// around it.
inline constexpr std::string_view unit_line = "push '1'";

// A unit step: the line after unit_line that folds with it, exactly but for
// blanks around it, and the replacement line written in place of both.
struct unit_fold {
    std::string_view next;
    std::string_view replacement;
};

inline constexpr unit_fold unit_folds[] = {
    {"subtract", "decrement"},
    {"oldAdd", "increment"},
};

// Whether `line` is unit_line but for blanks around it.
bool is_unit_line(const text_line& line);

// Which replacement, if any, folding gives for the push line `line` and the
// line after it (`next`): "decrement" for "push '1'" then "subtract",
// "increment" for "push '1'" then "oldAdd", or null when the two do not fold.
// A fold takes only whole instructions: a "push '1'" with further operands,
// or a successor that merely mentions "subtract" (inside an operand, after a
// call), would lose text if it were replaced. The pass writes the
// replacement line, ending an open merged line first as any line that is no
// push line does.
const unit_fold* fold_unit_step(const text_line& line, const text_line& next);

// Writes the rewritten listing for `buff` to `out`. Lines that no rule takes
// are copied through byte for byte; the output ends with a line break exactly
// when the input does, unless its last lines were folded.
void rewrite_pass(const text_block& buff, text_out& out);

// The state of the pass between two lines.
struct pass_state {
    bool run_open = false;   // a merged line is open; its line break is not yet written
    bool run_takes = false;  // the open merged line takes appended operands
    bool run_lf = false;     // the open merged line's last push line had a line break
};

// Rewrites the lines of `block`, starting in `state` and leaving there the
// state after its last line. `block` starts at the start of the listing or at
// a cut (rewrite_cut), and ends at a cut or at the end of the listing. A
// merged line still open at its end is left open.
void rewrite_block(const text_block& block, pass_state& state, text_out& out);

// Ends the listing: writes what a merged line still open at the end of the
// listing needs.
void rewrite_end(const pass_state& state, text_out& out);

// Marks "no cut in these bytes".
inline constexpr std::size_t no_cut = static_cast<std::size_t>(-1);

// The first cut at or after `from`: a line start such that passing the rest
// of the listing from there in state `at` writes exactly what one pass over
// the whole listing writes from there. The state after a line is known from
// that line alone (after a non-push line or a fold, no merged line is open;
// after any other push line one is, and whether it takes appends follows from
// that line's form), so every line start is a cut except the one between an
// exact "push '1'" line and the line that folds with it. `buff` starts at the
// start of the listing or at a line start. `more` says that the listing goes
// on past `buff` (a streamed block): a cut then needs the line after it whole
// (ended by its LF) in `buff`. Returns no_cut when `buff` holds none; with
// `more` false the end of `buff` is always a cut.
std::size_t rewrite_cut(const text_block& buff, std::size_t from, bool more, pass_state& at);

// Writes what rewrite_pass writes, cutting the listing into pieces of about
// `piece_size` bytes and rewriting up to `threads` of them at once, each on a
// thread of its own, and writing their output in order. Where a thread or the
// memory for a piece cannot be had, that piece is rewritten in place of it.
void rewrite_in_pieces(const text_block& buff, text_out& out, std::size_t piece_size,
                       unsigned threads);

// Writes what rewrite_pass writes, in pieces on several threads when the
// listing is large and the machine has more than one processor.
void rewrite_listing(const text_block& buff, text_out& out);
