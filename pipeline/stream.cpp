// SPDX-License-Identifier: MIT
#include "pipeline/stream.h"

#include <cstdlib>
#include <new>
#include <utility>

#include "pipeline/piece.h"
#include "pipeline/plan.h"
#include "pipeline/ring.h"
#include "pipeline/sources.h"
#include "platform/thread.h"

namespace peephole {

namespace {

// Whether the whole input is in the first slot: nothing more is read.
bool whole_in_memory(const listing_stream& s) {
    return s.in == nullptr || s.in->at_end;
}

// Room for the ring's slots, had before any thread starts.
bool make_slots(listing_stream& s, std::size_t block, unsigned threads) {
    s.block = block > 0 ? block : 1;
    s.threads = threads > 0 ? threads : 1;
    s.slot_count = plan_slots(s.threads);
    s.slots = static_cast<stream_slot*>(std::malloc(s.slot_count * sizeof(stream_slot)));
    if (s.slots == nullptr) return false;
    for (unsigned i = 0; i < s.slot_count; ++i)
        new (&s.slots[i]) stream_slot{};
    return true;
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
        std::free(sl.form);
        sl.form = nullptr;
        sl.form_room = 0;
        std::free(sl.narrow);
        sl.narrow = nullptr;
        sl.narrow_room = 0;
        if (i == 0) continue;
        std::free(sl.in);
        sl.in = nullptr;
        sl.in_room = 0;
    }
}

// The ring's memory, had before any thread starts, slot by slot, up to the
// slots the plan wants: the run goes on with the slots it gets. A listing in
// memory needs only the slots' output memory, for the same room: its pieces
// run from a block on to the next cut, so output room for a block alone
// would leave every piece to the writer. Returns how many are ready.
unsigned ready_slots(listing_stream& s, bool loaded, const pipeline_plan& plan) {
    const unsigned wanted =
        plan_slots(plan.threads) < s.slot_count ? plan_slots(plan.threads) : s.slot_count;
    const std::size_t room = plan_slot_room(plan.block);
    unsigned ready = 0;
    while (ready < wanted &&
           (loaded || slot_reserve(s.slots[ready].in, s.slots[ready].in_room, room)) &&
           slot_reserve(s.slots[ready].out, s.slots[ready].out_room, plan_out_room(room)))
        ++ready;
    return ready;
}

// Decodes the first block's units, when it holds them, into the byte form.
bool first_to_form(listing_stream& s) {
    if (!s.units) return true;
    if (!slot_to_form(*s.in, s.slots[0], s.block)) {
        s.status = read_status::no_memory;
        return false;
    }
    s.units = false;
    return true;
}

// Runs the ring over the source on the plan's threads, and alone on the
// caller's thread where that is the plan, where the ring's memory or threads
// cannot be had, or from where the source handed over. True when a piece
// could not be read.
bool run(listing_stream& s, piece_source& src, const pipeline_plan& plan, bool loaded,
         text_out& out) {
    ring r;
    r.slots = s.slots;
    r.source = source_for_ring(src);
    std::size_t from = 0;
    const unsigned ready = plan.threads > 1 ? ready_slots(s, loaded, plan) : 0;
    const unsigned workers = plan_ring_workers(plan.threads, ready);
    if (workers > 0) {
        free_slots(s, ready);
        s.slot_count = ready;
        r.slot_count = ready;
        if (!loaded) source_allow_offsets(src);
        if (ring_run(r, out, workers)) {
            if (r.failed || !r.handed_over) return r.failed;
            // The slot the source stopped in becomes the first, and the rest
            // of the ring's memory goes back before the run goes on with it
            // alone.
            stream_slot& at = ring_slot(r, r.handover);
            if (&at != &s.slots[0]) std::swap(at, s.slots[0]);
            from = r.handover;
        }
    }
    free_slots(s, 0);
    ring_run_alone(r, out, from);
    return r.failed;
}

}  // namespace

void stream_plan(std::int64_t size, std::size_t& block, unsigned& threads) {
    const pipeline_plan plan = plan_for(size, thread_count_up_to(most_threads));
    block = plan.block;
    threads = plan.threads;
}

read_status stream_begin(listing_stream& s, text_reader& in, std::size_t block, unsigned threads) {
    s = listing_stream{};
    s.in = &in;
    s.size_known = in.size >= 0;
    if (!make_slots(s, block, threads)) return read_status::no_memory;
    stream_slot& first = s.slots[0];
    if (!slot_reserve(first.in, first.in_room, s.block)) return read_status::no_memory;
    if (!is_utf16(in.encoding)) {
        source_fill(in, first, s.block, s.status);
        return s.status;
    }
    // A UTF-16 file's first block is its units, the text ending at the
    // first U+001A among them.
    s.units = true;
    first.in_size = text_read_units(in, first.in, s.block);
    slot_units_end(in, first, 0, in.encoding == text_encoding::utf16be);
    if (in.failed) s.status = read_status::read_failed;
    return s.status;
}

bool stream_has_text(const listing_stream& s) {
    return s.slots != nullptr && s.slots[0].in_size > 0;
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

read_status stream_rewrite_listing(const text_block& text, text_out& out) {
    std::size_t block;
    unsigned threads;
    stream_plan(static_cast<std::int64_t>(text.size), block, threads);
    listing_stream s;
    stream_over(s, text, block, threads);
    const read_status status = stream_rewrite(s, out);
    stream_end(s);
    return status;
}

text_block stream_first(listing_stream& s) {
    if (s.slots == nullptr || !first_to_form(s)) return text_block{};
    return text_block{s.slots[0].in, s.slots[0].in_size};
}

read_status stream_rewrite(listing_stream& s, text_out& out) {
    if (s.slots == nullptr) return s.status;
    // A listing whole in memory is cut where it lies; one that is still
    // being read comes from its input.
    const bool loaded = whole_in_memory(s);
    if (loaded && !first_to_form(s)) return s.status;
    pipeline_plan plan{s.block, s.threads};
    if (loaded) plan = plan_in_memory(s.slots[0].in_size, plan);
    // A piece of units is half a block, as the memory its rewrite takes is
    // some three times its size, and an even number of bytes, so that a slot
    // filled from a carry (which starts at a unit) ends at a unit.
    if (s.units) plan.block = plan.block >= 4 ? plan.block / 2 & ~std::size_t{1} : 2;
    piece_source src = loaded ? source_over(stream_first(s), plan.block)
                              : source_reading(*s.in, plan.block, s.status);
    if (s.units) {
        src.wide = true;
        src.big = s.in->encoding == text_encoding::utf16be;
    }
    const bool failed = run(s, src, plan, loaded, out);
    source_free(src);
    if (src.status != read_status::ok) s.status = src.status;
    if (failed) s.status = read_status::read_failed;
    return s.status;
}

read_status stream_load(listing_stream& s) {
    if (!first_to_form(s) || whole_in_memory(s)) return s.status;
    stream_slot& first = s.slots[0];
    if (s.status == read_status::ok)
        s.status = text_read_rest(*s.in, first.in, first.in_size, first.in_room);
    // A listing whose size was not known when the stream was planned (a
    // pipe's) is planned again now that it is: a small one then takes no
    // thread. The plan never takes more than the stream was given.
    if (s.status == read_status::ok && !s.size_known) {
        const pipeline_plan plan = plan_for(static_cast<std::int64_t>(first.in_size), s.threads);
        if (plan.block < s.block) s.block = plan.block;
        s.threads = plan.threads;
        s.size_known = true;
    }
    return s.status;
}

read_status stream_drain(listing_stream& s) {
    if (s.in == nullptr || !first_to_form(s)) return s.status;
    stream_slot& first = s.slots[0];
    while (s.status == read_status::ok && !s.in->at_end) {
        first.in_size = 0;
        source_fill(*s.in, first, first.in_room, s.status);
    }
    return s.status;
}

void stream_end(listing_stream& s) {
    for (unsigned i = 0; s.slots != nullptr && i < s.slot_count; ++i) {
        if (i > 0 || !s.borrowed) std::free(s.slots[i].in);
        std::free(s.slots[i].out);
        std::free(s.slots[i].form);
        std::free(s.slots[i].narrow);
    }
    std::free(s.slots);
    s.slots = nullptr;
}

}  // namespace peephole
