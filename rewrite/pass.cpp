// SPDX-License-Identifier: MIT
// The fast pass. It finds lines and what they are 64 bytes at a time, with
// masks built from the constants of rules.h, and writes the common lines with
// copies of fixed size; every line it cannot settle from the masks goes to
// the functions of rules.h. The plain pass (plain_pass.cpp) is what it must
// write: the tests and the fuzzer compare the two.
//
// The masks come from a classifier: a byte at a time in every build, and on
// x86-64 16 bytes at a time with SSE2 and 32 with AVX2. The pass is built
// once for each, and the program runs the widest one the processor has,
// chosen on the first block (the AVX2 one is compiled for AVX2 alone, so the
// rest of the program keeps the baseline instruction set).
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PEEPHOLE_X86_CLASSIFIERS 1
#include <immintrin.h>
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

static_assert(is_blank(' ') && is_blank('\t'));

// The classifiers: each gives the masks of the 64 bytes at `p`, which must be
// followed by window_over more readable bytes, and all give the same masks.

// A byte at a time, for any processor.
struct bytewise_classifier {
    static window classify(const char* p) {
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
};

#if defined(PEEPHOLE_X86_CLASSIFIERS)
// 16 bytes at a time with SSE2, which every x86-64 processor has.
struct sse2_classifier {
    static std::uint64_t mask_of(__m128i v) {
        return static_cast<std::uint32_t>(_mm_movemask_epi8(v));
    }
    static __m128i load(const char* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    static __m128i is(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
    static window classify(const char* p) {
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
        w.push_quote = push_quote_of(w);
        return w;
    }
};

// 32 bytes at a time with AVX2, where the processor has it. Only code that
// runs after the processor was found to have AVX2 may call these.
struct avx2_classifier {
    [[gnu::target("avx2,bmi,bmi2")]] static std::uint64_t mask_of(__m256i v) {
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
    }
    [[gnu::target("avx2,bmi,bmi2")]] static __m256i load(const char* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    [[gnu::target("avx2,bmi,bmi2")]] static __m256i is(__m256i v, char c) {
        return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c));
    }
    [[gnu::target("avx2,bmi,bmi2")]] static window classify(const char* p) {
        window w{0, 0, 0, 0, 0, 0};
        for (unsigned i = 0; i < 64; i += 32) {
            const char* c = p + i;
            const __m256i b0 = load(c);
            const __m256i push = _mm256_and_si256(
                _mm256_and_si256(is(b0, push_word[0]), is(load(c + 1), push_word[1])),
                _mm256_and_si256(is(load(c + 2), push_word[2]), is(load(c + 3), push_word[3])));
            w.lf |= mask_of(is(b0, '\n')) << i;
            w.cr |= mask_of(is(b0, '\r')) << i;
            w.quote |= mask_of(is(b0, quote)) << i;
            w.blank |= mask_of(_mm256_or_si256(is(b0, ' '), is(b0, '\t'))) << i;
            w.push |= mask_of(push) << i;
        }
        w.push_quote = push_quote_of(w);
        return w;
    }
};
#endif

// The masks of the bytes from `p` to `end`, however few: near the end of a
// block they are looked at in a copy with zeros after them, which are no
// line break, quote, blank or letter.
template <class Classifier>
[[gnu::always_inline]] inline window classify_at(const char* p, const char* end) {
    const std::size_t left = static_cast<std::size_t>(end - p);
    if (left >= 64 + window_over) return Classifier::classify(p);
    char tail[64 + 16] = {};
    std::memcpy(tail, p, left);
    return Classifier::classify(tail);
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
    if (body_len <= 32 && w.end - body >= 32 && out.room - out.used >= 40) {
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
inline const file_line* step_after_unit(const char* base, std::uint64_t blanks, unsigned first,
                                        unsigned text_end) {
    const std::uint64_t solid = ~blanks & (bit(text_end) - 1) & ~(bit(first) - 1);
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
// fill, kept in locals while lines take the common path, so that the bytes
// the pass stores cannot be taken to change them; handed to the writer and
// back around anything else. The state is one word, a bit each for an open
// merged line, an open one that takes appends (so that whether a plain line
// joins is one bit), and its last line's line break, so that it stays in a
// register.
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

// The unit line's operand with the blank before it, as four bytes read from
// memory: a line of a plain line's shape with an operand of one character is
// the unit line when these end it.
constexpr std::string_view unit_tail = unit_line.substr(push_word.size());
static_assert(unit_tail.size() == 4 && unit_tail.substr(1) == unit_operand);
constexpr std::uint32_t unit_tail_bytes = [] {
    std::uint32_t u = 0;
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned at = std::endian::native == std::endian::little ? i : 3 - i;
        u |= std::uint32_t{static_cast<unsigned char>(unit_tail[i])} << (8 * at);
    }
    return u;
}();

// Two bytes as one store: the line break the pass writes, and a comma before
// an appended operand (its second byte is written over).
constexpr std::uint16_t two_bytes(char a, char b) {
    return std::endian::native == std::endian::little
               ? static_cast<std::uint16_t>(static_cast<unsigned char>(a) |
                                            static_cast<unsigned char>(b) << 8)
               : static_cast<std::uint16_t>(static_cast<unsigned char>(a) << 8 |
                                            static_cast<unsigned char>(b));
}
constexpr std::uint16_t line_break_pair = two_bytes('\r', '\n');
constexpr std::uint16_t comma_pair = two_bytes(operand_comma, '\n');

inline void put_two(char* d, std::uint16_t bytes) {
    std::memcpy(d, &bytes, 2);
}

inline std::uint32_t four_bytes(const char* p) {
    std::uint32_t u;
    std::memcpy(&u, p, 4);
    return u;
}

// What the masks tell of the lines of a window that ends far from the end of
// the block: one bit a line, at its LF, but for `firsts`.
struct window_lines {
    std::uint64_t lfs;     // the lines' LFs
    std::uint64_t crlf;    // the LFs with a CR before them
    std::uint64_t firsts;  // each line's first character that is no blank (else its CR or LF)
    std::uint64_t push;    // the line is a push line
    // The line has a plain line's shape: its first character that is no
    // blank starts push_word, a blank and a quote, and the next quote after
    // that one is its last character.
    std::uint64_t plain;
    std::uint64_t one;  // a line of plain shape whose operand is one character
};

// Finds, for every line of the window at once, what common_window asks of
// it, with carries: a bit added at the start of a run of set bits moves to
// the first clear bit after the run, so adding the line starts to the blanks
// finds each line's first character that is no blank, adding the opening
// quotes to what is neither a quote nor an LF finds the quote or the LF after
// each, and adding the push_word occurrences to what is no LF finds the LF of
// the line of each. No run crosses an LF, so nothing moves from one line to
// the next; what carries out of the window belongs to the line the window
// does not end, which common_window does not ask about.
[[gnu::always_inline]] inline window_lines lines_of(const window& win, std::uint64_t lfs) {
    window_lines l;
    l.lfs = lfs;
    l.crlf = lfs & (win.cr << 1);
    const std::uint64_t starts = (lfs << 1) | 1;
    l.firsts = (win.blank + starts) & ~win.blank;
    const std::uint64_t opener = (l.firsts & win.push_quote) << (push_word.size() + 1);
    const std::uint64_t stop = (win.quote & ~opener) | lfs;
    const std::uint64_t closer = (~stop + opener) & stop & win.quote;
    // A quote that is a line's last character has its line's CR or LF after
    // it; moved to the LF.
    l.plain = ((closer << 1) & lfs) | ((closer << 2) & l.crlf);
    const std::uint64_t one_closer = closer & (opener << 2);
    l.one = ((one_closer << 1) & lfs) | ((one_closer << 2) & l.crlf);
    l.push = (~lfs + win.push) & lfs;
    return l;
}

// A line of the common path that rules settle off it, handed to slow_line
// with what the masks told of it: the places of its first character, of its
// first that is no blank and of its CR or LF, whether it is a push line and
// whether it has a plain line's shape.
[[gnu::noinline]] void hand_to_slow(pass_writer& w, hot_state& h, const char* base, unsigned start,
                                    unsigned first, unsigned text_end, unsigned push,
                                    unsigned plain) {
    hand_over(h, w);
    const char* operand = base + first + push_word.size() + 1;
    slow_line(w, text_line{base + start, text_end - start, true}, push != 0, plain != 0,
              plain ? std::string_view(operand, static_cast<std::size_t>(base + text_end - operand))
                    : std::string_view());
    take_back(h, w);
}

// The line after a waiting unit line: a fold writes its replacement as
// emit_fold does; anything else goes to slow_line.
[[gnu::noinline]] void after_unit(pass_writer& w, hot_state& h, const char* base,
                                  std::uint64_t blanks, unsigned start, unsigned first,
                                  unsigned text_end, unsigned push, unsigned plain) {
    const file_line* step = push ? nullptr : step_after_unit(base, blanks, first, text_end);
    if (step == nullptr) {
        hand_to_slow(w, h, base, start, first, text_end, push, plain);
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

// The lines of a window far from the end of the block and of the buffer:
// they take the common path, which needs no test of room line by line, as
// what the lines of a window add to the output is at most four bytes for each
// of their bytes, and a unit line before them, and a copy of fixed size
// reaches at most 32 bytes past what it writes, and past the window. `lfs`
// (not zero) holds the window's LFs in the block. Returns where the line
// after the last of them starts.
//
// A line that is plain or no push line, with its body of at most 32 bytes,
// is written here: its output is a prefix (a comma before an appended
// operand, or the line break that ends a merged line), the body (the line's
// characters, or the appended operand) and a suffix (a copied line's line
// break), chosen without branches, as the kinds of line come in no order a
// processor could guess, and written with copies of fixed size. A unit line
// waits for the line after it; the rest go to slow_line. The state and the
// output's end are kept in locals here, handed over around every call, so
// that they stay in registers.
[[gnu::always_inline]] inline const char* common_window(pass_writer& w, hot_state& h, const char* p,
                                                        const window& win, std::uint64_t lfs) {
    const window_lines all = lines_of(win, lfs);
    std::uint64_t firsts = all.firsts;
    unsigned run = h.run;
    char* d = h.d;
    unsigned start = 0;
    do {
        const unsigned lf_at = lowest(lfs);
        const unsigned line_start = start;
        const unsigned first = lowest(firsts);
        const unsigned text_end = lf_at - static_cast<unsigned>((all.crlf >> lf_at) & 1);
        const unsigned push = static_cast<unsigned>((all.push >> lf_at) & 1);
        const unsigned plain = static_cast<unsigned>((all.plain >> lf_at) & 1);
        const unsigned one = static_cast<unsigned>((all.one >> lf_at) & 1);
        lfs &= lfs - 1;
        firsts &= firsts - 1;
        start = lf_at + 1;
        if (w.unit.text != nullptr) {
            h = hot_state{run, d};
            after_unit(w, h, p, win.blank, line_start, first, text_end, push, plain);
            run = h.run;
            d = h.d;
            continue;
        }
        // The unit line is push_word, a space and the operand at the line's
        // first character that is no blank, and nothing after.
        if (one & (four_bytes(p + first + push_word.size()) == unit_tail_bytes)) {
            w.unit = text_line{p + line_start, text_end - line_start, true};
            continue;
        }
        const unsigned append = plain & run_joins(run);
        // Chosen without a branch: whether a line is appended follows no
        // pattern a processor could guess.
        const unsigned body =
            line_start ^ ((line_start ^ (first + unsigned{push_word.size()} + 1)) & (0 - append));
        const unsigned body_len = text_end - body;
        if (!((plain == push) & (body_len <= 32))) {
            h = hot_state{run, d};
            hand_to_slow(w, h, p, line_start, first, text_end, push, plain);
            run = h.run;
            d = h.d;
            continue;
        }
        // An appended line is one of an open merged line.
        put_two(d, static_cast<std::uint16_t>(line_break_pair ^
                                              ((line_break_pair ^ comma_pair) & (0 - append))));
        d += (run & is_open) * 2 - append;
        std::memcpy(d, p + body, 32);
        d += body_len;
        put_two(d, line_break_pair);
        d += (push ^ 1) * 2;
        run = run_after_plain & (0 - plain);
    } while (lfs != 0);
    h = hot_state{run, d};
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

// The pass over a block with the masks of `Classifier`.
template <class Classifier>
[[gnu::always_inline]] inline void block_with(const text_block& block, pass_state& state,
                                              text_out& out) {
    const char* p = block.text;
    const char* const end = block.text + block.size;
    pass_writer w{out, end, state};
    hot_state h;
    take_back(h, w);
    // Each window starts at a line start, so a line of up to 63 characters
    // and its LF lie in one window.
    while (p < end) {
        const window win = classify_at<Classifier>(p, end);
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
        } else if (end - p < 64 + 32 || out.buf + out.room - h.d < 512) {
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

using block_pass = void (*)(const text_block&, pass_state&, text_out&);

void block_bytewise(const text_block& block, pass_state& state, text_out& out) {
    block_with<bytewise_classifier>(block, state, out);
}

#if defined(PEEPHOLE_X86_CLASSIFIERS)
void block_sse2(const text_block& block, pass_state& state, text_out& out) {
    block_with<sse2_classifier>(block, state, out);
}

// The whole pass is compiled for AVX2 here, so that its classifier is
// inlined. (GCC's default tuning still splits each 32-byte copy of fixed size
// into two 16-byte moves; on the processors that tuning aims at, that costs
// nothing.)
[[gnu::target("avx2,bmi,bmi2")]] void block_avx2(const text_block& block, pass_state& state,
                                                 text_out& out) {
    block_with<avx2_classifier>(block, state, out);
}
#endif

// The pass for `c`, or null when this build or this processor lacks it.
block_pass pass_for(pass_classifier c) {
    switch (c) {
        case pass_classifier::bytewise:
            return block_bytewise;
#if defined(PEEPHOLE_X86_CLASSIFIERS)
        case pass_classifier::sse2:
            return block_sse2;
        case pass_classifier::avx2:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                           __builtin_cpu_supports("bmi2")
                       ? block_avx2
                       : nullptr;
#endif
        default:
            return nullptr;
    }
}

// The pass rewrite_block runs: null until the first block, then the widest
// the processor has (or what the tests selected). Several threads may choose
// it at once; they all choose the same.
std::atomic<block_pass> chosen_pass{nullptr};

}  // namespace

pass_classifier rewrite_default_classifier() {
#if !defined(PEEPHOLE_PLAIN_CLASSIFIER)
    for (pass_classifier c : {pass_classifier::avx2, pass_classifier::sse2})
        if (pass_for(c) != nullptr) return c;
#endif
    return pass_classifier::bytewise;
}

bool rewrite_select_classifier(pass_classifier c) {
    const block_pass pass = pass_for(c);
    if (pass == nullptr) return false;
    chosen_pass.store(pass, std::memory_order_relaxed);
    return true;
}

void rewrite_block(const text_block& block, pass_state& state, text_out& out) {
    block_pass pass = chosen_pass.load(std::memory_order_relaxed);
    if (pass == nullptr) {
        pass = pass_for(rewrite_default_classifier());
        chosen_pass.store(pass, std::memory_order_relaxed);
    }
    pass(block, state, out);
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
