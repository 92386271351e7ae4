// SPDX-License-Identifier: MIT
// The C interface over the core: the same rules, pass and pipeline the
// program runs. Nothing here throws, prints or keeps state outside a stream:
// memory comes from malloc and realloc, whose failures are answers, and the
// core itself uses no exceptions.
#include "lib/peephole.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "driver/version.h"
#include "pipeline/stream.h"
#include "rewrite/rewrite.h"
#include "text/encoding.h"
#include "text/lines.h"
#include "text/out.h"

using namespace peephole;

namespace {

// The most input a stream rewrites at a time: big enough that a piece costs
// little beside the pass over it, small enough that its output stays in the
// cache from the pass to the copy out of the staging.
constexpr std::size_t piece_bytes = std::size_t{64} << 10;

// The smallest piece rewritten straight into the caller's room: below it,
// the output goes through the staging in pieces of piece_bytes.
constexpr std::size_t direct_least_bytes = std::size_t{1} << 10;

// The most of a UTF-16 listing's byte form a stream decodes at a time.
constexpr std::size_t form_bytes = std::size_t{16} << 10;

// The most a piece of `n` bytes holding `lfs` LFs can write, from a cut to a
// cut or to the end of the listing: every byte goes out at most once, each
// LF as CR LF, and the line break of a merged line left open before the
// piece, and the one that ends the listing after it, come on top.
constexpr std::size_t piece_output_bound(std::size_t n, std::size_t lfs) {
    const std::size_t most = SIZE_MAX - 4;
    if (n > most || lfs > most - n) return SIZE_MAX;
    return n + lfs + 4;
}

// The same bound for a piece whose LFs are not counted: every byte an LF.
constexpr std::size_t piece_output_bound(std::size_t n) {
    return piece_output_bound(n, n);
}

std::size_t count_lfs(const char* p, std::size_t n) {
    return static_cast<std::size_t>(std::count(p, p + n, '\n'));
}

// The room a stream's carry and staging keep between listings and between
// long lines: a line of up to a piece, and what any piece can write.
constexpr std::size_t usual_carry_room = piece_bytes;
constexpr std::size_t usual_stage_room = piece_output_bound(piece_bytes);

// A UTF-16 stream's byte stream writes to room for what a piece of the byte
// form can write, so that it writes straight there, and that output is
// encoded into room for all of it as UTF-16: two bytes for each byte, and
// the unit of an escape carried in and the one that ends the encoding.
constexpr std::size_t narrow_bytes = piece_output_bound(form_bytes);
constexpr std::size_t wide_bytes = 2 * narrow_bytes + 4;

// Gives `buf` room for `want` bytes, keeping what it holds; growing, it
// doubles at least, so that a long line taken a little at a time is copied
// a few times, not once for each part. False, changing nothing, when the
// memory cannot be had.
bool grow(char*& buf, std::size_t& room, std::size_t want) {
    if (want <= room) return true;
    std::size_t next = room <= SIZE_MAX / 2 ? 2 * room : SIZE_MAX;
    if (next < want) next = want;
    char* bigger = static_cast<char*>(std::realloc(buf, next));
    if (bigger == nullptr && next > want) {
        next = want;
        bigger = static_cast<char*>(std::realloc(buf, next));
    }
    if (bigger == nullptr) return false;
    buf = bigger;
    room = next;
    return true;
}

// Gives back what `buf` has beyond `usual` once it holds no more than that.
// A failed shrink only keeps the memory a while longer.
void give_back(char*& buf, std::size_t& room, std::size_t used, std::size_t usual) {
    if (room <= usual || used > usual) return;
    char* smaller = static_cast<char*>(std::realloc(buf, usual));
    if (smaller == nullptr) return;
    buf = smaller;
    room = usual;
}

// Rewrites `text` from the start of a listing to its end into `out`, as the
// program does: on the threads the plan gives a listing of its size, or,
// where the pipeline cannot have even its slots, in one pass on this thread.
bool rewrite_whole(const text_block& text, text_out& out) {
    std::size_t block;
    unsigned threads;
    stream_plan(static_cast<std::int64_t>(text.size), block, threads);
    listing_stream s;
    stream_over(s, text, block, threads);
    const read_status status = stream_rewrite(s, out);
    stream_end(s);
    if (status == read_status::ok) return true;
    if (status != read_status::no_memory || out.used != 0) return false;
    pass_state state;
    rewrite_block(text, state, out);
    rewrite_end(state, out);
    return true;
}

// A byte stream rewrites a listing's byte form, the text the rules read,
// straight from its input up to the last cut there; what lies past it, a
// line not yet whole, waits in the carry, which starts at a cut and takes a
// line at a time until it holds one. Output goes straight to the caller's room when a piece's
// output surely fits there, else to the staging, from which it is drained. A piece is rewritten
// only once the staging is drained, so the staging holds one piece's output at most.
struct byte_stream {
    char* carry = nullptr;
    std::size_t carry_room = 0;
    std::size_t carry_size = 0;
    // Where the last LF of the carry ends (0: the carry holds none), and how
    // far the carry has been looked at for it.
    std::size_t carry_lines = 0;
    std::size_t carry_scanned = 0;
    pass_state state;  // the pass's state at the start of the carry
    char* stage = nullptr;
    std::size_t stage_room = 0;
    std::size_t stage_used = 0;
    std::size_t stage_pos = 0;  // the staged bytes before this are drained
    bool text_seen = false;     // the listing holds a byte of text
    bool text_ended = false;    // a 0x1A ended the text: the rest is dropped
    bool finished = false;      // the listing's end is rewritten
};

// Makes the stream ready for a new listing, keeping its usual room.
void bytes_reset(byte_stream& s) {
    s.carry_size = 0;
    s.carry_lines = 0;
    s.carry_scanned = 0;
    s.state = pass_state{};
    s.stage_used = 0;
    s.stage_pos = 0;
    s.text_seen = false;
    s.text_ended = false;
    s.finished = false;
    give_back(s.carry, s.carry_room, 0, usual_carry_room);
    give_back(s.stage, s.stage_room, 0, usual_stage_room);
}

// Copies staged output into the caller's room.
void drain(byte_stream& s, peephole_out& out) {
    std::size_t n = s.stage_used - s.stage_pos;
    if (n > out.size - out.pos) n = out.size - out.pos;
    if (n == 0) return;
    std::memcpy(static_cast<char*>(out.dst) + out.pos, s.stage + s.stage_pos, n);
    out.pos += n;
    s.stage_pos += n;
    if (s.stage_pos == s.stage_used) {
        s.stage_pos = 0;
        s.stage_used = 0;
        give_back(s.stage, s.stage_room, 0, usual_stage_room);
    }
}

// Takes the rest of the line that `in` is at into the carry, its LF
// included, or all of `in` when the line goes on past it. The text ends at
// the first 0x1A: it and everything after it are taken and dropped. False
// when the carry cannot grow.
bool take_line(byte_stream& s, peephole_in& in) {
    if (s.text_ended) {
        in.pos = in.size;
        return true;
    }
    const char* src = static_cast<const char*>(in.src) + in.pos;
    const std::size_t avail = in.size - in.pos;
    if (avail == 0) return true;
    const void* lf = std::memchr(src, '\n', avail);
    std::size_t n =
        lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - src) + 1 : avail;
    const text_block text = text_view(src, n);
    if (text.size < n) {
        s.text_ended = true;
        n = text.size;
    }
    if (n > 0) {
        if (s.carry_size > SIZE_MAX - n || !grow(s.carry, s.carry_room, s.carry_size + n))
            return false;
        std::memcpy(s.carry + s.carry_size, src, n);
        s.carry_size += n;
        s.text_seen = true;
    }
    in.pos = s.text_ended ? in.size : in.pos + n;
    return true;
}

// The last cut in `text` after its start, which is a cut, given `end`, the
// end of its last LF (0: none); with the pass's state there, or no_cut.
// Every line start is a cut but the one between a unit line and the line
// that folds with it, and the line that folds is never a push line: so the
// end of the last whole line is a cut unless that line is a unit line, and
// then its start is. (rewrite_cut, asked while the listing goes on, would
// wait for the line after the cut too.)
std::size_t last_cut(const char* text, std::size_t end, pass_state& at) {
    if (end == 0) return no_cut;
    std::size_t start = end - 1;
    while (start > 0 && text[start - 1] != '\n')
        --start;
    std::size_t len = end - 1 - start;
    if (len > 0 && text[start + len - 1] == '\r') --len;
    const bool unit = is_unit_line(text_line{text + start, len, true});
    const std::size_t cut = rewrite_cut(text_block{text, end}, unit ? start : end, false, at);
    return cut == 0 ? no_cut : cut;
}

// The end of the last LF among the `n` bytes at `text` after `from`, or
// `known` when there is none there.
std::size_t last_lf_end(const char* text, std::size_t from, std::size_t n, std::size_t known) {
    for (std::size_t i = n; i > from; --i)
        if (text[i - 1] == '\n') return i;
    return known;
}

// The last cut in the carry. The carry's lines are looked at once each, so
// that a long line taken a byte at a time is not searched again each time.
std::size_t carry_cut(byte_stream& s, pass_state& at) {
    s.carry_lines = last_lf_end(s.carry, s.carry_scanned, s.carry_size, s.carry_lines);
    s.carry_scanned = s.carry_size;
    return last_cut(s.carry, s.carry_lines, at);
}

// Rewrites the `n` bytes at `text`, which start where the stream stands,
// and the listing's end after them when `end` is set, into the caller's
// room when they surely fit there, else into the staging, and leaves the
// stream in `next`. False when the staging cannot have the room.
bool rewrite_text(byte_stream& s, const char* text, std::size_t n, bool end, pass_state next,
                  peephole_out& out) {
    std::size_t need = piece_output_bound(n);
    if (need > usual_stage_room && need > out.size - out.pos)
        need = piece_output_bound(n, count_lfs(text, n));
    text_out to;
    const bool direct = need <= out.size - out.pos;
    if (direct) {
        text_open_memory(static_cast<char*>(out.dst) + out.pos, out.size - out.pos, to);
    } else {
        // A long line's output is staged whole: the carry gives back what
        // it has beyond the line first, so that the two together hold
        // about twice the line.
        if (need > s.stage_room && s.carry_size > usual_carry_room)
            give_back(s.carry, s.carry_room, s.carry_size, s.carry_size);
        if (!grow(s.stage, s.stage_room, need)) return false;
        text_open_memory(s.stage, s.stage_room, to);
    }
    if (n > 0) rewrite_block(text_block{text, n}, s.state, to);
    if (end) rewrite_end(s.state, to);
    text_close(to);
    if (direct)
        out.pos += to.mem_used;
    else
        s.stage_used = to.mem_used;
    s.state = end ? pass_state{} : next;
    return true;
}

// Drops the first `n` bytes of the carry, once they are rewritten.
void drop_carry(byte_stream& s, std::size_t n) {
    s.carry_size -= n;
    std::memmove(s.carry, s.carry + n, s.carry_size);
    s.carry_lines = 0;
    s.carry_scanned = 0;
    give_back(s.carry, s.carry_room, s.carry_size, usual_carry_room);
}

// Rewrites a piece straight from the caller's input, when the carry is
// empty: up to the last cut in a piece's worth of it, or, with room for the
// output of a smaller piece, of that smaller piece, so that its output goes
// straight to the room. False when there is no cut in it.
bool rewrite_from_input(byte_stream& s, peephole_in& in, peephole_out& out, bool& failed) {
    const std::size_t room = out.size - out.pos;
    std::size_t n = in.size - in.pos;
    if (n > piece_bytes) n = piece_bytes;
    if (room >= piece_output_bound(direct_least_bytes) && (room - 4) / 2 < n) n = (room - 4) / 2;
    const text_block text = text_view(static_cast<const char*>(in.src) + in.pos, n);
    if (text.size > 0) s.text_seen = true;
    pass_state at;
    const std::size_t cut = last_cut(text.text, last_lf_end(text.text, 0, text.size, 0), at);
    if (cut == no_cut) return false;
    failed = !rewrite_text(s, text.text, cut, false, at, out);
    in.pos += cut;
    return true;
}

// Whether the in and out buffers are ones a stream can use: positions within
// their sizes, and memory wherever there are bytes to take or room to write.
bool buffers_fit(const peephole_out* out, const peephole_in* in) {
    if (out->pos > out->size || (out->dst == nullptr && out->size > out->pos)) return false;
    if (in != nullptr && (in->pos > in->size || (in->src == nullptr && in->size > in->pos)))
        return false;
    return true;
}

int bytes_step(byte_stream& s, peephole_out& out, peephole_in& in, bool last) {
    for (;;) {
        drain(s, out);
        if (s.stage_pos < s.stage_used) return PEEPHOLE_MORE;
        if (s.finished) {
            bytes_reset(s);
            return PEEPHOLE_END;
        }
        if (s.text_ended) in.pos = in.size;
        // Input goes straight from the caller's buffer where it can; only
        // what cannot be cut yet, a line at a time, waits in the carry.
        if (s.carry_size == 0 && in.pos < in.size) {
            bool failed = false;
            if (rewrite_from_input(s, in, out, failed)) {
                if (failed) return PEEPHOLE_ERR_SIZE;
                continue;
            }
        }
        if (!take_line(s, in)) return PEEPHOLE_ERR_SIZE;
        if (last && in.pos == in.size) {
            if (!s.text_seen) return PEEPHOLE_ERR_SIZE;
            if (!rewrite_text(s, s.carry, s.carry_size, true, pass_state{}, out))
                return PEEPHOLE_ERR_SIZE;
            drop_carry(s, s.carry_size);
            s.finished = true;
            continue;
        }
        pass_state at;
        const std::size_t cut = carry_cut(s, at);
        if (cut != no_cut) {
            if (!rewrite_text(s, s.carry, cut, false, at, out)) return PEEPHOLE_ERR_SIZE;
            drop_carry(s, cut);
            continue;
        }
        if (in.pos == in.size) return PEEPHOLE_MORE;
    }
}

}  // namespace

// A stream tells the listing's encoding from its first bytes, which it holds
// until they are enough to be sure, and hands the text after the mark to a
// byte stream: as it is for plain bytes and after a UTF-8 mark; for UTF-16,
// decoded a piece at a time into the byte form, with the byte stream's
// output encoded back before it goes to the caller. The mark goes out once
// the listing is known to hold text, so that a listing of no line writes
// nothing.
struct peephole_stream {
    byte_stream bytes;
    char head[longest_mark] = {};  // the first bytes, held until they tell the encoding
    std::size_t head_size = 0;
    std::size_t head_pos = 0;  // the held bytes before this are the mark or handed on
    bool head_known = false;
    text_encoding encoding = text_encoding::bytes;
    bool mark_open = false;  // whether the mark goes out is not known yet
    bool mark_due = false;   // the mark goes out: mark_pos of its bytes are written
    std::size_t mark_pos = 0;
    // For UTF-16: one buffer, had with the stream's first UTF-16 listing and
    // kept, for the byte form decoded (form_bytes), the byte stream's output
    // (narrow_bytes) and that output encoded (wide_bytes).
    char* utf16 = nullptr;
    utf16_decoder decoder;
    utf16_encoder encoder;
    std::size_t form_pos = 0;  // the byte form before this is handed to the byte stream
    std::size_t form_size = 0;
    bool form_over = false;    // the input is decoded to its end
    std::size_t wide_pos = 0;  // the encoded output before this is written
    std::size_t wide_size = 0;
    bool bytes_ended = false;  // the byte stream has rewritten the listing's end
};

namespace {

// Makes the stream ready for a new listing, keeping its room.
void listing_reset(peephole_stream& s) {
    bytes_reset(s.bytes);
    s.head_size = 0;
    s.head_pos = 0;
    s.head_known = false;
    s.encoding = text_encoding::bytes;
    s.mark_open = false;
    s.mark_due = false;
    s.mark_pos = 0;
    s.decoder = utf16_decoder{};
    s.encoder = utf16_encoder{};
    s.form_pos = 0;
    s.form_size = 0;
    s.form_over = false;
    s.wide_pos = 0;
    s.wide_size = 0;
    s.bytes_ended = false;
}

// Looks at the listing's first bytes, those held and those `in` is at, and
// tells the encoding once they are enough: the mark is then taken, and any
// bytes held that are no mark's wait to be handed on. While they are too
// few to be sure, and the listing goes on, they are taken and held. True
// once the encoding is known.
bool read_head(peephole_stream& s, peephole_in& in, bool last) {
    if (s.head_known) return true;
    const char* src = static_cast<const char*>(in.src) + in.pos;
    const std::size_t more = std::min(longest_mark - s.head_size, in.size - in.pos);
    char look[longest_mark];
    std::memcpy(look, s.head, s.head_size);
    if (more > 0) std::memcpy(look + s.head_size, src, more);
    std::size_t mark;
    bool maybe_more;
    const text_encoding enc = encoding_of(look, s.head_size + more, mark, maybe_more);
    if (mark == 0 && maybe_more && !last) {
        // Fewer than a mark's bytes, all of the input there is: held.
        if (more > 0) std::memcpy(s.head + s.head_size, src, more);
        s.head_size += more;
        in.pos += more;
        return false;
    }
    // The bytes held are the start of a mark, if there is one.
    if (mark > s.head_size) {
        std::memcpy(s.head + s.head_size, src, mark - s.head_size);
        in.pos += mark - s.head_size;
        s.head_size = mark;
    }
    s.head_known = true;
    s.head_pos = mark;
    s.encoding = enc;
    s.mark_open = mark > 0;
    s.decoder.big = s.encoder.big = enc == text_encoding::utf16be;
    return true;
}

// Writes what is left of the mark, once it is due; true when none is left.
bool put_mark(peephole_stream& s, peephole_out& out) {
    if (!s.mark_due) return true;
    const std::string_view mark = encoding_mark(s.encoding);
    const std::size_t n = std::min(mark.size() - s.mark_pos, out.size - out.pos);
    if (n > 0) std::memcpy(static_cast<char*>(out.dst) + out.pos, mark.data() + s.mark_pos, n);
    out.pos += n;
    s.mark_pos += n;
    return s.mark_pos == mark.size();
}

// A listing of plain bytes, or one after a UTF-8 mark: the bytes held from
// its start first, then the caller's. Whether a UTF-8 listing holds text,
// and so writes its mark, shows in its first byte after the mark.
int plain_step(peephole_stream& s, peephole_out& out, peephole_in& in, bool last) {
    if (s.mark_open) {
        if (in.pos == in.size && !last) return PEEPHOLE_MORE;
        s.mark_open = false;
        s.mark_due = in.pos < in.size && static_cast<const char*>(in.src)[in.pos] != '\x1A';
    }
    if (!put_mark(s, out)) return PEEPHOLE_MORE;
    if (s.head_pos < s.head_size) {
        peephole_in held{s.head, s.head_size, s.head_pos};
        const int answer = bytes_step(s.bytes, out, held, last && in.pos == in.size);
        s.head_pos = held.pos;
        if (answer != PEEPHOLE_MORE || s.head_pos < s.head_size) return answer;
    }
    return bytes_step(s.bytes, out, in, last);
}

// Copies encoded output into the caller's room.
void drain_wide(peephole_stream& s, peephole_out& out) {
    const std::size_t n = std::min(s.wide_size - s.wide_pos, out.size - out.pos);
    if (n == 0) return;
    std::memcpy(static_cast<char*>(out.dst) + out.pos,
                s.utf16 + form_bytes + narrow_bytes + s.wide_pos, n);
    out.pos += n;
    s.wide_pos += n;
}

// A UTF-16 listing after its mark. Each round writes the encoded output
// left, decodes more input once the byte stream has taken all of the byte
// form before, lets the byte stream take of the byte form and write into
// the narrow room, and encodes what it wrote; a round that moves nothing
// waits for the caller. The listing holds text, and writes its mark, once
// a byte of its byte form is decoded.
int utf16_step(peephole_stream& s, peephole_out& out, peephole_in& in, bool last) {
    char* const form = s.utf16;
    char* const narrow = form + form_bytes;
    char* const wide = narrow + narrow_bytes;
    for (;;) {
        if (!put_mark(s, out)) return PEEPHOLE_MORE;
        drain_wide(s, out);
        if (s.wide_pos < s.wide_size) return PEEPHOLE_MORE;
        if (s.bytes_ended) return PEEPHOLE_END;
        bool moved = false;
        if (s.form_pos == s.form_size && !s.form_over) {
            const transcoded t = utf16_decode(s.decoder, static_cast<const char*>(in.src) + in.pos,
                                              in.size - in.pos, form, form_bytes);
            in.pos += t.read;
            s.form_pos = 0;
            s.form_size = t.written;
            // An odd last byte's escape needs two bytes of room; without
            // them it waits for the next round, which has all the room.
            if (last && in.pos == in.size && form_bytes - s.form_size >= 2) {
                s.form_size += utf16_decode_end(s.decoder, form + s.form_size);
                s.form_over = true;
            }
            moved = t.read > 0 || s.form_over;
            if (s.mark_open && s.form_size > 0) {
                s.mark_open = false;
                s.mark_due = true;
                if (!put_mark(s, out)) return PEEPHOLE_MORE;
            }
        }
        peephole_in piece{form, s.form_size, s.form_pos};
        peephole_out room{narrow, narrow_bytes, 0};
        const int answer = bytes_step(s.bytes, room, piece, s.form_over);
        moved = moved || piece.pos > s.form_pos || room.pos > 0;
        s.form_pos = piece.pos;
        s.wide_pos = 0;
        s.wide_size = utf16_encode(s.encoder, narrow, room.pos, wide);
        if (answer == PEEPHOLE_ERR_SIZE) return PEEPHOLE_ERR_SIZE;
        if (answer == PEEPHOLE_END) {
            s.wide_size += utf16_encode_end(s.encoder, wide + s.wide_size);
            s.bytes_ended = true;
        } else if (!moved) {
            return PEEPHOLE_MORE;
        }
    }
}

int listing_step(peephole_stream& s, peephole_out& out, peephole_in& in, bool last) {
    if (!read_head(s, in, last)) return PEEPHOLE_MORE;
    if (!is_utf16(s.encoding)) return plain_step(s, out, in, last);
    if (s.utf16 == nullptr) {
        s.utf16 = static_cast<char*>(std::malloc(form_bytes + narrow_bytes + wide_bytes));
        if (s.utf16 == nullptr) return PEEPHOLE_ERR_SIZE;
    }
    return utf16_step(s, out, in, last);
}

// Rewrites a listing of plain bytes, or the text after a UTF-8 mark, into
// the `capacity` bytes at `output`, setting `size` to how many it wrote.
int rewrite_bytes(const text_block& text, char* output, std::size_t capacity, std::size_t& size) {
    if (text.size == 0) return PEEPHOLE_ERR_SIZE;
    text_out out;
    text_open_memory(output, capacity, out);
    if (!rewrite_whole(text, out)) return PEEPHOLE_ERR_SIZE;
    if (!text_close(out)) return PEEPHOLE_ERR_ROOM;
    size = out.mem_used;
    return PEEPHOLE_END;
}

// Rewrites a UTF-16 listing as a stream does, all of it handed over at once
// with the caller's room for its output: it is decoded, rewritten and
// encoded a piece at a time, in buffers that stay in the cache, where a
// listing decoded whole would first take memory for all of its text and of
// its output, and fill it.
int rewrite_utf16(const char* input, std::size_t n, char* output, std::size_t capacity,
                  std::size_t& size) {
    peephole_stream* const s = peephole_stream_create();
    if (s == nullptr) return PEEPHOLE_ERR_SIZE;
    peephole_in in{input, n, 0};
    peephole_out out{output, capacity, 0};
    // With all of the input given, the stream wants nothing but room.
    const int answer = peephole_stream_rewrite(s, &out, &in, 1);
    peephole_stream_free(s);
    if (answer == PEEPHOLE_MORE) return PEEPHOLE_ERR_ROOM;
    if (answer == PEEPHOLE_END) size = out.pos;
    return answer;
}

}  // namespace

extern "C" {

const char* peephole_version(void) {
    return PEEPHOLE_VERSION;
}

size_t peephole_bound(size_t input_size) {
    // Every byte of the input goes out at most once but an LF, which goes
    // out as CR LF: merging and folding only take bytes away, and the line
    // break a merged line owes is its last line's LF. A UTF-16 listing is
    // bound the same way by its units: a unit below 0x80, two bytes in,
    // is a byte of the byte form, which comes out at most as CR LF, two
    // units or four bytes; every other unit comes out as itself, and an odd
    // last byte and the mark as themselves.
    return input_size <= SIZE_MAX / 2 ? 2 * input_size : SIZE_MAX;
}

int peephole_rewrite(const void* input, size_t input_size, void* output, size_t output_capacity,
                     size_t* output_size) {
    if (output_size == nullptr) return PEEPHOLE_ERR_SIZE;
    *output_size = 0;
    if ((input == nullptr && input_size > 0) || (output == nullptr && output_capacity > 0))
        return PEEPHOLE_ERR_SIZE;
    const char* in = static_cast<const char*>(input);
    // Room of nothing still needs a place for the output to point at.
    char none;
    char* out = output != nullptr ? static_cast<char*>(output) : &none;
    std::size_t mark;
    bool maybe_more;
    const text_encoding enc = encoding_of(in, input_size, mark, maybe_more);
    if (is_utf16(enc)) return rewrite_utf16(in, input_size, out, output_capacity, *output_size);
    const text_block text = text_view(in + mark, input_size - mark);
    if (text.size == 0) return PEEPHOLE_ERR_SIZE;
    if (output_capacity < mark) return PEEPHOLE_ERR_ROOM;
    std::memcpy(out, in, mark);
    std::size_t size = 0;
    const int answer = rewrite_bytes(text, out + mark, output_capacity - mark, size);
    if (answer == PEEPHOLE_END) *output_size = mark + size;
    return answer;
}

peephole_stream* peephole_stream_create(void) {
    void* mem = std::malloc(sizeof(peephole_stream));
    if (mem == nullptr) return nullptr;
    peephole_stream* s = new (mem) peephole_stream;
    s->bytes.carry = static_cast<char*>(std::malloc(usual_carry_room));
    s->bytes.stage = static_cast<char*>(std::malloc(usual_stage_room));
    if (s->bytes.carry == nullptr || s->bytes.stage == nullptr) {
        peephole_stream_free(s);
        return nullptr;
    }
    s->bytes.carry_room = usual_carry_room;
    s->bytes.stage_room = usual_stage_room;
    return s;
}

void peephole_stream_free(peephole_stream* stream) {
    if (stream == nullptr) return;
    std::free(stream->bytes.carry);
    std::free(stream->bytes.stage);
    std::free(stream->utf16);
    std::free(stream);
}

int peephole_stream_rewrite(peephole_stream* stream, peephole_out* output, peephole_in* input,
                            int last) {
    if (stream == nullptr) return PEEPHOLE_ERR_SIZE;
    if (output == nullptr || !buffers_fit(output, input)) {
        listing_reset(*stream);
        return PEEPHOLE_ERR_SIZE;
    }
    peephole_in none{nullptr, 0, 0};
    const int answer = listing_step(*stream, *output, input != nullptr ? *input : none, last != 0);
    if (answer != PEEPHOLE_MORE) listing_reset(*stream);
    return answer;
}
}
