// SPDX-License-Identifier: MIT
#include "driver/stream.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "platform/thread.h"
#include "rewrite/rewrite.h"

// One block of the ring. The reader fills it, finds the last cut in it and
// moves what follows the cut into the next block; the piece before the cut
// is rewritten by a worker into `out`, or by the writer straight into the
// output, and then written. For a listing already in memory the slot's
// piece is a cut of that memory, and the slot has no input memory of its own.
struct stream_slot {
    char* in = nullptr;
    std::size_t in_room = 0;
    std::size_t in_size = 0;
    const char* piece = nullptr;  // the piece's text: `in`, or a cut of the listing
    std::size_t cut = 0;          // the piece is the first `cut` bytes at `piece`
    pass_state start;             // the pass's state where the piece begins
    bool last = false;            // the piece ends the listing
    // The piece is still to be read, `cut` bytes from this offset in the
    // file, by whoever rewrites it first; -1 once it is in `in`.
    std::int64_t at = -1;
    bool failed = false;  // reading the piece failed
    char* out = nullptr;  // a worker's rewriting of the piece
    std::size_t out_room = 0;
    std::size_t out_used = 0;
    bool in_memory = false;  // `out` holds the whole rewritten piece
    bool rewritten = false;
};

namespace {

// The pipeline's shared state. Every field below `lock` is read and written
// only with it held; a slot belongs to whoever its sequence number says:
// the reader up to `filled`, a worker from `taken` until it sets
// `rewritten`, the writer up to `written`, and the reader again once
// written. The slot for sequence number k is slots[k % slot_count].
struct pipeline {
    listing_stream* s;
    os_lock lock;
    os_cond reader_wait;  // a slot is free again
    os_cond worker_wait;  // a slot is filled, or the run is over
    os_cond writer_wait;  // a slot is filled or rewritten
    std::size_t filled = 0;
    std::size_t taken = 0;
    std::size_t written = 0;
    bool stop = false;     // the writer is done: the workers and the reader end
    bool failed = false;   // the writer met a piece that could not be read
    unsigned workers = 0;  // how many workers run; with none, the writer rewrites
    // The reader found no memory for a long line in the ring: once every
    // piece before `handover` is written, the run goes on in that slot
    // alone, on the caller's thread, with the ring's memory given back.
    bool handed_over = false;
    std::size_t handover = 0;
    // Whether the reader may leave pieces to be read at their offsets, and
    // the memory, of two blocks, it reads around each cut in to find it.
    bool at_offsets = false;
    char* window = nullptr;
};

// A worker and its stream on the slots' output memory, which writes straight
// into a slot's block. Each worker's stream has cache lines of its own, with
// room that nothing writes on either side: the pass updates its stream's
// fill line after line, and two workers' streams in one line made every
// worker's pass wait for the others' (5 MiB on two workers took half again
// as much processor time).
struct worker {
    pipeline* p;
    os_thread thread;
    char apart[128];
    text_out out;
    char after[128];
};

// Whether the whole input is in the first slot: nothing more is read.
bool whole_in_memory(const listing_stream& s) {
    return s.in == nullptr || s.in->at_end;
}

stream_slot& slot_for(const listing_stream& s, std::size_t seq) {
    return s.slots[seq % s.slot_count];
}

// Gives `buf` room for at least `want` bytes, keeping what it holds. The
// ring's buffers are of a few blocks each and are used again and again, so
// they are had on small pages: only what a run touches is faulted in, once,
// where large pages would make every touched 2 MiB resident.
bool reserve(char*& buf, std::size_t& room, std::size_t want) {
    if (want <= room) return true;
    if (buf == nullptr) {
        buf = static_cast<char*>(std::malloc(want));
        room = buf != nullptr ? want : 0;
        return buf != nullptr;
    }
    char* bigger = static_cast<char*>(std::realloc(buf, want));
    if (bigger == nullptr) return false;
    buf = bigger;
    room = want;
    return true;
}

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

// Fills the slot up to `want` bytes, or to the end of the input.
void fill(listing_stream& s, stream_slot& sl, std::size_t want) {
    while (sl.in_size < want && !s.in->at_end)
        sl.in_size += text_read(*s.in, sl.in + sl.in_size, want - sl.in_size);
    if (s.in->failed) s.status = read_status::read_failed;
}

// The room a slot of the ring has: its carry, of up to a block, and a block
// behind it. Only one slot at a time may have more, for a line longer than
// that, and only while every piece before it is written (see read_listing):
// so the ring takes its slots' room plus one long line's.
std::size_t usual_room(const listing_stream& s) {
    return s.block <= SIZE_MAX / 2 ? 2 * s.block : s.block;
}

// Gives back the room a slot grew for a long line, once what it holds fits
// the usual room again. A failed shrink only keeps the memory a while longer.
void give_back(const listing_stream& s, stream_slot& sl) {
    const std::size_t usual = usual_room(s);
    if (sl.in_room <= usual || sl.in_size > usual) return;
    char* smaller = static_cast<char*>(std::realloc(sl.in, usual));
    if (smaller == nullptr) return;
    sl.in = smaller;
    sl.in_room = usual;
}

void publish(pipeline& p, stream_slot& sl) {
    lock_take(p.lock);
    sl.rewritten = false;
    ++p.filled;
    cond_wake_one(p.worker_wait);
    cond_wake_one(p.writer_wait);
    lock_give(p.lock);
}

// Waits until the writer has written the pieces before sequence number
// `seq`. False when the writer is done before that (a piece ended the
// listing early, or could not be read): the reader then ends.
bool wait_written(pipeline& p, std::size_t seq) {
    lock_take(p.lock);
    while (p.written < seq && !p.stop)
        cond_wait(p.reader_wait, p.lock);
    const bool written = p.written >= seq;
    lock_give(p.lock);
    return written;
}

// Reads a piece the reader left to be read at its offset into the slot's
// input memory, which has room for it. A piece whose text ends short (at a
// 0x1A, or where the file now ends) ends the listing there.
void fetch(const listing_stream& s, stream_slot& sl) {
    if (sl.at < 0) return;
    const text_piece_read got = text_read_at(*s.in, sl.in, sl.cut, sl.at);
    sl.at = -1;
    sl.piece = sl.in;
    sl.failed = got.failed;
    if (got.ended) {
        sl.cut = got.size;
        sl.last = true;
    }
}

// Reading at offsets. A regular file of known size is read by the threads
// that rewrite it, each its own piece at its own offset, so that the copies
// out of the file go on side by side; the reader only finds where each piece
// ends, from a few lines read around the place a block past its start: the
// first cut at or after that place, which the line before it and the line
// after it decide. Where that takes more than a block either side of the
// place (a very long line), or the text ends there, the reader goes on front
// to back, as for a pipe, and comes back to offsets once a block ends at a
// cut again with much of the file left.

// The first cut at or after offset `x` of the file, with the pass's state
// there, given a cut `from` before `x`; read in windows around `x` that grow
// up to a block either side. -1 when there is none in that reach, or when the
// text ends or cannot be read in the window: reading front to back then
// settles it.
std::int64_t cut_at_offset(pipeline& p, std::int64_t from, std::int64_t x, pass_state& at) {
    const listing_stream& s = *p.s;
    for (std::size_t reach = s.block < 4096 ? s.block : 4096;; reach *= 8) {
        if (reach > s.block) reach = s.block;
        const std::int64_t w0 = x - from > static_cast<std::int64_t>(reach)
                                    ? x - static_cast<std::int64_t>(reach)
                                    : from;
        const std::size_t before = static_cast<std::size_t>(x - w0);
        const text_piece_read got = text_read_at(*s.in, p.window, before + reach, w0);
        if (got.ended) return -1;
        // The window must start at a line start: `from` is one; elsewhere
        // the text is taken from after its first LF, which must lie before
        // the line that ends just before `x`, so that line is whole.
        std::size_t skip = 0;
        const void* lf = nullptr;
        if (w0 > from && before > 1) lf = std::memchr(p.window, '\n', before - 1);
        if (w0 == from || lf != nullptr) {
            if (lf != nullptr)
                skip = static_cast<std::size_t>(static_cast<const char*>(lf) - p.window) + 1;
            const text_block buff{p.window + skip, got.size - skip};
            const std::size_t cut = rewrite_cut(buff, before - skip, true, at);
            if (cut != no_cut) return w0 + static_cast<std::int64_t>(skip + cut);
        }
        if (reach == s.block) return -1;
    }
}

// Hands out pieces to be read at their offsets, from the cut `pos` (with the
// pass's state `state` there) on, starting with sequence number `seq`, until
// the last piece of the file, or until a cut cannot be found at offsets.
// Returns false when the listing is handed out, or the writer is done; true
// with `seq`, `pos` and `state` where reading front to back must go on.
bool hand_out_offsets(pipeline& p, std::size_t& seq, std::int64_t& pos, pass_state& state) {
    listing_stream& s = *p.s;
    const std::int64_t usual = static_cast<std::int64_t>(usual_room(s));
    for (;; ++seq) {
        if (seq + 1 > s.slot_count && !wait_written(p, seq + 1 - s.slot_count)) return false;
        stream_slot& sl = slot_for(s, seq);
        sl.start = state;
        sl.at = pos;
        sl.failed = false;
        // The rest of the file, when a slot holds it, is the last piece; the
        // file may have grown or shrunk since it was opened, and it ends for
        // this run where it ends now.
        const std::int64_t size = file_size_hint(s.in->file);
        if (size < 0) {
            sl.at = -1;
            return true;
        }
        if (size - pos <= usual) {
            sl.cut = size > pos ? static_cast<std::size_t>(size - pos) : 0;
            sl.last = true;
            publish(p, sl);
            return false;
        }
        pass_state at;
        const std::int64_t cut =
            cut_at_offset(p, pos, pos + static_cast<std::int64_t>(s.block), at);
        if (cut < 0) {
            sl.at = -1;
            return true;
        }
        sl.cut = static_cast<std::size_t>(cut - pos);
        sl.last = false;
        publish(p, sl);
        pos = cut;
        state = at;
    }
}

// The reader: fills slot after slot, from the first, which stream_begin has
// begun to fill, and publishes each once the next holds its carry. A slot
// that needs more than its usual room, for a line longer than a block or so,
// is grown only once every piece before it is written: the ring then holds
// nothing but that line, whose piece the writer rewrites straight into the
// output, and the reader waits until it is written before it moves the rest
// on and gives the room back. So however long the lines and however many
// the threads, one long line is in memory at a time. A failure to read, or
// to find memory for a long line, ends the listing where it stands; the run
// then throws its output away. Where the input can be read at offsets, the
// reader hands out pieces to be read there (hand_out_offsets) whenever a
// block ends at a cut with more than a few blocks of the file left.
void read_listing(void* arg) {
    pipeline& p = *static_cast<pipeline*>(arg);
    listing_stream& s = *p.s;
    const std::size_t usual = usual_room(s);
    for (std::size_t seq = 0;; ++seq) {
        stream_slot& sl = slot_for(s, seq);
        std::size_t want = sl.in_size + s.block;
        bool alone = false;  // every piece before this one is written
        pass_state at;
        std::size_t cut = no_cut;
        for (;;) {
            if (want > usual && !alone) {
                if (!wait_written(p, seq)) return;
                alone = true;
            }
            if (!reserve(sl.in, sl.in_room, want)) {
                if (!alone) {
                    s.status = read_status::no_memory;
                    break;
                }
                lock_take(p.lock);
                p.handed_over = true;
                p.handover = seq;
                cond_wake_one(p.writer_wait);
                lock_give(p.lock);
                return;
            }
            fill(s, sl, want);
            if (s.in->at_end) break;
            cut = last_cut(sl, at);
            if (cut != no_cut) break;
            // No cut: a line runs past the slot, which grows to take it.
            if (want > SIZE_MAX / 2) {
                s.status = read_status::no_memory;
                break;
            }
            want *= 2;
        }
        sl.piece = sl.in;
        sl.at = -1;
        sl.failed = false;
        if (cut == no_cut) {
            sl.cut = sl.in_size;
            sl.last = true;
            publish(p, sl);
            return;
        }
        sl.cut = cut;
        sl.last = false;
        stream_slot& next = slot_for(s, seq + 1);
        const std::size_t rest = sl.in_size - cut;
        if (!alone) {
            // From the cut on, the pieces can be read at their offsets when
            // much of the file is left after it.
            std::int64_t pos = s.in->offset - static_cast<std::int64_t>(rest);
            if (p.at_offsets &&
                file_size_hint(s.in->file) - pos > 4 * static_cast<std::int64_t>(usual)) {
                publish(p, sl);
                ++seq;
                pass_state state = at;
                if (!hand_out_offsets(p, seq, pos, state)) return;
                // Front to back again from the cut where offsets gave up,
                // once every piece before it is read and written (on Windows
                // a read at an offset moves the file's position).
                if (!wait_written(p, seq)) return;
                stream_slot& again = slot_for(s, seq);
                if (!text_seek(*s.in, pos)) {
                    again.cut = 0;
                    again.last = true;
                    again.failed = true;
                    publish(p, again);
                    return;
                }
                again.in_size = 0;
                again.start = state;
                --seq;
                continue;
            }
            // The slot is of the usual room, and so is the next, which takes
            // the carry once the writer is done with it.
            if (seq + 2 > s.slot_count && !wait_written(p, seq + 2 - s.slot_count)) return;
            std::memcpy(next.in, sl.in + cut, rest);
            next.in_size = rest;
            next.start = at;
            publish(p, sl);
            continue;
        }
        publish(p, sl);
        if (!wait_written(p, seq + 1)) return;
        if (rest <= next.in_room) {
            std::memcpy(next.in, sl.in + cut, rest);
            sl.in_size = 0;
            give_back(s, sl);
        } else {
            // The rest is a long line too: it keeps the grown room, which
            // the two slots trade, so the line is not copied.
            std::memmove(sl.in, sl.in + cut, rest);
            std::swap(sl.in, next.in);
            std::swap(sl.in_room, next.in_room);
        }
        next.in_size = rest;
        next.start = at;
    }
}

// The reader of a listing already whole in the first slot: hands out cuts of
// it, of about a block each, as pieces for the ring's slots, copying nothing.
// A slot is reused once the writer has written the piece it held.
void cut_listing(void* arg) {
    pipeline& p = *static_cast<pipeline*>(arg);
    listing_stream& s = *p.s;
    const text_block all{s.slots[0].in, s.slots[0].in_size};
    pass_state state;
    std::size_t from = 0;
    for (std::size_t seq = 0;; ++seq) {
        if (seq + 1 > s.slot_count && !wait_written(p, seq + 1 - s.slot_count)) return;
        stream_slot& sl = slot_for(s, seq);
        pass_state at;
        const std::size_t ask = all.size - from > s.block ? from + s.block : all.size;
        const std::size_t cut = rewrite_cut(all, ask, false, at);
        sl.piece = all.text + from;
        sl.cut = cut - from;
        sl.start = state;
        sl.last = cut == all.size;
        publish(p, sl);
        if (sl.last) return;
        from = cut;
        state = at;
    }
}

// Rewrites the slot's piece into `out`, ending the listing after the last.
void rewrite_piece(const stream_slot& sl, text_out& out) {
    pass_state state = sl.start;
    if (sl.cut > 0) rewrite_block(text_block{sl.piece, sl.cut}, state, out);
    if (sl.last) rewrite_end(state, out);
}

// The output room a slot needs for any piece of the usual room: no line
// comes out more than twice as long as it went in (a bare LF becomes CR LF;
// merging and folding only shorten), and the piece's start and the
// listing's end add a line break each.
std::size_t out_room_for(std::size_t piece) {
    return piece <= (SIZE_MAX - 8) / 2 ? 2 * piece + 8 : SIZE_MAX;
}

// A worker rewrites pieces into their slots' memory, in the order they were
// filled. A piece larger than that memory (a long line, or a slot whose
// memory could not be had) is left to the writer, which rewrites it
// straight into the output, so that its output never waits in memory.
// Workers take no memory of their own: each thread that allocates would
// get an arena of the C library's, with its own reserve of address space.
void rewrite_pieces(void* arg) {
    worker& w = *static_cast<worker*>(arg);
    pipeline& p = *w.p;
    const listing_stream& s = *p.s;
    lock_take(p.lock);
    for (;;) {
        while (p.taken >= p.filled && !p.stop)
            cond_wait(p.worker_wait, p.lock);
        if (p.taken >= p.filled) break;
        stream_slot& sl = slot_for(s, p.taken++);
        lock_give(p.lock);
        sl.in_memory = false;
        fetch(s, sl);
        if (!sl.failed && out_room_for(sl.cut) <= sl.out_room) {
            text_open_memory(sl.out, sl.out_room, w.out);
            rewrite_piece(sl, w.out);
            sl.in_memory = text_close(w.out);
            sl.out_used = w.out.mem_used;
        }
        lock_take(p.lock);
        sl.rewritten = true;
        cond_wake_one(p.writer_wait);
    }
    lock_give(p.lock);
}

// The writer, on the caller's thread: writes the pieces in order, each as a
// worker left it, or rewritten here when it did not fit a slot's memory or
// when no worker could be started; until the last piece, or until every
// piece before a handover is written.
void write_pieces(pipeline& p, text_out& out) {
    const listing_stream& s = *p.s;
    bool failed = false;
    for (bool last = false; !last;) {
        lock_take(p.lock);
        stream_slot& sl = slot_for(s, p.written);
        bool mine = false;
        for (;;) {
            if (p.written < p.filled) {
                if (p.workers == 0 && p.taken == p.written) {
                    ++p.taken;
                    mine = true;
                    break;
                }
                if (sl.rewritten) break;
            } else if (p.handed_over) {
                break;
            }
            cond_wait(p.writer_wait, p.lock);
        }
        const bool handed_over = p.written == p.filled;
        lock_give(p.lock);
        if (handed_over) break;
        fetch(s, sl);
        // A piece that cannot be read: nothing from it on is written, and
        // the run ends with the read error.
        failed = sl.failed;
        if (failed) break;
        if (!mine && sl.in_memory)
            text_put_block(out, sl.out, sl.out_used);
        else
            rewrite_piece(sl, out);
        last = sl.last;
        lock_take(p.lock);
        ++p.written;
        cond_wake_one(p.reader_wait);
        lock_give(p.lock);
    }
    lock_take(p.lock);
    p.stop = true;
    p.failed = failed;
    cond_wake_all(p.worker_wait);
    cond_wake_all(p.reader_wait);
    lock_give(p.lock);
}

// The stream on the caller's thread alone, in one slot: read, rewrite
// straight into the output, move the rest to the slot's start. On one
// processor the threads would only add their hand-offs and a copy of every
// piece's output; and where no thread, or no memory for the ring, can be
// had, the run goes on here, needing no more than the first block (and the
// room of a line longer than it).
read_status stream_in_turn(listing_stream& s, text_out& out) {
    stream_slot& sl = s.slots[0];
    pass_state state = sl.start;
    while (!whole_in_memory(s)) {
        std::size_t want = sl.in_size + s.block;
        // Without the memory for a whole block behind the carry, what room
        // the slot has is read into; it grows only for a line that needs it.
        if (!reserve(sl.in, sl.in_room, want)) want = sl.in_room;
        pass_state at;
        std::size_t cut = no_cut;
        for (;;) {
            fill(s, sl, want);
            if (s.in->at_end) break;
            cut = last_cut(sl, at);
            if (cut != no_cut) break;
            if (want > SIZE_MAX / 2 || !reserve(sl.in, sl.in_room, 2 * want)) {
                s.status = read_status::no_memory;
                return s.status;
            }
            want *= 2;
        }
        if (cut == no_cut) break;
        rewrite_block(text_block{sl.in, cut}, state, out);
        sl.in_size -= cut;
        std::memmove(sl.in, sl.in + cut, sl.in_size);
        give_back(s, sl);
    }
    if (sl.in_size > 0) rewrite_block(text_block{sl.in, sl.in_size}, state, out);
    rewrite_end(state, out);
    return s.status;
}

// Frees the memory of the slots from `first` on, which the run will not
// use; with `first` 0, all but the first slot's input, which holds the
// listing read so far.
void free_slots(listing_stream& s, unsigned first) {
    for (unsigned i = first; i < s.slot_count; ++i) {
        stream_slot& sl = s.slots[i];
        std::free(sl.out);
        sl.out = nullptr;
        sl.out_room = 0;
        if (i == 0) continue;
        std::free(sl.in);
        sl.in = nullptr;
        sl.in_room = 0;
    }
}

bool pipeline_init(pipeline& p) {
    const bool made = lock_init(p.lock) && cond_init(p.reader_wait) && cond_init(p.worker_wait) &&
                      cond_init(p.writer_wait);
    return made;
}

void pipeline_free(pipeline& p) {
    cond_free(p.writer_wait);
    cond_free(p.worker_wait);
    cond_free(p.reader_wait);
    lock_free(p.lock);
}

}  // namespace

void stream_plan(std::int64_t size, std::size_t& block, unsigned& threads) {
    threads = thread_count_up_to(most_threads);
    block = stream_block_bytes;
    if (size < 0) return;
    // A listing this small is done sooner by one pass on the caller's thread
    // than threads can be started and handed blocks: it goes through one
    // small block at a time there (or, when smaller still, is read whole in
    // the first), which stays in the cache from the read to the pass.
    if (static_cast<std::size_t>(size) < whole_listing_bytes) {
        block = static_cast<std::size_t>(size) < small_block_bytes
                    ? static_cast<std::size_t>(size) + 1
                    : small_block_bytes;
        threads = 1;
        return;
    }
    if (static_cast<std::size_t>(size) / (2 * threads) < block) block = small_block_bytes;
    const std::size_t pieces = static_cast<std::size_t>(size) / block + 1;
    if (pieces < threads) threads = static_cast<unsigned>(pieces);
}

namespace {

// Room for the ring's slots, had before any thread starts.
bool make_slots(listing_stream& s, std::size_t block, unsigned threads) {
    s.block = block > 0 ? block : 1;
    s.threads = threads > 0 ? threads : 1;
    // Enough slots that every worker has one to rewrite while the reader
    // fills one and the writer writes another; more only add memory that
    // must be touched for the first time, which costs as much as it saves.
    s.slot_count = s.threads + 2;
    s.slots = static_cast<stream_slot*>(std::malloc(s.slot_count * sizeof(stream_slot)));
    if (s.slots == nullptr) return false;
    for (unsigned i = 0; i < s.slot_count; ++i)
        new (&s.slots[i]) stream_slot{};
    return true;
}

}  // namespace

read_status stream_begin(listing_stream& s, text_reader& in, std::size_t block, unsigned threads) {
    s = listing_stream{};
    s.in = &in;
    s.size_known = in.size >= 0;
    if (!make_slots(s, block, threads)) return read_status::no_memory;
    stream_slot& first = s.slots[0];
    if (!reserve(first.in, first.in_room, s.block)) return read_status::no_memory;
    fill(s, first, s.block);
    return s.status;
}

void stream_over(listing_stream& s, const text_block& text, std::size_t block, unsigned threads) {
    s = listing_stream{};
    s.borrowed = true;
    s.size_known = true;
    if (!make_slots(s, block, threads)) {
        s.status = read_status::no_memory;
        return;
    }
    // The slot only reads the listing: nothing writes through `in` or
    // frees it, as `borrowed` says.
    s.slots[0].in = const_cast<char*>(text.text);
    s.slots[0].in_size = text.size;
}

text_block stream_first(const listing_stream& s) {
    if (s.slots == nullptr) return text_block{};
    return text_block{s.slots[0].in, s.slots[0].in_size};
}

read_status stream_rewrite(listing_stream& s, text_out& out) {
    if (s.slots == nullptr) return s.status;
    // A listing whole in memory is cut where it lies, into pieces of about a
    // block: it takes no more threads than it has pieces.
    const bool loaded = whole_in_memory(s);
    unsigned threads = s.threads;
    if (loaded) {
        const std::size_t pieces = s.slots[0].in_size / s.block + 1;
        if (pieces < threads) threads = static_cast<unsigned>(pieces);
    }
    if (threads == 1) return stream_in_turn(s, out);
    // The ring's memory is had before any thread starts, slot by slot: the
    // run goes on with the slots it gets, and needs at least three (one to
    // read into, one to rewrite, one to write) to go on threads; with fewer
    // it goes on in one slot on this thread. A listing in memory needs only
    // the slots' output memory, of the same room: its pieces run from a
    // block on to the first cut, so a slot for a block alone would leave
    // every piece to the writer.
    const std::size_t room = usual_room(s);
    unsigned ready = 0;
    while (ready < s.slot_count &&
           (loaded || reserve(s.slots[ready].in, s.slots[ready].in_room, room)) &&
           reserve(s.slots[ready].out, s.slots[ready].out_room, out_room_for(room)))
        ++ready;
    if (ready < 3) {
        free_slots(s, 0);
        return stream_in_turn(s, out);
    }
    free_slots(s, ready);
    s.slot_count = ready;
    const unsigned wanted = threads < ready - 2 ? threads : ready - 2;
    pipeline p;
    p.s = &s;
    if (!loaded && text_can_read_at(*s.in) && s.block <= SIZE_MAX / 2) {
        p.window = static_cast<char*>(std::malloc(2 * s.block));
        p.at_offsets = p.window != nullptr;
    }
    worker** workers = static_cast<worker**>(std::malloc(wanted * sizeof(worker*)));
    os_thread reader;
    if (workers == nullptr || !pipeline_init(p) ||
        !thread_start(reader, loaded ? cut_listing : read_listing, &p)) {
        std::free(workers);
        std::free(p.window);
        pipeline_free(p);
        free_slots(s, 0);
        return stream_in_turn(s, out);
    }
    // As many workers as memory and threads can be had for, down to none:
    // then the writer rewrites every piece itself.
    unsigned started = 0;
    for (; started < wanted; ++started) {
        void* mem = std::malloc(sizeof(worker));
        if (mem == nullptr) break;
        workers[started] = new (mem) worker;
        workers[started]->p = &p;
        if (!thread_start(workers[started]->thread, rewrite_pieces, workers[started])) {
            std::free(mem);
            break;
        }
    }
    lock_take(p.lock);
    p.workers = started;
    lock_give(p.lock);
    write_pieces(p, out);
    thread_join(reader);
    for (unsigned i = 0; i < started; ++i) {
        thread_join(workers[i]->thread);
        std::free(workers[i]);
    }
    std::free(workers);
    std::free(p.window);
    pipeline_free(p);
    if (p.failed) s.status = read_status::read_failed;
    if (!p.handed_over) return s.status;
    // The slot the reader stopped in becomes the first, and the rest of the
    // ring's memory goes back before the run goes on with it alone.
    stream_slot& from = slot_for(s, p.handover);
    if (&from != &s.slots[0]) std::swap(from, s.slots[0]);
    free_slots(s, 0);
    return stream_in_turn(s, out);
}

read_status stream_load(listing_stream& s) {
    if (whole_in_memory(s)) return s.status;
    stream_slot& first = s.slots[0];
    if (s.status == read_status::ok)
        s.status = text_read_rest(*s.in, first.in, first.in_size, first.in_room);
    // A listing whose size was not known when the stream was planned (a
    // pipe's) is planned again now that it is: a small one then takes no
    // thread. The plan never takes more than the stream was given.
    if (s.status == read_status::ok && !s.size_known) {
        std::size_t block;
        unsigned threads;
        stream_plan(static_cast<std::int64_t>(first.in_size), block, threads);
        if (block < s.block) s.block = block;
        if (threads < s.threads) s.threads = threads;
        s.size_known = true;
    }
    return s.status;
}

read_status stream_drain(listing_stream& s) {
    if (s.in == nullptr) return s.status;
    stream_slot& first = s.slots[0];
    while (s.status == read_status::ok && !s.in->at_end) {
        first.in_size = 0;
        fill(s, first, first.in_room);
    }
    return s.status;
}

void stream_end(listing_stream& s) {
    for (unsigned i = 0; s.slots != nullptr && i < s.slot_count; ++i) {
        if (i > 0 || !s.borrowed) std::free(s.slots[i].in);
        std::free(s.slots[i].out);
    }
    std::free(s.slots);
    s.slots = nullptr;
}
