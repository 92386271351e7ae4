// SPDX-License-Identifier: MIT
// A listing rewritten as it is read, or from memory where it is already
// whole there: the one way the program rewrites a listing. The input goes
// through a ring of blocks that are used again and again: one thread reads
// the next blocks (or, for a listing in memory, hands out cuts of it without
// copying them; for a large regular file, hands out pieces that the threads
// which rewrite them read at their offsets) while others rewrite the ones
// before them and the caller's thread writes what is rewritten, in order. A
// block ends at a place where the pass can be cut, and what lies after that
// place is carried into the next block, so a line is never split. Memory grows only with the longest line, and by one line's
// room at most: a block grows for a long line only while every piece before
// it is written, and gives the room back after. Where the memory for the
// ring's blocks or its threads cannot be had, the stream goes on with those
// it has, down to one block on the caller's thread.
#pragma once

#include <cstddef>

#include "text/lines.h"
#include "text/out.h"
#include "text/read.h"
#include "text/sizes.h"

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
};

// How the program streams a listing of `size` bytes (-1 when not known): the
// block size and the number of rewriting threads, the same whether the
// listing is streamed from its file or already in memory. A small listing
// gets smaller blocks, so that every thread has a piece to rewrite from the
// start and the last piece is soon done, and no more threads than it has
// pieces; a listing below `whole_listing_bytes` is read a small block at a
// time and rewritten with no thread at all. The figures are in text/sizes.h.
void stream_plan(std::int64_t size, std::size_t& block, unsigned& threads);

// Starts the stream over `in`, already open, and reads its first block.
// Nothing is written anywhere yet, so the caller can still decide, from the
// first block, what the run does.
read_status stream_begin(listing_stream& s, text_reader& in, std::size_t block, unsigned threads);

// The text read so far. Before stream_rewrite, stream_load or stream_drain,
// that is the first block; when `in->at_end` is set, it is the whole input.
text_block stream_first(const listing_stream& s);

// Starts a stream over `text`, a listing already whole in memory, which stays
// the caller's and must outlive the stream: stream_rewrite then rewrites it
// in pieces of about `block` bytes on up to `threads` threads, through the
// same ring, workers and writer as a streamed file.
void stream_over(listing_stream& s, const text_block& text, std::size_t block, unsigned threads);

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
