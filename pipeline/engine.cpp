// SPDX-License-Identifier: MIT
// The engine: everything between the bytes of a listing and the bytes of
// its output, fed in parts of any size: the encoding its first bytes tell,
// the 0x1A that ends the text, the carry of a line not yet whole, the cuts,
// the pass, the output's encoding, and the workers a stream may have.
// Nothing here throws, prints or keeps state outside an engine: memory
// comes from malloc and realloc, whose failures are answers, and the core
// itself uses no exceptions.
#include "pipeline/engine.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "pipeline/piece.h"
#include "pipeline/plan.h"
#include "pipeline/ring.h"
#include "pipeline/stream.h"
#include "pipeline/wide.h"
#include "platform/thread.h"
#include "rewrite/rewrite.h"
#include "text/encoding.h"
#include "text/lines.h"
#include "text/out.h"
#include "text/read.h"

namespace peephole {

namespace {

std::size_t count_lfs(const char* p, std::size_t n) {
    return static_cast<std::size_t>(std::count(p, p + n, '\n'));
}

// Gives `buf` room for `want` bytes, keeping what it holds; growing, it
// doubles at least, so that a long line taken a little at a time is copied
// a few times, not once for each part. False, changing nothing, when the
// memory cannot be had.
bool grow(char*& buf, std::size_t& room, std::size_t want) {
    if (want <= room) return true;
    std::size_t next = room <= SIZE_MAX / 2 ? 2 * room : SIZE_MAX;
    if (next < want) next = want;
    char* bigger = static_cast<char*>(std::realloc(buf, next));
    if (bigger == nullptr && next > want) {
        next = want;
        bigger = static_cast<char*>(std::realloc(buf, next));
    }
    if (bigger == nullptr) return false;
    buf = bigger;
    room = next;
    return true;
}

// Gives back what `buf` has beyond `usual` once it holds no more than that.
// A failed shrink only keeps the memory a while longer.
void give_back(char*& buf, std::size_t& room, std::size_t used, std::size_t usual) {
    if (room <= usual || used > usual) return;
    char* smaller = static_cast<char*>(std::realloc(buf, usual));
    if (smaller == nullptr) return;
    buf = smaller;
    room = usual;
}

// A stream with workers copies its listing into pieces of about
// crew_piece_bytes (pipeline/plan.h), each cut at a line start, and
// publishes them in the slots of a ring (pipeline/ring.h) whose workers
// rewrite each into room of its own; the caller's thread writes their
// output in order as the caller gives room, and rewrites itself the oldest
// piece no worker has taken yet once it has nothing else to do. The
// caller's buffers are never read once a call returns: each piece's bytes
// are the stream's own copy (or, for one call, the input itself). Output
// comes a piece at a time, or at the listing's end.
//
// The room a piece keeps between pieces, a slot's as the plan has it for a
// block of crew_piece_bytes: the piece and the line that ends it, of up to a
// piece again, and what such a piece can write. A piece longer than that (a
// long line) gives back the rest once it is written.
constexpr std::size_t crew_in_room = plan_slot_room(crew_piece_bytes);
constexpr std::size_t crew_out_room = plan_out_room(crew_in_room);

// What the crew keeps for a slot of its ring beside the ring's own. The
// caller fills the slot (its bytes in `in`, or the caller's input it
// borrows, and the pass's state where it starts) and publishes it, one
// worker (or the caller) rewrites it into the slot's `out`, the caller
// writes it and it is free again.
struct crew_piece {
    std::size_t out_pos = 0;  // the output before this is written
    // What the rewrite found: the bytes of the byte form, and whether the
    // text ended in the piece, at a U+001A, so that nothing after it is
    // written.
    std::size_t form_size = 0;
    bool ended = false;
    // For a direct output: the piece is rewritten (`done`), its place in
    // the caller's room is `at` (`placed`), and its output is there
    // (`copied`); all three with the ring's lock held, while threaded.
    bool done = false;
    bool placed = false;
    bool copied = false;
    std::size_t at = 0;
};

// The workers and their ring, whose lock and counts the caller and the
// workers share; the fill is the caller's alone. The ring's slot for
// sequence number k has its piece at pieces[k % slot_count].
struct crew {
    unsigned wanted = 0;  // the setting: how many workers at most
    // The bytes of a piece: crew_piece_bytes, but for the tests and the
    // fuzzer, which make them small to cut often (engine_set_piece_bytes).
    std::size_t piece = crew_piece_bytes;
    unsigned ready_for = 0;  // the setting the pieces were had for
    ring r;                  // the slots, once had; threaded while the workers run
    crew_piece* pieces = nullptr;
    // The text not yet handed on, from a cut on, and the pass's state there;
    // the end of its last LF (0: none) and how far it has been looked at.
    char* fill = nullptr;
    std::size_t fill_room = 0;
    std::size_t fill_size = 0;
    std::size_t fill_lines = 0;
    std::size_t fill_scanned = 0;
    pass_state state;
    // The last cut in the fill, found for the fill's last LF `cut_for`.
    std::size_t cut = no_cut;
    std::size_t cut_for = 0;
    pass_state cut_state;
    bool last_published = false;
    // A UTF-16 listing's pieces are its units, cut after an LF unit, and
    // decoded, rewritten and encoded by the workers; its mark goes out
    // before the first piece's output. `look` holds the last lines of the
    // fill, decoded to tell whether a cut may be made after them.
    bool wide = false;
    bool big = false;
    std::string_view mark;
    std::size_t mark_pos = 0;
    char* look = nullptr;
    std::size_t look_room = 0;
    // The fill borrows the caller's input, which outlives the listing (one
    // call's), instead of a copy: its bytes are at `view`. The U+001A that
    // ends its text is then found by whoever rewrites the piece it lies in,
    // not searched for by the caller as the input is taken, except in a
    // fill of more than two pieces (a long line), which the caller searches
    // up to `searched` before it looks at a line or hands on a piece there.
    bool borrow = false;
    const char* view = nullptr;
    std::size_t searched = 0;
    bool no_text = false;  // the first piece ended before a byte of text
    // A direct output: a borrowed listing's output goes into one room, the
    // caller's, which the pieces' rewriters copy their output into side by
    // side, each piece in its place once every piece before it is
    // rewritten, so that the caller's thread does not copy it all alone.
    // The pieces before `placed` have their places, up to `placed_end`,
    // until one does not fit or the text ends (`placing` false); with the
    // ring's lock held, while threaded.
    bool direct = false;
    char* room = nullptr;
    std::size_t room_size = 0;
    std::size_t placed = 0;
    std::size_t placed_end = 0;
    bool placing = false;
};

// Where the fill's bytes are.
inline const char* fill_text(const crew& c) {
    return c.borrow ? c.view : c.fill;
}

// The bytes of a piece: the crew's piece, but half as many for a UTF-16
// listing whose fill is a copy, as a piece of units needs room for its byte
// form and its output beside its copy. A borrowed fill has no copy, and
// pieces of half as many characters as a byte piece's would cost the
// workers and the caller twice the wakes (see crew_piece_bytes).
inline std::size_t fill_piece(const crew& c) {
    if (!c.wide || c.borrow) return c.piece;
    return c.piece > 1 ? c.piece / 2 : 1;
}

// A byte stream rewrites a listing's byte form, the text the rules read,
// straight from its input up to the last cut there; what lies past it, a
// line not yet whole, waits in the carry, which starts at a cut and takes a
// line at a time until it holds one. Output goes straight to the caller's room, and what does
// not fit there to the staging, from which it is drained first. A piece is rewritten only once
// the staging is drained, so the staging holds one piece's output at most.
struct byte_stream {
    char* carry = nullptr;
    std::size_t carry_room = 0;
    std::size_t carry_size = 0;
    // Where the last LF of the carry ends (0: the carry holds none), and how
    // far the carry has been looked at for it.
    std::size_t carry_lines = 0;
    std::size_t carry_scanned = 0;
    pass_state state;  // the pass's state at the start of the carry
    char* stage = nullptr;
    std::size_t stage_room = 0;
    std::size_t stage_used = 0;
    std::size_t stage_pos = 0;  // the staged bytes before this are drained
    bool text_seen = false;     // the listing holds a byte of text
    bool text_ended = false;    // a 0x1A ended the text: the rest is dropped
    bool finished = false;      // the listing's end is rewritten
    crew workers;               // with workers, the stream goes through them
};

void crew_reset(crew& c);

// Makes the stream ready for a new listing, keeping its usual room.
void bytes_reset(byte_stream& s) {
    crew_reset(s.workers);
    s.carry_size = 0;
    s.carry_lines = 0;
    s.carry_scanned = 0;
    s.state = pass_state{};
    s.stage_used = 0;
    s.stage_pos = 0;
    s.text_seen = false;
    s.text_ended = false;
    s.finished = false;
    give_back(s.carry, s.carry_room, 0, carry_bytes);
    give_back(s.stage, s.stage_room, 0, stage_bytes);
}

// Copies staged output into the caller's room.
void drain(byte_stream& s, engine_out& out) {
    std::size_t n = s.stage_used - s.stage_pos;
    if (n > out.size - out.pos) n = out.size - out.pos;
    if (n == 0) return;
    std::memcpy(static_cast<char*>(out.dst) + out.pos, s.stage + s.stage_pos, n);
    out.pos += n;
    s.stage_pos += n;
    if (s.stage_pos == s.stage_used) {
        s.stage_pos = 0;
        s.stage_used = 0;
        give_back(s.stage, s.stage_room, 0, stage_bytes);
    }
}

// The bytes of the line at `src` among `avail`, its LF included, or all
// of them when the line goes on past them.
std::size_t line_end(const char* src, std::size_t avail) {
    const void* lf = avail > 0 ? std::memchr(src, text_lf, avail) : nullptr;
    return lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - src) + 1 : avail;
}

// Takes up to `n` bytes of `in` into the `size` bytes held at `buf`, which
// grows for them. The text ends at the first 0x1A: it and everything after
// it are taken and dropped, now and in every call after. False when `buf`
// cannot grow.
bool take_text(byte_stream& s, char*& buf, std::size_t& room, std::size_t& size, engine_in& in,
               std::size_t n) {
    if (s.text_ended) {
        in.pos = in.size;
        return true;
    }
    const char* src = static_cast<const char*>(in.src) + in.pos;
    const text_block text = text_view(src, n);
    if (text.size < n) {
        s.text_ended = true;
        n = text.size;
    }
    if (n > 0) {
        if (size > SIZE_MAX - n || !grow(buf, room, size + n)) return false;
        std::memcpy(buf + size, src, n);
        size += n;
        s.text_seen = true;
    }
    in.pos = s.text_ended ? in.size : in.pos + n;
    return true;
}

// Takes the rest of the line that `in` is at into the carry, its LF
// included, or all of `in` when the line goes on past it. The text ends at
// the first 0x1A: it and everything after it are taken and dropped. False
// when the carry cannot grow.
bool take_line(byte_stream& s, engine_in& in) {
    const char* src = static_cast<const char*>(in.src) + in.pos;
    const std::size_t avail = in.size - in.pos;
    if (avail == 0) return true;
    // The line alone: rewritten as a piece of its own, it goes as fast as
    // among others (the pass takes a block's last bytes on its common path),
    // and the part after it is rewritten where it lies rather than copied.
    return take_text(s, s.carry, s.carry_room, s.carry_size, in, line_end(src, avail));
}

// The last cut in `text` after its start, which is a cut, given `end`, the
// end of its last LF (0: none), or no_cut. Every line start is a cut but the
// one between a unit line and the line that folds with it, and the line that
// folds is never a push line: so the end of the last whole line is a cut
// unless that line is a unit line, and then its start is. (rewrite_cut,
// asked while the listing goes on, would wait for the line after the cut
// too.) The pass over the text up to the cut leaves the state there, so a
// stream that rewrites up to it needs nothing more.
std::size_t last_cut(const char* text, std::size_t end) {
    if (end == 0) return no_cut;
    std::size_t start = end - 1;
    while (start > 0 && text[start - 1] != '\n')
        --start;
    std::size_t len = end - 1 - start;
    if (len > 0 && text[start + len - 1] == '\r') --len;
    if (!is_unit_line(text_line{text + start, len, true})) return end;
    return start == 0 ? no_cut : start;
}

// The same, with the pass's state there, for a piece that is rewritten
// apart from the text before it.
std::size_t last_cut(const char* text, std::size_t end, pass_state& at) {
    const std::size_t cut = last_cut(text, end);
    if (cut != no_cut) rewrite_cut(text_block{text, end}, cut, false, at);
    return cut;
}

// The end of the last LF among the `n` bytes at `text` after `from`, or
// `known` when there is none there.
std::size_t last_lf_end(const char* text, std::size_t from, std::size_t n, std::size_t known) {
    for (std::size_t i = n; i > from; --i)
        if (text[i - 1] == '\n') return i;
    return known;
}

// The last cut in the carry. The carry's lines are looked at once each, so
// that a long line taken a byte at a time is not searched again each time.
std::size_t carry_cut(byte_stream& s) {
    s.carry_lines = last_lf_end(s.carry, s.carry_scanned, s.carry_size, s.carry_lines);
    s.carry_scanned = s.carry_size;
    return last_cut(s.carry, s.carry_lines);
}

// Where a stream's pass writes: the caller's room, and, once that is full,
// the staging, which was given the room for the rest of the piece's output
// beforehand. `staged` says the span is on the staging.
struct spill {
    byte_stream& s;
    bool staged = false;
    bool failed = false;  // the output was more than its bound: a fault
    char none[1] = {};    // where a failed span points, with no room
};

// The span's drain: fills the caller's room with what fits, then goes on in
// the staging. The bytes keep their order, the room's before the staging's.
void spill_drain(out_span& span, const char* p, std::size_t n) {
    spill& sp = *static_cast<spill*>(span.owner);
    if (!sp.staged) {
        const std::size_t fit = span.room - span.used;
        std::memcpy(span.buf + span.used, p, fit);
        p += fit;
        n -= fit;
        sp.staged = true;
        span = out_span{sp.s.stage, sp.s.stage_room, 0, spill_drain, &sp};
    }
    if (sp.failed || n > span.room - span.used) {
        sp.failed = true;
        span = out_span{sp.none, 0, 0, spill_drain, &sp};
        return;
    }
    std::memcpy(span.buf + span.used, p, n);
    span.used += n;
}

// Rewrites the `n` bytes at `text`, which start where the stream stands and
// end at a cut, and the listing's end after them when `end` is set,
// straight into the caller's room, and what does not fit there into the
// staging; the pass leaves the stream in its state at the cut. False when
// the staging cannot have the room for what may not fit.
bool rewrite_text(byte_stream& s, const char* text, std::size_t n, bool end, engine_out& out) {
    const std::size_t room = out.size - out.pos;
    std::size_t need = plan_out_room(n);
    if (need > stage_bytes && need > room) need = plan_out_room(n, count_lfs(text, n));
    if (need > room) {
        // A long line's output is staged whole: the carry gives back what
        // it has beyond the line first, so that the two together hold
        // about twice the line. The carry may move as it shrinks, and the
        // text may be the carry: it is read where the carry is then.
        if (need - room > s.stage_room && s.carry_size > carry_bytes) {
            const bool from_carry = text == s.carry;
            give_back(s.carry, s.carry_room, s.carry_size, s.carry_size);
            if (from_carry) text = s.carry;
        }
        if (!grow(s.stage, s.stage_room, need - room)) return false;
    }
    spill sp{s};
    out_span to{static_cast<char*>(out.dst) + out.pos, room, 0, spill_drain, &sp};
    // With no room at all, the output goes to the staging from the start.
    if (room == 0) {
        sp.staged = true;
        to = out_span{s.stage, s.stage_room, 0, spill_drain, &sp};
    }
    if (n > 0) rewrite_block(text_block{text, n}, s.state, to);
    if (end) rewrite_end(s.state, to);
    if (sp.failed) return false;
    if (sp.staged) {
        out.pos = out.size;
        s.stage_used = to.used;
    } else {
        out.pos += to.used;
    }
    if (end) s.state = pass_state{};
    return true;
}

// Drops the first `n` bytes of the carry, once they are rewritten. What was
// found of the lines after them stays known: the next part's bytes are
// looked at, not the line the carry keeps.
void drop_carry(byte_stream& s, std::size_t n) {
    s.carry_size -= n;
    std::memmove(s.carry, s.carry + n, s.carry_size);
    s.carry_lines = s.carry_lines > n ? s.carry_lines - n : 0;
    s.carry_scanned = s.carry_scanned > n ? s.carry_scanned - n : 0;
    give_back(s.carry, s.carry_room, s.carry_size, carry_bytes);
}

// Rewrites a piece straight from the caller's input, when the carry is
// empty: up to the last cut in a piece's worth of it. False when there is
// no cut in it.
bool rewrite_from_input(byte_stream& s, engine_in& in, engine_out& out, bool& failed) {
    std::size_t n = in.size - in.pos;
    if (n > piece_bytes) n = piece_bytes;
    const text_block text = text_view(static_cast<const char*>(in.src) + in.pos, n);
    if (text.size > 0) s.text_seen = true;
    const std::size_t cut = last_cut(text.text, last_lf_end(text.text, 0, text.size, 0));
    if (cut == no_cut) return false;
    failed = !rewrite_text(s, text.text, cut, false, out);
    in.pos += cut;
    return true;
}

int crew_step(byte_stream& s, crew& c, engine_out& out, engine_in& in, bool last);

int bytes_step(byte_stream& s, engine_out& out, engine_in& in, bool last) {
    if (s.workers.wanted > 0) return crew_step(s, s.workers, out, in, last);
    if (s.carry == nullptr && !grow(s.carry, s.carry_room, carry_bytes)) return engine_err_size;
    if (s.stage == nullptr && !grow(s.stage, s.stage_room, stage_bytes)) return engine_err_size;
    for (;;) {
        drain(s, out);
        if (s.stage_pos < s.stage_used) return engine_more;
        if (s.finished) {
            bytes_reset(s);
            return engine_end;
        }
        if (s.text_ended) in.pos = in.size;
        // Input goes straight from the caller's buffer where it can; only
        // what cannot be cut yet, a line at a time, waits in the carry.
        if (s.carry_size == 0 && in.pos < in.size) {
            bool failed = false;
            if (rewrite_from_input(s, in, out, failed)) {
                if (failed) return engine_err_size;
                continue;
            }
        }
        if (!take_line(s, in)) return engine_err_size;
        if (last && in.pos == in.size) {
            if (!s.text_seen) return engine_err_size;
            if (!rewrite_text(s, s.carry, s.carry_size, true, out)) return engine_err_size;
            drop_carry(s, s.carry_size);
            s.finished = true;
            continue;
        }
        const std::size_t cut = carry_cut(s);
        if (cut != no_cut) {
            if (!rewrite_text(s, s.carry, cut, false, out)) return engine_err_size;
            drop_carry(s, cut);
            continue;
        }
        if (in.pos == in.size) return engine_more;
    }
}

// Rewrites the piece in `sl` whole into its output memory, which has room
// for all it can write. A borrowed piece of bytes may hold the 0x1A that
// ends the text (`borrowed`): the piece, and the listing, end there.
void crew_rewrite(stream_slot& sl, crew_piece& p, bool borrowed) {
    p.out_pos = 0;
    if (!sl.p.wide) {
        piece text = sl.p;
        if (borrowed) {
            text.size = text_view(text.text, text.size).size;
            p.ended = text.size < sl.p.size;
            text.last = text.last || p.ended;
        }
        text_out to;
        text_open_memory(sl.out, sl.out_room, to);
        ring_rewrite_piece(text, to);
        text_close(to);
        sl.out_used = to.mem_used;
        return;
    }
    const wide_rewritten done = wide_rewrite(sl);
    p.ended = done.ended;
    p.form_size = done.form;
}

// For a direct output, once the piece `seq` is rewritten: places every
// piece from the first without a place on that is rewritten, in order, and
// copies their output into the caller's room. The pieces it places are its
// to copy; the writer waits for each to be copied before it frees its slot.
void crew_place(crew& c, std::size_t seq) {
    const bool threaded = c.r.threaded;
    if (threaded) lock_take(c.r.lock);
    c.pieces[seq % c.r.slot_count].done = true;
    const std::size_t first = c.placed;
    while (c.placing && c.placed < c.r.filled) {
        crew_piece& q = c.pieces[c.placed % c.r.slot_count];
        const stream_slot& qs = ring_slot(c.r, c.placed);
        if (!q.done) break;
        if (qs.out_used > c.room_size - c.placed_end) {
            c.placing = false;
            break;
        }
        q.at = c.placed_end;
        q.placed = true;
        c.placed_end += qs.out_used;
        ++c.placed;
        // Nothing after the listing's end is written.
        if (q.ended || qs.p.last) c.placing = false;
    }
    const std::size_t to = c.placed;
    if (threaded) lock_give(c.r.lock);
    for (std::size_t k = first; k < to; ++k) {
        const stream_slot& qs = ring_slot(c.r, k);
        if (qs.out_used > 0)
            std::memcpy(c.room + c.pieces[k % c.r.slot_count].at, qs.out, qs.out_used);
    }
    if (threaded) lock_take(c.r.lock);
    for (std::size_t k = first; k < to; ++k)
        c.pieces[k % c.r.slot_count].copied = true;
    if (threaded) {
        if (to > first) cond_wake_one(c.r.writer_wait);
        lock_give(c.r.lock);
    }
}

// The crew's rewrite, as the ring's workers call it.
void crew_rewrite_taken(void* state, std::size_t seq, stream_slot& sl) {
    crew& c = *static_cast<crew*>(state);
    crew_rewrite(sl, c.pieces[seq % c.r.slot_count], c.borrow);
    if (c.direct) crew_place(c, seq);
}

// Whether the oldest piece, rewritten, has its output in the caller's room
// already (a direct output's placed piece), once it is copied there.
bool crew_copied(crew& c, crew_piece& p) {
    if (!c.direct) return false;
    if (!c.r.threaded) return p.placed;
    lock_take(c.r.lock);
    while (p.placed && !p.copied)
        cond_wait(c.r.writer_wait, c.r.lock);
    const bool placed = p.placed;
    lock_give(c.r.lock);
    return placed;
}

// Ends the workers, if they run, and makes the crew ready for a new
// listing; the pieces keep their usual room.
void crew_reset(crew& c) {
    ring_stop(c.r);
    c.r.filled = c.r.taken = c.r.written = 0;
    c.r.stop = false;
    c.fill_size = c.fill_lines = c.fill_scanned = 0;
    c.state = pass_state{};
    c.cut = no_cut;
    c.cut_for = 0;
    c.last_published = false;
    c.wide = c.big = false;
    c.mark = {};
    c.mark_pos = 0;
    c.borrow = false;
    c.view = nullptr;
    c.searched = 0;
    c.no_text = false;
    c.direct = c.placing = false;
    c.room = nullptr;
    c.room_size = c.placed = c.placed_end = 0;
    for (unsigned i = 0; i < c.r.slot_count; ++i) {
        stream_slot& sl = c.r.slots[i];
        sl.rewritten = false;
        give_back(sl.in, sl.in_room, 0, crew_in_room);
        give_back(sl.out, sl.out_room, 0, crew_out_room);
        give_back(sl.form, sl.form_room, 0, crew_in_room);
        give_back(sl.narrow, sl.narrow_room, 0, crew_in_room);
    }
    give_back(c.fill, c.fill_room, 0, crew_in_room);
    if (c.look_room > crew_in_room) {
        std::free(c.look);
        c.look = nullptr;
        c.look_room = 0;
    }
}

void crew_free(crew& c) {
    crew_reset(c);
    for (unsigned i = 0; i < c.r.slot_count; ++i) {
        std::free(c.r.slots[i].in);
        std::free(c.r.slots[i].out);
        std::free(c.r.slots[i].form);
        std::free(c.r.slots[i].narrow);
    }
    std::free(c.look);
    std::free(c.pieces);
    std::free(c.r.slots);
    std::free(c.fill);
    c = crew{};
}

// The crew's slots, had with its first listing: two more than the workers
// it may start (as many as the setting allows and the processors this
// process may use can run, the program's most at most), so that one fills
// and one is written while each worker rewrites one. False when the memory
// cannot be had.
bool crew_ready(crew& c) {
    if (c.pieces != nullptr && c.ready_for == c.wanted) return true;
    const unsigned workers = thread_count_up_to(std::min(c.wanted, most_threads));
    const unsigned wanted = c.wanted;
    const std::size_t piece = c.piece;
    crew_free(c);
    c.wanted = wanted;
    c.piece = piece;
    c.ready_for = wanted;
    c.pieces = static_cast<crew_piece*>(std::calloc(workers + 2, sizeof(crew_piece)));
    c.r.slots = static_cast<stream_slot*>(std::calloc(workers + 2, sizeof(stream_slot)));
    if (c.pieces == nullptr || c.r.slots == nullptr) {
        std::free(c.pieces);
        std::free(c.r.slots);
        c = crew{};
        c.wanted = wanted;
        c.piece = piece;
        return false;
    }
    c.r.slot_count = workers + 2;
    for (unsigned i = 0; i < c.r.slot_count; ++i) {
        new (&c.pieces[i]) crew_piece{};
        new (&c.r.slots[i]) stream_slot{};
    }
    c.r.own = ring_rewrite{crew_rewrite_taken, &c};
    return true;
}

// A borrowed fill goes on `n` bytes further where the input lies.
void borrow_more(crew& c, engine_in& in, std::size_t n) {
    if (c.fill_size == 0) c.view = static_cast<const char*>(in.src) + in.pos;
    c.fill_size += n;
    in.pos += n;
}

// One call: the crew reads the listing where it lies, and its workers copy
// their output into the caller's room, which is all there is from the first
// step on, after the `mark` bytes that go first.
void crew_borrow(crew& c, const engine_out& out, std::size_t mark) {
    c.borrow = c.direct = true;
    c.room = static_cast<char*>(out.dst);
    c.room_size = out.size;
    c.placed_end = out.pos + mark;
    c.placing = c.placed_end <= c.room_size;
}

// Takes input into the fill: up to a piece's worth, or, past that while the
// fill holds no cut (a long line), a line at a time. The text ends at the
// first 0x1A: it and everything after it are taken and dropped, at once
// where the fill is a copy; a borrowed fill leaves the 0x1A to the rewrite
// of its piece. False when the fill cannot grow.
bool crew_take(byte_stream& s, crew& c, engine_in& in) {
    const char* src = static_cast<const char*>(in.src) + in.pos;
    const std::size_t avail = in.size - in.pos;
    const std::size_t n =
        c.fill_size < c.piece ? std::min(avail, c.piece - c.fill_size) : line_end(src, avail);
    if (!c.borrow) return take_text(s, c.fill, c.fill_room, c.fill_size, in, n);
    if (!s.text_ended) borrow_more(c, in, n);
    return true;
}

// The last cut in the fill, looked for again only when its last LF moved.
std::size_t crew_cut(crew& c, pass_state& at) {
    c.fill_lines = last_lf_end(fill_text(c), c.fill_scanned, c.fill_size, c.fill_lines);
    c.fill_scanned = c.fill_size;
    if (c.fill_lines != c.cut_for) {
        c.cut = last_cut(fill_text(c), c.fill_lines, c.cut_state);
        c.cut_for = c.fill_lines;
    }
    at = c.cut_state;
    return c.fill_lines == 0 ? no_cut : c.cut;
}

// Takes UTF-16 input into the fill, up to a piece's worth at a time. Its
// text ends at the first U+001A: it and everything after it are taken and
// dropped, at once where the fill is a copy; a borrowed fill leaves the
// U+001A to the rewrite of its piece. False when the fill cannot grow.
bool crew_take_wide(byte_stream& s, crew& c, engine_in& in) {
    if (s.text_ended) {
        in.pos = in.size;
        return true;
    }
    const char* src = static_cast<const char*>(in.src) + in.pos;
    std::size_t n = std::min(in.size - in.pos, fill_piece(c));
    if (n == 0) return true;
    if (c.borrow) {
        // The input is one buffer, handed over whole: the fill goes on
        // where it lies, and its U+001A is found as its pieces are
        // rewritten.
        borrow_more(c, in, n);
        return true;
    }
    if (c.fill_size > SIZE_MAX - n || !grow(c.fill, c.fill_room, c.fill_size + n)) return false;
    std::memcpy(c.fill + c.fill_size, src, n);
    const std::size_t end = wide_text_end(fill_text(c), c.fill_size, c.fill_size + n, c.big);
    if (end < c.fill_size + n) {
        s.text_ended = true;
        n = end > c.fill_size ? end - c.fill_size : 0;
        c.fill_size = end;
    } else {
        c.fill_size += n;
    }
    // A whole unit is text (a U+001A never enters the fill); an odd last
    // byte is text too, which the listing's end tells.
    if (c.fill_size >= 2) s.text_seen = true;
    in.pos = s.text_ended ? in.size : in.pos + n;
    return true;
}

// Searches a borrowed fill of more than two pieces for the 0x1A (U+001A)
// that ends the text, from where it was last searched to its end, so that
// neither the look at a long line nor the room of a long piece is had for
// what lies past the text: a fill cut short there is the listing's last,
// and the input after it is taken and dropped.
void crew_search_long(byte_stream& s, crew& c, engine_in& in) {
    if (!c.borrow || c.fill_size <= 2 * fill_piece(c) || c.searched >= c.fill_size) return;
    const std::size_t end =
        c.wide ? wide_text_end(c.view, c.searched, c.fill_size, c.big)
               : c.searched + text_view(c.view + c.searched, c.fill_size - c.searched).size;
    c.searched = c.fill_size;
    if (end == c.fill_size) return;
    c.fill_size = end;
    c.fill_lines = c.fill_scanned = c.cut_for = 0;
    c.cut = no_cut;
    s.text_ended = true;
    in.pos = in.size;
}

// The last cut in a UTF-16 fill: after its last LF unit, unless the line
// that LF ends is a unit line, which the line after it may fold with; then
// at that line's start. The pass's state there is the state after the line
// before the cut, which that line alone tells. no_cut when there is none,
// or when the memory to look cannot be had.
std::size_t crew_cut_wide(crew& c, pass_state& at) {
    // The units not looked at yet are looked at from the last back to the
    // first LF among them.
    const std::size_t scanned = c.fill_size & ~std::size_t{1};
    c.fill_lines = wide_last_lf(fill_text(c), c.fill_scanned, scanned, c.big, c.fill_lines);
    c.fill_scanned = scanned;
    const std::size_t end = c.fill_lines;
    if (end < 2) return no_cut;
    if (end == c.cut_for) {
        at = c.cut_state;
        return c.cut;
    }
    c.cut_for = end;
    c.cut = wide_cut(fill_text(c), end, c.big, c.look, c.look_room, c.cut_state);
    at = c.cut_state;
    return c.cut;
}

// Whether a piece of `n` bytes can be handed on now: a piece is free, and a
// piece longer than usual (a long line) waits until every piece before it
// is written, so that the stream holds one such line at a time.
bool crew_can_publish(const crew& c, std::size_t n) {
    if (c.r.filled - c.r.written >= c.r.slot_count) return false;
    return n <= 2 * c.piece || c.r.written == c.r.filled;
}

// Hands the fill's text up to `cut` on as the next piece, with room for all
// it can write; the rest stays in the fill, whose next piece starts in
// state `at`. False, changing nothing, when the memory cannot be had.
bool crew_publish(crew& c, std::size_t cut, pass_state at, bool last) {
    // The slot is free, as crew_can_publish found: nothing waits for it.
    stream_slot& sl = ring_slot(c.r, c.r.filled);
    crew_piece& p = c.pieces[c.r.filled % c.r.slot_count];
    const std::size_t rest = c.fill_size - cut;
    if (c.wide) {
        if (!wide_reserve(sl, cut)) return false;
    } else {
        const std::size_t need = cut <= crew_in_room
                                     ? plan_out_room(cut)
                                     : plan_out_room(cut, count_lfs(fill_text(c), cut));
        if (!slot_scratch(sl.out, sl.out_room, need)) return false;
    }
    if (c.borrow) {
        sl.p.text = c.view;
        c.view += cut;
        c.searched = c.searched > cut ? c.searched - cut : 0;
    } else {
        std::swap(sl.in, c.fill);
        std::swap(sl.in_room, c.fill_room);
        if (rest > 0 && !slot_scratch(c.fill, c.fill_room, std::max(rest, crew_in_room))) {
            std::swap(sl.in, c.fill);
            std::swap(sl.in_room, c.fill_room);
            return false;
        }
        if (rest > 0) std::memcpy(c.fill, sl.in + cut, rest);
        sl.p.text = sl.in;
    }
    sl.p.size = cut;
    sl.p.start = c.state;
    sl.p.last = last;
    sl.p.wide = c.wide;
    sl.p.big = c.big;
    p.ended = p.done = p.placed = p.copied = false;
    p.form_size = 0;
    c.fill_size = rest;
    c.fill_lines = c.fill_scanned = c.cut_for = 0;
    c.cut = no_cut;
    c.state = at;
    c.last_published = last;
    // The workers start with a listing's second piece, and end with it
    // (crew_reset); where they cannot, the caller rewrites every piece.
    if (!last && !c.r.threaded) ring_start(c.r, c.r.slot_count - 2);
    ring_publish(c.r, sl);
    return true;
}

// Writes the rewritten pieces in order into the caller's room, the mark
// before the first, or, for a direct output, waits for each to be copied
// there; with `rewrite` set, it rewrites here the oldest one that no worker
// has taken yet. Sets `ended` once the last is written (or the piece the
// text ends in), and `no_text` when the first piece holds no text; true
// when anything moved.
bool crew_write(crew& c, engine_out& out, bool rewrite, bool& ended) {
    bool moved = false;
    while (c.r.written < c.r.filled) {
        stream_slot& sl = ring_slot(c.r, c.r.written);
        crew_piece& p = c.pieces[c.r.written % c.r.slot_count];
        bool mine;
        if (!ring_oldest(c.r, rewrite, mine)) break;
        if (mine) {
            crew_rewrite(sl, p, c.borrow);
            sl.rewritten = true;
            if (c.direct) crew_place(c, c.r.written);
        }
        // The mark goes out before the first piece's output, once that
        // piece is known to hold text.
        if (c.mark_pos < c.mark.size()) {
            if (c.r.written == 0 && sl.p.wide && p.form_size == 0) {
                c.no_text = true;
                break;
            }
            const std::size_t n = std::min(c.mark.size() - c.mark_pos, out.size - out.pos);
            if (n > 0)
                std::memcpy(static_cast<char*>(out.dst) + out.pos, c.mark.data() + c.mark_pos, n);
            out.pos += n;
            c.mark_pos += n;
            moved = moved || n > 0;
            if (c.mark_pos < c.mark.size()) break;
        }
        if (crew_copied(c, p)) {
            out.pos = p.at + sl.out_used;
            p.out_pos = sl.out_used;
            moved = true;
        }
        const std::size_t n = std::min(sl.out_used - p.out_pos, out.size - out.pos);
        if (n > 0) {
            std::memcpy(static_cast<char*>(out.dst) + out.pos, sl.out + p.out_pos, n);
            out.pos += n;
            p.out_pos += n;
            moved = true;
        }
        if (p.out_pos < sl.out_used) break;
        // A long line's room goes back once it is written.
        give_back(sl.in, sl.in_room, 0, crew_in_room);
        give_back(sl.out, sl.out_room, 0, crew_out_room);
        const bool last = sl.p.last || p.ended;
        ring_wrote(c.r);
        moved = true;
        if (last) {
            ended = true;
            break;
        }
    }
    return moved;
}

// Gives each slot, before a listing's first piece, the rooms of the longest
// piece that is not a long line, two pieces' worth: so each room has one
// size from piece to piece and from listing to listing, and a call after a
// call finds its rooms where the C library kept them, where rooms grown
// piece by piece to sizes of their own go back to the system as a call
// ends, to be faulted in again by the next (doc/performance.md). A room of
// plain bytes is had at exactly its size, as glibc gave back one with an
// eighth to spare all the same. A room that cannot be had now is asked for
// again with its piece.
void crew_rooms(crew& c) {
    const std::size_t piece = fill_piece(c);
    for (unsigned i = 0; i < c.r.slot_count; ++i) {
        stream_slot& sl = c.r.slots[i];
        if (c.wide)
            wide_reserve(sl, 2 * piece);
        else
            slot_reserve(sl.out, sl.out_room, plan_out_room(2 * piece));
    }
}

// A round of a stream with workers: write what is rewritten, hand on what
// is whole, take more input. With nothing to do, it waits for the oldest
// piece while a worker rewrites it, else wants more from the caller.
int crew_step(byte_stream& s, crew& c, engine_out& out, engine_in& in, bool last) {
    if (!crew_ready(c)) return engine_err_size;
    if (c.r.filled == 0) crew_rooms(c);
    for (;;) {
        bool ended = false;
        bool moved = crew_write(c, out, false, ended);
        if (ended) return engine_end;
        if (c.no_text) return engine_err_size;
        if (!c.last_published) {
            crew_search_long(s, c, in);
            pass_state at;
            const std::size_t cut = c.fill_size < fill_piece(c) ? no_cut
                                    : c.wide                    ? crew_cut_wide(c, at)
                                                                : crew_cut(c, at);
            if (cut != no_cut) {
                if (crew_can_publish(c, cut)) {
                    if (!crew_publish(c, cut, at, false)) return engine_err_size;
                    moved = true;
                }
            } else if (in.pos < in.size) {
                const std::size_t was = in.pos;
                if (!(c.wide ? crew_take_wide(s, c, in) : crew_take(s, c, in)))
                    return engine_err_size;
                moved = moved || in.pos > was;
            } else if (last) {
                // A UTF-16 fill's odd last byte is text; whether a borrowed
                // fill holds any, its first piece tells (crew.no_text).
                if (!s.text_seen && !(c.wide && (c.fill_size > 0 || c.r.filled > 0)))
                    return engine_err_size;
                if (crew_can_publish(c, c.fill_size)) {
                    if (!crew_publish(c, c.fill_size, pass_state{}, true)) return engine_err_size;
                    moved = true;
                }
            }
        }
        if (moved) continue;
        if (!c.last_published && in.pos == in.size && !last) return engine_more;
        // Nothing else to do: the oldest piece is rewritten here if no
        // worker has it, and waited for if one has.
        if (crew_write(c, out, true, ended)) {
            if (ended) return engine_end;
            continue;
        }
        if (c.no_text) return engine_err_size;
        if (c.r.written == c.r.filled || !c.r.threaded) return engine_more;
        // The oldest piece is a worker's (it may have finished since), or
        // it is rewritten and the room is full. A piece that writes nothing
        // (one the text ends at, or the listing's last) goes out even into
        // a full room, so that output that fits its room exactly ends there.
        if (!ring_wait_rewritten(c.r)) return engine_more;
        if (out.pos == out.size) {
            if (!crew_write(c, out, false, ended)) return engine_more;
            if (ended) return engine_end;
        }
    }
}
}  // namespace

// A stream tells the listing's encoding from its first bytes, which it holds
// until they are enough to be sure, and hands the text after the mark to a
// byte stream: as it is for plain bytes and after a UTF-8 mark; for UTF-16,
// decoded a piece at a time into the byte form, with the byte stream's
// output encoded back before it goes to the caller. The mark goes out once
// the listing is known to hold text, so that a listing of no line writes
// nothing.
struct engine {
    byte_stream bytes;
    char head[longest_mark] = {};  // the first bytes, held until they tell the encoding
    std::size_t head_size = 0;
    std::size_t head_pos = 0;  // the held bytes before this are the mark or handed on
    bool head_known = false;
    text_encoding encoding = text_encoding::bytes;
    bool mark_open = false;  // whether the mark goes out is not known yet
    bool mark_due = false;   // the mark goes out: mark_pos of its bytes are written
    std::size_t mark_pos = 0;
    // For UTF-16: one buffer, had with the stream's first UTF-16 listing and
    // kept, for the byte form decoded (form_bytes), the byte stream's output
    // (narrow_bytes) and that output encoded (wide_bytes).
    char* utf16 = nullptr;
    utf16_decoder decoder;
    utf16_encoder encoder;
    std::size_t form_pos = 0;  // the byte form before this is handed to the byte stream
    std::size_t form_size = 0;
    bool form_over = false;    // the input is decoded to its end
    std::size_t wide_pos = 0;  // the encoded output before this is written
    std::size_t wide_size = 0;
    bool bytes_ended = false;  // the byte stream has rewritten the listing's end
    // A listing is in progress: the settings (the byte stream's workers)
    // wait for its end.
    bool begun = false;
    // The input is handed over whole and outlives the listing: workers may
    // read it where it lies.
    bool borrow_input = false;
    // An input attached (engine_attach): the listing comes from it, through
    // the pipeline, and not from the step's parts.
    listing_stream input;
    bool attached = false;
};

namespace {

// Lets go of the attached input, if there is one: the pipeline's memory goes
// back, and the input itself stays open, its caller's.
void detach(engine& s) {
    if (!s.attached) return;
    stream_end(s.input);
    s.input = listing_stream{};
    s.attached = false;
}

// Makes the stream ready for a new listing, keeping its room.
void listing_reset(engine& s) {
    detach(s);
    bytes_reset(s.bytes);
    s.head_size = 0;
    s.head_pos = 0;
    s.head_known = false;
    s.encoding = text_encoding::bytes;
    s.mark_open = false;
    s.mark_due = false;
    s.mark_pos = 0;
    s.decoder = utf16_decoder{};
    s.encoder = utf16_encoder{};
    s.form_pos = 0;
    s.form_size = 0;
    s.form_over = false;
    s.wide_pos = 0;
    s.wide_size = 0;
    s.bytes_ended = false;
    s.begun = false;
}

// Looks at the listing's first bytes, those held and those `in` is at, and
// tells the encoding once they are enough: the mark is then taken, and any
// bytes held that are no mark's wait to be handed on. While they are too
// few to be sure, and the listing goes on, they are taken and held. True
// once the encoding is known.
bool read_head(engine& s, engine_in& in, bool last) {
    if (s.head_known) return true;
    const char* src = static_cast<const char*>(in.src) + in.pos;
    const std::size_t more = std::min(longest_mark - s.head_size, in.size - in.pos);
    char look[longest_mark];
    std::memcpy(look, s.head, s.head_size);
    if (more > 0) std::memcpy(look + s.head_size, src, more);
    std::size_t mark;
    bool maybe_more;
    const text_encoding enc = encoding_of(look, s.head_size + more, mark, maybe_more);
    if (mark == 0 && maybe_more && !last) {
        // Fewer than a mark's bytes, all of the input there is: held.
        if (more > 0) std::memcpy(s.head + s.head_size, src, more);
        s.head_size += more;
        in.pos += more;
        return false;
    }
    // The bytes held are the start of a mark, if there is one.
    if (mark > s.head_size) {
        std::memcpy(s.head + s.head_size, src, mark - s.head_size);
        in.pos += mark - s.head_size;
        s.head_size = mark;
    }
    s.head_known = true;
    s.head_pos = mark;
    s.encoding = enc;
    s.mark_open = mark > 0;
    s.decoder.big = s.encoder.big = enc == text_encoding::utf16be;
    return true;
}

// Writes what is left of the mark, once it is due; true when none is left.
bool put_mark(engine& s, engine_out& out) {
    if (!s.mark_due) return true;
    const std::string_view mark = encoding_mark(s.encoding);
    const std::size_t n = std::min(mark.size() - s.mark_pos, out.size - out.pos);
    if (n > 0) std::memcpy(static_cast<char*>(out.dst) + out.pos, mark.data() + s.mark_pos, n);
    out.pos += n;
    s.mark_pos += n;
    return s.mark_pos == mark.size();
}

// Asks memory for the first bytes of the caller's input, up to
// ask_ahead_bytes, all at once as a call starts (pipeline/plan.h says why).
void ask_for(const engine_in& in) {
    const char* src = static_cast<const char*>(in.src) + in.pos;
    const std::size_t n = std::min(in.size - in.pos, ask_ahead_bytes);
    for (std::size_t at = 0; at < n; at += 64)
        __builtin_prefetch(src + at);
}

// A listing of plain bytes, or one after a UTF-8 mark: the bytes held from
// its start first, then the caller's. Whether a UTF-8 listing holds text,
// and so writes its mark, shows in its first byte after the mark.
int plain_step(engine& s, engine_out& out, engine_in& in, bool last) {
    if (s.mark_open) {
        if (in.pos == in.size && !last) return engine_more;
        s.mark_open = false;
        s.mark_due = in.pos < in.size && static_cast<const char*>(in.src)[in.pos] != '\x1A';
    }
    if (!put_mark(s, out)) return engine_more;
    ask_for(in);
    if (s.head_pos < s.head_size) {
        engine_in held{s.head, s.head_size, s.head_pos};
        const int answer = bytes_step(s.bytes, out, held, last && in.pos == in.size);
        s.head_pos = held.pos;
        if (answer != engine_more || s.head_pos < s.head_size) return answer;
    }
    return bytes_step(s.bytes, out, in, last);
}

// Copies encoded output into the caller's room.
void drain_wide(engine& s, engine_out& out) {
    const std::size_t n = std::min(s.wide_size - s.wide_pos, out.size - out.pos);
    if (n == 0) return;
    std::memcpy(static_cast<char*>(out.dst) + out.pos,
                s.utf16 + form_bytes + narrow_bytes + s.wide_pos, n);
    out.pos += n;
    s.wide_pos += n;
}

// A UTF-16 listing after its mark. Each round writes the encoded output
// left, decodes more input once the byte stream has taken all of the byte
// form before, lets the byte stream take of the byte form and write into
// the narrow room, and encodes what it wrote; a round that moves nothing
// waits for the caller. The listing holds text, and writes its mark, once
// a byte of its byte form is decoded.
int utf16_step(engine& s, engine_out& out, engine_in& in, bool last) {
    char* const form = s.utf16;
    char* const narrow = form + form_bytes;
    char* const wide = narrow + narrow_bytes;
    for (;;) {
        if (!put_mark(s, out)) return engine_more;
        drain_wide(s, out);
        if (s.wide_pos < s.wide_size) return engine_more;
        if (s.bytes_ended) return engine_end;
        bool moved = false;
        if (s.form_pos == s.form_size && !s.form_over) {
            const transcoded t = utf16_decode(s.decoder, static_cast<const char*>(in.src) + in.pos,
                                              in.size - in.pos, form, form_bytes);
            in.pos += t.read;
            s.form_pos = 0;
            s.form_size = t.written;
            // An odd last byte's escape needs two bytes of room; without
            // them it waits for the next round, which has all the room.
            if (last && in.pos == in.size && form_bytes - s.form_size >= 2) {
                s.form_size += utf16_decode_end(s.decoder, form + s.form_size);
                s.form_over = true;
            }
            moved = t.read > 0 || s.form_over;
            if (s.mark_open && s.form_size > 0) {
                s.mark_open = false;
                s.mark_due = true;
                if (!put_mark(s, out)) return engine_more;
            }
        }
        engine_in piece{form, s.form_size, s.form_pos};
        engine_out room{narrow, narrow_bytes, 0};
        const int answer = bytes_step(s.bytes, room, piece, s.form_over);
        moved = moved || piece.pos > s.form_pos || room.pos > 0;
        s.form_pos = piece.pos;
        s.wide_pos = 0;
        s.wide_size = utf16_encode(s.encoder, narrow, room.pos, wide);
        if (answer == engine_err_size) return engine_err_size;
        if (answer == engine_end) {
            s.wide_size += utf16_encode_end(s.encoder, wide + s.wide_size);
            s.bytes_ended = true;
        } else if (!moved) {
            return engine_more;
        }
    }
}

int listing_step(engine& s, engine_out& out, engine_in& in, bool last) {
    if (!read_head(s, in, last)) return engine_more;
    if (!is_utf16(s.encoding)) return plain_step(s, out, in, last);
    if (s.bytes.workers.wanted > 0) {
        // With workers, the units themselves go to them, after the mark.
        crew& c = s.bytes.workers;
        if (!crew_ready(c)) return engine_err_size;
        c.wide = true;
        c.big = s.encoding == text_encoding::utf16be;
        c.mark = encoding_mark(s.encoding);
        if (s.borrow_input && !c.direct) crew_borrow(c, out, c.mark.size());
        return crew_step(s.bytes, c, out, in, last);
    }
    if (s.utf16 == nullptr) {
        s.utf16 = static_cast<char*>(std::malloc(form_bytes + narrow_bytes + wide_bytes));
        if (s.utf16 == nullptr) return engine_err_size;
    }
    return utf16_step(s, out, in, last);
}

// An engine for one call, on up to `threads` threads (1: the caller's
// alone) in pieces of about `piece` bytes; nullptr when its memory cannot
// be had.
engine* one_call_engine(unsigned threads, std::size_t piece) {
    engine* const s = engine_create();
    if (s != nullptr && threads > 1) {
        engine_set_workers(*s, threads);
        engine_set_piece_bytes(*s, piece);
    }
    return s;
}

// What one call answers for the step it took over all of its input, which
// wants nothing more then but room; `size` is set to the bytes written at
// the end.
int one_call_answer(int answer, const engine_out& out, std::size_t& size) {
    if (answer == engine_more) return engine_err_room;
    if (answer == engine_end) size = out.pos;
    return answer;
}

// Rewrites the `n` bytes at `listing`, a listing of plain bytes or the
// bytes after a UTF-8 mark, its text ending at its first 0x1A and holding a
// byte before it, into the `capacity` bytes at `output`, setting `size` to
// how many it wrote: as a stream does, all of it handed over at once with
// the caller's room for its output, on up to `threads` threads (1: this
// one alone) in pieces of about `piece` bytes, which the workers read where
// they lie and whose output they copy into its place in the room. Where the
// stream cannot have its memory, the listing is rewritten in one pass on
// this thread, straight into the room, which takes none.
int rewrite_bytes(const char* listing, std::size_t n, char* output, std::size_t capacity,
                  unsigned threads, std::size_t piece, std::size_t& size) {
    int answer = engine_err_size;
    engine* const s = one_call_engine(threads, piece);
    if (s != nullptr) {
        byte_stream& b = s->bytes;
        b.text_seen = true;  // as the caller found: a byte before any 0x1A
        crew& c = b.workers;
        engine_out out{output, capacity, 0};
        if (c.wanted == 0 || crew_ready(c)) {
            if (c.wanted > 0) crew_borrow(c, out, 0);
            engine_in in{listing, n, 0};
            answer = one_call_answer(bytes_step(b, out, in, true), out, size);
        }
        engine_free(s);
    }
    if (answer != engine_err_size) return answer;
    text_out out;
    text_open_memory(output, capacity, out);
    pass_state state;
    rewrite_block(text_view(listing, n), state, out.span);
    rewrite_end(state, out.span);
    if (!text_close(out)) return engine_err_room;
    size = out.mem_used;
    return engine_end;
}

// Rewrites a UTF-16 listing as a stream does, all of it handed over at once
// with the caller's room for its output, on up to `threads` threads in
// pieces of about `piece` bytes of units: it is decoded, rewritten and
// encoded a piece at a time, in buffers that stay in the cache, where a
// listing decoded whole would first take memory for all of its text and of
// its output, and fill it.
int rewrite_utf16(const char* input, std::size_t n, char* output, std::size_t capacity,
                  unsigned threads, std::size_t piece, std::size_t& size) {
    engine* const s = one_call_engine(threads, piece);
    if (s == nullptr) return engine_err_size;
    s->borrow_input = true;
    engine_in in{input, n, 0};
    engine_out out{output, capacity, 0};
    const int answer = one_call_answer(engine_step(*s, out, in, true), out, size);
    engine_free(s);
    return answer;
}

}  // namespace

engine* engine_create() {
    void* mem = std::malloc(sizeof(engine));
    if (mem == nullptr) return nullptr;
    // The carry and the staging come with the first part pushed
    // (bytes_step): an engine whose input is attached never uses them.
    return new (mem) engine;
}

void engine_free(engine* s) {
    if (s == nullptr) return;
    detach(*s);
    crew_free(s->bytes.workers);
    std::free(s->bytes.carry);
    std::free(s->bytes.stage);
    std::free(s->utf16);
    s->~engine();
    std::free(s);
}

void engine_reset(engine& s) {
    listing_reset(s);
}

bool engine_set_workers(engine& s, unsigned workers) {
    if (s.begun) return false;
    s.bytes.workers.wanted = workers;
    return true;
}

bool engine_set_piece_bytes(engine& s, std::size_t bytes) {
    if (s.begun || bytes == 0 || bytes > crew_piece_bytes) return false;
    s.bytes.workers.piece = bytes;
    return true;
}

int engine_step(engine& s, engine_out& out, engine_in& in, bool last) {
    // A listing comes from the step's parts or from an attached input, not
    // both.
    if (s.attached) return engine_err_size;
    const std::size_t taken = in.pos;
    const int answer = listing_step(s, out, in, last);
    // A listing begins with its first byte taken, or with its end given.
    if (in.pos > taken || last) s.begun = true;
    if (answer != engine_more) listing_reset(s);
    return answer;
}

int engine_rewrite(const char* in, std::size_t n, char* out, std::size_t room, std::size_t& size) {
    std::size_t block;
    unsigned threads;
    stream_plan(static_cast<std::int64_t>(n), block, threads);
    // One call's UTF-16 pieces are as many bytes of units as a stream's
    // byte pieces (fill_piece); its byte pieces are the plan's blocks.
    std::size_t mark;
    bool maybe_more;
    const bool wide = is_utf16(encoding_of(in, n, mark, maybe_more));
    return engine_rewrite_planned(in, n, out, room, size, threads,
                                  wide ? crew_piece_bytes : std::min(block, crew_piece_bytes));
}

int engine_rewrite_planned(const char* in, std::size_t n, char* out, std::size_t room,
                           std::size_t& size, unsigned threads, std::size_t piece) {
    size = 0;
    std::size_t mark;
    bool maybe_more;
    const text_encoding enc = encoding_of(in, n, mark, maybe_more);
    if (is_utf16(enc)) return rewrite_utf16(in, n, out, room, threads, piece, size);
    // No text: nothing after the mark, or a 0x1A first.
    if (text_view(in + mark, n > mark ? 1 : 0).size == 0) return engine_err_size;
    if (room < mark) return engine_err_room;
    std::memcpy(out, in, mark);
    std::size_t written = 0;
    const int answer =
        rewrite_bytes(in + mark, n - mark, out + mark, room - mark, threads, piece, written);
    if (answer == engine_end) size = mark + written;
    return answer;
}

namespace {

// The answer for how reading the attached input ended.
int read_answer(read_status status) {
    switch (status) {
        case read_status::ok:
            return engine_more;
        case read_status::no_memory:
            return engine_err_size;
        case read_status::cannot_open:
        case read_status::read_failed:
            break;
    }
    return engine_err_read;
}

}  // namespace

int engine_attach(engine& s, text_reader& in) {
    if (s.begun) return engine_err_size;
    listing_reset(s);
    s.begun = true;
    s.attached = true;
    std::size_t block;
    unsigned threads;
    stream_plan(in.size, block, threads);
    int answer = read_answer(stream_begin(s.input, in, block, threads));
    if (answer == engine_more && !stream_has_text(s.input)) answer = engine_err_size;
    if (answer != engine_more) listing_reset(s);
    return answer;
}

bool engine_input_small(const engine& s) {
    if (!s.attached || s.input.in->at_end) return true;
    const std::int64_t size = s.input.in->size;
    return size >= 0 && static_cast<std::uint64_t>(size) < whole_listing_bytes;
}

int engine_step(engine& s, engine_sink& sink) {
    if (!s.attached) return engine_err_size;
    int answer;
    if (sink.out == nullptr) {
        answer = read_answer(stream_drain(s.input));
        if (answer == engine_more) answer = engine_err_sink;
    } else {
        answer = sink.whole_first ? read_answer(stream_load(s.input)) : engine_more;
        if (answer == engine_more && !sink.open(sink.owner)) answer = engine_err_sink;
        if (answer == engine_more) {
            text_encode_as(*sink.out, s.input.in->encoding);
            answer = read_answer(stream_rewrite(s.input, *sink.out));
            if (answer == engine_more) answer = engine_end;
        }
    }
    listing_reset(s);
    return answer;
}

}  // namespace peephole
