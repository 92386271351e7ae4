// SPDX-License-Identifier: MIT
// The fuzz target: any bytes, loaded as an input listing and rewritten in
// memory, as the program loads and rewrites a file. Besides running without
// a crash or a sanitizer report, every rewrite must keep the tool's promises:
// - the output does the same work as the input (the stack machine of the
//   equivalence test ends both in the same state, having taken the same
//   steps);
// - running the filter on the output changes nothing;
// - the fast pass writes what the plain pass (the rules applied a line at a
//   time) writes, for the input and for the input repeated until its lines
//   reach the fast pass's common path, with each classifier the processor
//   has;
// - every line no rule touches comes out byte for byte, in order, with a
//   CR LF line break where it had a line break;
// - the listing streamed through small blocks, each rewritten up to the
//   last cut it holds and from the state that cut gives, comes out as one
//   pass writes it;
// - so does the listing read as the program streams a file (stream_rewrite:
//   blocks of a few bytes, read, rewritten and written on threads of their
//   own), with the bytes as they are, a 0x1A and what follows included;
//   and so does the text loaded whole first (stream_load, as for an output
//   written directly) and given in memory (stream_over), cut where it lies
//   into pieces of a few bytes or of the size the program plans for it;
// - so does the listing streamed from a regular file, whose pieces the
//   workers read at their offsets (text_read_at) once the reader has found
//   each cut in a window around its place, in blocks and windows of a few
//   bytes, going back to reading front to back where no cut is near;
// - an input that starts with FF or FE, read as the UTF-16 listing its
//   other bytes make, from a pipe and from a regular file (its pieces then
//   read at their offsets), comes out as those units decoded, rewritten and
//   encoded again, and so do those units as one piece that a worker
//   rewrites a few bytes of units at a time (check_utf16);
// - the library's stream (peephole_stream_rewrite), handed the input in
//   parts and given output room of sizes the input's own bytes choose, from
//   one byte to many KiB, answers as the library's one call
//   (peephole_rewrite) answers and writes the same bytes, and so it does
//   again for the same input after it ended, in other parts, and again with
//   workers rewriting pieces of a few bytes to a few KiB; so does one call
//   on workers in pieces of that size, into exactly the room its output
//   takes.
// A broken promise aborts, so that libFuzzer keeps the input that broke it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "lib/peephole.h"
#include "pipeline/engine.h"
#include "pipeline/stream.h"
#include "tests/run_filter.h"
#include "tests/stack_machine.h"
#include "text/encoding.h"
#include "text/lines.h"
#include "text/out.h"
#include "text/read.h"

using namespace peephole;

namespace {

void require(bool promise_kept) {
    if (!promise_kept) std::abort();
}

struct plain_line {
    std::string_view text;
    bool lf;
    bool operator==(const plain_line&) const = default;
};

std::vector<text_line> lines_of(const text_block& block) {
    std::vector<text_line> lines;
    text_lines walk = text_lines_of(block);
    text_line line;
    while (text_next_line(walk, line))
        lines.push_back(line);
    return lines;
}

// The lines of the input that are no push lines, as the output must show
// them. Only push lines are merged, and a fold takes a "push '1'" line and
// the "subtract" or "oldAdd" line after it: such a second line comes out as
// the fold's replacement, every other line as it stands. (A line a fold takes
// is never a push line, so the "push '1'" before it is always offered to the
// fold: the pairs can be read off the input alone.)
std::vector<plain_line> untouched_lines(const std::vector<text_line>& in) {
    std::vector<plain_line> want;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (is_push_line(in[i])) continue;
        const unit_fold* fold = i > 0 ? fold_unit_step(in[i - 1], in[i]) : nullptr;
        if (fold != nullptr)
            want.push_back({fold->replacement, true});
        else
            want.push_back({std::string_view(in[i].text, in[i].len), in[i].lf});
    }
    return want;
}

std::vector<plain_line> lines_without_push(const std::vector<text_line>& out) {
    std::vector<plain_line> got;
    for (const text_line& line : out)
        if (!is_push_line(line)) got.push_back({std::string_view(line.text, line.len), line.lf});
    return got;
}

std::string plain_output(const std::string& in) {
    string_sink sink;
    plain_pass(text_view(in.data(), in.size()), sink.out->span);
    return sink.take();
}

bool same_state(const pass_state& a, const pass_state& b) {
    return a.run_open == b.run_open && a.run_takes == b.run_takes && a.run_lf == b.run_lf;
}

// The listing rewritten as a stream rewrites it: blocks of about `block`
// bytes, each cut at its first cut past its start (a block grows until it
// holds one), with more of the listing to come until the last. The plain pass
// goes through the same blocks beside it and must reach the same state at
// every cut.
std::string streamed(const text_block& in, std::size_t block) {
    string_sink sink;
    text_out& out = *sink.out;
    string_sink plain_sink;
    pass_state state;
    pass_state plain_state;
    std::size_t pos = 0;
    std::size_t want = block;
    while (pos < in.size) {
        const std::size_t end = in.size - pos > want ? pos + want : in.size;
        pass_state at;
        const std::size_t cut =
            rewrite_cut(text_block{in.text + pos, end - pos}, 1, end < in.size, at);
        if (cut == no_cut) {
            want *= 2;
            continue;
        }
        require(cut >= 1 && cut <= end - pos);
        rewrite_block(text_block{in.text + pos, cut}, state, out.span);
        plain_block(text_block{in.text + pos, cut}, plain_state, plain_sink.out->span);
        require(same_state(state, at) && same_state(plain_state, at));
        pos += cut;
        want = block;
    }
    rewrite_end(state, out.span);
    rewrite_end(plain_state, plain_sink.out->span);
    std::string written = sink.take();
    require(plain_sink.take() == written);
    return written;
}

// The bytes streamed as the program streams its input, from a pipe that
// holds them all, in blocks of `block` bytes on `threads` threads. Empty
// when the pipe cannot take them (the program would not stream an input
// without text either).
std::string streamed_from_file(const std::uint8_t* data, std::size_t size, std::size_t block,
                               unsigned threads, bool load) {
    int ends[2];
    if (pipe(ends) != 0) return std::string();
    string_sink sink;
    if (fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(size + 4096)) >= 0 &&
        write(ends[1], data, size) == static_cast<ssize_t>(size)) {
        close(ends[1]);
        ends[1] = -1;
        text_reader in;
        in.file = ends[0];
        listing_stream s;
        text_out& out = *sink.out;
        require(stream_begin(s, in, block, threads) == read_status::ok);
        if (load) require(stream_load(s) == read_status::ok);
        if (stream_first(s).size > 0) require(stream_rewrite(s, out) == read_status::ok);
        stream_end(s);
    }
    if (ends[1] >= 0) close(ends[1]);
    close(ends[0]);
    return sink.take();
}

// The bytes streamed as the program streams a regular file, from an unnamed
// file in memory that holds them, in blocks of `block` bytes on `threads`
// threads: the pieces are read at their offsets wherever the rest of the
// file is long enough. Empty when no such file can be had.
std::string streamed_at_offsets(const std::uint8_t* data, std::size_t size, std::size_t block,
                                unsigned threads) {
    const int fd = memfd_create("listing", MFD_CLOEXEC);
    if (fd < 0) return std::string();
    string_sink sink;
    if (write(fd, data, size) == static_cast<ssize_t>(size) && lseek(fd, 0, SEEK_SET) == 0) {
        text_reader in;
        in.file = fd;
        in.size = file_size_hint(fd);
        require(text_can_read_at(in) == (size > 0));
        listing_stream s;
        require(stream_begin(s, in, block, threads) == read_status::ok);
        if (stream_first(s).size > 0) require(stream_rewrite(s, *sink.out) == read_status::ok);
        stream_end(s);
    }
    close(fd);
    return sink.take();
}

// The text rewritten by the pipeline where it lies in memory, in pieces of
// about `block` bytes on `threads` threads.
std::string streamed_in_memory(const text_block& in, std::size_t block, unsigned threads) {
    string_sink sink;
    listing_stream s;
    stream_over(s, in, block, threads);
    require(stream_rewrite(s, *sink.out) == read_status::ok);
    stream_end(s);
    return sink.take();
}

// An input whose first byte is FF or FE is, after that byte, the bytes of a
// UTF-16 listing of that mark's byte order. Read by the program from a pipe,
// in blocks of `block` bytes on `threads` threads (as its units, in pieces
// of half a block, until a line longer than a slot), and written in its
// encoding, it must come out as its units decoded, rewritten by one plain
// pass and encoded again; and the transcoding alone gives back every byte up
// to the first U+001A.
void check_utf16(const std::uint8_t* data, std::size_t size, std::size_t block, unsigned threads) {
    const bool big = data[0] == 0xFE;
    std::string file = big ? "\xFE\xFF" : "\xFF\xFE";
    file.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string_view units(file.data() + 2, file.size() - 2);

    utf16_decoder d;
    d.big = big;
    std::string form(units.size() / 2 * longest_escape + 3, '\0');
    const transcoded t = utf16_decode(d, units.data(), units.size(), form.data(), form.size());
    require(t.read == units.size());
    form.resize(t.written);
    char end[2];
    form.append(end, utf16_decode_end(d, end));
    const auto encoded = [big](const std::string& bytes) {
        utf16_encoder e;
        e.big = big;
        std::string wide(2 * bytes.size() + 2, '\0');
        std::size_t n = utf16_encode(e, bytes.data(), bytes.size(), wide.data());
        n += utf16_encode_end(e, wide.data() + n);
        wide.resize(n);
        return wide;
    };
    std::size_t text = units.size();
    for (std::size_t i = 0; i + 1 < units.size(); i += 2)
        if (units[i + (big ? 1 : 0)] == 0x1A && units[i + (big ? 0 : 1)] == 0) {
            text = i;
            break;
        }
    require(encoded(form) == units.substr(0, text));
    const std::string want = file.substr(0, 2) + encoded(plain_output(form));

    // The units as one piece, which a worker rewrites a few bytes of units
    // at a time.
    const piece_rewrite piece = rewrite_units_piece(units, big, true, 1 + block % 7);
    require(piece.reserved && file.substr(0, 2) + piece.out == want);

    // Streamed as the program streams it from `fd`, which holds the file.
    const auto check_streamed = [&](int fd, unsigned on) {
        text_reader in;
        text_start_read(fd, in);
        require(in.encoding == (big ? text_encoding::utf16be : text_encoding::utf16le));
        listing_stream s;
        string_sink sink;
        text_encode_as(*sink.out, in.encoding);
        require(stream_begin(s, in, block, on) == read_status::ok);
        if (stream_has_text(s)) {
            require(stream_rewrite(s, *sink.out) == read_status::ok);
            require(sink.take() == want);
        }
        stream_end(s);
        text_close_read(in);
    };
    int ends[2];
    if (pipe(ends) != 0) return;
    if (fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(file.size() + 4096)) >= 0 &&
        write(ends[1], file.data(), file.size()) == static_cast<ssize_t>(file.size())) {
        close(ends[1]);
        ends[1] = -1;
        check_streamed(ends[0], threads);
    } else {
        close(ends[0]);
    }
    if (ends[1] >= 0) close(ends[1]);
    // From a regular file, whose pieces of units the workers read at their
    // offsets wherever the rest of the file is long enough.
    const int fd = memfd_create("listing", MFD_CLOEXEC);
    if (fd < 0) return;
    if (write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size()) &&
        lseek(fd, 0, SEEK_SET) == 0)
        check_streamed(fd, threads + 1);
    else
        close(fd);
}

// Sizes for the parts of the input and of the output room, taken from the
// input's bytes, last to first, so that the fuzzer steers them with the
// listing: a byte below 0x60 gives 1 to 8 bytes, one below 0xC0 up to about
// 6 KiB, any other up to about 250 KiB.
struct size_walk {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at;
    std::size_t next() {
        const unsigned b = size == 0 ? 0xFFu : data[size - 1 - at++ % size];
        if (b < 0x60) return 1 + b % 8;
        if (b < 0xC0) return 1 + (b - 0x60) * 67;
        return 1 + (b - 0xBF) * 3989;
    }
};

struct library_answer {
    int code;
    std::string bytes;
    bool operator==(const library_answer&) const = default;
};

// What the library's one call answers for the input, given room for any
// output.
library_answer one_call(const std::uint8_t* data, std::size_t size) {
    std::string out(peephole_bound(size), '\0');
    std::size_t written = 0;
    const int code = peephole_rewrite(data, size, out.data(), out.size(), &written);
    require(code == PEEPHOLE_END || written == 0);
    out.resize(written);
    return {code, out};
}

// What the library's stream `s` answers for the input handed over in parts,
// with output room of sizes that `walk` gives, `last` set with the last
// part. Every call that answers PEEPHOLE_MORE takes input or writes output,
// but where all of a part but the last is taken; the stream answers nothing
// else before it has the last part, and then has taken all of it. Each part
// and each room is memory of its own size, and a part is freed once it is
// taken, so that the sanitizers see a read or a write past either, and a
// part read after it was taken.
library_answer streamed_by_library(peephole_stream* s, const std::uint8_t* data, std::size_t size,
                                   size_walk walk) {
    std::string out;
    for (std::size_t from = 0;;) {
        const std::size_t part = std::min(walk.next(), size - from);
        const int last = from + part == size;
        const std::unique_ptr<char[]> bytes(new char[part]);
        if (part > 0) std::memcpy(bytes.get(), data + from, part);
        peephole_in in{bytes.get(), part, 0};
        for (;;) {
            const std::size_t room_size = walk.next();
            const std::unique_ptr<char[]> room(new char[room_size]);
            peephole_out o{room.get(), room_size, 0};
            const std::size_t took = in.pos;
            const int code = peephole_stream_rewrite(s, &o, &in, last);
            out.append(room.get(), o.pos);
            if (code != PEEPHOLE_MORE) {
                require(last && in.pos == in.size);
                return {code, out};
            }
            if (!last && in.pos == in.size) break;
            require(in.pos > took || o.pos > 0);
        }
        from += part;
    }
}

// The library's stream against its one call: in parts and room of sizes
// from the input, twice through one stream, which takes a new listing after
// the first one ends.
void check_library_stream(const std::uint8_t* data, std::size_t size) {
    const library_answer whole = one_call(data, size);
    peephole_stream* s = peephole_stream_create();
    require(s != nullptr);
    require(streamed_by_library(s, data, size, size_walk{data, size, 0}) == whole);
    require(streamed_by_library(s, data, size, size_walk{data, size, size / 2 + 1}) == whole);
    // With workers, in pieces of a few bytes to a few KiB, so that an input
    // of any size is cut into many (a stream is its engine's handle).
    require(peephole_stream_set_workers(s, 2) == PEEPHOLE_END);
    const std::size_t piece = size > 0 ? 1 + (data[0] * 31u + (size > 1 ? data[1] : 0)) % 4096 : 1;
    require(engine_set_piece_bytes(*reinterpret_cast<engine*>(s), piece));
    require(streamed_by_library(s, data, size, size_walk{data, size, size / 3 + 1}) == whole);
    peephole_stream_free(s);
    // One call on workers too, whose pieces, of that size, are read where
    // the input lies and whose output is copied into its place in a room of
    // exactly the output's size, with nothing written past it.
    const std::unique_ptr<char[]> room(new char[whole.bytes.size()]);
    std::size_t written = 0;
    const int code = engine_rewrite_planned(reinterpret_cast<const char*>(data), size, room.get(),
                                            whole.bytes.size(), written, 3, piece);
    require(code == whole.code && written == (code == PEEPHOLE_END ? whole.bytes.size() : 0));
    require(std::string_view(room.get(), written) == whole.bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const text_block in = text_view(reinterpret_cast<const char*>(data), size);
    const std::string input = in.size == 0 ? std::string() : std::string(in.text, in.size);
    const std::string output = run_filter(input);

    const std::string plain = plain_output(input);
    std::string repeated;
    if (!input.empty() && input.size() < 4096)
        while (repeated.size() < 4096)
            repeated += input;
    const std::string plain_repeated = repeated.empty() ? std::string() : plain_output(repeated);
    for (pass_classifier c :
         {pass_classifier::bytewise, pass_classifier::sse2, pass_classifier::avx2}) {
        if (!rewrite_select_classifier(c)) continue;
        require(run_filter(input) == plain);
        if (!repeated.empty()) require(run_filter(repeated) == plain_repeated);
    }
    require(rewrite_select_classifier(rewrite_default_classifier()));
    require(plain == output);

    require(run_machine(output) == run_machine(input));
    require(run_filter(output) == output);

    // Every line break on the way out is CR LF.
    for (std::size_t i = output.find('\n'); i != std::string::npos; i = output.find('\n', i + 1))
        require(i > 0 && output[i - 1] == '\r');
    const std::vector<text_line> out_lines = lines_of(text_view(output.data(), output.size()));
    require(lines_without_push(out_lines) == untouched_lines(lines_of(in)));

    for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{64}})
        require(streamed(in, block) == output);
    // Starting the stream's threads costs many times the rest of the checks,
    // so one input in four, picked by its bytes, takes this one: a saved
    // input that failed it fails it again when replayed.
    std::size_t pick = size;
    for (std::size_t i = 0; i < size; i += 1 + size / 16)
        pick = pick * 31 + data[i];
    if (pick % 4 == 0 && size <= (std::size_t{1} << 20)) {
        const std::size_t block = 1 + pick / 4 % 13;
        const unsigned threads = 1 + static_cast<unsigned>(pick / 64 % 3);
        require(streamed_from_file(data, size, block, threads, pick / 256 % 2 == 1) == output);
        require(streamed_at_offsets(data, size, block, threads + 1) == output);
        require(streamed_in_memory(in, block, threads) == output);
        std::size_t planned_block;
        unsigned planned_threads;
        stream_plan(static_cast<std::int64_t>(in.size), planned_block, planned_threads);
        require(streamed_in_memory(in, planned_block, planned_threads) == output);
    }
    if (size > 0 && (data[0] == 0xFF || data[0] == 0xFE) && size <= (std::size_t{1} << 20))
        check_utf16(data, size, 1 + pick / 4 % 13, 1 + static_cast<unsigned>(pick / 64 % 3));
    check_library_stream(data, size);
    return 0;
}
