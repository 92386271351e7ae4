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
//
// The program is a client of the same engine with its input attached: the
// engine pulls the listing from the file itself, through the pipeline
// (pipeline/stream.h: front to back, at the file's offsets by the workers,
// as a UTF-16 file's units, or cut where it lies once whole in memory), and
// steps it into a sink, the text stream of the program's output, writing
// each piece from where it was rewritten.
#pragma once

#include <cstddef>

namespace peephole {

struct text_reader;  // text/read.h
struct text_out;     // text/out.h

// The answers of a step, the same numbers as the library's.
inline constexpr int engine_end = 0;        // the listing is rewritten and written whole
inline constexpr int engine_more = 1;       // more input, or more room, is wanted
inline constexpr int engine_err_size = -1;  // no line in the listing, or no memory
inline constexpr int engine_err_room = -2;  // the output does not fit (engine_rewrite)
inline constexpr int engine_err_read = -4;  // the attached input cannot be read
inline constexpr int engine_err_sink = -5;  // the attached input's sink cannot be written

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
// `out`, as peephole_rewrite promises: through an engine handed all of it
// at once, on the workers and in the pieces the plan gives its size, which
// read it where it lies and copy their output into its place in the room.
// Sets `size` to the bytes written (0 unless engine_end).
int engine_rewrite(const char* in, std::size_t n, char* out, std::size_t room, std::size_t& size);

// For the tests and the fuzzer: engine_rewrite with the plan given, on up
// to `threads` threads (1: the caller's alone) in pieces of about `piece`
// bytes (from 1 to crew_piece_bytes, pipeline/plan.h), so that a small
// listing is cut into many pieces as a large one is.
int engine_rewrite_planned(const char* in, std::size_t n, char* out, std::size_t room,
                           std::size_t& size, unsigned threads, std::size_t piece);

// Attaches `in`, open and its encoding told, as the source of the engine's
// next listing, and reads its first block, so that the caller can still
// decide from it what the run does before anything is written. The plan
// (threads, blocks) is made for the input's size. Answers engine_more once
// the block is read and holds text; engine_err_size when it holds none, or
// memory cannot be had; engine_err_read on a read error. The input stays the
// caller's, open until the engine is done with it.
int engine_attach(engine& e, text_reader& in);

// Whether the attached input is whole in memory already, or small enough
// that holding it there whole costs less than a spool (whole_listing_bytes,
// pipeline/plan.h).
bool engine_input_small(const engine& e);

// Where an attached input's listing goes: a text stream, `out`, which its
// owner opens when the engine calls `open` (false when it cannot), once the
// output may be written: at once, or, for an output that must not be opened
// before the input is known to be whole (`whole_first`), once the engine
// holds all of the input in memory. With no `out` (an output that is
// refused), the engine reads the input to its end and drops it, rewriting
// nothing and so holding no line, to learn whether it can be read.
struct engine_sink {
    text_out* out = nullptr;
    bool whole_first = false;
    bool (*open)(void* owner) = nullptr;
    void* owner = nullptr;
};

// Rewrites the attached input into the sink, in the input's encoding, its
// mark first, reading what is left of it as it goes: one step that takes
// the whole listing, from the source the engine pulls, into a sink without
// bound. Answers engine_end; engine_err_size when a line does not fit in
// memory even with the ring given back; engine_err_read on a read error:
// then what the sink holds is incomplete, good only to be thrown away; and
// engine_err_sink when the input was read whole but nothing was written, as
// there is no sink or it could not be opened. A read error, or a line that
// does not fit, comes before any answer of the sink's. The engine is then
// ready for a listing again.
int engine_step(engine& e, engine_sink& sink);

}  // namespace peephole
