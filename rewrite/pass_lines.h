// SPDX-License-Identifier: MIT
// What the fast pass's kernel (pass_generic.h, built once for each
// instruction set) and the rest of the fast pass (pass.cpp, built for the
// baseline) share: the masks of a window, the writer and its state, the one
// line writer and the one fold writer, and the lines the kernel hands off.
//
// Everything here is compiled for the baseline instruction set; a kernel
// built for a wider one inlines the inline functions, and calls the others,
// which run on any processor.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "rewrite/rewrite.h"

namespace peephole {

// The pass looks at the listing 64 bytes at a time: one bit a byte says
// where the LFs, the CRs, the quotes and the blanks are, where the
// occurrences of push_word start, and which of them are followed by a blank
// and a quote, as a plain push line's is. A line is a push line
// (is_push_line) exactly when an occurrence starts among its characters.
struct window {
    std::uint64_t lf;
    std::uint64_t cr;
    std::uint64_t quote;
    std::uint64_t blank;
    std::uint64_t push;
    // push_word, a blank and a quote. Found from the masks of the window's
    // own bytes, so it misses those that run past the window; the lines it is
    // asked about lie in the window, line break and all.
    std::uint64_t push_quote;
};

inline std::uint64_t bit(unsigned i) {
    return std::uint64_t{1} << i;
}

// The place of the lowest set bit of `x`, which is not zero. The one count
// of trailing zeros the pass uses: it needs no answer for zero, which saves
// the test std::countr_zero makes (and the kernel keeps to builtins, which
// each instruction set's build compiles for itself).
inline unsigned lowest(std::uint64_t x) {
    return static_cast<unsigned>(__builtin_ctzll(x));
}

// The masks find push_word four bytes at a time.
static_assert(push_word.size() == 4);

// How many bytes past the 64 of a window a classifier reads: an occurrence of
// push_word may start in the last of them.
constexpr std::size_t window_over = push_word.size() - 1;

static_assert(is_blank(' ') && is_blank('\t'));

// Writes the pass's output for the lines it is handed, one at a time, first
// to last. A unit line waits for the line after it, with which it may fold.
struct pass_writer {
    out_span& out;
    // The end of the block, or of the copy of its last bytes: nothing at or
    // past it is read.
    const char* end;
    pass_state state;
    text_line unit{nullptr, 0, false};  // the waiting unit line, if `unit.text`
};

// The kernel's copy of the pass's state and of the output buffer's fill,
// kept in locals while lines take the common path, so that the bytes the
// pass stores cannot be taken to change them; handed to the writer and back
// around anything else. The state is one word, a bit each for an open merged
// line, an open one that takes appends (so that whether a plain line joins is
// one bit), and its last line's line break, so that it stays in a register.
struct hot_state {
    unsigned run;
    char* d;  // where the next output byte goes in the buffer
};

constexpr unsigned is_open = 1, joinable = 2, had_lf = 4;

// A closed state never takes appends (state_after), so the bit for an open
// one that does is the state's run_takes.
constexpr unsigned run_bits(const pass_state& s) {
    return (s.run_open ? is_open : 0) | (s.run_open && s.run_takes ? joinable : 0) |
           (s.run_lf ? had_lf : 0);
}

constexpr pass_state state_of(unsigned run) {
    return pass_state{(run & is_open) != 0, (run & joinable) != 0, (run & had_lf) != 0};
}

// The states the common path goes to, from rules.h: after a line of a plain
// line's shape with its line break (appended or not), and after a line that
// is no push line or after a fold.
constexpr unsigned run_after_plain = run_bits(state_after(line_form::plain, true));
constexpr unsigned run_after_other = run_bits(state_after(line_form::other, true));
static_assert(run_after_other == 0 && run_after_plain == (is_open | joinable | had_lf),
              "the common path writes the states after a line as all bits or none");

// Whether a plain line joins the merged line in the state `run`: the test
// joins_run makes, on the bits, checked against it for every state, and the
// bits checked to keep every state they are made from.
constexpr unsigned run_joins(unsigned run) {
    return (run / joinable) & 1;
}
static_assert([] {
    for (unsigned i = 0; i < 8; ++i) {
        const pass_state s{(i & 1) != 0, (i & 2) != 0, (i & 4) != 0};
        const unsigned run = run_bits(s);
        if ((run_joins(run) != 0) != joins_run(s, line_form::plain)) return false;
        if (s.run_open && run_bits(state_of(run)) != run) return false;
        if (s.run_open && (state_of(run).run_takes != s.run_takes)) return false;
    }
    return true;
}());

[[gnu::always_inline]] inline void hand_over(const hot_state& h, pass_writer& w) {
    w.state = state_of(h.run);
    w.out.used = static_cast<std::size_t>(h.d - w.out.buf);
}

[[gnu::always_inline]] inline void take_back(hot_state& h, const pass_writer& w) {
    h.run = run_bits(w.state);
    h.d = w.out.buf + w.out.used;
}

// Two bytes as one store: the line break the pass writes, and a comma before
// an appended operand (its second byte is written over).
constexpr std::uint16_t two_bytes(char a, char b) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(a) | static_cast<unsigned char>(b)
                                                                          << 8);
}
static_assert(std::endian::native == std::endian::little ||
              std::endian::native == std::endian::big);
constexpr std::uint16_t native_two_bytes(char a, char b) {
    return std::endian::native == std::endian::little ? two_bytes(a, b) : two_bytes(b, a);
}
static_assert(text_line_break.size() == 2);
constexpr std::uint16_t line_break_pair = native_two_bytes(text_line_break[0], text_line_break[1]);
constexpr std::uint16_t comma_pair = native_two_bytes(operand_comma, text_line_break[1]);

inline void put_two(char* d, std::uint16_t bytes) {
    std::memcpy(d, &bytes, 2);
}

// How far past what it writes put_line may store, and how many bytes of its
// body it reads: a copy of fixed size.
constexpr unsigned line_copy = 32;

// The one line writer. Writes at `d` what one line adds to the output and
// returns where the next byte goes: a prefix (a comma before an appended
// operand when `append`, else the line break that ends a merged line when
// `open`), the body (`body_len` bytes at `body`: the line's characters, or
// the appended operand) and a suffix (the line break, when `suffix`). The
// choice between them is made without branches, as the kinds of line come in
// no order a processor could guess, and the bytes go out with copies of
// fixed size: it reads line_copy bytes at `body`, of which `body_len` is at
// most, and may store up to line_copy + 4 bytes at `d`.
[[gnu::always_inline]] inline char* put_line(char* d, unsigned append, unsigned open,
                                             const char* body, std::size_t body_len,
                                             unsigned suffix) {
    put_two(d, static_cast<std::uint16_t>(line_break_pair ^
                                          ((line_break_pair ^ comma_pair) & (0 - append))));
    d += open * 2 - append;
    std::memcpy(d, body, line_copy);
    d += body_len;
    put_two(d, line_break_pair);
    return d + suffix * 2;
}

// A fold's replacement line as it goes to the file, its line break and all,
// padded for put_line's copy of fixed size: the body of the line a fold
// writes, with no prefix but the line break that ends a merged line, and no
// suffix.
struct file_line {
    char bytes[line_copy];
    unsigned len;
};

constexpr file_line file_line_of(std::string_view s) {
    file_line line{};
    for (std::size_t i = 0; i < s.size(); ++i)
        line.bytes[i] = s[i];
    for (std::size_t i = 0; i < text_line_break.size(); ++i)
        line.bytes[s.size() + i] = text_line_break[i];
    line.len = static_cast<unsigned>(s.size() + text_line_break.size());
    return line;
}

// Every row of unit_folds, in its order: a replacement goes out as one copy
// of fixed size and an advance by its length.
constexpr auto replacement_lines = [] {
    std::array<file_line, std::size(unit_folds)> lines{};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (unit_folds[i].replacement.size() + text_line_break.size() > sizeof lines[i].bytes)
            throw "a replacement longer than file_line holds";
        lines[i] = file_line_of(unit_folds[i].replacement);
    }
    return lines;
}();

// The unit line's operand with the blank before it, as four bytes read from
// memory: a line of a plain line's shape is the unit line exactly when these
// follow its push_word. (Its operand is then the one character of
// unit_operand and its closing quote, which the shape makes the line's last
// character; a plain line has no blank after its operand.)
constexpr std::string_view unit_tail = unit_line.substr(push_word.size());
static_assert(unit_tail.size() == 4 && unit_tail.substr(1) == unit_operand &&
              unit_operand.size() == 3 && unit_operand.front() == quote &&
              unit_operand.back() == quote && unit_operand[1] != quote);
constexpr std::uint32_t unit_tail_bytes = [] {
    std::uint32_t u = 0;
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned at = std::endian::native == std::endian::little ? i : 3 - i;
        u |= std::uint32_t{static_cast<unsigned char>(unit_tail[i])} << (8 * at);
    }
    return u;
}();

inline std::uint32_t four_bytes(const char* p) {
    std::uint32_t u;
    std::memcpy(&u, p, 4);
    return u;
}

// The replacement a line that is no push line, lying in the window at
// `base` from `first` (its first character that is no blank, or its end) to
// `text_end`, gives after the unit line, as fold_after_unit finds it: the
// line with the blanks around it taken off is the `next` of one of
// unit_folds. Null when it gives none.
inline const file_line* step_after_unit(const char* base, std::uint64_t blanks, unsigned first,
                                        unsigned text_end) {
    const std::uint64_t solid = ~blanks & (bit(text_end) - 1) & ~(bit(first) - 1);
    if (solid == 0) return nullptr;
    const unsigned len = 64 - static_cast<unsigned>(__builtin_clzll(solid)) - first;
    for (std::size_t i = 0; i < std::size(unit_folds); ++i) {
        const std::string_view next = unit_folds[i].next;
        if (len == next.size() && std::memcmp(base + first, next.data(), next.size()) == 0)
            return &replacement_lines[i];
    }
    return nullptr;
}

// The lines the kernel hands off, with what the masks told of them, and the
// other paths of a block; each in pass.cpp, built for the baseline.

// A line of the common path that rules settle off it: the places in the
// window at `base` of its first character, of its first that is no blank
// and of its CR or LF, whether it is a push line and whether it has a plain
// line's shape.
void pass_off_common(pass_writer& w, hot_state& h, const char* base, unsigned start, unsigned first,
                     unsigned text_end, unsigned push, unsigned plain);

// The lines of a window near the end of the output buffer, each through the
// writer, which tests for room as it writes. `lfs` (not zero)
// holds the window's LFs in the block, `crs` and `pushes` its CRs and the
// starts of push_word in it (the masks are passed by value, so that the
// kernel keeps its window in registers). Returns where the line after the
// last of them starts.
const char* pass_careful_window(pass_writer& w, const char* p, std::uint64_t crs,
                                std::uint64_t pushes, std::uint64_t lfs);

// A line that does not fit in a window: its line break, if any, is past the
// first 64 bytes at `s`. Returns where the next line starts.
const char* pass_long_line(pass_writer& w, const char* s, const char* end);

// The block's last line, from `s` to `end`, which has no line break.
void pass_last_line(pass_writer& w, const char* s, const char* end);

// Ends a block: a waiting unit line goes out, and `state` is the state after
// the block's last line.
void pass_finish(pass_writer& w, pass_state& state);

// The kernels, one for each instruction set this build has.
void pass_block_bytewise(const text_block& block, pass_state& state, out_span& out);
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PEEPHOLE_X86_CLASSIFIERS 1
void pass_block_sse2(const text_block& block, pass_state& state, out_span& out);
void pass_block_avx2(const text_block& block, pass_state& state, out_span& out);
#endif

}  // namespace peephole
