// SPDX-License-Identifier: MIT
// The fast pass. It finds lines and what they are 64 bytes at a time, with
// masks built from the constants of rules.h, and writes the common lines with
// copies of fixed size; every line it cannot settle from the masks goes to
// the functions of rules.h. The plain pass (plain_pass.cpp) is what it must
// write: the tests and the fuzzer compare the two.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__) && !defined(PEEPHOLE_PLAIN_CLASSIFIER)
#define PEEPHOLE_SSE2_CLASSIFIER 1
#include <emmintrin.h>
#endif

#include "rewrite/rewrite.h"

namespace {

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
// the test std::countr_zero makes.
inline unsigned lowest(std::uint64_t x) {
    return static_cast<unsigned>(__builtin_ctzll(x));
}

// The masks find push_word four bytes at a time.
static_assert(push_word.size() == 4);

// How many bytes past the 64 of a window classify reads: an occurrence of
// push_word may start in the last of them.
constexpr std::size_t window_over = push_word.size() - 1;

inline std::uint64_t push_quote_of(const window& w) {
    return w.push & (w.blank >> push_word.size()) & (w.quote >> (push_word.size() + 1));
}

// The masks of the 64 bytes at `p`, which must be followed by window_over
// more readable bytes. With SSE2, 16 bytes at a time; else (or when the build
// asks for it, so that this one is tested too) a byte at a time. Both give
// the same masks, and both are built and tested.
#if defined(PEEPHOLE_SSE2_CLASSIFIER)
inline std::uint64_t mask_of(__m128i v) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(v));
}

inline __m128i load(const char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline __m128i is(__m128i v, char c) {
    return _mm_cmpeq_epi8(v, _mm_set1_epi8(c));
}

inline window classify(const char* p) {
    window w{0, 0, 0, 0, 0, 0};
    for (unsigned i = 0; i < 64; i += 16) {
        const char* c = p + i;
        const __m128i b0 = load(c);
        const __m128i push = _mm_and_si128(
            _mm_and_si128(is(b0, push_word[0]), is(load(c + 1), push_word[1])),
            _mm_and_si128(is(load(c + 2), push_word[2]), is(load(c + 3), push_word[3])));
        w.lf |= mask_of(is(b0, '\n')) << i;
        w.cr |= mask_of(is(b0, '\r')) << i;
        w.quote |= mask_of(is(b0, quote)) << i;
        w.blank |= mask_of(_mm_or_si128(is(b0, ' '), is(b0, '\t'))) << i;
        w.push |= mask_of(push) << i;
    }
    static_assert(is_blank(' ') && is_blank('\t'));
    w.push_quote = push_quote_of(w);
    return w;
}
#else
inline window classify(const char* p) {
    window w{0, 0, 0, 0, 0, 0};
    for (unsigned i = 0; i < 64; ++i) {
        const bool push = std::memcmp(p + i, push_word.data(), push_word.size()) == 0;
        w.lf |= std::uint64_t{p[i] == '\n'} << i;
        w.cr |= std::uint64_t{p[i] == '\r'} << i;
        w.quote |= std::uint64_t{p[i] == quote} << i;
        w.blank |= std::uint64_t{is_blank(p[i])} << i;
        w.push |= std::uint64_t{push} << i;
    }
    w.push_quote = push_quote_of(w);
    return w;
}
#endif

// The masks of the bytes from `p` to `end`, however few: near the end of a
// block they are looked at in a copy with zeros after them, which are no
// line break, quote, blank or letter.
inline window classify_at(const char* p, const char* end) {
    const std::size_t left = static_cast<std::size_t>(end - p);
    if (left >= 64 + window_over) return classify(p);
    char tail[64 + 16] = {};
    std::memcpy(tail, p, left);
    return classify(tail);
}

// Writes the pass's output for the lines it is handed, one at a time, first
// to last. A unit line waits for the line after it, with which it may fold.
struct pass_writer {
    text_out& out;
    const char* end;  // the end of the block: nothing at or past it is read
    pass_state state;
    text_line unit{nullptr, 0, false};  // the waiting unit line, if `unit.text`
};

// Writes what one line adds to the output: a push line of `form`, with
// `operand` for a plain line, opens a merged line or joins the open one
// (joins_run); any other line ends an open merged line and is copied through.
// The pieces are a prefix (a comma before an appended operand, or the line
// break that ends a merged line), the body (the line's characters, or the
// appended operand) and a suffix (a copied line's line break). The choice
// between them is made without branches where it can be, as the kinds of line
// come in no order a processor could guess; the bytes go out with fixed-size
// copies when the body is short and the buffer has room.
inline void emit(pass_writer& w, const text_line& line, line_form form, std::string_view operand) {
    const bool append = joins_run(w.state, form);
    const char* body = append ? operand.data() : line.text;
    const std::size_t body_len = append ? operand.size() : line.len;
    const std::size_t prefix_len = append ? 1 : w.state.run_open ? 2 : 0;
    const std::size_t suffix_len = !is_push(form) && line.lf ? 2 : 0;
    text_out& out = w.out;
    if (body_len <= 32 && w.end - body >= 32 && sizeof out.buf - out.used >= 40) {
        char* d = out.buf + out.used;
        d[0] = append ? operand_comma : '\r';
        d[1] = '\n';
        d += prefix_len;
        std::memcpy(d, body, 32);
        d += body_len;
        d[0] = '\r';
        d[1] = '\n';
        out.used = static_cast<std::size_t>(d + suffix_len - out.buf);
    } else {
        text_put(out, append ? &operand_comma : "\r\n", prefix_len);
        text_put(out, body, body_len);
        text_put(out, "\r\n", suffix_len);
    }
    w.state = state_after(form, line.lf);
}

// The waiting unit line, which the line after it does not fold with, joins
// the pass as any plain push line does.
void release_unit(pass_writer& w) {
    std::string_view operand;
    emit(w, w.unit, push_line_form(w.unit, operand), operand);
    w.unit.text = nullptr;
}

// Writes a fold's replacement line in place of the waiting unit line and the
// line after it. It ends an open merged line as any line that is no push
// line does, and leaves none open.
void emit_fold(pass_writer& w, const unit_fold& fold) {
    text_put(w.out, "\r\n", w.state.run_open ? 2 : 0);
    text_put(w.out, fold.replacement.data(), fold.replacement.size());
    text_newline(w.out);
    w.state = state_after(line_form::other, true);
    w.unit.text = nullptr;
}

// A line while a unit line waits, or a unit line: the rest of the pass's
// rules, folding first.
void fold_or_emit(pass_writer& w, const text_line& line, line_form form, std::string_view operand) {
    if (w.unit.text != nullptr) {
        // A line that folds is no push line (rules.h makes sure of it): the
        // test is only a shortcut.
        const unit_fold* fold = is_push(form) ? nullptr : fold_unit_step(w.unit, line);
        if (fold != nullptr) {
            emit_fold(w, *fold);
            return;
        }
        release_unit(w);
    }
    if (form == line_form::unit) {
        w.unit = line;
        return;
    }
    emit(w, line, form, operand);
}

inline void pass_line(pass_writer& w, const text_line& line, line_form form,
                      std::string_view operand) {
    if (w.unit.text != nullptr || form == line_form::unit)
        fold_or_emit(w, line, form, operand);
    else
        emit(w, line, form, operand);
}

// A line found without the masks: a long one, or the last one of a block
// without a line break.
void scalar_line(pass_writer& w, const text_line& line) {
    std::string_view operand;
    const line_form form = form_of(line, operand);
    pass_line(w, line, form, operand);
}

// A line that does not fit in a window: its line break, if any, is past the
// first 64 bytes at `s`. Returns where the next line starts.
const char* long_line(pass_writer& w, const char* s, const char* end) {
    const char* lf = static_cast<const char*>(
        std::memchr(s + 64, '\n', static_cast<std::size_t>(end - (s + 64))));
    text_line line{s, static_cast<std::size_t>((lf != nullptr ? lf : end) - s), lf != nullptr};
    if (line.lf && line.text[line.len - 1] == '\r') --line.len;
    scalar_line(w, line);
    return lf != nullptr ? lf + 1 : end;
}

// A line off the common path of rewrite_block, with what the masks told of
// it: whether it is a push line, and whether it has a plain line's shape
// (with `operand`). Which plain lines are the unit line, and what the other
// push lines are, rules.h says.
[[gnu::noinline]] void slow_line(pass_writer& w, const text_line& line, bool push, bool plain,
                                 std::string_view operand) {
    line_form form = line_form::other;
    if (push)
        form = !plain               ? push_line_form(line, operand)
               : is_unit_line(line) ? line_form::unit
                                    : line_form::plain;
    pass_line(w, line, form, operand);
}

// The unit line's operand with the blank before it, as four bytes in memory
// order: a line of a plain line's shape is a candidate for the unit line when
// these end it (is_unit_line decides).
constexpr std::string_view unit_tail = unit_line.substr(push_word.size());
static_assert(unit_tail.size() == 4);
const std::uint32_t unit_tail_bytes = [] {
    std::uint32_t u;
    std::memcpy(&u, unit_tail.data(), 4);
    return u;
}();

// `a` when `c` is set, else `b`, chosen without a branch.
template <class T>
inline T* pick(bool c, T* a, T* b) {
    const auto x = reinterpret_cast<std::uintptr_t>(a);
    const auto y = reinterpret_cast<std::uintptr_t>(b);
    return reinterpret_cast<T*>(y ^ ((x ^ y) & (0 - std::uintptr_t{c})));
}

inline std::size_t pick(bool c, std::size_t a, std::size_t b) {
    return b ^ ((a ^ b) & (0 - std::size_t{c}));
}

inline unsigned pick(bool c, unsigned a, unsigned b) {
    return b ^ ((a ^ b) & (0 - unsigned{c}));
}

// A fold's replacement line as it goes to the file, CR LF and all, padded
// for a copy of fixed size.
struct file_line {
    char bytes[16];
    unsigned len;
};

constexpr file_line file_line_of(std::string_view s) {
    file_line line{};
    for (std::size_t i = 0; i < s.size(); ++i)
        line.bytes[i] = s[i];
    line.bytes[s.size()] = '\r';
    line.bytes[s.size() + 1] = '\n';
    line.len = static_cast<unsigned>(s.size() + 2);
    return line;
}

// Every row of unit_folds, in its order: the common path writes a
// replacement with one copy of fixed size and an advance by its length.
constexpr auto replacement_lines = [] {
    std::array<file_line, std::size(unit_folds)> lines{};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (unit_folds[i].replacement.size() + 2 > sizeof lines[i].bytes)
            throw "a replacement longer than file_line holds";
        lines[i] = file_line_of(unit_folds[i].replacement);
    }
    return lines;
}();

// The replacement a line that is no push line, lying in the window at
// `base` from `first` (its first character that is no blank, or its end) to
// `text_end`, gives after the unit line, as fold_after_unit finds it: the
// line with the blanks around it taken off is the `next` of one of
// unit_folds. Null when it gives none.
inline const file_line* step_after_unit(const char* base, const window& win, unsigned first,
                                        unsigned text_end) {
    const std::uint64_t solid = ~win.blank & (bit(text_end) - 1) & ~(bit(first) - 1);
    if (solid == 0) return nullptr;
    const unsigned len = 64 - static_cast<unsigned>(std::countl_zero(solid)) - first;
    for (std::size_t i = 0; i < std::size(unit_folds); ++i) {
        const std::string_view next = unit_folds[i].next;
        if (len == next.size() && std::memcmp(base + first, next.data(), next.size()) == 0)
            return &replacement_lines[i];
    }
    return nullptr;
}

// The common path's copy of the pass's state and of the output buffer's
// fill, kept in locals of rewrite_block while lines take the common path, so
// that the bytes the pass stores cannot be taken to change them; handed to
// the writer and back around anything else. The state is one word, a bit
// each for an open merged line, one that takes appends, and its last line's
// line break, so that it stays in a register.
struct hot_state {
    unsigned run;
    char* d;  // where the next output byte goes in the buffer
};

constexpr unsigned is_open = 1, takes = 2, had_lf = 4;

constexpr unsigned run_bits(const pass_state& s) {
    return (s.run_open ? is_open : 0) | (s.run_takes ? takes : 0) | (s.run_lf ? had_lf : 0);
}

constexpr pass_state state_of(unsigned run) {
    return pass_state{(run & is_open) != 0, (run & takes) != 0, (run & had_lf) != 0};
}

// The states the common path goes to, from rules.h: after a line of a plain
// line's shape with its line break (appended or not), and after a line that
// is no push line or after a fold.
constexpr unsigned run_after_plain = run_bits(state_after(line_form::plain, true));
constexpr unsigned run_after_other = run_bits(state_after(line_form::other, true));

// Whether a plain line joins the merged line in the state `run`: the test
// joins_run makes, on the bits, checked against it for every state.
constexpr bool run_joins(unsigned run) {
    return (run & (is_open | takes)) == (is_open | takes);
}
static_assert([] {
    for (unsigned run = 0; run < 8; ++run)
        if (run_joins(run) != joins_run(state_of(run), line_form::plain)) return false;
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

// What the masks tell of one line of a window, whose bits run from `from`
// (its first byte's) to below `lf` (its LF's).
struct window_line {
    const char* text;  // its characters
    std::size_t len;
    unsigned text_end;    // the place of its CR or LF in the window
    unsigned first;       // the place of its first character that is no blank
    bool push;            // it is a push line
    bool plain;           // it has a plain line's shape
    const char* operand;  // for a plain line, its operand, quotes and all
    std::size_t operand_len;
};

[[gnu::always_inline]] inline window_line line_in_window(const char* base, const window& win,
                                                         std::uint64_t from, unsigned start,
                                                         std::uint64_t lf, unsigned lf_at) {
    window_line l;
    const bool cr = ((win.cr << 1) & lf) != 0;
    l.text = base + start;
    l.text_end = lf_at - cr;
    l.len = l.text_end - start;
    const std::uint64_t in_line = lf - from;
    l.push = (win.push & in_line) != 0;
    // A plain line's shape is push_word, a blank and a quote at its first
    // character that is no blank, then one quote more, at its end. A push
    // line has a character that is no blank before its LF; for other lines
    // `first` and what follows from it mean nothing, and the loads from there
    // stay in the window or the 32 bytes after.
    const std::uint64_t after = ~win.blank & (0 - from);
    const std::uint64_t first_bit = after & (0 - after);
    l.first = lowest(after);
    const std::uint64_t close_bit = lf >> (1 + cr);
    const std::uint64_t quotes = win.quote & in_line;
    l.plain = ((win.push_quote & first_bit) != 0) & ((quotes & (quotes - 1)) == close_bit);
    l.operand = base + l.first + push_word.size() + 1;
    l.operand_len = static_cast<std::size_t>(l.text + l.len - l.operand);
    return l;
}

// A line of the common path that rules settle off it: handed to slow_line.
[[gnu::always_inline]] inline void hand_to_slow(pass_writer& w, hot_state& h,
                                                const window_line& l) {
    hand_over(h, w);
    slow_line(w, text_line{l.text, l.len, true}, l.push, l.plain,
              l.plain ? std::string_view(l.operand, l.operand_len) : std::string_view());
    take_back(h, w);
}

// The line after a waiting unit line: a fold writes its replacement as
// emit_fold does; anything else goes to slow_line.
[[gnu::always_inline]] inline void after_unit(pass_writer& w, hot_state& h, const char* base,
                                              const window& win, const window_line& l) {
    const file_line* step = l.push ? nullptr : step_after_unit(base, win, l.first, l.text_end);
    if (step == nullptr) {
        hand_to_slow(w, h, l);
        return;
    }
    h.d[0] = '\r';
    h.d[1] = '\n';
    h.d += (h.run & is_open) * 2;
    std::memcpy(h.d, step->bytes, sizeof step->bytes);
    h.d += step->len;
    h.run = run_after_other;
    w.unit.text = nullptr;
}

// Writes a line that is plain or no push line, with its body of at most 32
// bytes: its output is a prefix (a comma before an appended operand, or the
// line break that ends a merged line), the body (the line's characters, or
// the appended operand) and a suffix (a copied line's line break), chosen
// without branches, as the kinds of line come in no order a processor could
// guess, and written with copies of fixed size. False, writing nothing, for
// any other line.
[[gnu::always_inline]] inline bool write_common(hot_state& h, const window_line& l) {
    const bool append = l.plain & run_joins(h.run);
    const char* body = pick(append, l.operand, l.text);
    const std::size_t body_len = pick(append, l.operand_len, l.len);
    if (!((l.plain == l.push) & (body_len <= 32))) return false;
    // An appended line is one of an open merged line.
    h.d[0] = static_cast<char>('\r' ^ ((operand_comma ^ '\r') & (0 - int{append})));
    h.d[1] = '\n';
    h.d += (h.run & is_open) * 2 - append;
    std::memcpy(h.d, body, 32);
    h.d += body_len;
    h.d[0] = '\r';
    h.d[1] = '\n';
    h.d += (!l.plain) * 2;
    h.run = pick(l.plain, run_after_plain, run_after_other);
    return true;
}

// One line of a window on the common path.
[[gnu::always_inline]] inline void common_line(pass_writer& w, hot_state& h, const char* base,
                                               const window& win, const window_line& l) {
    if (w.unit.text != nullptr) {
        after_unit(w, h, base, win, l);
        return;
    }
    // A unit line waits for the line after it.
    std::uint32_t tail;
    std::memcpy(&tail, l.operand - 1, 4);
    if ((l.plain & (l.operand_len == unit_operand.size()) & (tail == unit_tail_bytes)) &&
        is_unit_line(text_line{l.text, l.len, true})) {
        w.unit = text_line{l.text, l.len, true};
        return;
    }
    if (write_common(h, l)) return;
    hand_to_slow(w, h, l);
}

// The lines of a window far from the end of the block and of the buffer:
// they take the common path, which needs no test of room line by line, as
// what the lines of a window add to the output is at most four bytes for each
// of their bytes, and a unit line before them, and a copy of fixed size
// reaches at most 32 bytes past what it writes, and past the window. `lfs`
// (not zero) holds the window's LFs in the block. Returns where the line
// after the last of them starts.
[[gnu::always_inline]] inline const char* common_window(pass_writer& w, hot_state& h, const char* p,
                                                        const window& win, std::uint64_t lfs) {
    std::uint64_t from = 1;  // the bit of the line's first byte
    unsigned start = 0;      // and its place
    do {
        const std::uint64_t lf = lfs & (0 - lfs);
        const unsigned lf_at = lowest(lfs);
        lfs &= lfs - 1;
        const window_line l = line_in_window(p, win, from, start, lf, lf_at);
        from = lf << 1;
        start = lf_at + 1;
        common_line(w, h, p, win, l);
    } while (lfs != 0);
    return p + start;
}

// The lines of a window near the end of the block or of the buffer, each
// through slow_line, which tests for room as it writes.
const char* careful_window(pass_writer& w, const char* p, const window& win, std::uint64_t lfs) {
    std::uint64_t from = 1;
    unsigned start = 0;
    do {
        const std::uint64_t lf = lfs & (0 - lfs);
        const unsigned lf_at = lowest(lfs);
        lfs &= lfs - 1;
        const bool cr = ((win.cr << 1) & lf) != 0;
        const text_line line{p + start, lf_at - cr - start, true};
        slow_line(w, line, (win.push & (lf - from)) != 0, false, {});
        from = lf << 1;
        start = lf_at + 1;
    } while (lfs != 0);
    return p + start;
}

}  // namespace

void rewrite_block(const text_block& block, pass_state& state, text_out& out) {
    const char* p = block.text;
    const char* const end = block.text + block.size;
    pass_writer w{out, end, state};
    hot_state h;
    take_back(h, w);
    // Each window starts at a line start, so a line of up to 63 characters
    // and its LF lie in one window.
    while (p < end) {
        const window win = classify_at(p, end);
        std::uint64_t lfs = win.lf;
        if (end - p < 64) lfs &= bit(static_cast<unsigned>(end - p)) - 1;
        if (lfs == 0) {
            // A line longer than the window, or the block's last line
            // without a line break.
            hand_over(h, w);
            if (end - p > 64)
                p = long_line(w, p, end);
            else
                scalar_line(w, text_line{p, static_cast<std::size_t>(end - p), false}), p = end;
            take_back(h, w);
        } else if (end - p < 64 + 32 || out.buf + sizeof out.buf - h.d < 512) {
            hand_over(h, w);
            p = careful_window(w, p, win, lfs);
            take_back(h, w);
        } else {
            p = common_window(w, h, p, win, lfs);
        }
    }
    hand_over(h, w);
    if (w.unit.text != nullptr) release_unit(w);
    // A closed state is always the fresh one, whatever the last run was.
    state = w.state.run_open ? w.state : pass_state{};
}

void rewrite_end(const pass_state& state, text_out& out) {
    if (state.run_open && state.run_lf) text_newline(out);
}

void rewrite_pass(const text_block& buff, text_out& out) {
    pass_state state;
    rewrite_block(buff, state, out);
    rewrite_end(state, out);
}

namespace {

// The line of `buff` that starts at `start`, as text_next_line gives it; its
// end, past its line break, goes to `after`. False when the line has no line
// break and `more` says that the rest of it may lie past `buff`.
bool line_at(const text_block& buff, std::size_t start, bool more, text_line& line,
             std::size_t& after) {
    const char* text = buff.text + start;
    const void* lf = std::memchr(text, '\n', buff.size - start);
    if (lf == nullptr) {
        if (more) return false;
        line = text_line{text, buff.size - start, false};
        after = buff.size;
        return true;
    }
    std::size_t len = static_cast<std::size_t>(static_cast<const char*>(lf) - text);
    after = start + len + 1;
    if (len > 0 && text[len - 1] == '\r') --len;
    line = text_line{text, len, true};
    return true;
}

// The state of the pass after `line`, given that the line after it does not
// fold with it.
pass_state state_after_line(const text_line& line) {
    std::string_view operand;
    return state_after(form_of(line, operand), line.lf);
}

}  // namespace

std::size_t rewrite_cut(const text_block& buff, std::size_t from, bool more, pass_state& at) {
    if (from > buff.size) return no_cut;
    // The line start at or after `from`, and the line before it.
    std::size_t start = from;
    text_line before{};
    bool have_before = false;
    if (start > 0 && buff.text[start - 1] != '\n') {
        const void* lf = std::memchr(buff.text + start, '\n', buff.size - start);
        start = lf != nullptr
                    ? static_cast<std::size_t>(static_cast<const char*>(lf) - buff.text) + 1
                    : buff.size;
    }
    if (start > 0) {
        // `buff` starts at a line start, so the line before ends at the
        // last byte before `start` and starts after the LF before that (or
        // at the start of `buff`).
        std::size_t line_start = start - 1;
        while (line_start > 0 && buff.text[line_start - 1] != '\n')
            --line_start;
        std::size_t ignored;
        have_before = line_at(buff, line_start, false, before, ignored);
    }
    for (;;) {
        if (start == buff.size) {
            if (more) return no_cut;
            at = have_before ? state_after_line(before) : pass_state{};
            return start;
        }
        text_line line;
        std::size_t after;
        if (!line_at(buff, start, more, line, after)) return no_cut;
        if (!have_before || fold_unit_step(before, line) == nullptr) {
            at = have_before ? state_after_line(before) : pass_state{};
            return start;
        }
        before = line;
        have_before = true;
        start = after;
    }
}
