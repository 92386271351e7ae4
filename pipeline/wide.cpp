// SPDX-License-Identifier: MIT
#include "pipeline/wide.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "rewrite/rewrite.h"
#include "text/encoding.h"
#include "text/out.h"

namespace peephole {

namespace {

// Decodes the units of `p` from `from` to `to` into `look`, up to a U+001A
// among them (`ended`): false when its memory cannot be had.
bool decode_look(const char* p, std::size_t from, std::size_t to, bool big, char*& look,
                 std::size_t& look_room, text_block& text, bool& ended) {
    const std::size_t n = to - from;
    if (!slot_scratch(look, look_room, n / 2 * longest_escape + 3)) return false;
    utf16_decoder d;
    d.big = big;
    text = text_block{look, utf16_decode(d, p + from, n, look, look_room).written};
    ended = d.ended;
    return true;
}

// Whether `line`, decoded whole up to its LF, is a unit line.
bool is_decoded_unit_line(const text_block& line) {
    std::size_t len = line.size - 1;
    if (len > 0 && line.text[len - 1] == text_cr) --len;
    return is_unit_line(text_line{line.text, len, true});
}

// The offset of the last LF among the bytes of `p` from `from` to `to`, or
// no_cut when there is none: eight bytes at a time from the end, as a long
// line's bytes are all looked at, where a byte of no LF in a word becomes
// zero under the exclusive or, and (x - 1) & ~x sets the top bit of a
// zero byte (and may of the bytes above it, which the scan of the word's
// bytes then tells apart).
std::size_t last_lf(const char* p, std::size_t from, std::size_t to) {
    constexpr std::uint64_t ones = 0x0101'0101'0101'0101u;
    constexpr std::uint64_t lfs = ones * static_cast<unsigned char>(text_lf);
    while (to - from >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p + to - 8, 8);
        const std::uint64_t x = word ^ lfs;
        if (((x - ones) & ~x & (ones << 7)) == 0) {
            to -= 8;
            continue;
        }
        for (std::size_t i = to; i > to - 8; --i)
            if (p[i - 1] == text_lf) return i - 1;
        to -= 8;
    }
    while (to > from)
        if (p[--to] == text_lf) return to;
    return no_cut;
}

// The last cut past 0 in the `held` bytes of a piece's byte form, which
// start at a cut: the start of the last line an LF ends there, or, when that
// line folds with the one before it, the start of that one; no_cut when
// there is none. Only the bytes from `searched` on are new since the last
// search, which moves it on.
std::size_t chunk_cut(const char* form, std::size_t held, std::size_t& searched) {
    std::size_t end = last_lf(form, searched, held);
    searched = held;
    const text_block text{form, held};
    pass_state ignored;
    for (int tries = 0; tries < 2 && end != no_cut; ++tries) {
        end = last_lf(form, 0, end);
        if (end == no_cut) return no_cut;
        const std::size_t cut = rewrite_cut(text, end + 1, true, ignored);
        if (cut != no_cut) return cut;
    }
    return no_cut;
}

}  // namespace

// Its low byte is searched for with memchr, at the speed of the C library's
// search.
std::size_t wide_text_end(const char* p, std::size_t from, std::size_t to, bool big) {
    const std::size_t low = big ? 1 : 0;  // where a unit's low byte lies in it
    std::size_t at = (from & ~std::size_t{1}) + low;
    while (at < to) {
        const void* hit = std::memchr(p + at, text_end_byte, to - at);
        if (hit == nullptr) return to;
        const std::size_t k = static_cast<std::size_t>(static_cast<const char*>(hit) - p);
        const std::size_t unit = k - low;
        if (k >= low && unit % 2 == 0 && unit + 1 < to && p[unit + (1 - low)] == 0) return unit;
        at = k + 1;
    }
    return to;
}

std::size_t wide_line_start(const char* p, std::size_t end, bool big) {
    std::size_t i = end - 2;
    while (i >= 2 && !wide_lf(p, i - 2, big))
        i -= 2;
    return i;
}

std::size_t wide_last_lf(const char* p, std::size_t from, std::size_t to, bool big,
                         std::size_t known) {
    for (std::size_t i = to & ~std::size_t{1}; i >= from + 2; i -= 2)
        if (wide_lf(p, i - 2, big)) return i;
    return known;
}

std::size_t wide_cut(const char* p, std::size_t end, bool big, char*& look, std::size_t& look_room,
                     pass_state& at) {
    const std::size_t start = wide_line_start(p, end, big);
    text_block line;
    bool ended;
    if (!decode_look(p, start, end, big, look, look_room, line, ended)) return no_cut;
    std::size_t cut = end;
    if (!ended && is_decoded_unit_line(line)) {
        if (start == 0) return no_cut;
        cut = start;
        if (!decode_look(p, wide_line_start(p, start, big), start, big, look, look_room, line,
                         ended))
            return no_cut;
    }
    // Units not yet searched for the U+001A that ends the text (a listing
    // read where it lies) may hold it in the lines looked at: the piece up
    // to `end` then holds the end of the text, which its rewrite finds, and
    // nothing after it is the listing's, whatever state it starts in.
    if (ended) {
        at = pass_state{};
        return end;
    }
    // With the listing going on no further than `line`, its end is a cut.
    rewrite_cut(line, line.size, false, at);
    return cut;
}

bool wide_reserve(stream_slot& sl, std::size_t n) {
    const std::size_t units = n / 2 + 1;
    return units <= SIZE_MAX / 8 &&
           slot_scratch(sl.form, sl.form_room, units * longest_escape + 3) &&
           slot_scratch(sl.narrow, sl.narrow_room, 3 * units + 8) &&
           slot_scratch(sl.out, sl.out_room, 6 * units + 18);
}

// A piece starts and ends at a unit (the last may end in an odd byte), and
// its byte form's output ends at a line break or the listing's end. The
// piece goes through in chunks of units, each decoded,
// rewritten up to its last cut and encoded before the next, so that its
// byte form and the output of that stay in the processor's nearest caches.
wide_rewritten wide_rewrite(stream_slot& sl, std::size_t chunk) {
    const piece& p = sl.p;
    wide_rewritten done;
    utf16_decoder d;
    d.big = p.big;
    utf16_encoder e;
    e.big = p.big;
    pass_state state = p.start;
    sl.out_used = 0;
    std::size_t taken = 0;     // units of the piece decoded
    std::size_t held = 0;      // byte form decoded, not yet rewritten
    std::size_t searched = 0;  // of it, searched for a line break
    for (;;) {
        const std::size_t n = std::min(chunk, p.size - taken);
        const transcoded t =
            utf16_decode(d, p.text + taken, n, sl.form + held, sl.form_room - held);
        taken += t.read;
        held += t.written;
        done.form += t.written;
        done.ended = d.ended;
        const bool whole = d.ended || taken == p.size;
        const bool last = whole && (p.last || d.ended);
        if (last) {
            const std::size_t odd = utf16_decode_end(d, sl.form + held);
            held += odd;
            done.form += odd;
        }
        done.held = std::max(done.held, held);
        std::size_t cut = held;
        if (!whole) {
            cut = chunk_cut(sl.form, held, searched);
            if (cut == no_cut) continue;
        }
        text_out to;
        text_open_memory(sl.narrow, sl.narrow_room, to);
        if (cut > 0) rewrite_block(text_block{sl.form, cut}, state, to.span);
        if (last) rewrite_end(state, to.span);
        text_close(to);
        sl.out_used += utf16_encode(e, sl.narrow, to.mem_used, sl.out + sl.out_used);
        if (whole) break;
        held -= cut;
        std::memmove(sl.form, sl.form + cut, held);
        searched = held;
    }
    if (p.last || done.ended) sl.out_used += utf16_encode_end(e, sl.out + sl.out_used);
    return done;
}

}  // namespace peephole
