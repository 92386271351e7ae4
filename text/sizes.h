// SPDX-License-Identifier: MIT
// The sizes the program reads, rewrites and writes in, and the most threads
// it rewrites on: every such figure is set here, so that one change of them
// reaches every place that depends on it.
#pragma once

#include <cstddef>

namespace peephole {

// The output stream's buffer: what goes to the file in one write.
inline constexpr std::size_t out_buffer_bytes = std::size_t{1} << 16;

// The output file's write-back to disk is started each time this much more
// has been written to it: often enough that the flush at the end waits for
// little, seldom enough that the requests cost nothing to speak of.
inline constexpr std::size_t write_back_bytes = std::size_t{8} << 20;

// A read of unknown length (a pipe) starts with this much room and doubles.
inline constexpr std::size_t first_read_bytes = std::size_t{1} << 16;

// A UTF-16 file is read this much at a time, to be decoded from there.
inline constexpr std::size_t utf16_read_bytes = std::size_t{1} << 16;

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

}  // namespace peephole
