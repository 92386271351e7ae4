// SPDX-License-Identifier: MIT
// The peephole rewriter: one forward pass over a loaded listing that merges
// runs of push lines and folds unit steps, writing the shorter listing as it
// goes. Every decision is a plain text match on one line, or on a line and
// the line after it; the listing is never parsed.
#pragma once

#include <string_view>

#include "platform/text_stream.h"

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

// Writes the rewritten listing for `buff` to `out`. Lines that no rule takes
// are copied through byte for byte; the output ends with a line break exactly
// when the input does, unless its last lines were folded.
void rewrite_pass(const text_block& buff, text_out& out);

// The first place at or after `from` where the listing can be cut so that
// the passes over the two parts write exactly what the pass over the whole
// writes: the start of a line after a line that is not a push line (or the
// end of the listing). Such a line ends any merged line, and is either
// copied through or taken by a fold with the line before it; either way the
// pass meets the next line as it meets the first line of a listing.
std::size_t rewrite_cut(const text_block& buff, std::size_t from);

// Writes what rewrite_pass writes, cutting the listing into pieces of about
// `piece_size` bytes and rewriting up to `threads` of them at once, each on a
// thread of its own, and writing their output in order. Where a thread or the
// memory for a piece cannot be had, that piece is rewritten in place of it.
void rewrite_in_pieces(const text_block& buff, text_out& out, std::size_t piece_size,
                       unsigned threads);

// Writes what rewrite_pass writes, in pieces on several threads when the
// listing is large and the machine has more than one processor.
void rewrite_listing(const text_block& buff, text_out& out);
