// SPDX-License-Identifier: MIT
#include <cstdlib>

#include "platform/thread.h"
#include "rewrite/rewrite.h"
#include "text/sizes.h"

namespace {

// A slot for one running piece. Its block of memory is kept from one piece
// to the next: a fresh block for every piece would cost a page fault for
// every 4 KiB of output.
struct piece {
    text_block in;
    pass_state start;  // the state of the pass where the piece starts
    pass_state after;  // and where it ends, once it is rewritten
    char* mem;         // the piece's output, at most `room` bytes
    std::size_t room;
    bool written;  // the pass's output fit in `mem`
    os_thread thread;
    text_out out;
};

void rewrite_piece(void* p) {
    piece& pc = *static_cast<piece*>(p);
    text_open_memory(pc.mem, pc.room, pc.out);
    pc.after = pc.start;
    rewrite_block(pc.in, pc.after, pc.out);
    pc.written = text_close(pc.out);
}

// Starts the pass over `in` on a thread of its own; false when the memory or
// the thread cannot be had.
bool start_piece(piece& pc, const text_block& in, const pass_state& start) {
    pc.in = in;
    pc.start = start;
    // No line comes out more than twice as long as it went in (a bare LF
    // becomes CR LF; merging and folding only shorten), and a run that ends
    // the piece adds one line break.
    const std::size_t need = 2 * in.size + 2;
    if (need > pc.room) {
        std::free(pc.mem);
        pc.mem = static_cast<char*>(std::malloc(need));
        pc.room = pc.mem != nullptr ? need : 0;
    }
    return pc.mem != nullptr && thread_start(pc.thread, rewrite_piece, &pc);
}

// Waits for the piece, writes its output and leaves in `state` the state of
// the pass where the piece ends.
void finish_piece(piece& pc, text_out& out, pass_state& state) {
    thread_join(pc.thread);
    state = pc.start;
    if (pc.written) {
        text_put(out, pc.mem, pc.out.mem_used);
        state = pc.after;
    } else {
        rewrite_block(pc.in, state, out);  // cannot happen, by the bound on `room`
    }
}

}  // namespace

void rewrite_in_pieces(const text_block& buff, text_out& out, std::size_t piece_size,
                       unsigned threads) {
    if (threads == 0) threads = 1;
    if (piece_size == 0) piece_size = 1;
    piece* slots = static_cast<piece*>(std::malloc(threads * sizeof(piece)));
    if (slots == nullptr) {
        rewrite_pass(buff, out);
        return;
    }
    for (unsigned i = 0; i < threads; ++i) {
        slots[i].mem = nullptr;
        slots[i].room = 0;
    }
    // Pieces start in order and are written in order: `first` is the oldest
    // of the `running` pieces, which sit in the slots as in a ring.
    // `cut_state` is the state where the next piece starts, `state` the
    // state where the output written so far ends.
    std::size_t from = 0;
    pass_state cut_state;
    pass_state state;
    unsigned first = 0;
    unsigned running = 0;
    while (from < buff.size || running > 0) {
        if (running < threads && from < buff.size) {
            pass_state start = cut_state;
            const std::size_t ask = buff.size - from > piece_size ? from + piece_size : buff.size;
            const std::size_t cut = rewrite_cut(buff, ask, false, cut_state);
            const text_block in{buff.text + from, cut - from};
            from = cut;
            if (start_piece(slots[(first + running) % threads], in, start)) {
                ++running;
                continue;
            }
            // No thread or no memory for it: what runs is written first, and
            // this piece is rewritten straight into the output.
            for (; running > 0; --running, first = (first + 1) % threads)
                finish_piece(slots[first], out, state);
            state = start;
            rewrite_block(in, state, out);
            continue;
        }
        finish_piece(slots[first], out, state);
        first = (first + 1) % threads;
        --running;
    }
    rewrite_end(state, out);
    for (unsigned i = 0; i < threads; ++i)
        std::free(slots[i].mem);
    std::free(slots);
}

void rewrite_listing(const text_block& buff, text_out& out) {
    const unsigned threads = thread_count_up_to(most_threads);
    if (threads < 2 || buff.size < 2 * piece_bytes)
        rewrite_pass(buff, out);
    else
        rewrite_in_pieces(buff, out, piece_bytes, threads);
}
