// SPDX-License-Identifier: MIT
// The ring: slots used again and again, through which pieces are rewritten
// by workers and written in order by the caller's thread. It knows nothing
// of where the pieces come from. A run of the program gives it a source as
// two calls (ring_source), which makes each piece in its slot and publishes
// it on a thread of its own, while the caller's thread writes (ring_run).
// A caller that makes and writes the pieces itself, a little at each call,
// starts the workers alone (ring_start), publishes what it makes, and asks
// without waiting whether the oldest piece is rewritten (ring_oldest). The
// ring rewrites whatever it is given, as the program's pieces are or
// through a rewrite of the caller's (ring_rewrite). On one thread the same
// pieces go through one slot, made, rewritten and written in turn on the
// caller's thread.
#pragma once

#include <cstddef>

#include "pipeline/piece.h"
#include "platform/thread.h"
#include "text/out.h"

namespace peephole {

struct ring;
struct ring_worker;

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

// A rewrite of the caller's, for pieces that are not rewritten as the
// program's are (into the slot's output memory when it has the room, else
// by the writer straight into the output): `rewrite` rewrites the slot's
// piece of sequence number `seq` into whatever memory its caller keeps for
// it, and always rewrites it whole.
struct ring_rewrite {
    void (*rewrite)(void* state, std::size_t seq, stream_slot& sl) = nullptr;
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
    ring_rewrite own;                 // none: the pieces are rewritten as the program's
    bool threaded = false;            // false: everything on the caller's thread, nothing waits
    ring_worker** workers = nullptr;  // those started, while threaded
    unsigned started = 0;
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

// Rewrites the piece `p`, ending the listing after the last.
void ring_rewrite_piece(const piece& p, text_out& out);

// Starts up to `workers` workers, with no source thread and no writer that
// waits: the caller makes each piece in a slot the writer is done with
// (ring_slot, once fewer than slot_count pieces are published and not yet
// written), publishes it (ring_publish), and writes the pieces itself
// (ring_oldest, ring_wait_rewritten, ring_wrote). Where a thread cannot be
// started the ring goes on with those it has, down to none. False, with the
// ring still on the caller's thread alone, when its lock, its conditions or
// the memory to keep its workers cannot be had.
bool ring_start(ring& r, unsigned workers);

// Ends the workers, once each has finished the piece it holds, and leaves
// the ring on the caller's thread; its counts and slots stay as they are.
void ring_stop(ring& r);

// For a writer the caller drives: whether the oldest piece not yet written,
// of sequence number `written` (published, and so below `filled`), can be
// written now, without waiting. True when a worker has rewritten it; with
// `take` set, also when no worker has taken it yet, which `mine` then says:
// the caller rewrites it itself, and sets its `rewritten`.
bool ring_oldest(ring& r, bool take, bool& mine);

// For a writer the caller drives: waits while a worker rewrites the oldest
// piece not yet written; true once it is rewritten, false when no worker has
// it.
bool ring_wait_rewritten(ring& r);

// For a writer whose pieces a source makes on a thread of its own: waits
// until the oldest piece not yet written is published; false, once the
// source handed over, when every piece before the handover is written.
bool ring_wait_published(ring& r);

// For a writer the caller drives: the oldest piece is written, and its slot
// is free again.
void ring_wrote(ring& r);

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
