// SPDX-License-Identifier: MIT
// The C interface: one call and a stream, in every split of the input and
// every room for the output, write exactly what the program writes; the
// answers for no line, too little room and arguments out of place; streams
// side by side on threads, and a listing large enough for the pipeline's
// threads. Listings with a byte-order mark, UTF-16 in either byte order and
// UTF-8, come out as the program writes them too.
#include "lib/peephole.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/engine.h"
#include "pipeline/plan.h"
#include "platform/thread.h"
#include "rewrite/rewrite.h"
#include "tests/encoded.h"
#include "tests/listings.h"
#include "tests/run_filter.h"

using namespace peephole;

namespace {

// What the program writes for a listing file of `bytes`, found by the plain
// pass, a line at a time from the rules.
std::string reference(const std::string& bytes) {
    string_sink sink;
    plain_pass(text_view(bytes.data(), bytes.size()), sink.out->span);
    return sink.take();
}

struct answer {
    int code;
    std::string bytes;
};

// One call into `capacity` bytes of room, with bytes past it that the call
// must leave as they are, whatever it answers.
answer one_call(const std::string& in, std::size_t capacity) {
    constexpr std::size_t fence = 64;
    std::string out(capacity + fence, '\xEE');
    std::size_t size = 12345;
    const int code = peephole_rewrite(in.data(), in.size(), out.data(), capacity, &size);
    EXPECT_EQ(out.find_first_not_of('\xEE', capacity), std::string::npos)
        << "bytes written past the room";
    out.resize(code == PEEPHOLE_END ? size : 0);
    if (code != PEEPHOLE_END) {
        EXPECT_EQ(size, 0u);
    }
    return {code, out};
}

answer one_call(const std::string& in) {
    return one_call(in, peephole_bound(in.size()));
}

// Streams `in` through `s`, handing it over in the parts that `cuts` (rising
// offsets) mark, with `room` bytes of output room at a time, and `last` set
// with the last part. Fails the test when a call moves nothing while it has
// input to take and room to write.
answer streamed(peephole_stream* s, const std::string& in, const std::vector<std::size_t>& cuts,
                std::size_t room) {
    std::string out;
    std::vector<char> buf(room);
    peephole_out o{buf.data(), room, 0};
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : in.size();
        const bool last = i == cuts.size();
        peephole_in p{in.data() + from, to - from, 0};
        for (;;) {
            const std::size_t in_was = p.pos;
            const int code = peephole_stream_rewrite(s, &o, &p, last);
            out.append(buf.data(), o.pos);
            const std::size_t wrote = o.pos;
            o.pos = 0;
            if (code != PEEPHOLE_MORE) {
                EXPECT_TRUE(last) << "the stream ended before its last part";
                EXPECT_EQ(p.pos, p.size) << "the input is all taken";
                return {code, out};
            }
            if (!last && p.pos == p.size) break;
            if (p.pos == in_was && wrote == 0) {
                ADD_FAILURE() << "no progress with input and room left";
                return {PEEPHOLE_MORE, out};
            }
        }
        from = to;
    }
    return {PEEPHOLE_MORE, out};
}

// Parts of `chunk` bytes each.
std::vector<std::size_t> chunks(std::size_t size, std::size_t chunk) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = chunk; at < size; at += chunk)
        cuts.push_back(at);
    return cuts;
}

// A stream, rewriting on the caller's thread or with `workers`.
struct stream_handle {
    peephole_stream* s = peephole_stream_create();
    explicit stream_handle(unsigned workers = 0) {
        EXPECT_EQ(peephole_stream_set_workers(s, workers), PEEPHOLE_END);
    }
    ~stream_handle() { peephole_stream_free(s); }
};

// Streams run on the caller's thread and with workers, with more pieces
// than workers.
const unsigned crews[] = {0, 3};

// Listings that cross every rule at its edges, each line break spelt every
// way, and long lines: more than a piece of the stream, so that its carry
// and staging grow and give the room back.
const std::string long_text = std::string(70000, 'w');
const std::string long_operand = "push '" + std::string(70000, 'o') + "'";
const std::string blanks = std::string(70000, ' ');

const std::string rule_listings[] = {
    "push 'a'\npush 'b'\npush 'c'\nx\n",
    "push 'a'\r\npush 'b'\r\n\r\npush 'c'\r\n",
    "push '1'\nsubtract\npush '1'\r\noldAdd\r\npush '1'\n subtract \n",
    "push 'a'\npush '1'\nsubtract\npush 'b'\npush '1'",
    "push '1'\npush '1'\npush '1'\noldAdd",
    "push 'a'\npush 'x',\t'y'\npush 'b'\n",
    "push 'x','y'\npush 'b'\npush 'c' ; d\npush 'e'\n",
    "lo\rne\npush 'a'\r\r\npush 'b'\rx\npush 'c'\r",
    "push 'a'\npush 'b'\x1Apush 'c'\n",
    "push '1'\r\n\x1Asubtract\r\n",
    "\n\n\n\n",
    "push 'a'",
    "x",
    "push '1'" + blanks + "\nsubtract\n",
    "push 'a'\n" + long_operand + "\npush 'b'\n" + long_text + "\npush '1'\noldAdd\n",
    long_text + "\n" + long_text + "\r\n" + long_operand,
};

TEST(Library, AListingInOneCallIsWhatTheProgramWrites) {
    for (const std::string& in : fixture_bytes()) {
        SCOPED_TRACE(in);
        const answer a = one_call(in);
        EXPECT_EQ(a.code, PEEPHOLE_END);
        EXPECT_EQ(a.bytes, reference(in));
    }
    for (const std::string& in : rule_listings) {
        SCOPED_TRACE(in.substr(0, 80));
        const answer a = one_call(in);
        EXPECT_EQ(a.code, PEEPHOLE_END);
        EXPECT_EQ(a.bytes, reference(in));
    }
}

// The program's own output for each fixture, byte for byte.
TEST(Library, TheFixturesGiveTheirExpectedBytes) {
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(PEEPHOLE_FIXTURES)) {
        if (entry.path().extension() != ".lst") continue;
        SCOPED_TRACE(entry.path().filename().string());
        auto read = [](const std::filesystem::path& p) {
            std::ifstream f(p, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(f), {});
        };
        std::filesystem::path expected = entry.path();
        expected.replace_extension(".expected");
        const std::string in = read(entry.path());
        const answer a = one_call(in);
        EXPECT_EQ(a.code, PEEPHOLE_END);
        EXPECT_EQ(a.bytes, read(expected));
        stream_handle h;
        EXPECT_EQ(streamed(h.s, in, chunks(in.size(), 3), 5).bytes, read(expected));
        ++seen;
    }
    EXPECT_GT(seen, 0);
}

// Every place the input can be split in two, with every room for output
// from one byte up; the small listings only, as each split costs a run.
TEST(Library, AStreamSplitAtEveryByteWritesWhatOneCallWrites) {
    std::vector<std::string> all = fixture_bytes();
    for (const std::string& in : rule_listings)
        if (in.size() < 1000) all.push_back(in);
    stream_handle h;
    ASSERT_NE(h.s, nullptr);
    for (const std::string& in : all) {
        SCOPED_TRACE(in);
        const std::string whole = reference(in);
        for (std::size_t room : {1u, 2u, 3u, 7u, 64u, 4096u})
            for (std::size_t cut = 0; cut <= in.size(); ++cut) {
                const answer a = streamed(h.s, in, {cut}, room);
                ASSERT_EQ(a.code, PEEPHOLE_END) << "split at " << cut << ", room " << room;
                ASSERT_EQ(a.bytes, whole) << "split at " << cut << ", room " << room;
            }
    }
}

// Parts of every size from one byte up, against room of every size: the long
// lines among them pass through the carry a byte at a time.
TEST(Library, AStreamInPartsOfEverySizeWritesWhatOneCallWrites) {
    std::vector<std::string> all(std::begin(rule_listings), std::end(rule_listings));
    for (const std::string& in : listing_texts(rule_lines, 11, 20, 60))
        all.push_back(in);
    for (unsigned workers : crews) {
        SCOPED_TRACE(workers);
        stream_handle h(workers);
        for (const std::string& in : all) {
            SCOPED_TRACE(in.substr(0, 80));
            const std::string whole = reference(in);
            const std::size_t sizes[] = {1, 2, 3, 7, 64, 4096, in.size() + 1};
            for (std::size_t part : sizes)
                for (std::size_t room : sizes) {
                    const answer a = streamed(h.s, in, chunks(in.size(), part), room);
                    ASSERT_EQ(a.code, PEEPHOLE_END) << "parts of " << part << ", room " << room;
                    ASSERT_EQ(a.bytes, whole) << "parts of " << part << ", room " << room;
                }
        }
    }
}

// What one pass writes for the first bytes of `in` up to their last cut, as
// a stream on the caller's thread has written it by then: every line up to
// the last line break, but a unit line there, which waits for the line
// after it, with which it may fold (and a merged line's line break, which
// waits for the line that ends the merged line). Found a part at a time, as
// the parts come: `upto` gives the length written for the first `n` bytes.
struct written_so_far {
    explicit written_so_far(const std::string& listing) : in(listing) {}
    const std::string& in;
    const std::size_t text_end = text_view(in.data(), in.size()).size;
    std::size_t scanned = 0, line = 0, lf_end = 0;  // the last whole line, from `line` to `lf_end`
    std::size_t done = 0;                           // the bytes rewritten so far
    pass_state state;
    std::string bytes;

    std::size_t upto(std::size_t n) {
        for (; scanned < std::min(n, text_end); ++scanned)
            if (in[scanned] == '\n') {
                line = lf_end;
                lf_end = scanned + 1;
            }
        std::size_t cut = lf_end;
        if (cut > 0) {
            std::size_t len = lf_end - 1 - line;
            if (len > 0 && in[line + len - 1] == '\r') --len;
            if (is_unit_line(text_line{in.data() + line, len, true})) cut = line;
        }
        if (cut > done) {
            string_sink sink;
            plain_block(text_block{in.data() + done, cut - done}, state, sink.out->span);
            bytes += sink.take();
            done = cut;
        }
        return bytes.size();
    }
};

// Output comes as soon as the lines it depends on are whole: on the
// caller's thread, with room for all it can write, a stream has written
// after each part what one pass writes up to the part's last cut, however
// small the parts, and however far the carry has to look for that cut.
TEST(Library, AStreamWritesALineOnceTheLinesItDependsOnAreWhole) {
    std::vector<std::string> all(std::begin(rule_listings), std::end(rule_listings));
    for (const std::string& in : listing_texts(rule_lines, 11, 20, 60))
        all.push_back(in);
    stream_handle h;
    for (const std::string& in : all) {
        SCOPED_TRACE(in.substr(0, 80));
        const std::size_t room = peephole_bound(in.size());
        std::vector<char> buf(room);
        for (const std::size_t part : {1, 3, 64, 4096}) {
            written_so_far want(in);
            std::string out;
            int code = PEEPHOLE_MORE;
            for (std::size_t from = 0; code == PEEPHOLE_MORE; from += part) {
                const std::size_t to = std::min(in.size(), from + part);
                peephole_in p{in.data() + from, to - from, 0};
                peephole_out o{buf.data(), room, 0};
                code = peephole_stream_rewrite(h.s, &o, &p, to == in.size());
                out.append(buf.data(), o.pos);
                ASSERT_EQ(p.pos, p.size) << "parts of " << part << ", up to " << to;
                // Both are the start of what the listing writes (checked
                // whole at its end): their lengths tell them apart.
                if (code == PEEPHOLE_MORE) {
                    ASSERT_EQ(out.size(), want.upto(to)) << "parts of " << part << ", up to " << to;
                }
            }
            ASSERT_EQ(code, PEEPHOLE_END) << "parts of " << part;
            ASSERT_EQ(out, reference(in)) << "parts of " << part;
        }
    }
}

// A line longer than the stream's usual carry, rewritten while the carry
// gives back what it holds beyond the line: the text being rewritten must not
// be left behind in memory that moved. An allocator that moves every block
// it reallocates (as the sanitizer builds' does) makes reading the old block
// show; with one that shrinks in place the bytes still have to be right.
TEST(Library, ALongLineRewrittenFromTheCarryIsReadWhereItLies) {
    struct Case {
        const char* why;
        std::string in, out;
        std::vector<std::size_t> cuts;
        std::size_t room;
    };
    const std::string wide_line = std::string(131072, 'w') + "\n";
    const std::string line = std::string(140000, 'w') + "\n";
    const std::string push = "push '" + std::string(200000, 'p') + "'\n";
    const std::string pushes = push + push + push;
    // A line longer than a worker's usual room, whose output reaches the
    // most a piece can write: a merged line left open before it, and no
    // line break of its own at the listing's end.
    const std::string open_before = "push 'a'\n" + std::string(1200000, 'w');
    const Case cases[] = {
        {"a UTF-16 line of 128 Ki units",
         le_mark + utf16_bytes(units_of(wide_line), false),
         le_mark + utf16_bytes(units_of(reference(wide_line)), false),
         {},
         65536},
        {"a long line in two halves, little room", line, reference(line), {70000}, 100},
        {"three long push lines, little room", pushes, reference(pushes),
         chunks(pushes.size(), 65536), 100},
        {"a long last line after a merged line, unended",
         open_before,
         reference(open_before),
         {},
         65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const answer whole = one_call(c.in);
        EXPECT_EQ(whole.code, PEEPHOLE_END);
        EXPECT_TRUE(whole.bytes == c.out) << "one call differs";
        for (unsigned workers : crews) {
            stream_handle h(workers);
            const answer a = streamed(h.s, c.in, c.cuts, c.room);
            EXPECT_EQ(a.code, PEEPHOLE_END);
            EXPECT_EQ(a.bytes.size(), c.out.size());
            EXPECT_TRUE(a.bytes == c.out) << "the stream differs, workers " << workers;
        }
    }
}

// The bound holds for the listings that come out longest beside their input
// (bare LFs, a merged line's last LF, a line without its break), in every
// encoding, and saturates rather than wraps.
TEST(Library, TheBoundIsTheMostAnInputGives) {
    struct Case {
        const char* why;
        std::string in;
    };
    const std::string wide_lfs = le_mark + utf16_bytes(std::u16string(1000, u'\n'), false);
    const Case worst[] = {
        {"bare LFs only", std::string(1000, '\n')},
        {"one LF", "\n"},
        {"pushes with bare LFs", "push 'a'\n\n\npush 'b'\n\n"},
        {"a unit line left open at the end", "push '1'\n"},
        {"a fold without its last break", "push '1'\nsubtract"},
        {"lone CRs", "\r\r\r\n\r"},
        {"bare LFs after a UTF-8 mark", "\xEF\xBB\xBF" + std::string(1000, '\n')},
        {"bare LFs in UTF-16LE", wide_lfs},
        {"bare LFs in UTF-16BE, and an odd last byte",
         be_mark + utf16_bytes(std::u16string(1000, u'\n'), true) + "\n"},
        {"units that are not ASCII in UTF-16LE", le_mark + utf16_bytes(u"\xFFFF\n\xD800", false)},
    };
    for (const Case& c : worst) {
        SCOPED_TRACE(c.why);
        const answer a = one_call(c.in);
        EXPECT_EQ(a.code, PEEPHOLE_END);
        EXPECT_LE(a.bytes.size(), peephole_bound(c.in.size()));
    }
    EXPECT_EQ(one_call(std::string(1000, '\n')).bytes.size(), peephole_bound(1000))
        << "bare LFs reach the bound";
    // Each LF unit comes out as CR LF, four bytes for two; the mark as itself.
    EXPECT_EQ(one_call(wide_lfs).bytes.size(), peephole_bound(wide_lfs.size()) - 2)
        << "bare LFs in UTF-16 come within the mark of the bound";
    for (const std::string& in : listing_texts(rule_lines, 5, 40, 80))
        EXPECT_LE(one_call(in).bytes.size(), peephole_bound(in.size()));
    EXPECT_EQ(peephole_bound(0), 0u);
    EXPECT_EQ(peephole_bound(SIZE_MAX / 2), SIZE_MAX / 2 * 2);
    EXPECT_EQ(peephole_bound(SIZE_MAX / 2 + 1), SIZE_MAX);
    EXPECT_EQ(peephole_bound(SIZE_MAX), SIZE_MAX);
}

// With no room for its output, a stream takes no more of its input than
// it can hold: on the caller's thread a piece staged and a line in its
// carry; with workers, a piece in each slot and the fill. The rest waits
// in the caller's buffer, and once room comes the stream writes what one
// call writes.
TEST(Library, AStreamWithNoRoomTakesNoMoreThanItHolds) {
    std::string in;
    while (in.size() < (std::size_t{2} << 20))
        in += "push 'a'\npush 'b'\r\nsubtract\n";
    const std::string whole = reference(in);
    constexpr std::size_t piece = 4096;
    struct Case {
        unsigned workers;
        std::size_t most;
    };
    const Case cases[] = {{0, piece_bytes + carry_bytes}, {2, (2 + 3) * piece}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers");
        stream_handle h(c.workers);
        if (c.workers > 0) {
            ASSERT_TRUE(engine_set_piece_bytes(*reinterpret_cast<engine*>(h.s), piece));
        }
        std::vector<char> buf(4096);
        peephole_in p{in.data(), in.size(), 0};
        for (std::size_t was = SIZE_MAX; p.pos != was;) {
            was = p.pos;
            peephole_out none{buf.data(), 0, 0};
            ASSERT_EQ(peephole_stream_rewrite(h.s, &none, &p, 1), PEEPHOLE_MORE);
        }
        EXPECT_LE(p.pos, c.most);
        std::string out;
        int code;
        do {
            peephole_out o{buf.data(), buf.size(), 0};
            code = peephole_stream_rewrite(h.s, &o, &p, 1);
            out.append(buf.data(), o.pos);
        } while (code == PEEPHOLE_MORE);
        EXPECT_EQ(code, PEEPHOLE_END);
        EXPECT_TRUE(out == whole);
    }
}

// Room one byte short of the output is too little, whatever the listing;
// exactly the output's size is enough.
TEST(Library, TooLittleRoomIsErrRoom) {
    for (const std::string& in : rule_listings) {
        SCOPED_TRACE(in.substr(0, 80));
        const std::string whole = reference(in);
        EXPECT_EQ(one_call(in, whole.size() - 1).code, PEEPHOLE_ERR_ROOM);
        EXPECT_EQ(one_call(in, whole.size()).bytes, whole);
    }
    std::size_t size = 7;
    EXPECT_EQ(peephole_rewrite("x\n", 2, nullptr, 0, &size), PEEPHOLE_ERR_ROOM);
    EXPECT_EQ(size, 0u);
}

// The listings the program's encoding tests run, as the program writes
// them (tests/encoded.h), and bytes that start like a mark but are none,
// which are plain bytes.
std::vector<encoded_listing> encoded_and_unmarked() {
    std::vector<encoded_listing> all = encoded_listings();
    const char* const not_marks[] = {
        "\xEF\xBBpush 'a'\npush 'b'\n",
        "\xEF\xBB",
        "\xEF",
        "\xFFpush 'a'\npush 'b'\n",
        "\xFE\xFEpush '1'\nsubtract\n",
        "\xEF\xBB\xBE\npush 'a'\npush 'b'\n",
    };
    for (const char* bytes : not_marks)
        all.push_back({std::string("no mark: ") + bytes, bytes, reference(bytes)});
    return all;
}

TEST(Library, EveryEncodingInOneCallIsWhatTheProgramWrites) {
    for (const encoded_listing& c : encoded_and_unmarked()) {
        SCOPED_TRACE(c.why);
        const answer a = one_call(c.in);
        EXPECT_EQ(a.code, PEEPHOLE_END);
        EXPECT_TRUE(a.bytes == c.out);
        EXPECT_EQ(one_call(c.in, c.out.size() - 1).code, PEEPHOLE_ERR_ROOM);
        EXPECT_TRUE(one_call(c.in, c.out.size()).bytes == c.out) << "exactly the room it needs";
    }
}

// The encoding is told from bytes that may come one at a time, and a
// UTF-16 listing's units and escapes may be split anywhere, in the input and
// in the room: one stream takes every listing in turn.
TEST(Library, EveryEncodingStreamedAtEverySplitIsWhatTheProgramWrites) {
    for (unsigned workers : crews) {
        SCOPED_TRACE(workers);
        stream_handle h(workers);
        const std::size_t rooms[] = {1, 2, 3, 7, 64};
        for (const encoded_listing& c : encoded_and_unmarked()) {
            SCOPED_TRACE(c.why);
            for (const std::size_t room : rooms) {
                if (c.in.size() < 1000)
                    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
                        const answer a = streamed(h.s, c.in, {cut}, room);
                        ASSERT_EQ(a.code, PEEPHOLE_END) << "split at " << cut << ", room " << room;
                        ASSERT_TRUE(a.bytes == c.out) << "split at " << cut << ", room " << room;
                    }
                for (const std::size_t part : rooms) {
                    const answer a = streamed(h.s, c.in, chunks(c.in.size(), part), room);
                    ASSERT_EQ(a.code, PEEPHOLE_END) << "parts of " << part << ", room " << room;
                    ASSERT_TRUE(a.bytes == c.out) << "parts of " << part << ", room " << room;
                }
            }
        }
    }
}

// Listings of every rule at random, in UTF-16 of both byte orders, against
// the plain pass over their text; in one call, and streamed in parts and
// rooms larger than the stream's pieces as well as small ones.
TEST(Library, UTF16ListingsAreWhatThePlainPassWritesEncoded) {
    stream_handle h;
    for (const std::string& text : listing_texts(rule_lines, 31, 20, 60)) {
        SCOPED_TRACE(text.substr(0, 80));
        for (const bool big : {false, true}) {
            const std::string& mark = big ? be_mark : le_mark;
            const std::string in = mark + utf16_bytes(units_of(text), big);
            const std::string want = mark + utf16_bytes(units_of(reference(text)), big);
            EXPECT_TRUE(one_call(in).bytes == want);
            for (const std::size_t part : {5u, 4096u, 100000u}) {
                const answer a = streamed(h.s, in, chunks(in.size(), part), part + 3);
                EXPECT_EQ(a.code, PEEPHOLE_END);
                EXPECT_TRUE(a.bytes == want) << "parts of " << part;
            }
        }
    }
}

// A UTF-16 listing handed over whole, on the caller's thread, is decoded to
// its end, a part of the byte form at a time, however much room a part
// leaves short of its next unit: units of three bytes each in the byte
// form, after no, one or two ASCII units, leave each room from none to two
// bytes.
TEST(Library, AUTF16ListingInOnePartIsDecodedToItsEnd) {
    stream_handle h;
    std::string wide_line;
    for (int i = 0; i < 20000; ++i)
        wide_line += "\u4E2D";
    for (const char* lead : {"", "a", "ab"}) {
        SCOPED_TRACE(testing::Message() << "led by \"" << lead << "\"");
        const std::string text = lead + wide_line + "\npush 'a'\npush 'b'\n";
        const std::string in = le_mark + utf16_bytes(units_of(text), false);
        const std::string want = le_mark + utf16_bytes(units_of(reference(text)), false);
        const answer a = streamed(h.s, in, {}, peephole_bound(in.size()));
        EXPECT_EQ(a.code, PEEPHOLE_END);
        EXPECT_TRUE(a.bytes == want);
    }
}

// A mark whose room comes a byte at first, then more, goes out once and
// whole: on the caller's thread and with workers, which write a UTF-16
// mark themselves.
TEST(Library, AMarkGoesOutWholeWhenItsFirstRoomIsAByte) {
    const std::string text = "push 'a'\npush 'b'\npush '1'\nsubtract\n";
    const std::string whole = reference(text);
    const encoded_listing marked[] = {
        {"UTF-16LE", le_mark + utf16_bytes(units_of(text), false),
         le_mark + utf16_bytes(units_of(whole), false)},
        {"UTF-16BE", be_mark + utf16_bytes(units_of(text), true),
         be_mark + utf16_bytes(units_of(whole), true)},
        {"UTF-8", utf8_mark + text, utf8_mark + whole},
    };
    for (unsigned workers : crews) {
        SCOPED_TRACE(workers);
        stream_handle h(workers);
        for (const encoded_listing& c : marked) {
            SCOPED_TRACE(c.why);
            std::string out;
            char buf[64];
            std::size_t room = 1;
            peephole_in p{c.in.data(), c.in.size(), 0};
            int code;
            do {
                peephole_out o{buf, room, 0};
                code = peephole_stream_rewrite(h.s, &o, &p, 1);
                out.append(buf, o.pos);
                room = sizeof buf;
            } while (code == PEEPHOLE_MORE);
            EXPECT_EQ(code, PEEPHOLE_END);
            EXPECT_TRUE(out == c.out);
        }
    }
}

// An input with no line is the program's ERR_SIZE, in one call and in a
// stream, however it is handed over; what follows a first 0x1A is taken. A
// mark with no text after it holds no line either, and writes nothing.
TEST(Library, NoLineIsErrSize) {
    struct Case {
        const char* why;
        std::string in;
    };
    const Case none[] = {
        {"nothing", ""},
        {"a 0x1A alone", "\x1A"},
        {"a 0x1A before a listing", "\x1Apush 'a'\npush 'b'\n"},
        {"a UTF-16LE mark alone", "\xFF\xFE"},
        {"a UTF-16BE mark alone", "\xFE\xFF"},
        {"a UTF-8 mark alone", "\xEF\xBB\xBF"},
        {"a UTF-16LE mark, then U+001A", std::string("\xFF\xFE\x1A\x00", 4)},
        {"a UTF-16BE mark, then U+001A and a listing",
         std::string("\xFE\xFF\x00\x1A\x00p\x00\n", 8)},
        {"a UTF-8 mark, then 0x1A and a listing", "\xEF\xBB\xBF\x1Apush 'a'\r\n"},
    };
    for (const Case& c : none) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(one_call(c.in, 64).code, PEEPHOLE_ERR_SIZE);
        for (unsigned workers : crews) {
            stream_handle h(workers);
            for (std::size_t part : {1u, 2u, 100u}) {
                const answer a = streamed(h.s, c.in, chunks(c.in.size(), part), 4);
                EXPECT_EQ(a.code, PEEPHOLE_ERR_SIZE);
                EXPECT_EQ(a.bytes, "");
            }
        }
    }
    std::size_t size = 7;
    EXPECT_EQ(peephole_rewrite(nullptr, 0, nullptr, 0, &size), PEEPHOLE_ERR_SIZE);
    EXPECT_EQ(size, 0u);
}

// After an answer that ends a listing, END or ERR_SIZE, or after a reset,
// the same stream takes a new listing from its first byte.
TEST(Library, AStreamTakesANewListingAfterItsEnd) {
    stream_handle h;
    const std::string first = "push 'a'\npush 'b'", second = "push '1'\nsubtract\n";
    EXPECT_EQ(streamed(h.s, first, {3}, 2).bytes, reference(first));
    EXPECT_EQ(streamed(h.s,
                       "\x1A"
                       "abc",
                       {}, 2)
                  .code,
              PEEPHOLE_ERR_SIZE);
    EXPECT_EQ(streamed(h.s, second, {1}, 2).bytes, reference(second));
    // A listing left midway, its carry, staging and mark held, is dropped
    // by a reset, in each encoding.
    for (const std::string& begun :
         {std::string("push 'z'\npush"), std::string("\xEF\xBB\xBFpush 'z'\n"),
          le_mark + utf16_bytes(units_of("push 'z'\npush 'y'\nx"), false), std::string("\xFF")}) {
        char room[4];
        peephole_out o{room, sizeof room, 0};
        peephole_in part{begun.data(), begun.size(), 0};
        EXPECT_EQ(peephole_stream_rewrite(h.s, &o, &part, 0), PEEPHOLE_MORE);
        EXPECT_EQ(peephole_stream_reset(h.s), PEEPHOLE_END);
        EXPECT_EQ(streamed(h.s, second, {}, 3).bytes, reference(second));
    }
    EXPECT_EQ(peephole_stream_reset(h.s), PEEPHOLE_END) << "a stream at rest resets too";
    EXPECT_EQ(peephole_stream_reset(nullptr), PEEPHOLE_ERR_ARG);
}

// Arguments out of place are answered, not followed: no stream, no output,
// positions past their sizes, memory missing where bytes are said to be.
// Such a call takes and writes nothing, and the listing in progress goes on
// as if it had not been made.
TEST(Library, ArgumentsOutOfPlaceAreErrArg) {
    stream_handle h;
    char room[64];
    peephole_out o{room, sizeof room, 0};
    const std::string in = "push 'a'\npush 'b'\nx\n";
    peephole_in first{in.data(), 9, 0};
    EXPECT_EQ(peephole_stream_rewrite(h.s, &o, &first, 0), PEEPHOLE_MORE);
    const peephole_out o_was = o;
    struct Case {
        const char* why;
        peephole_stream* s;
        peephole_out* out;
        peephole_in in;
    };
    peephole_out past{room, sizeof room, sizeof room + 1};
    peephole_out no_dst{nullptr, 4, 0};
    const Case refused[] = {
        {"no stream", nullptr, &o, {in.data() + 9, in.size() - 9, 0}},
        {"no output", h.s, nullptr, {in.data() + 9, in.size() - 9, 0}},
        {"output past its size", h.s, &past, {in.data() + 9, in.size() - 9, 0}},
        {"no output memory", h.s, &no_dst, {in.data() + 9, in.size() - 9, 0}},
        {"input past its size", h.s, &o, {in.data() + 9, 2, 3}},
        {"no input memory", h.s, &o, {nullptr, 4, 0}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.why);
        peephole_in p = c.in;
        for (int last : {0, 1})
            EXPECT_EQ(peephole_stream_rewrite(c.s, c.out, &p, last), PEEPHOLE_ERR_ARG);
        EXPECT_EQ(p.pos, c.in.pos) << "nothing taken";
        EXPECT_EQ(o.pos, o_was.pos) << "nothing written";
        EXPECT_EQ(past.pos, sizeof room + 1);
    }
    // The listing goes on from where it was; no input at all is an input
    // of nothing.
    peephole_in rest{in.data() + 9, in.size() - 9, 0};
    EXPECT_EQ(peephole_stream_rewrite(h.s, &o, &rest, 0), PEEPHOLE_MORE);
    EXPECT_EQ(peephole_stream_rewrite(h.s, &o, nullptr, 1), PEEPHOLE_END);
    EXPECT_EQ(std::string(room, o.pos), reference(in));
    std::size_t size = 7;
    EXPECT_EQ(peephole_rewrite("x", 1, room, sizeof room, nullptr), PEEPHOLE_ERR_ARG);
    EXPECT_EQ(peephole_rewrite(nullptr, 1, room, sizeof room, &size), PEEPHOLE_ERR_ARG);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(peephole_rewrite("x", 1, nullptr, 4, &size), PEEPHOLE_ERR_ARG);
    peephole_stream_free(nullptr);
}

// Workers are a setting of the stream, taken before a listing's first byte
// and kept from listing to listing; asked for while one is in progress, it
// is refused and the listing goes on. The bytes are the same whatever the
// workers.
TEST(Library, WorkersAreSetBetweenListings) {
    stream_handle h;
    EXPECT_EQ(peephole_stream_set_workers(nullptr, 2), PEEPHOLE_ERR_ARG);
    const std::string in = rule_listings[14];
    const std::string whole = reference(in);
    for (unsigned workers : {0u, 1u, 4u, 8u, 64u}) {
        SCOPED_TRACE(workers);
        ASSERT_EQ(peephole_stream_set_workers(h.s, workers), PEEPHOLE_END);
        for (std::size_t part :
             {std::size_t{7}, std::size_t{4096}, std::size_t{65536}, in.size() + 1}) {
            const answer a = streamed(h.s, in, chunks(in.size(), part), part);
            EXPECT_EQ(a.code, PEEPHOLE_END);
            EXPECT_TRUE(a.bytes == whole) << "parts of " << part;
        }
    }
    char room[64];
    peephole_out o{room, sizeof room, 0};
    peephole_in part{in.data(), 5, 0};
    EXPECT_EQ(peephole_stream_rewrite(h.s, &o, &part, 0), PEEPHOLE_MORE);
    EXPECT_EQ(peephole_stream_set_workers(h.s, 0), PEEPHOLE_ERR_ARG) << "mid-listing";
    EXPECT_EQ(peephole_stream_reset(h.s), PEEPHOLE_END);
    EXPECT_EQ(peephole_stream_set_workers(h.s, 0), PEEPHOLE_END) << "after a reset";
    // An empty call with `last` clear takes no byte: no listing has begun.
    peephole_in nothing{nullptr, 0, 0};
    EXPECT_EQ(peephole_stream_rewrite(h.s, &o, &nothing, 0), PEEPHOLE_MORE);
    EXPECT_EQ(peephole_stream_set_workers(h.s, 2), PEEPHOLE_END);
}

// Each answer has its name, the program's code word where it has one.
TEST(Library, EveryAnswerHasItsName) {
    EXPECT_STREQ(peephole_error_name(PEEPHOLE_END), "END");
    EXPECT_STREQ(peephole_error_name(PEEPHOLE_MORE), "MORE");
    EXPECT_STREQ(peephole_error_name(PEEPHOLE_ERR_SIZE), "ERR_SIZE");
    EXPECT_STREQ(peephole_error_name(PEEPHOLE_ERR_ROOM), "ERR_ROOM");
    EXPECT_STREQ(peephole_error_name(PEEPHOLE_ERR_ARG), "ERR_ARG");
    for (int other : {2, -4, 1000, -1000})
        EXPECT_STREQ(peephole_error_name(other), "UNKNOWN");
}

// The version is three numbers, the same in the string, the number and the
// header's macros.
TEST(Library, TheVersionIsThreeNumbers) {
    const std::string v = peephole_version();
    int major, minor, patch;
    char end;
    ASSERT_EQ(std::sscanf(v.c_str(), "%d.%d.%d%c", &major, &minor, &patch, &end), 3) << v;
    EXPECT_EQ(v, PEEPHOLE_VERSION_STRING);
    EXPECT_EQ(major, PEEPHOLE_VERSION_MAJOR);
    EXPECT_EQ(minor, PEEPHOLE_VERSION_MINOR);
    EXPECT_EQ(patch, PEEPHOLE_VERSION_PATCH);
    EXPECT_EQ(peephole_version_number(), static_cast<unsigned>(PEEPHOLE_VERSION_NUMBER));
    EXPECT_EQ(peephole_version_number(),
              static_cast<unsigned>(major * 10000 + minor * 100 + patch));
}

// A listing of a few MiB, in one call on the threads the plan gives it and
// streamed, against the plain pass; and the same listing in UTF-16.
std::string large_listing() {
    std::mt19937 rng(17);
    const std::vector<std::string> lines = {"push 'a'", "push 'bc'", "push '1'", "subtract",
                                            "oldAdd",   "load 'v'",  "push x",   "",
                                            long_push,  long_line};
    std::string in;
    while (in.size() < 3 * whole_listing_bytes)
        in += generated(rng, lines, 100) + "\r\n";
    return in;
}

TEST(Library, ALargeListingIsWhatThePlainPassWrites) {
    const std::string in = large_listing();
    const std::string whole = reference(in);
    const answer a = one_call(in);
    EXPECT_EQ(a.code, PEEPHOLE_END);
    EXPECT_TRUE(a.bytes == whole) << "one call differs";
    const std::string wide = le_mark + utf16_bytes(units_of(in), false);
    const std::string wide_whole = le_mark + utf16_bytes(units_of(whole), false);
    EXPECT_TRUE(one_call(wide).bytes == wide_whole) << "one call differs in UTF-16";
    // The workers copy each piece's output into its place in the room, and
    // place none that does not fit: exactly the room needed, and too little
    // by a byte or by a third.
    EXPECT_TRUE(one_call(wide, wide_whole.size()).bytes == wide_whole) << "in its room exactly";
    EXPECT_EQ(one_call(wide, wide_whole.size() - 1).code, PEEPHOLE_ERR_ROOM);
    EXPECT_EQ(one_call(wide, wide_whole.size() / 3 * 2).code, PEEPHOLE_ERR_ROOM);
    // Parts and rooms of a stream's piece, and odd ones that cut pieces
    // anywhere; with workers, more than there are processors too.
    struct Split {
        unsigned workers;
        std::size_t part, room;
    };
    const Split splits[] = {
        {0, 65536, 65536}, {3, 65536, 65536}, {8, 4099, 1000}, {64, in.size(), 3 * in.size()}};
    for (const Split& sp : splits) {
        SCOPED_TRACE(testing::Message() << sp.workers << " workers, parts of " << sp.part);
        stream_handle h(sp.workers);
        const answer s = streamed(h.s, in, chunks(in.size(), sp.part), sp.room);
        EXPECT_EQ(s.code, PEEPHOLE_END);
        EXPECT_TRUE(s.bytes == whole) << "the stream differs";
        const answer ws = streamed(h.s, wide, chunks(wide.size(), sp.part), sp.room);
        EXPECT_EQ(ws.code, PEEPHOLE_END);
        EXPECT_TRUE(ws.bytes == wide_whole) << "the stream differs in UTF-16";
    }
}

// A 0x1A ends the text of a listing of a few MiB handed to one call, which
// looks for it as the plan's pieces are cut: at and around the plan's block
// edges, and in the "subtract" after a "push '1'" past each, so that a
// fold is parted by the 0x1A.
TEST(Library, A1AEndsALargeListingInOneCallWhereverItLies) {
    const std::string in = large_listing();
    const std::size_t block =
        plan_for(static_cast<std::int64_t>(in.size()), thread_count_up_to(most_threads)).block;
    std::vector<std::size_t> places;
    for (const std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{9}}) {
        for (const std::size_t d : {0, 1, 2, 3})
            places.push_back(k * block + d - 2);
        const std::size_t fold = in.find("push '1'\r\nsubtract", k * block);
        ASSERT_NE(fold, std::string::npos);
        for (const std::size_t d : {10, 11, 17})
            places.push_back(fold + d);
    }
    for (const std::size_t at : places) {
        SCOPED_TRACE("a 0x1A at " + std::to_string(at));
        std::string bytes = in;
        bytes[at] = '\x1A';
        const answer a = one_call(bytes);
        EXPECT_EQ(a.code, PEEPHOLE_END);
        EXPECT_TRUE(a.bytes == reference(in.substr(0, at))) << "one call differs";
    }
}

// One call's workers read their pieces where the listing lies, and the 0x1A
// that ends its text is found by whoever rewrites the piece it falls in: a
// 0x1A put at places all through each listing, cut into pieces of every
// size on the caller's thread and on workers, gives what one pass over the
// text before it writes, into exactly its room; in UTF-16 too, the U+001A
// put in the same places.
TEST(Library, OneCallEndsAtTheFirst1AWhereverThePiecesFall) {
    for (const std::string& in : listings(short_lines, 11, 4, 40)) {
        for (std::size_t at = 0; at <= in.size(); at += 1 + at / 16) {
            std::string bytes = in;
            if (at < in.size()) bytes[at] = '\x1A';
            SCOPED_TRACE("a 0x1A at " + std::to_string(at) + " of: " + bytes);
            const std::string whole = reference(in.substr(0, at));
            std::u16string units = units_of(in.substr(0, at));
            if (at < in.size()) {
                units.push_back(u'\x1A');
                units.append(units_of(in.substr(at + 1)));
            }
            const std::string wide = le_mark + utf16_bytes(units, false);
            const std::string wide_whole = le_mark + utf16_bytes(units_of(whole), false);
            for (const std::size_t piece : {std::size_t{1}, std::size_t{9}, std::size_t{40}})
                for (const unsigned threads : {1u, 3u}) {
                    SCOPED_TRACE(testing::Message()
                                 << "pieces of " << piece << " on " << threads << " threads");
                    std::string out(whole.size() + 1, '\xEE');
                    std::size_t size = 0;
                    const int code = engine_rewrite_planned(bytes.data(), bytes.size(), out.data(),
                                                            whole.size(), size, threads, piece);
                    if (whole.empty()) {
                        EXPECT_EQ(code, engine_err_size);
                        continue;
                    }
                    ASSERT_EQ(code, engine_end);
                    ASSERT_EQ(out.substr(0, size), whole);
                    EXPECT_EQ(out[whole.size()], '\xEE') << "a byte written past the room";
                    std::string wide_out(wide_whole.size(), '\0');
                    ASSERT_EQ(engine_rewrite_planned(wide.data(), wide.size(), wide_out.data(),
                                                     wide_out.size(), size, threads, 2 * piece),
                              engine_end);
                    ASSERT_TRUE(wide_out.substr(0, size) == wide_whole);
                }
        }
    }
}

// A line many pieces long in a listing handed to one call on threads, with
// the 0x1A that ends the text inside it, in the lines right after it, far
// past it, or nowhere: one call writes what the plain pass writes for the
// text before the 0x1A, into exactly its room.
TEST(Library, A1AInOrAfterALongLineEndsALargeListingInOneCall) {
    const std::string head = large_listing().substr(0, whole_listing_bytes);
    const std::string line = "push '" + std::string(3 * crew_piece_bytes, 'q') + "'\r\n";
    const std::string in = head + line + "push '1'\r\nsubtract\r\n" + head;
    const std::size_t inside = head.size() + line.size() / 2;
    const std::size_t after = head.size() + line.size() + 10;
    for (const std::size_t at :
         {inside, head.size() + line.size() - 2, after, in.size() - 3, in.size()}) {
        SCOPED_TRACE("a 0x1A at " + std::to_string(at));
        std::string bytes = in;
        if (at < in.size()) bytes[at] = '\x1A';
        const std::string whole = reference(in.substr(0, at));
        const answer a = one_call(bytes, whole.size());
        EXPECT_EQ(a.code, PEEPHOLE_END);
        EXPECT_TRUE(a.bytes == whole) << "one call differs";
    }
}

// The same in UTF-16, whose U+001A the workers find as they rewrite the
// pieces the caller cuts after an LF: in the first line, at the start, in
// the middle and at the end of the lines about each piece's edge, and in a
// fold past it; nothing after the piece it ends is written. A listing whose
// first unit is a U+001A holds no line.
TEST(Library, AU001AEndsALargeUTF16ListingInOneCallWhereverItLies) {
    const std::string in = large_listing();
    const std::u16string units = units_of(in);
    const std::size_t piece = crew_piece_bytes / 2;  // units in one call's UTF-16 piece
    std::vector<std::size_t> places = {1, 5};
    for (const std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{20}}) {
        const std::size_t lf = units.rfind(u'\n', k * piece);
        ASSERT_NE(lf, std::u16string::npos);
        for (const std::size_t d : {0, 1, 2, 5})
            places.insert(places.end(), {lf - d, lf + 1 + d});
        const std::size_t fold = units.find(u"push '1'\r\nsubtract", k * piece);
        ASSERT_NE(fold, std::u16string::npos);
        for (const std::size_t d : {10, 11, 17})
            places.push_back(fold + d);
    }
    const std::string wide = le_mark + utf16_bytes(units, false);
    std::string room(peephole_bound(wide.size()), '\0');
    for (const std::size_t at : places) {
        SCOPED_TRACE("a U+001A at unit " + std::to_string(at));
        std::string cut = wide;
        cut[2 + 2 * at] = '\x1A';
        cut[3 + 2 * at] = '\0';
        std::fill(room.begin(), room.end(), '\xEE');
        std::size_t size = 0;
        ASSERT_EQ(peephole_rewrite(cut.data(), cut.size(), room.data(), room.size(), &size),
                  PEEPHOLE_END);
        EXPECT_TRUE(room.substr(0, size) ==
                    le_mark + utf16_bytes(units_of(reference(in.substr(0, at))), false))
            << "one call differs";
        EXPECT_EQ(room.find_first_not_of('\xEE', size), std::string::npos)
            << "bytes written past the output";
    }
    std::string none = wide;
    none[2] = '\x1A';
    none[3] = '\0';
    EXPECT_EQ(one_call(none).code, PEEPHOLE_ERR_SIZE);
    // Room for a third of the output: nothing is written past it.
    const std::size_t third = reference(in).size() * 2 / 3;
    const std::unique_ptr<char[]> small(new char[third]);
    std::size_t size = 1;
    EXPECT_EQ(peephole_rewrite(wide.data(), wide.size(), small.get(), third, &size),
              PEEPHOLE_ERR_ROOM);
}

// Workers given pieces of a few bytes, so that every listing of the tables
// is cut into many, at every kind of place: each split into parts and room
// of several sizes writes what one call writes (a stream is its engine's
// handle, whose piece size the tests may set).
TEST(Library, WorkersWithSmallPiecesWriteWhatOneCallWrites) {
    std::vector<std::string> all = fixture_bytes();
    for (const std::string& in : rule_listings)
        all.push_back(in);
    for (const encoded_listing& c : encoded_and_unmarked())
        all.push_back(c.in);
    for (const std::string& in : listing_texts(rule_lines, 13, 20, 60))
        all.push_back(in);
    // The most a piece of units takes of its rooms: units of three bytes each
    // in the byte form, and bare LF units, two bytes each of output.
    const std::u16string wide_units(700, u'\u4E2D');
    all.push_back(
        le_mark +
        utf16_bytes(wide_units + u"\n" + wide_units + u"\npush '" + wide_units + u"'\n", false));
    all.push_back(le_mark + utf16_bytes(std::u16string(1500, u'\n'), false));
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64}, std::size_t{1000}}) {
        SCOPED_TRACE(testing::Message() << "pieces of " << piece);
        stream_handle h(2);
        ASSERT_TRUE(engine_set_piece_bytes(*reinterpret_cast<engine*>(h.s), piece));
        for (const std::string& in : all) {
            SCOPED_TRACE(in.substr(0, 80));
            const answer whole = one_call(in);
            // The long listings at a few sizes only, as each piece costs a
            // hand-over between threads.
            const std::vector<std::size_t> sizes =
                in.size() > 10000 && piece < 64
                    ? std::vector<std::size_t>{4096, in.size() + 1}
                    : std::vector<std::size_t>{1, 3, 64, 4096, in.size() + 1};
            for (std::size_t part : sizes)
                for (std::size_t room : sizes) {
                    const answer a = streamed(h.s, in, chunks(in.size(), part), room);
                    ASSERT_EQ(a.code, whole.code) << "parts of " << part << ", room " << room;
                    ASSERT_TRUE(a.bytes == whole.bytes) << "parts of " << part << ", room " << room;
                }
        }
    }
}

// A listing where half the lines are unit lines, each folding with the
// line after it: wherever a piece ends, it must not part the two, in bytes
// and in UTF-16, on the caller's thread and on workers.
TEST(Library, APieceNeverPartsAUnitLineFromItsFold) {
    std::string in;
    std::mt19937 rng(5);
    const char* const after[] = {"subtract", "oldAdd", "push 'x'", "store"};
    while (in.size() < 3 * whole_listing_bytes) {
        in += rng() % 2 == 0 ? "push '1'\r\n" : "push 'a'\r\n";
        in += after[rng() % 4];
        in += "\r\n";
    }
    const std::string whole = reference(in);
    const std::string wide = be_mark + utf16_bytes(units_of(in), true);
    const std::string wide_whole = be_mark + utf16_bytes(units_of(whole), true);
    for (unsigned workers : {0u, 2u, 8u})
        for (std::size_t part : {std::size_t{65536}, std::size_t{4099}}) {
            SCOPED_TRACE(testing::Message() << workers << " workers, parts of " << part);
            stream_handle h(workers);
            EXPECT_TRUE(streamed(h.s, in, chunks(in.size(), part), part).bytes == whole);
            EXPECT_TRUE(streamed(h.s, wide, chunks(wide.size(), part), part).bytes == wide_whole);
        }
}

// Three streams at once, on three threads, each in small parts, one of
// them UTF-16 and one with workers of its own.
struct stream_job {
    std::string in;
    std::size_t part;
    unsigned workers;
    answer got;
};

void run_job(void* arg) {
    stream_job& job = *static_cast<stream_job*>(arg);
    stream_handle h(job.workers);
    for (int round = 0; round < 3; ++round)
        job.got = streamed(h.s, job.in, chunks(job.in.size(), job.part), job.part + 1);
}

TEST(Library, StreamsRunOnThreadsAtOnce) {
    std::string a, b;
    for (const std::string& in : listing_texts(rule_lines, 23, 30, 60))
        a += in + "\n";
    b = rule_listings[14] + a;
    const std::string wide = be_mark + utf16_bytes(units_of(a), true);
    stream_job jobs[3] = {{a, 7, 0, {}}, {b, 64, 2, {}}, {wide, 5, 0, {}}};
    os_thread threads[3];
    bool started[3];
    for (int i = 0; i < 3; ++i)
        started[i] = thread_start(threads[i], run_job, &jobs[i]);
    for (int i = 0; i < 3; ++i)
        if (started[i])
            thread_join(threads[i]);
        else
            run_job(&jobs[i]);
    EXPECT_TRUE(started[0] && started[1] && started[2]);
    EXPECT_EQ(jobs[0].got.bytes, reference(a));
    EXPECT_EQ(jobs[1].got.bytes, reference(b));
    EXPECT_TRUE(jobs[2].got.bytes == be_mark + utf16_bytes(units_of(reference(a)), true));
}

}  // namespace
