// SPDX-License-Identifier: MIT
#include <cstdlib>
#include <cstring>

#include "platform/thread.h"
#include "rewrite/rewrite.h"

namespace {

// A large listing is rewritten in pieces of this size or a little more, on at
// most this many threads at once; together they bound the memory the pieces'
// output takes while it waits its turn to be written.
constexpr std::size_t piece_bytes = std::size_t{2} << 20;
constexpr unsigned most_threads = 8;

// A slot for one running piece. Its block of memory is kept from one piece
// to the next: a fresh block for every piece would cost a page fault for
// every 4 KiB of output.
struct piece {
    text_block in;
    char* mem;  // the piece's output, at most `room` bytes
    std::size_t room;
    bool written;  // the pass's output fit in `mem`
    os_thread thread;
    text_out out;
};

void rewrite_piece(void* p) {
    piece& pc = *static_cast<piece*>(p);
    text_open_memory(pc.mem, pc.room, pc.out);
    rewrite_pass(pc.in, pc.out);
    pc.written = text_close(pc.out);
}

// Starts the pass over `in` on a thread of its own; false when the memory or
// the thread cannot be had.
bool start_piece(piece& pc, const text_block& in) {
    pc.in = in;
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

// Waits for the piece and writes its output.
void finish_piece(piece& pc, text_out& out) {
    thread_join(pc.thread);
    if (pc.written)
        text_put(out, pc.mem, pc.out.mem_used);
    else
        rewrite_pass(pc.in, out);  // cannot happen, by the bound on `room`
}

}  // namespace

std::size_t rewrite_cut(const text_block& buff, std::size_t from) {
    if (from >= buff.size) return buff.size;
    // Cuts fall at line starts: the line that holds `from` is passed over.
    const void* lf = std::memchr(buff.text + from, '\n', buff.size - from);
    if (lf == nullptr) return buff.size;
    const std::size_t start =
        static_cast<std::size_t>(static_cast<const char*>(lf) - buff.text) + 1;
    text_lines lines = text_lines_of(text_block{buff.text + start, buff.size - start});
    text_line line;
    while (text_next_line(lines, line))
        if (line.lf && !line_contains(line, "push")) return start + lines.pos;
    return buff.size;
}

void rewrite_in_pieces(const text_block& buff, text_out& out, std::size_t piece_size,
                       unsigned threads) {
    if (threads == 0) threads = 1;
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
    std::size_t from = 0;
    unsigned first = 0;
    unsigned running = 0;
    while (from < buff.size || running > 0) {
        if (running < threads && from < buff.size) {
            const std::size_t cut = rewrite_cut(buff, from + piece_size);
            const text_block in{buff.text + from, cut - from};
            from = cut;
            if (start_piece(slots[(first + running) % threads], in)) {
                ++running;
                continue;
            }
            // No thread or no memory for it: what runs is written first, and
            // this piece is rewritten straight into the output.
            for (; running > 0; --running, first = (first + 1) % threads)
                finish_piece(slots[first], out);
            rewrite_pass(in, out);
            continue;
        }
        finish_piece(slots[first], out);
        first = (first + 1) % threads;
        --running;
    }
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
