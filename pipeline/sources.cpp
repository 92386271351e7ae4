// SPDX-License-Identifier: MIT
#include "pipeline/sources.h"

#include <cstdlib>

#include "pipeline/ring.h"
#include "rewrite/rewrite.h"

namespace peephole {

// Makes a listing's pieces for the ring, one slot at a time. A caller builds a source over memory
// or over a reader and wraps it for the ring, whose make call picks the way to cut and whose fetch
// call reads a piece still waiting at its offset. The position and pass state kept in the source
// carry from each piece to the next, so pieces must be made in sequence.
piece_source source_over(const text_block& text, std::size_t block) {
    piece_source src;
    src.block = block > 0 ? block : 1;
    src.listing = text;
    return src;
}

piece_source source_reading(text_reader& in, std::size_t block, read_status status) {
    piece_source src;
    src.block = block > 0 ? block : 1;
    src.status = status;
    src.in = &in;
    return src;
}

bool source_allow_offsets(piece_source& src) {
    // The last test keeps the doubling below from overflowing.
    if (src.in == nullptr || !text_can_read_at(*src.in) || src.block > SIZE_MAX / 2) return false;
    src.window = static_cast<char*>(std::malloc(2 * src.block));
    src.can_read_at = src.window != nullptr;
    return src.can_read_at;
}

void source_free(piece_source& src) {
    std::free(src.window);
    src.window = nullptr;
    std::free(src.look);
    src.look = nullptr;
    src.look_room = 0;
    src.can_read_at = false;
}

bool source_next(piece_source& src, ring& r, std::size_t seq) {
    if (src.in == nullptr) return memory_next(src, r, seq);
    // Tested before `wide`, since pieces at offsets may be bytes or units.
    if (src.at_offsets) return offsets_next(src, r, seq);
    return src.wide ? wide_next(src, r, seq) : read_next(src, r, seq);
}

// The listing in memory is cut where it lies, a block or so a piece, with
// nothing copied.
bool memory_next(piece_source& src, ring& r, std::size_t seq) {
    stream_slot* sl = ring_claim(r, seq);
    if (sl == nullptr) return false;
    const std::size_t left = src.listing.size - src.from;
    pass_state at;
    const text_block& all = src.listing;
    // With 250 bytes and a block of 100, the first search starts at 100; if it cuts at 104, the
    // next starts at 204. Once a block or less is left, the piece runs to the end.
    const std::size_t cut =
        rewrite_cut(all, left > src.block ? src.from + src.block : all.size, false, at);
    const bool last = cut == all.size;
    sl->p = piece{all.text + src.from, cut - src.from, -1, src.state, last};
    sl->failed = false;
    ring_publish(r, *sl);
    src.from = cut;
    src.state = at;
    return !last;
}

void source_fetch(const piece_source& src, stream_slot& sl) {
    if (sl.p.at < 0) return;
    // Units are read as they are; the rewrite finds a U+001A among them.
    const text_piece_read got = text_read_at(*src.in, sl.in, sl.p.size, sl.p.at);
    // Marks the piece as read, so another fetch returns at once.
    sl.p.at = -1;
    sl.p.text = sl.in;
    sl.failed = got.failed;
    if (got.ended) {
        sl.p.size = got.size;
        sl.p.last = true;
    }
}

ring_source source_for_ring(piece_source& src) {
    ring_source rs;
    rs.make = [](void* state, ring& r, std::size_t seq) {
        return source_next(*static_cast<piece_source*>(state), r, seq);
    };
    rs.fetch = [](const void* state, stream_slot& sl) {
        source_fetch(*static_cast<const piece_source*>(state), sl);
    };
    // Only the address is kept, so `src` must outlive the ring's run.
    rs.state = &src;
    return rs;
}

void source_fill(text_reader& in, stream_slot& sl, std::size_t want, read_status& status) {
    // One read may give less than asked, so each appends after the last.
    while (sl.in_size < want && !in.at_end)
        sl.in_size += text_read(in, sl.in + sl.in_size, want - sl.in_size);
    if (in.failed) status = read_status::read_failed;
}

}  // namespace peephole
