// SPDX-License-Identifier: MIT
// The fast pass's kernel, written once over a handful of vector operations
// and built once for each instruction set: each of pass_bytewise.cpp,
// pass_sse2.cpp and pass_avx2.cpp includes this file after pass_lines.h,
// inside an anonymous namespace and inside the region its instruction set is
// compiled for, with the operations of that set as `V`:
//
//   V::width             how many bytes a vector holds (1, 16 or 32)
//   V::load(p)           the `width` bytes at p
//   V::splat(c)          a vector of the byte c
//   V::is(v, s)          the bytes of v that equal those of s
//   V::both(a, b)        a and b
//   V::either(a, b)      a or b
//   V::mask(v)           one bit a byte of a comparison, bit i for byte i
//
// Only the masks come from the vectors: what the kernel does with them, and
// what it writes, is the same text in every build. No header is included
// here; everything it needs comes from pass_lines.h.

// The bytes the classifier compares with, each in every byte of a vector.
// Made once, into memory (block_with), so that the window loop loads them
// rather than building each anew after every call it makes, which leaves no
// vector register as it found it.
template <class V>
struct byte_vectors {
    typename V::vec lf, cr, quote, space, tab;
    typename V::vec push[push_word.size()];
};

template <class V>
[[gnu::always_inline]] constexpr byte_vectors<V> byte_vectors_of() {
    byte_vectors<V> b{V::splat(text_lf), V::splat(text_cr), V::splat(quote),
                      V::splat(' '),     V::splat('\t'),    {}};
    for (unsigned i = 0; i < push_word.size(); ++i)
        b.push[i] = V::splat(push_word[i]);
    return b;
}

// The masks of the 64 bytes at `p`, which must be followed by window_over
// more readable bytes.
template <class V>
[[gnu::always_inline]] inline window classify(const char* p, const byte_vectors<V>& b) {
    window w{0, 0, 0, 0, 0, 0};
    for (unsigned i = 0; i < 64; i += V::width) {
        const char* c = p + i;
        const auto b0 = V::load(c);
        const auto push =
            V::both(V::both(V::is(b0, b.push[0]), V::is(V::load(c + 1), b.push[1])),
                    V::both(V::is(V::load(c + 2), b.push[2]), V::is(V::load(c + 3), b.push[3])));
        w.lf |= V::mask(V::is(b0, b.lf)) << i;
        w.cr |= V::mask(V::is(b0, b.cr)) << i;
        w.quote |= V::mask(V::is(b0, b.quote)) << i;
        w.blank |= V::mask(V::either(V::is(b0, b.space), V::is(b0, b.tab))) << i;
        w.push |= V::mask(push) << i;
    }
    w.push_quote = w.push & (w.blank >> push_word.size()) & (w.quote >> (push_word.size() + 1));
    return w;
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
    l.push = (~lfs + win.push) & lfs;
    return l;
}

// The lines of a window far from the end of the buffer: they take the
// common path, which needs no test of room line by line, as
// what the lines of a window add to the output is at most four bytes for each
// of their bytes, and a unit line before them, and a copy of fixed size
// reaches at most line_copy bytes past what it writes, and past the window.
// `lfs` (not zero) holds the window's LFs in the block. Returns where the
// line after the last of them starts.
//
// A line that is plain or no push line, with its body of at most line_copy
// bytes, is written here by put_line. A unit line waits for the line after
// it; the rest go off the common path.
template <class V>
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
        lfs &= lfs - 1;
        firsts &= firsts - 1;
        start = lf_at + 1;
        if (w.unit.text != nullptr) {
            // The line after a waiting unit line: a fold writes its
            // replacement here; anything else goes off the common path with
            // the unit line. A line that folds is no push line (rules.h
            // makes sure of it): the test of `push` is only a shortcut.
            const file_line* step = push ? nullptr : step_after_unit(p, win.blank, first, text_end);
            if (step != nullptr) {
                d = put_line(d, 0, run & is_open, step->bytes, step->len, 0);
                run = run_after_other;
                w.unit.text = nullptr;
                continue;
            }
            h = hot_state{run, d};
            pass_off_common(w, h, p, line_start, first, text_end, push, plain);
            run = h.run;
            d = h.d;
            continue;
        }
        if (plain & (four_bytes(p + first + push_word.size()) == unit_tail_bytes)) {
            w.unit = text_line{p + line_start, text_end - line_start, true};
            continue;
        }
        const unsigned append = plain & run_joins(run);
        // Chosen without a branch: whether a line is appended follows no
        // pattern a processor could guess.
        const unsigned body =
            line_start ^ ((line_start ^ (first + unsigned{push_word.size()} + 1)) & (0 - append));
        const unsigned body_len = text_end - body;
        if (!((plain == push) & (body_len <= line_copy))) {
            h = hot_state{run, d};
            pass_off_common(w, h, p, line_start, first, text_end, push, plain);
            run = h.run;
            d = h.d;
            continue;
        }
        d = put_line(d, append, run & is_open, p + body, body_len, push ^ 1);
        run = run_after_plain & (0 - plain);
    } while (lfs != 0);
    h = hot_state{run, d};
    return p + start;
}

// The pass over a block with the masks of `V`. A window reads 64 bytes and
// a copy of fixed size out of them, so the block's last bytes, fewer than
// that, are rewritten from a copy with zeros after them (which are no line
// break, quote, blank or letter): their lines take the common path too, and
// nothing past the block is read. Only the block's LFs end lines, and
// nothing a line's masks tell depends on the bytes after its LF: the
// carries that find a line's first character, its quotes and its push word
// run from low bits to high and stop at its LF. A unit line of the copy that
// waits for the line after it is written before the pass returns.
template <class V>
[[gnu::always_inline]] inline void block_with(const text_block& block, pass_state& state,
                                              out_span& out) {
    const char* p = block.text;
    const char* end = block.text + block.size;
    const char* readable = end;
    char tail[2 * (64 + line_copy)];
    pass_writer w{out, end, state};
    hot_state h;
    take_back(h, w);
    static const byte_vectors<V> bytes = byte_vectors_of<V>();
    // The end of the output span, kept in a local that the pass's stores
    // cannot be taken to change. Only a drain moves it, and the common path
    // never drains (its window leaves 512 bytes of room), so it is read again
    // after the paths that may.
    const char* buf_end = out.buf + out.room;
    // Each window starts at a line start, so a line of up to 63 characters
    // and its LF lie in one window.
    while (p < end) {
        if (readable - p < 64 + line_copy) {
            const std::size_t left = static_cast<std::size_t>(end - p);
            std::memcpy(tail, p, left);
            std::memset(tail + left, 0, sizeof tail - left);
            p = tail;
            end = w.end = tail + left;
            readable = tail + sizeof tail;
        }
        const window win = classify<V>(p, bytes);
        std::uint64_t lfs = win.lf;
        if (end - p < 64) lfs &= bit(static_cast<unsigned>(end - p)) - 1;
        if (lfs == 0) {
            // A line longer than the window, or the block's last line
            // without a line break.
            hand_over(h, w);
            if (end - p > 64) {
                p = pass_long_line(w, p, end);
            } else {
                pass_last_line(w, p, end);
                p = end;
            }
            take_back(h, w);
            buf_end = out.buf + out.room;
        } else if (buf_end - h.d < 512) {
            hand_over(h, w);
            p = pass_careful_window(w, p, win.cr, win.push, lfs);
            take_back(h, w);
            buf_end = out.buf + out.room;
        } else {
            p = common_window<V>(w, h, p, win, lfs);
        }
    }
    hand_over(h, w);
    pass_finish(w, state);
}
