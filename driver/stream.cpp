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
// output, and then written.
struct stream_slot {
    char* in = nullptr;
    std::size_t in_room = 0;
    std::size_t in_size = 0;
    std::size_t cut = 0;  // the piece is the first `cut` bytes
    pass_state start;     // the pass's state where the piece begins
    bool last = false;    // the piece ends the listing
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
    bool stop = false;     // the writer is done: the workers end
    unsigned workers = 0;  // how many workers run; with none, the writer rewrites
};

// A worker's own stream on the slots' output memory; it is large, so it
// lives on the heap with the worker.
struct worker {
    pipeline* p;
    os_thread thread;
    text_out out;
};

stream_slot& slot_for(const listing_stream& s, std::size_t seq) {
    return s.slots[seq % s.slot_count];
}

// Gives `buf` room for at least `want` bytes, keeping what it holds. A
// fresh buffer is one for large pages: the ring's buffers are first touched
// while the listing streams through them, and with small pages that costs
// more than reading the listing.
bool reserve(char*& buf, std::size_t& room, std::size_t want) {
    if (want <= room) return true;
    if (buf == nullptr) {
        buf = static_cast<char*>(file_alloc_block(want));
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
// starts near the end and goes back only when it finds none there.
std::size_t last_cut(const stream_slot& sl, pass_state& at) {
    const text_block buff{sl.in, sl.in_size};
    std::size_t back = 4096;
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

// Moves the bytes after the cut of `from` to the start of `to`, which is
// free, with room behind them for a block. A large carry (a long line) is
// not copied: the two slots trade buffers, and the piece, which is small,
// is copied instead; so a long line is in memory once.
bool carry(const listing_stream& s, stream_slot& from, stream_slot& to) {
    const std::size_t rest = from.in_size - from.cut;
    const std::size_t want = rest + s.block;
    // A buffer grown for a long line earlier goes back to the usual size.
    if (to.in_room > 4 * want && to.in_room > 4 * s.block) {
        std::free(to.in);
        to.in = nullptr;
        to.in_room = 0;
    }
    if (rest > from.cut && rest > s.block) {
        char* const big = from.in;
        const std::size_t big_room = from.in_room;
        from.in = to.in;
        from.in_room = to.in_room;
        if (!reserve(from.in, from.in_room, from.cut)) {
            to.in = from.in;
            to.in_room = from.in_room;
            from.in = big;
            from.in_room = big_room;
            return false;
        }
        std::memcpy(from.in, big, from.cut);
        std::memmove(big, big + from.cut, rest);
        to.in = big;
        to.in_room = big_room;
    } else {
        if (!reserve(to.in, to.in_room, want)) return false;
        std::memcpy(to.in, from.in + from.cut, rest);
    }
    to.in_size = rest;
    return reserve(to.in, to.in_room, want);
}

void publish(pipeline& p, stream_slot& sl) {
    lock_take(p.lock);
    sl.rewritten = false;
    ++p.filled;
    cond_wake_one(p.worker_wait);
    cond_wake_one(p.writer_wait);
    lock_give(p.lock);
}

// The reader: fills slot after slot, from the first, which stream_begin has
// begun to fill, and publishes each once the next holds its carry. A
// failure to read, or to find memory for a long line, ends the listing
// where it stands; the run then throws its output away.
void read_listing(void* arg) {
    pipeline& p = *static_cast<pipeline*>(arg);
    listing_stream& s = *p.s;
    std::size_t want = s.block;
    for (std::size_t seq = 0;; ++seq) {
        stream_slot& sl = slot_for(s, seq);
        pass_state at;
        std::size_t cut = no_cut;
        for (;;) {
            fill(s, sl, want);
            if (s.in->at_end) break;
            cut = last_cut(sl, at);
            if (cut != no_cut) break;
            // No cut: a line runs past the slot, which grows to take it.
            if (want > SIZE_MAX / 2 || !reserve(sl.in, sl.in_room, 2 * want)) {
                s.status = read_status::no_memory;
                break;
            }
            want *= 2;
        }
        if (cut == no_cut) {
            sl.cut = sl.in_size;
            sl.last = true;
            publish(p, sl);
            return;
        }
        sl.cut = cut;
        sl.last = false;
        stream_slot& next = slot_for(s, seq + 1);
        lock_take(p.lock);
        while (seq + 1 >= p.written + s.slot_count)
            cond_wait(p.reader_wait, p.lock);
        lock_give(p.lock);
        if (!carry(s, sl, next)) {
            s.status = read_status::no_memory;
            sl.cut = sl.in_size;
            sl.last = true;
            publish(p, sl);
            return;
        }
        next.start = at;
        want = next.in_size + s.block;
        publish(p, sl);
    }
}

// Rewrites the slot's piece into `out`, ending the listing after the last.
void rewrite_piece(const stream_slot& sl, text_out& out) {
    pass_state state = sl.start;
    if (sl.cut > 0) rewrite_block(text_block{sl.in, sl.cut}, state, out);
    if (sl.last) rewrite_end(state, out);
}

// A worker rewrites pieces into their slots' memory, in the order they were
// filled. A piece much larger than a block (a long line) is left to the
// writer, which rewrites it straight into the output, so that its output
// never waits in memory.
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
        // No line comes out more than twice as long as it went in (a bare LF
        // becomes CR LF; merging and folding only shorten), and the piece's
        // start and the listing's end add a line break each.
        const std::size_t need = 2 * sl.cut + 8;
        sl.in_memory = false;
        if (sl.cut <= 2 * s.block && reserve(sl.out, sl.out_room, need)) {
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
// when no worker could be started.
void write_pieces(pipeline& p, text_out& out) {
    const listing_stream& s = *p.s;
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
            }
            cond_wait(p.writer_wait, p.lock);
        }
        lock_give(p.lock);
        if (!mine && sl.in_memory)
            text_put(out, sl.out, sl.out_used);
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
    cond_wake_all(p.worker_wait);
    lock_give(p.lock);
}

// The stream on the caller's thread alone, block after block: read, rewrite
// straight into the output, carry the rest into the other block. On one
// processor the threads would only add their hand-offs and a copy of every
// piece's output; and where no thread can be started, the memory still stays
// bounded.
read_status stream_in_turn(listing_stream& s, text_out& out) {
    stream_slot* sl = &s.slots[0];
    stream_slot* next = &s.slots[1];
    pass_state state;
    std::size_t want = s.block;
    for (;;) {
        fill(s, *sl, want);
        if (s.in->at_end) break;
        pass_state at;
        const std::size_t cut = last_cut(*sl, at);
        if (cut == no_cut) {
            if (want > SIZE_MAX / 2 || !reserve(sl->in, sl->in_room, 2 * want)) {
                s.status = read_status::no_memory;
                break;
            }
            want *= 2;
            continue;
        }
        rewrite_block(text_block{sl->in, cut}, state, out);
        sl->cut = cut;
        if (!carry(s, *sl, *next)) {
            s.status = read_status::no_memory;
            return s.status;
        }
        std::swap(sl, next);
        want = sl->in_size + s.block;
    }
    if (sl->in_size > 0) rewrite_block(text_block{sl->in, sl->in_size}, state, out);
    rewrite_end(state, out);
    return s.status;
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
    // than threads can be started and handed blocks: it is read whole, in
    // the first block, and rewritten there.
    if (static_cast<std::size_t>(size) < whole_listing_bytes) {
        block = static_cast<std::size_t>(size) + 1;
        threads = 1;
        return;
    }
    if (static_cast<std::size_t>(size) / (2 * threads) < block) block = small_block_bytes;
    const std::size_t pieces = static_cast<std::size_t>(size) / block + 1;
    if (pieces < threads) threads = static_cast<unsigned>(pieces);
}

read_status stream_begin(listing_stream& s, text_reader& in, std::size_t block, unsigned threads) {
    s = listing_stream{};
    s.in = &in;
    s.block = block > 0 ? block : 1;
    s.threads = threads > 0 ? threads : 1;
    // Enough slots that every worker has one to rewrite while the reader
    // fills one and the writer writes another; more only add memory that
    // must be touched for the first time, which costs as much as it saves.
    s.slot_count = s.threads + 2;
    s.slots = static_cast<stream_slot*>(std::malloc(s.slot_count * sizeof(stream_slot)));
    if (s.slots == nullptr) return read_status::no_memory;
    for (unsigned i = 0; i < s.slot_count; ++i)
        new (&s.slots[i]) stream_slot{};
    stream_slot& first = s.slots[0];
    if (!reserve(first.in, first.in_room, s.block)) return read_status::no_memory;
    fill(s, first, s.block);
    return s.status;
}

text_block stream_first(const listing_stream& s) {
    return text_block{s.slots[0].in, s.slots[0].in_size};
}

read_status stream_rewrite(listing_stream& s, text_out& out) {
    // A listing that fits in the first block needs no threads.
    if (s.in->at_end) {
        rewrite_listing(stream_first(s), out);
        return s.status;
    }
    if (s.threads == 1) return stream_in_turn(s, out);
    pipeline p;
    p.s = &s;
    worker* workers = static_cast<worker*>(std::malloc(s.threads * sizeof(worker)));
    os_thread reader;
    if (workers == nullptr || !pipeline_init(p) || !thread_start(reader, read_listing, &p)) {
        std::free(workers);
        pipeline_free(p);
        return stream_in_turn(s, out);
    }
    unsigned started = 0;
    for (; started < s.threads; ++started) {
        new (&workers[started]) worker;
        workers[started].p = &p;
        if (!thread_start(workers[started].thread, rewrite_pieces, &workers[started])) break;
    }
    // With no worker at all, the writer rewrites every piece itself.
    lock_take(p.lock);
    p.workers = started;
    lock_give(p.lock);
    write_pieces(p, out);
    thread_join(reader);
    for (unsigned i = 0; i < started; ++i)
        thread_join(workers[i].thread);
    std::free(workers);
    pipeline_free(p);
    return s.status;
}

read_status stream_load(listing_stream& s) {
    stream_slot& first = s.slots[0];
    if (s.status == read_status::ok)
        s.status = text_read_rest(*s.in, first.in, first.in_size, first.in_room);
    return s.status;
}

read_status stream_drain(listing_stream& s) {
    stream_slot& first = s.slots[0];
    while (s.status == read_status::ok && !s.in->at_end) {
        first.in_size = 0;
        fill(s, first, first.in_room);
    }
    return s.status;
}

void stream_end(listing_stream& s) {
    for (unsigned i = 0; s.slots != nullptr && i < s.slot_count; ++i) {
        std::free(s.slots[i].in);
        std::free(s.slots[i].out);
    }
    std::free(s.slots);
    s.slots = nullptr;
}
