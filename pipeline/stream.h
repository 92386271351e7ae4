// SPDX-License-Identifier: MIT
// A listing rewritten as it is read, or from memory where it is already
// whole there: the one way the program rewrites a listing. A source makes
// the listing's pieces (read front to back, at offsets of a regular file, as
// the units of a UTF-16 file, or cut from memory), the ring rewrites them on
// worker threads and the caller's thread writes them in order; on one
// thread, the same pieces are made, rewritten and written in turn there. A
// piece ends at a place where the pass can be cut, so a line is never
// split. Memory grows only with the longest line, and by one line's room at
// most: a slot grows for a long line only while every piece before it is
// written, and gives the room back after. Where the memory for the ring's
// slots or its threads cannot be had, the stream goes on with those it has,
// down to one slot on the caller's thread. The parts are in this folder:
// the plan (plan.h), the pieces and slots (piece.h), the sources (sources.h)
// and the ring (ring.h).
#pragma once

#include <cstddef>

#include "text/lines.h"
#include "text/out.h"
#include "text/read.h"

namespace peephole {

struct stream_slot;

struct listing_stream {
    text_reader* in = nullptr;  // none for a stream over a listing in memory
    std::size_t block = 0;      // bytes read into a block at a time
    unsigned threads = 0;       // threads that rewrite blocks
    unsigned slot_count = 0;
    stream_slot* slots = nullptr;
    read_status status = read_status::ok;  // how reading ended
    bool size_known = false;               // the plan was made for the listing's size
    bool borrowed = false;                 // the first block is the caller's memory
    // The first block is a UTF-16 file's units as read, not yet decoded: a
    // listing streamed from its file is cut and rewritten as units, and one
    // that is had whole, or dropped, is decoded first (stream_first).
    bool units = false;
};

// How the program streams a listing of `size` bytes (-1 when not known): the
// block size and the number of rewriting threads, the same whether the
// listing is streamed from its file or already in memory: plan_for
// (pipeline/plan.h) on the processors this process may use, up to
// most_threads.
void stream_plan(std::int64_t size, std::size_t& block, unsigned& threads);

// Starts the stream over `in`, already open, and reads its first block.
// Nothing is written anywhere yet, so the caller can still decide, from the
// first block, what the run does.
read_status stream_begin(listing_stream& s, text_reader& in, std::size_t block, unsigned threads);

// Whether the first block holds any text: a byte, or a unit before the
// U+001A that ends the text.
bool stream_has_text(const listing_stream& s);

// The text read so far, in the byte form. Before stream_rewrite, stream_load
// or stream_drain, that is the first block; when `in->at_end` is set, it is
// the whole input. Empty when the memory to decode it cannot be had.
text_block stream_first(listing_stream& s);

// Starts a stream over `text`, a listing already whole in memory, which stays
// the caller's and must outlive the stream: stream_rewrite then rewrites it
// in pieces of about `block` bytes on up to `threads` threads, through the
// same ring, workers and writer as a streamed file. Its text ends where the
// block does: a 0x1A in it is the caller's to find first (text_view).
void stream_over(listing_stream& s, const text_block& text, std::size_t block, unsigned threads);

// Rewrites `text`, a listing whole in memory, into `out` as the program
// rewrites a listing it loaded whole: a stream over it (stream_over)
// planned for its size (stream_plan), rewritten and ended. Gives how it
// ended, as stream_rewrite does.
read_status stream_rewrite_listing(const text_block& text, text_out& out);

// Reads the rest of the input, rewrites it and writes it to `out` as it goes,
// with the reading, the rewriting and the writing on threads of their own;
// writes exactly what rewrite_pass writes for the whole input. When the input
// is already whole in the first block (a small listing, one stream_load read,
// or a stream_over), the pieces are cut from it where it lies. Returns how
// reading ended: on a read error, or when a line does not fit in memory even
// with the ring given back, the output is incomplete and only good to be
// thrown away.
read_status stream_rewrite(listing_stream& s, text_out& out);

// Reads the rest of the input into memory, behind the first block: for an
// output that is written directly and so must not be opened before the
// input is known to be whole. On success the whole input is stream_first,
// and stream_rewrite rewrites it from there; a stream planned without the
// listing's size (a pipe) is planned again for the size it has.
read_status stream_load(listing_stream& s);

// Reads the rest of the input and drops it, to learn whether it can be read:
// a run that cannot write its output reports a read error all the same.
read_status stream_drain(listing_stream& s);

// Frees what the stream holds; the input stays open.
void stream_end(listing_stream& s);

}  // namespace peephole
