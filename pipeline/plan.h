// SPDX-License-Identifier: MIT
// The plan of a stream: how many threads rewrite a listing, in blocks of
// what size, through how many slots with how much memory each. Every such
// decision is made here, from the listing's size and the processors the
// process may use, so that the sources and the ring only follow it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace peephole {

struct pipeline_plan {
    std::size_t block = 1;  // bytes a piece is cut at about, and read in at a time
    unsigned threads = 1;   // threads that rewrite pieces; 1 is the caller's alone
};

// The plan for a listing of `size` bytes (-1 when not known) on at most
// `processors` threads. A listing below `whole_listing_bytes` is read a
// small block at a time and rewritten with no thread at all; one below
// `mid_listing_bytes` takes a few threads and smaller blocks, so that every
// thread has a piece to rewrite from the start and the last piece is soon
// done; none takes more threads than it has pieces. The figures are in
// text/sizes.h.
pipeline_plan plan_for(std::int64_t size, unsigned processors);

// How a stream planned as `planned` goes on over a listing of `size` bytes
// whole in memory: no more threads than it has pieces, and on one thread,
// one piece.
pipeline_plan plan_in_memory(std::size_t size, pipeline_plan planned);

// Slots for a ring of `threads` workers: one for each to rewrite while the
// source fills one and the writer writes another. More only add memory that
// must be touched for the first time, which costs as much as it saves.
inline unsigned plan_slots(unsigned threads) {
    return threads + 2;
}

// The input room of a slot: a carry of up to a block and a block behind it.
// Only one slot at a time has more, for a line longer than that, and only
// while every piece before it is written: so the ring takes its slots' room
// plus one long line's.
inline std::size_t plan_slot_room(std::size_t block) {
    return block <= SIZE_MAX / 2 ? 2 * block : block;
}

// The output room a slot needs for a piece of `piece` bytes: no line comes
// out more than twice as long as it went in (a bare LF becomes CR LF;
// merging and folding only shorten), and the piece's start and the
// listing's end add a line break each.
inline std::size_t plan_out_room(std::size_t piece) {
    return piece <= (SIZE_MAX - 8) / 2 ? 2 * piece + 8 : SIZE_MAX;
}

}  // namespace peephole
