// SPDX-License-Identifier: MIT
// The engine: a listing's bytes in, in parts of any size, and the bytes of
// its output out, into room of any size; the one streaming rewrite, which
// the library's calls check their arguments for and hand on to.
//
// An engine tells the listing's encoding from its first bytes (a UTF-8 or
// UTF-16 mark, or plain bytes), ends the text at its first 0x1A (U+001A),
// holds a line not yet whole until it is, rewrites up to the last cut of
// what it has, and writes the output in the listing's encoding, its mark
// first. On the caller's thread it rewrites straight from the input
// straight into the room, staging only what does not fit; with workers it
// copies the input into pieces that they rewrite side by side.
#pragma once

#include <cstddef>

namespace peephole {

// The answers of a step, the same numbers as the library's.
inline constexpr int engine_end = 0;        // the listing is rewritten and written whole
inline constexpr int engine_more = 1;       // more input, or more room, is wanted
inline constexpr int engine_err_size = -1;  // no line in the listing, or no memory
inline constexpr int engine_err_room = -2;  // the output does not fit (engine_rewrite)

// `size` bytes at `src`, of which those before `pos` are taken.
struct engine_in {
    const void* src;
    std::size_t size;
    std::size_t pos;
};

// `size` bytes of room at `dst`, of which those before `pos` are written.
struct engine_out {
    void* dst;
    std::size_t size;
    std::size_t pos;
};

struct engine;

// A new engine, ready for a listing's first byte, with no workers; nullptr
// when its memory cannot be had.
engine* engine_create();

// Ends its workers and frees all it holds; nullptr is allowed.
void engine_free(engine* e);

// Drops the listing in progress; the workers setting stays.
void engine_reset(engine& e);

// Lets the engine rewrite on up to `workers` threads from its next listing
// on; false, changing nothing, while a listing is in progress.
bool engine_set_workers(engine& e, unsigned workers);

// For the tests and the fuzzer: the engine's workers take pieces of about
// `bytes` (at most crew_piece_bytes, pipeline/plan.h) from its next listing
// on, so that small listings are cut into many pieces; false, changing
// nothing, while a listing is in progress or for a size out of that range.
bool engine_set_piece_bytes(engine& e, std::size_t bytes);

// Takes what it can of `in` and writes what it can to `out`, as
// peephole_stream_rewrite promises (lib/peephole.h), for buffers already
// checked: positions within sizes, memory wherever there are bytes.
int engine_step(engine& e, engine_out& out, engine_in& in, bool last);

// Rewrites the whole listing of `n` bytes at `in` into the `room` bytes at
// `out`, as peephole_rewrite promises: a listing of plain bytes on the
// threads the plan gives its size, a UTF-16 one through an engine. Sets
// `size` to the bytes written (0 unless engine_end).
int engine_rewrite(const char* in, std::size_t n, char* out, std::size_t room, std::size_t& size);

}  // namespace peephole
