// SPDX-License-Identifier: MIT
// The ring: slots used again and again, through which a source's pieces are
// rewritten by workers and written in order by the caller's thread. It knows
// nothing of where the pieces come from: the source, given to it as two
// calls (ring_source), makes each piece in its slot and publishes it, and
// the ring rewrites and writes whatever it is given. On one thread the same
// pieces go through one slot, made, rewritten and written in turn on the
// caller's thread.
#pragma once

#include <cstddef>

#include "pipeline/piece.h"
#include "platform/thread.h"
#include "text/out.h"

namespace peephole {

struct ring;

// What the ring needs of its source, as two calls on the source's own
// state, so that it knows nothing more of it. `make` makes the piece of
// sequence number `seq` in its slot of the ring and publishes it, after
// every piece before it, and answers false when no piece is to follow (the
// last is published, the writer is done, or the source handed over);
// `fetch` reads a slot's piece when it is still to be read at its offset,
// and is called by whoever rewrites the piece first.
struct ring_source {
    bool (*make)(void* state, ring& r, std::size_t seq) = nullptr;
    void (*fetch)(const void* state, stream_slot& sl) = nullptr;
    void* state = nullptr;
};

// The ring's shared state. On threads, every field below `lock` is read and
// written only with it held; a slot belongs to whoever its sequence number
// says: the source up to `filled`, a worker from `taken` until it sets
// `rewritten`, the writer up to `written`, and the source again once
// written. The slot for sequence number k is slots[k % slot_count].
struct ring {
    stream_slot* slots = nullptr;
    unsigned slot_count = 0;
    ring_source source;
    bool threaded = false;  // false: everything on the caller's thread, nothing waits
    os_lock lock;
    os_cond source_wait;  // a slot is written
    os_cond worker_wait;  // a slot is filled, or the run is over
    os_cond writer_wait;  // a slot is filled or rewritten, or the source hands over
    std::size_t filled = 0;
    std::size_t taken = 0;
    std::size_t written = 0;
    bool stop = false;    // the writer is done: the workers and the source end
    bool failed = false;  // the writer met a piece that could not be read
    // The source found no memory for a long line in the ring: once every
    // piece before `handover` is written, the run goes on in that slot
    // alone, on the caller's thread, with the ring's memory given back.
    bool handed_over = false;
    std::size_t handover = 0;
};

inline stream_slot& ring_slot(const ring& r, std::size_t seq) {
    return r.slots[seq % r.slot_count];
}

// For the source. The slot for `seq`, once the writer is done with the
// piece it held before; nullptr when the writer is done altogether (a piece
// ended the listing early, or could not be read): the source then ends.
stream_slot* ring_claim(ring& r, std::size_t seq);

// For the source. Waits until the writer has written every piece before
// `seq`; false when it is done before that.
bool ring_wait_written(ring& r, std::size_t seq);

// For the source: the piece in `sl` is made, the next in order.
void ring_publish(ring& r, stream_slot& sl);

// For the source: no memory for the piece `seq` in the ring; the run goes
// on from it alone (ring.handed_over).
void ring_hand_over(ring& r, std::size_t seq);

// Rewrites the piece in `sl`, ending the listing after the last.
void ring_rewrite_piece(const stream_slot& sl, text_out& out);

// Runs the ring on threads: the source on one of its own, up to `workers`
// workers, and the writer on the caller's thread, until the last piece is
// written, a piece cannot be read (`failed`) or the source hands over.
// False, with nothing made, when the threads cannot be had: the run then
// goes on alone.
bool ring_run(ring& r, text_out& out, unsigned workers);

// Runs the ring on the caller's thread in its first slot, from the piece of
// sequence number `seq` on: make a piece, rewrite it straight into the
// output, and on to the next.
void ring_run_alone(ring& r, text_out& out, std::size_t seq);

}  // namespace peephole
