// SPDX-License-Identifier: MIT
// The plan of a stream: how many threads rewrite a listing, in blocks of
// what size, through how many slots with how much memory each. Every such
// decision is made here, from the listing's size and the processors the
// process may use, so that the sources and the ring only follow it; and
// every figure it is made from is set here, each with the measurement that
// set it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace peephole {

// The largest block a listing is read and rewritten in at a time, streamed or
// loaded whole, and the block a listing below whole_listing_bytes is read in
// on the caller's thread. The ring's blocks are had once and
// used again and again, from the C library's heap on small pages: with
// threads+2 slots of twice a block for the input and twice that for the
// output (of which about two thirds of a block is touched), a run on 8
// threads stays near 11 MiB resident. Measured on a tmpfs, 50 and 200 MiB of
// the mix on 15 processors, alternating pairs against 1 MiB blocks on large
// pages (42 MiB resident): 512 KiB took 0.98 and 1.11 times as long (spreads
// of 75% and 49%), 256 KiB 1.19 and 1.33, 128 KiB 1.12 and 1.31; blocks of
// 1 MiB on small pages would take about 17 MiB. See doc/performance.md.
inline constexpr std::size_t stream_block_bytes = std::size_t{512} << 10;
inline constexpr std::size_t small_block_bytes = std::size_t{64} << 10;

// A listing smaller than this is rewritten on the caller's thread, a small
// block at a time, with no thread started: below it, starting threads and
// handing them blocks costs more than the pass they would share. Measured on
// a tmpfs on 15 processors, alternating pairs of 15: a 1 MiB listing took
// 1.13 times as long on threads as in one pass, a 3 MiB one 0.74 times, a
// 6 MiB one 0.66 times. Again with the small block, the reads at offsets and
// the workers' streams apart, alternating pairs of 31: on threads 1 MiB took
// 1.17 to 1.28 times as long as on one (2 to 8 threads), 2 MiB 1.02 times,
// 3 MiB 0.81, 5 MiB 0.72 (see doc/performance.md). A direct output of such a
// listing holds it in memory until the input is read, not in a spool.
inline constexpr std::size_t whole_listing_bytes = std::size_t{2} << 20;

// A listing from whole_listing_bytes up to this size is rewritten on at most
// `mid_threads` threads, in blocks of `mid_block_bytes`: each thread costs
// its start and end and the first touch of its slots' memory, which on a
// listing of a few MiB outweigh the share of the pass it takes, while the
// writer bounds the run anyway; and a block of this size stays in the
// processor's cache from the read to the pass.
inline constexpr std::size_t mid_listing_bytes = std::size_t{32} << 20;
inline constexpr unsigned mid_threads = 4;
inline constexpr std::size_t mid_block_bytes = std::size_t{128} << 10;

// The most threads that rewrite at once, whether the listing is loaded whole
// or streamed.
inline constexpr unsigned most_threads = 8;

// The engine (pipeline/engine.h), streaming on the caller's thread: the
// most input it rewrites at a time, big enough that a piece costs little
// beside the pass over it, small enough that its output stays in the cache
// from the pass to the copy out of the staging (a piece's output goes
// straight into the caller's room, and only what does not fit there into
// the staging); and the most of a UTF-16 listing's byte form it decodes at
// a time.
inline constexpr std::size_t piece_bytes = std::size_t{64} << 10;
inline constexpr std::size_t form_bytes = std::size_t{16} << 10;

// The units of a piece a worker decodes, rewrites and encodes at a time
// (pipeline/wide.h).
inline constexpr std::size_t wide_chunk_bytes = std::size_t{32} << 10;

// The most of a caller's part the engine asks memory for all at once as a
// call starts, before its scan for a 0x1A reads the part: a scan of a few KiB
// is too short for the processor's own prefetching to get ahead of, and
// waited for the part's lines a few at a time; asking for a whole piece
// costs large parts more than it saves small ones. The figures are in
// doc/performance.md.
inline constexpr std::size_t ask_ahead_bytes = std::size_t{16} << 10;

// The engine with workers: the pieces it copies its input into, a block of
// the ring's, as each piece costs a wake of a worker and of the caller,
// which smaller pieces pay too often. A UTF-16 listing's are half as many
// bytes where the stream copies them, as a piece of units needs room for
// its byte form and its output beside its copy (as many took as long, 16.9
// against 16.5 ms, 50 MiB on 8 workers in parts of 64 KiB); as many bytes
// where one call's workers read them where they lie: 9 to 11 ms for 50 MiB
// against 13 to 16 with half, and 21 to 22 with one and a half. The figures
// are in doc/performance.md.
inline constexpr std::size_t crew_piece_bytes = stream_block_bytes;

struct pipeline_plan {
    std::size_t block = 1;  // bytes a piece is cut at about, and read in at a time
    unsigned threads = 1;   // threads that rewrite pieces; 1 is the caller's alone
};

// The plan for a listing of `size` bytes (-1 when not known) on at most
// `processors` threads. A listing below `whole_listing_bytes` is read a
// small block at a time and rewritten with no thread at all; one below
// `mid_listing_bytes` takes a few threads and smaller blocks, so that every
// thread has a piece to rewrite from the start and the last piece is soon
// done; none takes more threads than it has pieces, with the
// figures above.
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
constexpr std::size_t plan_slot_room(std::size_t block) {
    return block <= SIZE_MAX / 2 ? 2 * block : block;
}

// The workers a ring of `slots` slots, had for a plan of `threads`, runs:
// one slot is the source's to fill and one the writer's to write, so a ring
// of fewer than three slots runs none (0), and the run goes on alone on the
// caller's thread.
inline unsigned plan_ring_workers(unsigned threads, unsigned slots) {
    if (slots < 3) return 0;
    return threads < slots - 2 ? threads : slots - 2;
}

// Whether a UTF-16 file's pieces of units are read at their offsets on a
// ring of `workers` workers: not on fewer than three, as two workers read,
// decode and encode beside the writer on one processor, where reading at
// offsets costs more than it saves (doc/performance.md, "A UTF-16 file read
// at its offsets").
inline bool plan_units_at_offsets(unsigned workers) {
    return workers >= 3;
}

// Whether the pieces after a cut are read at their offsets, with `left`
// bytes of the file after it, in blocks of `block`: only with more than
// four slots' room left, so that the source does not turn to offsets for a
// piece or two before the file's end.
inline bool plan_reads_at_offsets(std::int64_t left, std::size_t block) {
    return left > 4 * static_cast<std::int64_t>(plan_slot_room(block));
}

// The most a piece of `n` bytes holding `lfs` LFs can write, from a cut (or
// the listing's start) to a cut or to the listing's end, and so the output
// room it needs: every byte goes out at most once, each LF as CR LF (merging
// and folding only shorten), and a piece that starts after a merged line
// left open writes that line's break, whose LF was the piece's before; and
// two bytes to spare.
constexpr std::size_t plan_out_room(std::size_t n, std::size_t lfs) {
    constexpr std::size_t most = SIZE_MAX - 4;
    if (n > most || lfs > most - n) return SIZE_MAX;
    return n + lfs + 4;
}

// The same for a piece whose LFs are not counted: every byte an LF.
constexpr std::size_t plan_out_room(std::size_t n) {
    return plan_out_room(n, n);
}

// The engine on the caller's thread: the room its carry and its staging keep
// between listings and between long lines, a line of up to a piece and what
// any piece can write; for a UTF-16 listing, the room the byte stream writes
// a piece of the byte form into, and that output encoded as UTF-16 (two
// bytes for each byte, and the unit of an escape carried in and the one that
// ends the encoding).
inline constexpr std::size_t carry_bytes = piece_bytes;
inline constexpr std::size_t stage_bytes = plan_out_room(piece_bytes);
inline constexpr std::size_t narrow_bytes = plan_out_room(form_bytes);
inline constexpr std::size_t wide_bytes = 2 * narrow_bytes + 4;

}  // namespace peephole
