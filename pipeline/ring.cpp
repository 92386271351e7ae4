// SPDX-License-Identifier: MIT
#include "pipeline/ring.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "pipeline/plan.h"
#include "pipeline/wide.h"
#include "rewrite/rewrite.h"

namespace peephole {

bool slot_reserve(char*& buf, std::size_t& room, std::size_t want) {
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

bool slot_scratch(char*& buf, std::size_t& room, std::size_t want) {
    if (want <= room) return true;
    const std::size_t slack = want / 8;
    const std::size_t ask = want <= SIZE_MAX - slack ? want + slack : want;
    char* fresh = static_cast<char*>(std::malloc(ask));
    if (fresh == nullptr) return false;
    std::free(buf);
    buf = fresh;
    room = ask;
    return true;
}

bool ring_wait_written(ring& r, std::size_t seq) {
    if (!r.threaded) return r.written >= seq;
    lock_take(r.lock);
    while (r.written < seq && !r.stop)
        cond_wait(r.source_wait, r.lock);
    const bool written = r.written >= seq;
    lock_give(r.lock);
    return written;
}

stream_slot* ring_claim(ring& r, std::size_t seq) {
    if (seq + 1 > r.slot_count && !ring_wait_written(r, seq + 1 - r.slot_count)) return nullptr;
    return &ring_slot(r, seq);
}

void ring_publish(ring& r, stream_slot& sl) {
    if (!r.threaded) {
        sl.rewritten = false;
        ++r.filled;
        return;
    }
    lock_take(r.lock);
    sl.rewritten = false;
    ++r.filled;
    cond_wake_one(r.worker_wait);
    cond_wake_one(r.writer_wait);
    lock_give(r.lock);
}

void ring_hand_over(ring& r, std::size_t seq) {
    lock_take(r.lock);
    r.handed_over = true;
    r.handover = seq;
    cond_wake_one(r.writer_wait);
    lock_give(r.lock);
}

void ring_rewrite_piece(const piece& p, text_out& out) {
    pass_state state = p.start;
    if (p.size > 0) rewrite_block(text_block{p.text, p.size}, state, out.span);
    if (p.last) rewrite_end(state, out.span);
}

// A worker and its stream on the slots' output memory, which writes straight
// into a slot's block. Each worker's stream has cache lines of its own, with
// room that nothing writes on either side: the pass updates its stream's
// fill line after line, and two workers' streams in one line would make
// every worker's pass wait for the others'.
struct ring_worker {
    ring* r;
    os_thread thread;
    char apart[128];
    text_out out;
    char after[128];
};

namespace {

// Rewrites a piece of units into the slot's memory, which the source gave
// the room for it. A piece read at its offset may hold the U+001A that ends
// the text: it is then the last.
void rewrite_units(stream_slot& sl) {
    if (wide_rewrite(sl).ended) sl.p.last = true;
}

// Writes a piece of units, rewritten already unless `rewrite`: its output is
// encoded, and goes out as it is.
void write_units(stream_slot& sl, text_out& out, bool rewrite) {
    if (rewrite) rewrite_units(sl);
    text_put_encoded(out, sl.out, sl.out_used);
}

// The source's thread: makes pieces until the last, or until the writer is
// done or the source hands over.
void make_pieces(void* arg) {
    ring& r = *static_cast<ring*>(arg);
    for (std::size_t seq = 0; r.source.make(r.source.state, r, seq); ++seq) {
    }
}

// A worker rewrites pieces, in the order they were filled, until the ring
// stops: through the caller's rewrite when it has one, else into their
// slots' memory. A piece larger than that memory (a long line, or a slot
// whose memory could not be had) is then left to the writer, which rewrites
// it straight into the output, so that its output never waits in memory.
// Workers take no memory of their own: each thread that allocates would
// get an arena of the C library's, with its own reserve of address space.
void rewrite_pieces(void* arg) {
    ring_worker& w = *static_cast<ring_worker*>(arg);
    ring& r = *w.r;
    lock_take(r.lock);
    for (;;) {
        while (r.taken >= r.filled && !r.stop)
            cond_wait(r.worker_wait, r.lock);
        if (r.stop) break;
        const std::size_t seq = r.taken++;
        stream_slot& sl = ring_slot(r, seq);
        lock_give(r.lock);
        if (r.own.rewrite != nullptr) {
            r.own.rewrite(r.own.state, seq, sl);
        } else {
            sl.in_memory = false;
            r.source.fetch(r.source.state, sl);
            if (sl.p.wide) {
                rewrite_units(sl);
                sl.in_memory = true;
            } else if (!sl.failed && plan_out_room(sl.p.size) <= sl.out_room) {
                text_open_memory(sl.out, sl.out_room, w.out);
                ring_rewrite_piece(sl.p, w.out);
                sl.in_memory = text_close(w.out);
                sl.out_used = w.out.mem_used;
            }
        }
        lock_take(r.lock);
        sl.rewritten = true;
        cond_wake_one(r.writer_wait);
    }
    lock_give(r.lock);
}

// The writer, on the caller's thread: writes the pieces in order, each as a
// worker left it, or rewritten here, straight into the output, when it did
// not fit a slot's memory or when no worker has taken it yet (so the writer
// never waits for a worker to wake for the piece it needs next, and a ring
// whose workers could not be started goes on without them); until the last
// piece, or until every piece before a handover is written. It drives the
// ring through the same calls as a caller that makes its pieces itself
// (ring_oldest, ring_wait_rewritten, ring_wrote), waiting besides for the
// source to publish each piece.
void write_pieces(ring& r, text_out& out) {
    bool failed = false;
    for (bool last = false; !last && ring_wait_published(r);) {
        stream_slot& sl = ring_slot(r, r.written);
        bool mine;
        // A piece a worker has is rewritten once the wait ends.
        if (!ring_oldest(r, true, mine)) ring_wait_rewritten(r);
        r.source.fetch(r.source.state, sl);
        // A piece that cannot be read: nothing from it on is written, and
        // the run ends with the read error.
        failed = sl.failed;
        if (failed) break;
        if (sl.p.wide)
            write_units(sl, out, mine);
        else if (!mine && sl.in_memory)
            text_put_block(out, sl.out, sl.out_used);
        else
            ring_rewrite_piece(sl.p, out);
        last = sl.p.last;
        ring_wrote(r);
    }
    lock_take(r.lock);
    r.stop = true;
    r.failed = failed;
    cond_wake_all(r.worker_wait);
    cond_wake_all(r.source_wait);
    lock_give(r.lock);
}

bool ring_init(ring& r) {
    return lock_init(r.lock) && cond_init(r.source_wait) && cond_init(r.worker_wait) &&
           cond_init(r.writer_wait);
}

void ring_free(ring& r) {
    cond_free(r.writer_wait);
    cond_free(r.worker_wait);
    cond_free(r.source_wait);
    lock_free(r.lock);
}

}  // namespace

bool ring_start(ring& r, unsigned wanted) {
    r.workers = static_cast<ring_worker**>(std::malloc(wanted * sizeof(ring_worker*)));
    if (r.workers == nullptr || !ring_init(r)) {
        std::free(r.workers);
        r.workers = nullptr;
        ring_free(r);
        return false;
    }
    r.threaded = true;
    // As many workers as memory and threads can be had for, down to none:
    // then the writer rewrites every piece itself.
    for (r.started = 0; r.started < wanted; ++r.started) {
        void* mem = std::malloc(sizeof(ring_worker));
        if (mem == nullptr) break;
        ring_worker* w = new (mem) ring_worker;
        w->r = &r;
        r.workers[r.started] = w;
        if (!thread_start(w->thread, rewrite_pieces, w)) {
            std::free(mem);
            break;
        }
    }
    return true;
}

void ring_stop(ring& r) {
    if (!r.threaded) return;
    lock_take(r.lock);
    r.stop = true;
    cond_wake_all(r.worker_wait);
    cond_wake_all(r.source_wait);
    lock_give(r.lock);
    for (unsigned i = 0; i < r.started; ++i) {
        thread_join(r.workers[i]->thread);
        std::free(r.workers[i]);
    }
    std::free(r.workers);
    r.workers = nullptr;
    r.started = 0;
    ring_free(r);
    r.threaded = false;
}

bool ring_oldest(ring& r, bool take, bool& mine) {
    if (r.threaded) lock_take(r.lock);
    bool ready = ring_slot(r, r.written).rewritten;
    mine = !ready && take && r.taken == r.written;
    if (mine) ++r.taken;
    if (r.threaded) lock_give(r.lock);
    return ready || mine;
}

bool ring_wait_rewritten(ring& r) {
    const stream_slot& sl = ring_slot(r, r.written);
    if (!r.threaded) return sl.rewritten;
    lock_take(r.lock);
    while (!sl.rewritten && r.taken > r.written)
        cond_wait(r.writer_wait, r.lock);
    const bool ready = sl.rewritten;
    lock_give(r.lock);
    return ready;
}

bool ring_wait_published(ring& r) {
    if (!r.threaded) return r.written < r.filled;
    lock_take(r.lock);
    while (r.written == r.filled && !r.handed_over)
        cond_wait(r.writer_wait, r.lock);
    const bool published = r.written < r.filled;
    lock_give(r.lock);
    return published;
}

void ring_wrote(ring& r) {
    if (!r.threaded) {
        ++r.written;
        return;
    }
    lock_take(r.lock);
    ++r.written;
    cond_wake_one(r.source_wait);
    lock_give(r.lock);
}

bool ring_run(ring& r, text_out& out, unsigned wanted) {
    if (!ring_start(r, wanted)) return false;
    os_thread maker;
    if (!thread_start(maker, make_pieces, &r)) {
        ring_stop(r);
        return false;
    }
    write_pieces(r, out);
    thread_join(maker);
    ring_stop(r);
    return true;
}

void ring_run_alone(ring& r, text_out& out, std::size_t seq) {
    r.threaded = false;
    r.slot_count = 1;
    r.filled = r.taken = r.written = seq;
    for (;; ++seq) {
        r.source.make(r.source.state, r, seq);
        if (r.filled == seq) return;
        stream_slot& sl = r.slots[0];
        r.source.fetch(r.source.state, sl);
        if (sl.failed) {
            r.failed = true;
            return;
        }
        if (sl.p.wide)
            write_units(sl, out, true);
        else
            ring_rewrite_piece(sl.p, out);
        r.taken = ++r.written;
        if (sl.p.last) return;
    }
}

}  // namespace peephole
