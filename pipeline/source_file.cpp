// SPDX-License-Identifier: MIT
// The source of a listing read from its input file. Front to back, it fills
// slot after slot: each slot's piece ends at the last cut it holds, and what
// follows the cut is carried into the next slot, so a line is never split.
// A slot that needs more than its usual room, for a line longer than a block
// or so, grows only once every piece before it is written: the ring then
// holds nothing but that line, whose piece the writer rewrites straight into
// the output, and the carry moves on and the room goes back once it is
// written. So however long the lines and however many the threads, one long
// line is in memory at a time. A failure to read, or to find memory for a
// long line, ends the listing where it stands; the run then throws its
// output away.
//
// A regular file of known size is read at offsets instead, by the workers,
// each its own piece, so that the copies out of the file go on side by
// side: the source only finds where each piece ends, from a few lines read
// around the place a block past its start, whenever a block read front to
// back ends at a cut with more than a few blocks of the file left. Where
// finding the cut takes more than a block either side of the place (a very
// long line), or the text ends there, the source goes on front to back, and
// comes back to offsets once a block ends at a cut again.
//
// A UTF-16 file is read as its units, as they are on disk, for the workers
// to decode, rewrite and encode each piece: front to back, and at offsets in
// the same way, the cut found from a few lines decoded around the place; a
// line longer than a slot takes it to the byte form, read front to back as
// above, for the rest of the file.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "pipeline/plan.h"
#include "pipeline/ring.h"
#include "pipeline/sources.h"
#include "pipeline/wide.h"
#include "rewrite/rewrite.h"

namespace peephole {

namespace {

// The last cut in the slot after its first byte, with the pass's state
// there; no_cut when there is none. Cuts are close together, so the search
// starts a few lines from the end, where each cut found costs a look at one
// line, and goes back further only when it finds none there.
std::size_t last_cut(const stream_slot& sl, pass_state& at) {
    const text_block buff{sl.in, sl.in_size};
    std::size_t back = 128;
    for (;;) {
        const std::size_t from = buff.size > back + 1 ? buff.size - back : 1;
        pass_state here;
        std::size_t cut = rewrite_cut(buff, from, true, here);
        if (cut != no_cut) {
            for (;;) {
                pass_state later;
                const std::size_t next = rewrite_cut(buff, cut + 1, true, later);
                if (next == no_cut) break;
                cut = next;
                here = later;
            }
            at = here;
            return cut;
        }
        if (from == 1) return no_cut;
        back *= 8;
    }
}

// Gives back the room a slot grew for a long line, once what it holds fits
// the usual room again. A failed shrink only keeps the memory a while longer.
void give_back(std::size_t usual, stream_slot& sl) {
    if (sl.in_room <= usual || sl.in_size > usual) return;
    char* smaller = static_cast<char*>(std::realloc(sl.in, usual));
    if (smaller == nullptr) return;
    sl.in = smaller;
    sl.in_room = usual;
}

// Moves the bytes after the previous slot's piece, the start of the next
// piece, to the start of `sl`. A slot grown for a long line was alone in the
// ring: the carry moves once it is written, and the slot gives its room
// back, or, when the carry is a long line too, trades its room with `sl`,
// so that the line is not copied. False when the writer is done first.
bool take_carry(const piece_source& src, ring& r, std::size_t seq, stream_slot& sl) {
    stream_slot& prev = ring_slot(r, seq - 1);
    const std::size_t cut = prev.p.size;
    const std::size_t rest = prev.in_size - cut;
    const std::size_t usual = plan_slot_room(src.block);
    if (&prev == &sl) {
        std::memmove(sl.in, sl.in + cut, rest);
        sl.in_size = rest;
        give_back(usual, sl);
        return true;
    }
    if (prev.in_room <= usual) {
        std::memcpy(sl.in, prev.in + cut, rest);
        sl.in_size = rest;
        return true;
    }
    if (!ring_wait_written(r, seq)) return false;
    if (rest <= sl.in_room) {
        std::memcpy(sl.in, prev.in + cut, rest);
        prev.in_size = 0;
        give_back(usual, prev);
    } else {
        std::memmove(prev.in, prev.in + cut, rest);
        std::swap(prev.in, sl.in);
        std::swap(prev.in_room, sl.in_room);
        prev.in_size = 0;
    }
    sl.in_size = rest;
    return true;
}

// The first cut at or after offset `x` of the file, with the pass's state
// there, given a cut `from` before `x`; read in windows around `x` that grow
// up to a block either side. -1 when there is none in that reach, or when the
// text ends or cannot be read in the window: reading front to back then
// settles it.
std::int64_t cut_at_offset(const piece_source& src, std::int64_t from, std::int64_t x,
                           pass_state& at) {
    for (std::size_t reach = src.block < 4096 ? src.block : 4096;; reach *= 8) {
        if (reach > src.block) reach = src.block;
        const std::int64_t w0 = x - from > static_cast<std::int64_t>(reach)
                                    ? x - static_cast<std::int64_t>(reach)
                                    : from;
        const std::size_t before = static_cast<std::size_t>(x - w0);
        const text_piece_read got = text_read_at(*src.in, src.window, before + reach, w0);
        if (got.ended) return -1;
        // The window must start at a line start: `from` is one; elsewhere
        // the text is taken from after its first LF, which must lie before
        // the line that ends just before `x`, so that line is whole.
        std::size_t skip = 0;
        const void* lf = nullptr;
        if (w0 > from && before > 1) lf = std::memchr(src.window, text_lf, before - 1);
        if (w0 == from || lf != nullptr) {
            if (lf != nullptr)
                skip = static_cast<std::size_t>(static_cast<const char*>(lf) - src.window) + 1;
            const text_block buff{src.window + skip, got.size - skip};
            const std::size_t cut = rewrite_cut(buff, before - skip, true, at);
            if (cut != no_cut) return w0 + static_cast<std::int64_t>(skip + cut);
        }
        if (reach == src.block) return -1;
    }
}

// The end of the first LF unit among the units of `p` up to `to`, or 0.
std::size_t wide_first_lf(const char* p, std::size_t to, bool big) {
    for (std::size_t i = 0; i + 2 <= to; i += 2)
        if (wide_lf(p, i, big)) return i + 2;
    return 0;
}

// The last cut among the units of the file from `from`, a cut, up to `x`,
// with the pass's state there, as cut_at_offset finds one for bytes but
// before `x`, from the lines decoded around it; read in windows that grow
// up to a block. -1 when there is none in that reach, or when the file ends
// or cannot be read in the window. A U+001A among the units read is found
// by the rewrite of the piece that holds it, as the cut says only where a
// piece ends.
std::int64_t wide_cut_at_offset(piece_source& src, std::int64_t from, std::int64_t x,
                                pass_state& at) {
    for (std::size_t reach = src.block < 4096 ? src.block : 4096;; reach *= 8) {
        if (reach > src.block) reach = src.block;
        reach &= ~std::size_t{1};
        const std::int64_t w0 = x - from > static_cast<std::int64_t>(reach)
                                    ? x - static_cast<std::int64_t>(reach)
                                    : from;
        const std::size_t before = static_cast<std::size_t>(x - w0);
        const text_piece_read got = text_read_at(*src.in, src.window, before, w0);
        if (got.size < before) return -1;
        // The units looked at start at a line start: `from` is one;
        // elsewhere they start after the window's first LF unit.
        const std::size_t skip = w0 > from ? wide_first_lf(src.window, before, src.big) : 0;
        if (w0 == from || skip > 0) {
            const char* units = src.window + skip;
            const std::size_t lf = wide_last_lf(units, 0, before - skip, src.big, 0);
            const std::size_t cut =
                lf >= 2 ? wide_cut(units, lf, src.big, src.look, src.look_room, at) : no_cut;
            if (cut != no_cut) return w0 + static_cast<std::int64_t>(skip + cut);
        }
        if (reach == src.block || w0 == from) return -1;
    }
}

}  // namespace

namespace {

// Reads the slot on from what it holds, the start of its piece, to its last
// cut, and publishes the piece (read_next, once the slot is claimed and its
// carry taken).
bool read_on(piece_source& src, ring& r, std::size_t seq, stream_slot& sl) {
    const std::size_t usual = plan_slot_room(src.block);
    std::size_t want = sl.in_size + src.block;
    bool alone = !r.threaded;  // every piece before this one is written
    bool grown = false;
    pass_state at;
    std::size_t cut = no_cut;
    for (;;) {
        if (want > usual && !alone) {
            if (!ring_wait_written(r, seq)) return false;
            alone = true;
        }
        if (!slot_reserve(sl.in, sl.in_room, want)) {
            // On threads, the run goes on alone with the ring's memory given
            // back; alone, what room the slot has is read into, and a line
            // that needs more than it ends the run.
            if (r.threaded) {
                ring_hand_over(r, seq);
                return false;
            }
            if (grown) {
                src.status = read_status::no_memory;
                break;
            }
            want = sl.in_room;
        }
        source_fill(*src.in, sl, want, src.status);
        if (src.in->at_end) break;
        cut = last_cut(sl, at);
        if (cut != no_cut) break;
        // No cut: a line runs past the slot, which grows to take it.
        if (want > SIZE_MAX / 2) {
            src.status = read_status::no_memory;
            break;
        }
        want *= 2;
        grown = true;
    }
    const bool last = cut == no_cut;
    sl.p = piece{sl.in, last ? sl.in_size : cut, -1, src.state, last};
    sl.failed = false;
    const std::size_t rest = sl.in_size - sl.p.size;
    const std::int64_t pos = src.in->offset - static_cast<std::int64_t>(rest);
    ring_publish(r, sl);
    if (last) return false;
    src.state = at;
    src.carry = true;
    // From the cut on, the pieces can be read at their offsets when much of
    // the file is left after it.
    if (src.can_read_at && !alone && !is_utf16(src.in->encoding) &&
        plan_reads_at_offsets(file_size_hint(src.in->file) - pos, src.block)) {
        src.at_offsets = true;
        src.carry = false;
        src.pos = pos;
    }
    return true;
}

// Takes the source from units to the byte form, front to back, from the
// slot on (slot_to_form).
bool units_to_form(piece_source& src, stream_slot& sl) {
    if (!slot_to_form(*src.in, sl, plan_slot_room(src.block))) return false;
    src.wide = false;
    return true;
}

// The slot for `seq`, once the writer is done with it, holding the carry of
// the piece before; nullptr when the writer is done first.
stream_slot* claim_with_carry(piece_source& src, ring& r, std::size_t seq) {
    stream_slot* sl = ring_claim(r, seq);
    if (sl == nullptr || (src.carry && !take_carry(src, r, seq, *sl))) return nullptr;
    src.carry = false;
    return sl;
}

}  // namespace

bool slot_units_end(text_reader& in, stream_slot& sl, std::size_t from, bool big) {
    const std::size_t end = wide_text_end(sl.in, from, sl.in_size, big);
    if (end < sl.in_size) {
        sl.in_size = end;
        text_units_ended(in);
    }
    return in.at_end;
}

bool slot_to_form(text_reader& in, stream_slot& sl, std::size_t room) {
    const std::size_t need = sl.in_size / 2 * longest_escape + 3;
    if (sl.out_room >= need) {
        sl.in_size = text_decode_units(in, sl.in, sl.in_size, sl.out);
        std::swap(sl.in, sl.out);
        std::swap(sl.in_room, sl.out_room);
        return true;
    }
    room = std::max(need, room);
    char* form = static_cast<char*>(std::malloc(room));
    if (form == nullptr) return false;
    sl.in_size = text_decode_units(in, sl.in, sl.in_size, form);
    std::free(sl.in);
    sl.in = form;
    sl.in_room = room;
    return true;
}

bool read_next(piece_source& src, ring& r, std::size_t seq) {
    stream_slot* sl = claim_with_carry(src, r, seq);
    return sl != nullptr && read_on(src, r, seq, *sl);
}

// A piece of units reaches from the slot's start, a cut, a block on to the
// last cut there; its rewriter gets the room for it here, as workers take
// no memory. A slot that holds no cut (a long line), or no room for its
// piece's rewrite, goes on in the byte form.
bool wide_next(piece_source& src, ring& r, std::size_t seq) {
    stream_slot* claimed = claim_with_carry(src, r, seq);
    if (claimed == nullptr) return false;
    stream_slot& sl = *claimed;
    // The slot takes a block after the carry, and, where that holds no cut,
    // the rest of its usual room.
    const std::size_t usual = plan_slot_room(src.block);
    std::size_t searched = sl.in_size;  // for the U+001A: the carry was
    std::size_t looked = 0;             // for LF units
    std::size_t want = std::min(sl.in_size + src.block, usual);
    bool last = src.in->at_end;
    pass_state at;
    std::size_t cut = no_cut;
    while (!last && slot_reserve(sl.in, sl.in_room, want)) {
        while (sl.in_size < want && !src.in->at_end)
            sl.in_size += text_read_units(*src.in, sl.in + sl.in_size, want - sl.in_size);
        if (src.in->failed) src.status = read_status::read_failed;
        last = slot_units_end(*src.in, sl, searched, src.big);
        if (last) break;
        searched = sl.in_size;
        const std::size_t lf = wide_last_lf(sl.in, looked, sl.in_size, src.big, 0);
        looked = sl.in_size;
        if (lf >= 2) cut = wide_cut(sl.in, lf, src.big, src.look, src.look_room, at);
        if (cut != no_cut || want >= usual) break;
        want = usual;
    }
    if (last) cut = sl.in_size;
    if (cut == no_cut || !wide_reserve(sl, cut)) {
        // No room for the rewrite of a piece that has a cut: on threads, the
        // run goes on alone from this slot with the ring's memory given back,
        // as the byte form's does. A line longer than the slot, or no room
        // alone, goes on in the byte form.
        if ((cut == no_cut || !r.threaded) && units_to_form(src, sl))
            return read_on(src, r, seq, sl);
        if (r.threaded) {
            ring_hand_over(r, seq);
            return false;
        }
        src.status = read_status::no_memory;
        sl.p = piece{sl.in, 0, -1, src.state, true};
        sl.failed = false;
        ring_publish(r, sl);
        return false;
    }
    sl.p = piece{sl.in, cut, -1, src.state, last, true, src.big};
    sl.failed = false;
    ring_publish(r, sl);
    if (last) return false;
    src.state = at;
    src.carry = true;
    src.pos += static_cast<std::int64_t>(cut);
    // From the cut on, as for bytes, the pieces can be read at their offsets.
    if (src.can_read_at && r.threaded && plan_units_at_offsets(r.started) &&
        plan_reads_at_offsets(file_size_hint(src.in->file) - src.in->skip - src.pos, src.block)) {
        src.at_offsets = true;
        src.carry = false;
    }
    return true;
}

// The next piece at its offset, for the worker to read: up to a cut about a
// block on, found from a few lines read around the place (of units, before
// it), or the rest of the file. A piece of units also gets the rooms of its
// rewrite here, as workers take no memory.
bool offsets_next(piece_source& src, ring& r, std::size_t seq) {
    stream_slot* claimed = ring_claim(r, seq);
    if (claimed == nullptr) return false;
    stream_slot& sl = *claimed;
    sl.failed = false;
    // The rest of the file, when a slot holds it, is the last piece; the
    // file may have grown or shrunk since it was opened, and it ends for
    // this run where it ends now.
    const std::int64_t file = file_size_hint(src.in->file);
    const std::int64_t size = file >= 0 ? file - src.in->skip : -1;
    const std::int64_t pos = src.pos;
    const bool last =
        size >= 0 && size - pos <= static_cast<std::int64_t>(plan_slot_room(src.block));
    pass_state at;
    std::int64_t end = size;  // -1 where the size is not known
    if (!last && size >= 0) {
        const std::int64_t x = pos + static_cast<std::int64_t>(src.block);
        end = src.wide ? wide_cut_at_offset(src, pos, x, at) : cut_at_offset(src, pos, x, at);
    }
    const std::size_t n = end > pos ? static_cast<std::size_t>(end - pos) : 0;
    if ((last || end >= 0) && n <= sl.in_room && (!src.wide || wide_reserve(sl, n))) {
        sl.p = piece{nullptr, n, pos, src.state, last, src.wide, src.big};
        ring_publish(r, sl);
        if (last) return false;
        src.pos = end;
        src.state = at;
        return true;
    }
    // Front to back again from the cut where offsets gave up, once every
    // piece before it is read and written (on Windows a read at an offset
    // moves the file's position).
    if (!ring_wait_written(r, seq)) return false;
    src.at_offsets = false;
    if (!text_seek(*src.in, pos)) {
        sl.p = piece{nullptr, 0, -1, src.state, true};
        sl.failed = true;
        ring_publish(r, sl);
        return false;
    }
    sl.in_size = 0;
    return src.wide ? wide_next(src, r, seq) : read_next(src, r, seq);
}

}  // namespace peephole
