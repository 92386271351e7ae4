// SPDX-License-Identifier: MIT
// The peephole rewriter: one forward pass over a loaded listing that merges
// runs of push lines and folds unit steps, writing the shorter listing as it
// goes. Every decision is a plain text match on one line, or on a line and
// the line after it; the listing is never parsed. The rules themselves are in
// rules.h.
#pragma once

#include <cstddef>

#include "rewrite/rules.h"
#include "text/lines.h"
#include "text/span.h"

namespace peephole {

// Writes the rewritten listing for `buff` to `out`. Lines that no rule takes
// are copied through byte for byte; the output ends with a line break exactly
// when the input does, unless its last lines were folded.
void rewrite_pass(const text_block& buff, out_span& out);

// Rewrites the lines of `block`, starting in `state` and leaving there the
// state after its last line. `block` starts at the start of the listing or at
// a cut (rewrite_cut), and ends at a cut or at the end of the listing. A
// merged line still open at its end is left open.
void rewrite_block(const text_block& block, pass_state& state, out_span& out);

// The classifiers the fast pass can find what the bytes are with: one with
// no vector instructions, eight bytes in a 64-bit word (in every build), 16
// bytes at a time with SSE2 and 32 with AVX2 (on x86-64). They differ only
// in speed.
enum class pass_classifier { bytewise, sse2, avx2 };

// The classifier the program runs: the widest one this build and this
// processor have, or the one with no vector instructions (bytewise) in a
// build configured with PEEPHOLE_PLAIN_CLASSIFIER.
pass_classifier rewrite_default_classifier();

// For the tests and the fuzzer, which run the pass with each classifier in
// turn; the program never calls it. Makes rewrite_block and everything
// built on it use `c` from now on, on every thread, and returns true; returns
// false, changing nothing, when this build or this processor lacks it.
// Not to be called while a pass runs.
bool rewrite_select_classifier(pass_classifier c);

// The plain pass: what rewrite_block and rewrite_pass write, found a line at
// a time from the rules alone, with nothing done for speed. It is the
// reference the fast pass is tested against, not the program's path.
void plain_block(const text_block& block, pass_state& state, out_span& out);
void plain_pass(const text_block& buff, out_span& out);

// Ends the listing: writes what a merged line still open at the end of the
// listing needs.
void rewrite_end(const pass_state& state, out_span& out);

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

}  // namespace peephole
