// SPDX-License-Identifier: MIT
// What flows through the pipeline: pieces of a listing, each a value that
// says everything needed to rewrite it on its own, and the slots of the ring
// that hold them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rewrite/rules.h"

namespace peephole {

// A piece of the listing: `size` bytes from a cut (or the listing's start)
// to the next cut (or the listing's end). Its bytes are at `text`, or, while
// `at` is not -1, still to be read from that offset of the input file by
// whoever rewrites the piece first. Rewritten from `start`, the pass's state
// where it begins, it writes exactly what one pass over the whole listing
// writes for those bytes; the last piece also ends the listing. A piece of
// a UTF-16 listing's units (`wide`, in big-endian order when `big`) is
// decoded, rewritten and encoded on its own (pipeline/wide.h).
struct piece {
    const char* text = nullptr;
    std::size_t size = 0;
    std::int64_t at = -1;
    pass_state start;
    bool last = false;
    bool wide = false;
    bool big = false;
};

// One slot of the ring. The source makes a piece in it, in the slot's input
// memory or pointing elsewhere (a listing in memory); a worker rewrites it
// into the slot's output memory, or the writer straight into the output (or,
// for a piece of units, into the slot's output memory too); the writer
// writes it, and the slot is the source's again.
struct stream_slot {
    piece p;
    bool failed = false;  // reading the piece at its offset failed
    // The input memory, the source's to fill: the piece, and after it the
    // start of the next one (the carry) until the source moves it on.
    char* in = nullptr;
    std::size_t in_room = 0;
    std::size_t in_size = 0;
    // A worker's rewriting of the piece: for a piece of units, its byte form
    // and the output of that, before it is encoded into `out`.
    char* form = nullptr;
    std::size_t form_room = 0;
    char* narrow = nullptr;
    std::size_t narrow_room = 0;
    char* out = nullptr;
    std::size_t out_room = 0;
    std::size_t out_used = 0;
    bool in_memory = false;  // `out` holds the whole rewritten piece
    bool rewritten = false;
};

// Gives `buf` room for at least `want` bytes, keeping what it holds; false,
// changing nothing, when the memory cannot be had. The ring's buffers are of
// a few blocks each and are used again and again, so they are had on small
// pages: only what a run touches is faulted in, once, where large pages
// would make every touched 2 MiB resident.
bool slot_reserve(char*& buf, std::size_t& room, std::size_t want);

// Gives `buf`, whose bytes are not needed any more, room for at least
// `want` bytes: new memory when it has too little, with an eighth more, so
// that the next pieces, a line longer or shorter, fit it as they come; false,
// changing nothing, when the memory cannot be had. A slot's byte form and
// output are written afresh for each piece, and a copy of what they held,
// which growing in place would make, would fault in a second buffer.
bool slot_scratch(char*& buf, std::size_t& room, std::size_t want);

}  // namespace peephole
