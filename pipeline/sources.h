// SPDX-License-Identifier: MIT
// The sources of pieces: a listing read front to back from its input (a
// pipe, or any file), handed out at offsets of a regular file for the
// workers to read each its own piece, read front to back as the units of a
// UTF-16 file for the workers to decode, or cut where it lies in memory. Each
// makes one piece at a time in the ring's next slot and publishes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pipeline/piece.h"
#include "pipeline/ring.h"
#include "text/lines.h"
#include "text/read.h"

namespace peephole {

struct piece_source {
    std::size_t block = 1;  // bytes a piece is cut at about
    read_status status = read_status::ok;
    // A listing whole in memory: it is cut from `from` on.
    text_block listing;
    std::size_t from = 0;
    // An input file: read front to back into the slots, or, where
    // `can_read_at` and much of a regular file is left, handed out at
    // offsets from `pos` on (`at_offsets`), `window` being the memory, of
    // two blocks, read around each cut to find it.
    text_reader* in = nullptr;
    bool carry = false;  // the bytes after the previous slot's piece start the next
    bool can_read_at = false;
    bool at_offsets = false;
    std::int64_t pos = 0;
    char* window = nullptr;
    // A UTF-16 file read in pieces of its units (`wide`, in big-endian order
    // when `big`), for the workers to decode, rewrite and encode, from the
    // first slot on, which holds a slot's room of them read and searched
    // before the run: front to back, and at offsets as above (`pos` then
    // counting units from after the mark). `look` holds the lines decoded to
    // find a cut. A line longer than a slot takes the source to the byte
    // form, front to back, for the rest of the file.
    bool wide = false;
    bool big = false;
    char* look = nullptr;
    std::size_t look_room = 0;
    pass_state state;  // the pass's state where the next piece starts
};

// A source of the listing `text`, whole in memory.
piece_source source_over(const text_block& text, std::size_t block);

// A source of the listing read from `in`, whose first slot holds what has
// been read of it so far.
piece_source source_reading(text_reader& in, std::size_t block, read_status status);

// Lets the source hand out pieces at offsets of `in`, with memory for its
// window; false, changing nothing, where it cannot.
bool source_allow_offsets(piece_source& src);

// Frees what the source holds.
void source_free(piece_source& src);

// Makes the piece of sequence number `seq` in its slot of `r` and publishes
// it, after every piece before it. False when no piece is to follow it: the
// last is published, the writer is done, or the source handed over.
bool source_next(piece_source& src, ring& r, std::size_t seq);

// Reads the slot's piece, when it is still to be read at its offset, into
// the slot's input memory, which has room for it. A piece whose text ends
// short (at a 0x1A, or where the file now ends) ends the listing there.
void source_fetch(const piece_source& src, stream_slot& sl);

// The source as the ring calls it: source_next and source_fetch on `src`.
ring_source source_for_ring(piece_source& src);

// Fills the slot's input up to `want` bytes, or to the end of the input; a
// read error sets `status`.
void source_fill(text_reader& in, stream_slot& sl, std::size_t want, read_status& status);

// The units the slot holds end the listing where its text ends: at the
// first U+001A among those read from `from` on, if any (the reader then
// reads no more), and where the file ends; true when the listing ends there.
bool slot_units_end(text_reader& in, stream_slot& sl, std::size_t from, bool big);

// Decodes the UTF-16 units the slot holds, the next `in` gave
// (text_read_units), into the byte form in their place, as the reader would
// have given them, so that the reader goes on from there: into the slot's
// output memory where it has the room, which then takes their place, else
// into memory had afresh, of at least `room` bytes. False when that memory
// cannot be had.
bool slot_to_form(text_reader& in, stream_slot& sl, std::size_t room);

// The ways a source makes its next piece, which source_next chooses between:
// cut from the listing in memory; read front to back into the slot; handed
// out at an offset for the worker to read, as bytes or as units; read front
// to back as units.
bool memory_next(piece_source& src, ring& r, std::size_t seq);
bool read_next(piece_source& src, ring& r, std::size_t seq);
bool offsets_next(piece_source& src, ring& r, std::size_t seq);
bool wide_next(piece_source& src, ring& r, std::size_t seq);

}  // namespace peephole
