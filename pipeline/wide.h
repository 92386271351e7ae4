// SPDX-License-Identifier: MIT
// The pieces of a UTF-16 listing: its units, cut after an LF unit, each
// decoded into the byte form, rewritten and encoded back on its own, so that
// no transcoding state crosses from one piece to the next and the pieces of
// a listing can be rewritten side by side. A listing read from its file and
// one handed to the engine in parts are cut and rewritten alike, with these.
#pragma once

#include <cstddef>

#include "pipeline/piece.h"
#include "pipeline/plan.h"
#include "text/lines.h"

namespace peephole {

// The offset of the first U+001A among the units of `p` from `from` to `to`
// (units start at even offsets; one that starts before `from` and ends
// after it counts), or `to` when there is none.
std::size_t wide_text_end(const char* p, std::size_t from, std::size_t to, bool big);

// Whether the unit at `i` of `p` is an LF.
inline bool wide_lf(const char* p, std::size_t i, bool big) {
    return p[big ? i + 1 : i] == text_lf && p[big ? i : i + 1] == 0;
}

// The start of the line of units that ends at `end` (after its LF): after
// the LF unit before it, or at 0.
std::size_t wide_line_start(const char* p, std::size_t end, bool big);

// The end of the last LF unit among the units of `p` from `from` (even) to
// `to`, or `known` when there is none there.
std::size_t wide_last_lf(const char* p, std::size_t from, std::size_t to, bool big,
                         std::size_t known);

// The last cut in units that start at a cut and whose last LF unit ends at
// `end` (2 or more): after that LF, unless the line it ends is a unit line,
// which the line after it may fold with; then at that line's start. The
// pass's state there is the state after the line before the cut, which that
// line alone tells. The one or two lines looked at are decoded into `look`,
// which grows for them; where a U+001A lies among them, the cut is after
// the last LF, as the text ends before it. no_cut when there is none, or
// when the memory to look cannot be had.
std::size_t wide_cut(const char* p, std::size_t end, bool big, char*& look, std::size_t& look_room,
                     pass_state& at);

// Gives the slot the memory a piece of `n` bytes of units is rewritten in
// (slot_scratch): its byte form (each unit at most longest_escape bytes),
// the output of that (at most half as long again as the units, each at most
// two units out as CR LF), and the output encoded (twice its length, and two
// bytes). False when the memory cannot be had, or the piece is too large to
// have it.
bool wide_reserve(stream_slot& sl, std::size_t n);

// What a piece's rewrite found: the bytes of its byte form, and whether its
// text ended in it, at a U+001A, so that nothing after it is the listing's;
// and, for the tests, how much of the byte form it held at once.
struct wide_rewritten {
    std::size_t form = 0;
    bool ended = false;
    std::size_t held = 0;  // the most of the byte form held at once
};

// Rewrites the slot's piece of units (sl.p, in big-endian order when
// `sl.p.big`) whole, a chunk at a time: decodes it into `sl.form`, rewrites
// that into `sl.narrow` and encodes the output into `sl.out` (`sl.out_used`
// bytes), which have the rooms wide_reserve gives for (at least) its size,
// writing what one decoding, pass and encoding of the whole piece write
// (chunks of `chunk` bytes of units: small ones for the tests). The
// decoding stops at a U+001A, where the listing ends; the last piece ends
// it too, its odd last byte, if any, decoded as its escape.
wide_rewritten wide_rewrite(stream_slot& sl, std::size_t chunk = wide_chunk_bytes);

}  // namespace peephole
