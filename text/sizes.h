// SPDX-License-Identifier: MIT
// The sizes the program reads, rewrites and writes in, and the most threads
// it rewrites on: every such figure is set here, so that one change of them
// reaches every place that depends on it.
#pragma once

#include <cstddef>

// The output stream's buffer: what goes to the file in one write.
inline constexpr std::size_t out_buffer_bytes = std::size_t{1} << 16;

// The output file's write-back to disk is started each time this much more
// has been written to it: often enough that the flush at the end waits for
// little, seldom enough that the requests cost nothing to speak of.
inline constexpr std::size_t write_back_bytes = std::size_t{8} << 20;

// A read of unknown length (a pipe) starts with this much room and doubles.
inline constexpr std::size_t first_read_bytes = std::size_t{1} << 16;

// The largest block a streamed listing is read in at a time, and the block a
// small one is read in, so that every thread has a piece to rewrite from the
// start. Blocks of a size between the two cost more: too large to stay in the
// caches, too small for large pages.
inline constexpr std::size_t stream_block_bytes = std::size_t{1} << 20;
inline constexpr std::size_t small_block_bytes = std::size_t{64} << 10;

// A listing smaller than this is read whole and rewritten on the caller's
// thread, with no thread started: below it, starting threads and handing
// them blocks costs more than the pass they would share (measured on a tmpfs
// against one pass; see doc/performance.md).
inline constexpr std::size_t whole_listing_bytes = std::size_t{2} << 20;

// The most threads that rewrite at once, whether the listing is loaded whole
// or streamed.
inline constexpr unsigned most_threads = 8;
