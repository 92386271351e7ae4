// SPDX-License-Identifier: MIT
#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "rewrite/blanks.h"
#include "rewrite/rewrite.h"

namespace {

// The first quote among the bytes from `from` to `to`, or null. Operands
// are mostly a few characters, for which a loop costs less than a call.
const char* next_quote(const char* from, const char* to) {
    if (to - from > 16)
        return static_cast<const char*>(
            std::memchr(from, '\'', static_cast<std::size_t>(to - from)));
    for (const char* p = from; p < to; ++p)
        if (*p == '\'') return p;
    return nullptr;
}

// The forms of push line that merging knows. A plain line is "push", one or
// more blanks and one quoted operand with no quote inside it, with optional
// blanks around the whole; a list line has more such operands, separated by
// commas with optional blanks around them. Only plain lines are appended to a
// merged line, and only a merged line that starts with a plain or a list
// line takes them, so the merged line pushes exactly what the separate lines
// pushed; after any other first line (text after the operands, an unclosed
// quote) an appended operand would be swallowed or would change its meaning.
enum class push_form { other, list, plain };

// The form of `line`; for a plain line, `operand` is its operand with its
// quotes.
push_form form_of(const text_line& line, std::string_view& operand) {
    const char* p = line.text;
    const char* end = line.text + line.len;
    while (p < end && is_blank(*p))
        ++p;
    while (end > p && is_blank(end[-1]))
        --end;
    // "push", a blank and two quotes are seven characters. From here on the
    // last byte before `end` is no blank, so a scan over blanks stops short
    // of `end`.
    if (end - p < 7 || std::memcmp(p, push_word.data(), 4) != 0 || !is_blank(p[4]))
        return push_form::other;
    p += 5;
    while (is_blank(*p))
        ++p;
    if (*p != '\'') return push_form::other;
    const char* close = next_quote(p + 1, end);
    if (close == nullptr) return push_form::other;
    if (close + 1 == end) {
        operand = std::string_view(p, static_cast<std::size_t>(end - p));
        return push_form::plain;
    }
    for (p = close + 1;;) {
        while (is_blank(*p))
            ++p;
        if (*p != ',') return push_form::other;
        ++p;
        while (p < end && is_blank(*p))
            ++p;
        if (p == end || *p != '\'') return push_form::other;
        close = next_quote(p + 1, end);
        if (close == nullptr) return push_form::other;
        if (close + 1 == end) return push_form::list;
        p = close + 1;
    }
}

// The first `needle` in the bytes from `from` to `to`, or null.
const char* find_in(const char* from, const char* to, std::string_view needle) {
    const std::size_t n = needle.size();
    if (n == 0 || static_cast<std::size_t>(to - from) < n) return nullptr;
    const char* last = to - n;
    for (const char* p = from; p <= last; ++p) {
        p = static_cast<const char*>(
            std::memchr(p, needle[0], static_cast<std::size_t>(last - p) + 1));
        if (p == nullptr) return nullptr;
        if (std::memcmp(p, needle.data(), n) == 0) return p;
    }
    return nullptr;
}

}  // namespace

bool line_contains(const text_line& line, std::string_view needle) {
    return find_in(line.text, line.text + line.len, needle) != nullptr;
}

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
    // "push", a blank and a quote. Found from the masks of the window's own
    // bytes, so it misses those that run past the window; the lines it is
    // asked about lie in the window, line break and all.
    std::uint64_t push_quote;
};

inline std::uint64_t bit(unsigned i) {
    return std::uint64_t{1} << i;
}

// The masks find push_word four bytes at a time.
static_assert(push_word.size() == 4);

// How many bytes past the 64 of a window classify reads: an occurrence of
// push_word may start in the last of them.
constexpr std::size_t window_over = push_word.size() - 1;

// The masks of the 64 bytes at `p`, which must be followed by window_over
// more readable bytes.
#if defined(__SSE2__)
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
        w.quote |= mask_of(is(b0, '\'')) << i;
        w.blank |= mask_of(_mm_or_si128(is(b0, ' '), is(b0, '\t'))) << i;
        w.push |= mask_of(push) << i;
    }
    w.push_quote = w.push & (w.blank >> push_word.size()) & (w.quote >> (push_word.size() + 1));
    return w;
}
#else
inline window classify(const char* p) {
    window w{0, 0, 0, 0, 0, 0};
    for (unsigned i = 0; i < 64; ++i) {
        const bool push = std::memcmp(p + i, push_word.data(), push_word.size()) == 0;
        w.lf |= std::uint64_t{p[i] == '\n'} << i;
        w.cr |= std::uint64_t{p[i] == '\r'} << i;
        w.quote |= std::uint64_t{p[i] == '\''} << i;
        w.blank |= std::uint64_t{is_blank(p[i])} << i;
        w.push |= std::uint64_t{push} << i;
    }
    w.push_quote = w.push & (w.blank >> push_word.size()) & (w.quote >> (push_word.size() + 1));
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
// to last. A "push '1'" line waits for the line after it, with which it may
// fold.
struct pass_writer {
    text_out& out;
    const char* end;  // the end of the block: nothing at or past it is read
    bool run_open;
    bool run_takes;
    bool run_lf;
    text_line unit{nullptr, 0, false};  // the waiting "push '1'" line, if `unit.text`
};

// Writes what one line adds to the output: a push line (`push`) of `form`,
// with `operand` for a plain line, opens a merged line or joins the open
// one; any other line ends an open merged line and is copied through. The
// pieces are a prefix (a comma before an appended operand, or the line break
// that ends a merged line), the body (the line's characters, or the appended
// operand) and a suffix (a copied line's line break). The choice between them
// is made without branches where it can be, as the kinds of line come in no
// order a processor could guess; the bytes go out with fixed-size copies when
// the body is short and the buffer has room.
inline void emit(pass_writer& w, const text_line& line, bool push, push_form form,
                 std::string_view operand) {
    const bool append = push && w.run_open && w.run_takes && form == push_form::plain;
    const char* body = append ? operand.data() : line.text;
    const std::size_t body_len = append ? operand.size() : line.len;
    const std::size_t prefix_len = append ? 1 : w.run_open ? 2 : 0;
    const std::size_t suffix_len = !push && line.lf ? 2 : 0;
    text_out& out = w.out;
    if (body_len <= 32 && w.end - body >= 32 && sizeof out.buf - out.used >= 40) {
        char* d = out.buf + out.used;
        d[0] = append ? ',' : '\r';
        d[1] = '\n';
        d += prefix_len;
        std::memcpy(d, body, 32);
        d += body_len;
        d[0] = '\r';
        d[1] = '\n';
        out.used = static_cast<std::size_t>(d + suffix_len - out.buf);
    } else {
        text_put(out, append ? "," : "\r\n", prefix_len);
        text_put(out, body, body_len);
        text_put(out, "\r\n", suffix_len);
    }
    w.run_takes = append ? w.run_takes : form != push_form::other;
    w.run_open = push;
    w.run_lf = line.lf;
}

// unit_line's operand, with its quotes.
constexpr std::string_view unit_operand = unit_line.substr(unit_line.find('\''));

// The waiting "push '1'" line, which the line after it does not fold with,
// joins the pass as any plain push line does.
inline void release_unit(pass_writer& w) {
    std::string_view operand = trim_blanks(line_text(w.unit));
    emit(w, w.unit, true, push_form::plain, operand.substr(operand.size() - unit_operand.size()));
    w.unit.text = nullptr;
}

// Whether a push line may fold with the line after it: a plain line whose
// operand is unit_line's may be unit_line (is_unit_line tells).
inline bool unit_candidate(bool push, push_form form, std::string_view operand) {
    return push && form == push_form::plain && operand == unit_operand;
}

// Writes a fold's replacement line in place of the waiting unit_line and the
// line after it. It ends an open merged line as any line that is no push
// line does, and leaves none open.
void emit_fold(pass_writer& w, const unit_fold& fold) {
    text_put(w.out, "\r\n", w.run_open ? 2 : 0);
    text_put(w.out, fold.replacement.data(), fold.replacement.size());
    text_newline(w.out);
    w.run_open = false;
    w.run_takes = false;
    w.run_lf = true;
    w.unit.text = nullptr;
}

// A line while a "push '1'" waits, or a line that may be one: the rest of
// the pass's rules, folding first.
void fold_or_emit(pass_writer& w, const text_line& line, bool push, push_form form,
                  std::string_view operand) {
    if (w.unit.text != nullptr) {
        // A line that folds is no push line: the test is only a shortcut.
        const unit_fold* fold = push ? nullptr : fold_unit_step(w.unit, line);
        if (fold != nullptr) {
            emit_fold(w, *fold);
            return;
        }
        release_unit(w);
    }
    if (unit_candidate(push, form, operand) && is_unit_line(line)) {
        w.unit = line;
        return;
    }
    emit(w, line, push, form, operand);
}

inline void pass_line(pass_writer& w, const text_line& line, bool push, push_form form,
                      std::string_view operand) {
    if (w.unit.text != nullptr || unit_candidate(push, form, operand))
        fold_or_emit(w, line, push, form, operand);
    else
        emit(w, line, push, form, operand);
}

// A line found without the masks: a long one, or the last one of a block
// without a line break.
void scalar_line(pass_writer& w, const text_line& line) {
    std::string_view operand;
    const bool push = is_push_line(line);
    pass_line(w, line, push, push ? form_of(line, operand) : push_form::other, operand);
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
// it: whether it is a push line, and whether it is plain (with `operand`).
[[gnu::noinline]] void slow_line(pass_writer& w, const text_line& line, bool push, bool plain,
                                 std::string_view operand) {
    push_form form = plain ? push_form::plain : push_form::other;
    if (push && !plain) form = form_of(line, operand);
    pass_line(w, line, push, form, operand);
}

// The place of the lowest set bit of `x`, which is not zero.
inline unsigned lowest(std::uint64_t x) {
    return static_cast<unsigned>(__builtin_ctzll(x));
}

// unit_line after push_word, its blank and operand, as four bytes in memory
// order: a plain line whose first character that is no blank starts push_word
// is unit_line when these follow push_word and end the line.
constexpr std::string_view unit_tail = unit_line.substr(push_word.size());
static_assert(unit_line.substr(0, push_word.size()) == push_word && unit_tail.size() == 4);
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

constexpr file_line replacement_lines[] = {
    file_line_of(unit_folds[0].replacement),
    file_line_of(unit_folds[1].replacement),
};
static_assert(std::size(replacement_lines) == std::size(unit_folds));

// The replacements are all of one length, so the common path writes one with
// copies and an advance of fixed size.
constexpr unsigned replacement_len = replacement_lines[0].len;
static_assert(replacement_lines[1].len == replacement_len);

// The replacement a line that is no push line, lying in the window at
// `base` from `first` (its first character that is no blank, or its end) to
// `text_end`, gives after unit_line, as fold_unit_step finds it: the line
// with the blanks around it taken off is the `next` of one of unit_folds.
// Null when it gives none.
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

}  // namespace

void rewrite_block(const text_block& block, pass_state& state, text_out& out) {
    const char* p = block.text;
    const char* const end = block.text + block.size;
    pass_writer w{out, end, state.run_open, state.run_takes, state.run_lf};
    // The state and the buffer's fill, kept here while lines take the common
    // path, so that the bytes the pass stores cannot be taken to change them;
    // handed to `w` and back around anything else. The state is one word, a
    // bit each for an open merged line, one that takes appends, and its last
    // line's line break, so that it stays in a register.
    constexpr unsigned is_open = 1, takes = 2, had_lf = 4;
    unsigned run = 0;
    char* d = nullptr;  // where the next output byte goes in the buffer
    auto to_writer = [&] {
        w.run_open = (run & is_open) != 0;
        w.run_takes = (run & takes) != 0;
        w.run_lf = (run & had_lf) != 0;
        out.used = static_cast<std::size_t>(d - out.buf);
    };
    auto from_writer = [&] {
        run = (w.run_open ? is_open : 0) | (w.run_takes ? takes : 0) | (w.run_lf ? had_lf : 0);
        d = out.buf + out.used;
    };
    from_writer();
    // Each window starts at a line start, so a line of up to 63 characters
    // and its LF lie in one window, and what the masks tell of a line is
    // found with a few operations on them. A line's bits run from `from`
    // (its first byte's) to below `lf` (its LF's).
    while (p < end) {
        const window win = classify_at(p, end);
        std::uint64_t lfs = win.lf;
        if (end - p < 64) lfs &= bit(static_cast<unsigned>(end - p)) - 1;
        if (lfs == 0) {
            to_writer();
            if (end - p > 64) {
                p = long_line(w, p, end);
                from_writer();
                continue;
            }
            scalar_line(w, text_line{p, static_cast<std::size_t>(end - p), false});
            from_writer();
            break;
        }
        // A window far from the end of the block and of the buffer takes
        // the common path, which needs no test of room line by line: what
        // the lines of a window add to the output is at most four bytes for
        // each of their bytes, and a "push '1'" line before them, and a copy
        // of fixed size reaches at most 32 bytes past what it writes, and
        // past the window.
        const std::uint64_t solid = ~win.blank;
        std::uint64_t from = 1;  // the bit of the line's first byte
        unsigned start = 0;      // and its place
        if (end - p < 64 + 32 || out.buf + sizeof out.buf - d < 512) {
            to_writer();
            do {
                const std::uint64_t lf = lfs & (0 - lfs);
                lfs &= lfs - 1;
                start = static_cast<unsigned>(std::countr_zero(from));
                const bool cr = ((win.cr << 1) & lf) != 0;
                const text_line line{
                    p + start, static_cast<std::size_t>(std::countr_zero(lf)) - start - cr, true};
                slow_line(w, line, (win.push & (lf - from)) != 0, false, {});
                from = lf << 1;
            } while (lfs != 0);
            from_writer();
            p += std::countr_zero(from);
            continue;
        }
        do {
            const std::uint64_t lf = lfs & (0 - lfs);
            const unsigned lf_at = lowest(lfs);
            lfs &= lfs - 1;
            const bool cr = ((win.cr << 1) & lf) != 0;
            // The line's characters; made a text_line only off the common
            // path, so that they stay in registers.
            const char* const text = p + start;
            const unsigned text_end = lf_at - cr;
            const std::size_t len = text_end - start;
            const std::uint64_t in_line = lf - from;
            const bool push = (win.push & in_line) != 0;
            // A plain line is "push", a blank and a quote at its first
            // character that is no blank, then one quote more, at its end. A
            // push line has a character that is no blank before its LF; for
            // other lines `first` and what follows from it mean nothing, and
            // the loads from there stay in the window or the 32 bytes after.
            const std::uint64_t after = solid & (0 - from);
            const std::uint64_t first_bit = after & (0 - after);
            const unsigned first = lowest(after);
            const std::uint64_t close_bit = lf >> (1 + cr);
            const std::uint64_t quotes = win.quote & in_line;
            const bool plain =
                ((win.push_quote & first_bit) != 0) & ((quotes & (quotes - 1)) == close_bit);
            from = lf << 1;
            start = lf_at + 1;
            const char* operand = p + first + 5;
            const std::size_t operand_len = static_cast<std::size_t>(text + len - operand);
            if (w.unit.text != nullptr) {
                // A "push '1'" waits for this line.
                const file_line* step = push ? nullptr : step_after_unit(p, win, first, text_end);
                if (step != nullptr) {
                    // As emit_fold writes it.
                    d[0] = '\r';
                    d[1] = '\n';
                    d += (run & is_open) * 2;
                    std::memcpy(d, step->bytes, 16);
                    d += replacement_len;
                    run = 0;
                    w.unit.text = nullptr;
                    continue;
                }
                to_writer();
                slow_line(w, text_line{text, len, true}, push, plain,
                          plain ? std::string_view(operand, operand_len) : std::string_view());
                from_writer();
                continue;
            }
            // An exact "push '1'" waits for the line after it.
            std::uint32_t unit;
            std::memcpy(&unit, operand - 1, 4);
            if (plain & (operand_len == unit_operand.size()) & (unit == unit_tail_bytes)) {
                w.unit = text_line{text, len, true};
                continue;
            }
            // The common path, for a line that is plain or no push line: its
            // output is a prefix (a comma before an appended operand, or the
            // line break that ends a merged line), the body (the line's
            // characters, or the appended operand) and a suffix (a copied
            // line's line break), chosen without branches, as the kinds of
            // line come in no order a processor could guess, and written with
            // copies of fixed size.
            const bool append = plain & ((run & (is_open | takes)) == (is_open | takes));
            const char* body = pick(append, operand, text);
            const std::size_t body_len = pick(append, operand_len, len);
            if ((plain == push) & (body_len <= 32)) {
                // An appended line is one of an open merged line.
                d[0] = static_cast<char>('\r' ^ ((',' ^ '\r') & (0 - int{append})));
                d[1] = '\n';
                d += (run & is_open) * 2 - append;
                std::memcpy(d, body, 32);
                d += body_len;
                d[0] = '\r';
                d[1] = '\n';
                d += (!plain) * 2;
                // After a plain line a merged line is open and takes appends
                // (it did if this line joined it); after any other, none is.
                run = (0 - unsigned{plain}) & (is_open | takes | had_lf);
                continue;
            }
            to_writer();
            slow_line(w, text_line{text, len, true}, push, plain,
                      plain ? std::string_view(operand, operand_len) : std::string_view());
            from_writer();
        } while (lfs != 0);
        p += std::countr_zero(from);
    }
    to_writer();
    if (w.unit.text != nullptr) release_unit(w);
    // A closed state is always the fresh one, whatever the last run was.
    state = w.run_open ? pass_state{true, w.run_takes, w.run_lf} : pass_state{};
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
pass_state state_after(const text_line& line) {
    if (!is_push_line(line)) return pass_state{};
    std::string_view operand;
    return pass_state{true, form_of(line, operand) != push_form::other, line.lf};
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
            at = have_before ? state_after(before) : pass_state{};
            return start;
        }
        text_line line;
        std::size_t after;
        if (!line_at(buff, start, more, line, after)) return no_cut;
        if (!have_before || fold_unit_step(before, line) == nullptr) {
            at = have_before ? state_after(before) : pass_state{};
            return start;
        }
        before = line;
        have_before = true;
        start = after;
    }
}
