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

// Offered every push line before it opens or joins a merged line. When the
// line is "push '1'" and the line after it (`next`, null for the last line)
// is "subtract" or "oldAdd", each exactly but for blanks around it, writes
// "decrement" or "increment" in place of both, ending an open merged line
// first, and answers true: both lines are used up and `run_open` is clear.
// Otherwise it writes nothing, changes nothing and answers false.
bool fold_unit_step(const text_line& line, const text_line* next, text_out& out, bool& run_open);

// The replacement line a fold writes for "push '1'" (`line`) and the line
// after it (`next`), or null when the two do not fold.
const char* unit_step(const text_line& line, const text_line& next);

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
