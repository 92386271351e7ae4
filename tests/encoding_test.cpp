// SPDX-License-Identifier: MIT
// Listings with a byte-order mark: UTF-16 in either byte order, rewritten by
// its characters and written back in its encoding unit for unit, and UTF-8
// with its mark kept apart from the first line. The program is run on files,
// and the transcoding is held to a round trip on random units.
#include "text/encoding.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "driver/run.h"
#include "pipeline/plan.h"
#include "pipeline/stream.h"
#include "pipeline/wide.h"
#include "tests/encoded.h"
#include "tests/fresh_folder.h"
#include "tests/listings.h"
#include "tests/run_filter.h"

using namespace peephole;

using namespace std::string_literals;

namespace {

namespace fs = std::filesystem;

// What one run of the program did: its exit status, and the output listing
// if it made one.
struct program_run {
    int status = -1;
    bool made = false;
    std::string out;
};

program_run run_program(const std::string& in_bytes) {
    const fs::path dir = fresh_folder();
    const fs::path in = dir / "in.lst";
    const fs::path out = dir / "out.lst";
    put_file(in, in_bytes);
    const path_char* argv[] = {in.c_str(), in.c_str(), out.c_str()};
    program_run run;
    run.status = peephole_run(3, argv);
    run.made = fs::exists(out);
    if (run.made) run.out = contents(out);
    fs::remove_all(dir);
    return run;
}

// Every rule in every encoding the program reads, and every unit of a
// UTF-16 listing that no rule takes, as the program writes them.
TEST(Encoding, EveryRuleInEveryEncoding) {
    for (const encoded_listing& c : encoded_listings()) {
        SCOPED_TRACE(c.why);
        const program_run run = run_program(c.in);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.out == c.out);
    }
}

// A file of a mark alone, or a mark and then the end of the text, holds no
// line: "ERR_SIZE", and no output is made, as for an empty file.
TEST(Encoding, AMarkAloneHoldsNoLine) {
    const std::string files[] = {
        le_mark,
        be_mark,
        utf8_mark,
        le_mark + "\x1A\x00"s,
        be_mark + "\x00\x1A"s,
        utf8_mark + "\x1A" + "push 'a'\r\n",
    };
    for (const std::string& file : files) {
        SCOPED_TRACE(testing::PrintToString(file));
        const program_run run = run_program(file);
        EXPECT_EQ(run.status, 1);
        EXPECT_FALSE(run.made);
    }
}

// Bytes that start like a mark but are not one are bytes, as without a mark.
TEST(Encoding, TellsTheMarkByItsFirstBytes) {
    struct Head {
        std::string bytes;
        text_encoding enc;
        std::size_t mark;
        bool maybe_more;
    };
    const Head heads[] = {
        {"", text_encoding::bytes, 0, true},
        {"\xEF", text_encoding::bytes, 0, true},
        {"\xEF\xBB", text_encoding::bytes, 0, true},
        {"\xEF\xBB\xBF", text_encoding::utf8, 3, false},
        {"\xEF\xBB\xBE", text_encoding::bytes, 0, false},
        {"\xFF", text_encoding::bytes, 0, true},
        {"\xFF\xFE", text_encoding::utf16le, 2, false},
        {"\xFE\xFF", text_encoding::utf16be, 2, false},
        {"\xFE\xFE", text_encoding::bytes, 0, false},
        {"push", text_encoding::bytes, 0, false},
    };
    for (const Head& h : heads) {
        SCOPED_TRACE(testing::PrintToString(h.bytes));
        std::size_t mark;
        bool maybe_more;
        EXPECT_EQ(encoding_of(h.bytes.data(), h.bytes.size(), mark, maybe_more), h.enc);
        EXPECT_EQ(mark, h.mark);
        EXPECT_EQ(maybe_more, h.maybe_more);
    }
}

// Random units, decoded in chunks of random sizes into rooms of random sizes
// and encoded back in chunks of random sizes, give back every byte up to the
// first U+001A; in the byte form every unit below 0x80 is its own byte and
// every other byte is 0x80 or more.
TEST(Encoding, TranscodingGivesBackEveryByte) {
    std::mt19937 rng(25);
    const char16_t picks[] = {u'a',      u'\r',     u'\n',     u'\'',     u'\xE9',   u'\x65E5',
                              u'\xD83D', u'\xDE00', u'\xDC00', u'\xFFFF', u'\x0A0D', u'\x1A00',
                              u'\x0080', u'\x07FF', u'\x0800', u'\0'};
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        const bool big = round % 2 == 1;
        std::u16string units;
        const std::size_t count = rng() % 300;
        // Half the rounds are mostly ASCII, in runs that the transcoding
        // takes many units at a time.
        const bool runs = round % 4 < 2;
        for (std::size_t i = 0; i < count; ++i) {
            if (runs && rng() % 24 != 0)
                units += static_cast<char16_t>(u' ' + rng() % 95);
            else
                units +=
                    rng() % 4 == 0 ? static_cast<char16_t>(rng()) : picks[rng() % std::size(picks)];
        }
        if (round % 5 == 0) units += u'\x1A' + std::u16string(u"more");
        std::string raw = utf16_bytes(units, big);
        if (round % 3 == 0) raw += static_cast<char>(rng());

        utf16_decoder d;
        d.big = big;
        std::string form;
        for (std::size_t at = 0; at < raw.size() && !d.ended;) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 40, raw.size() - at);
            std::vector<char> room(rng() % 64);
            const transcoded t = utf16_decode(d, raw.data() + at, n, room.data(), room.size());
            ASSERT_LE(t.read, n);
            // Room for the whole chunk takes it whole.
            if (room.size() >= n / 2 * longest_escape + 3) {
                ASSERT_EQ(t.read, n);
            }
            form.append(room.data(), t.written);
            at += t.read;
        }
        char end[2];
        form.append(end, utf16_decode_end(d, end));

        const std::size_t stop = units.find(u'\x1A');
        const std::string want = stop == std::u16string::npos ? raw : raw.substr(0, 2 * stop);
        std::size_t ascii = 0;
        for (std::size_t i = 0; i < want.size() / 2; ++i)
            ascii += units[i] < 0x80;
        std::size_t low_bytes = 0;
        for (const char c : form)
            low_bytes += static_cast<unsigned char>(c) < 0x80;
        EXPECT_EQ(low_bytes, ascii);

        utf16_encoder e;
        e.big = big;
        std::string back;
        for (std::size_t at = 0; at < form.size();) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 40, form.size() - at);
            std::vector<char> room(2 * n + 2);
            back.append(room.data(), utf16_encode(e, form.data() + at, n, room.data()));
            at += n;
        }
        back.append(end, utf16_encode_end(e, end));
        ASSERT_TRUE(back == want);
    }
}

// Bytes that no decoding gives still come out as UTF-16: U+FFFD for each
// escape that is cut short or that no escape starts.
TEST(Encoding, BytesOfNoFormComeOutAsReplacementUnits) {
    const std::string forms[] = {
        "\xC3"
        "a",
        "\x80", "\xE6\x97", "\xC0\x80"};
    const std::u16string want[] = {
        u"\xFFFD"
        u"a",
        u"\xFFFD", u"\xFFFD", u"\xFFFD\xFFFD"};
    for (std::size_t i = 0; i < std::size(forms); ++i) {
        SCOPED_TRACE(i);
        utf16_encoder e;
        std::string out(2 * forms[i].size() + 4, '\0');
        std::size_t n = utf16_encode(e, forms[i].data(), forms[i].size(), out.data());
        n += utf16_encode_end(e, out.data() + n);
        EXPECT_TRUE(out.substr(0, n) == utf16_bytes(want[i], false));
    }
}

// The stream cuts a UTF-16 listing into blocks that end anywhere, escapes
// included, and rewrites them on threads, read front to back and at offsets:
// it writes what one pass over the decoded listing writes, encoded. A UTF-8
// listing's mark is no part of the text read at offsets either.
TEST(Encoding, StreamedInSmallBlocksOnThreads) {
    std::mt19937 rng(7);
    std::vector<std::string> kinds = long_lines.mixed;
    for (const char* odd : {"push '\xC3\xA9'", "push '\xE6\x97\xA5\xE6\x97\xA5'",
                            "\xF0\x9F\x98\x80 push 'a'", "x \xC3\xA9\xC3\xA9\xC3\xA9"})
        kinds.push_back(odd);
    const fs::path dir = fresh_folder();
    const fs::path file = dir / "in.lst";
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const std::string text = generated(rng, kinds, 400);
        const std::string plain = run_filter(text);
        for (const text_encoding enc :
             {text_encoding::utf8, text_encoding::utf16le, text_encoding::utf16be}) {
            const bool big = enc == text_encoding::utf16be;
            const std::string mark(encoding_mark(enc));
            put_file(file, mark + (is_utf16(enc) ? utf16_bytes(units_of(text), big) : text));
            const std::string want =
                mark + (is_utf16(enc) ? utf16_bytes(units_of(plain), big) : plain);
            for (const std::size_t block : {std::size_t{7}, std::size_t{64}, std::size_t{1000}}) {
                SCOPED_TRACE(block);
                text_reader in;
                file_id id;
                ASSERT_TRUE(text_open_read(file.c_str(), in, id));
                EXPECT_TRUE(text_can_read_at(in));
                listing_stream s;
                string_sink sink;
                text_encode_as(*sink.out, in.encoding);
                ASSERT_EQ(stream_begin(s, in, block, 4), read_status::ok);
                EXPECT_EQ(stream_rewrite(s, *sink.out), read_status::ok);
                stream_end(s);
                text_close_read(in);
                EXPECT_TRUE(sink.take() == want);
            }
        }
    }
    fs::remove_all(dir);
}

// The LF units of a piece are found at every place, in either byte order,
// and no byte 0x0A of another unit passes for one: the last LF between two
// offsets, the start of the line that ends at it, and the U+001A among
// units whose bytes are 0x1A in the other half.
TEST(Encoding, UnitsOfALineAreFoundAtEveryPlace) {
    for (const bool big : {false, true}) {
        for (std::size_t k = 0; k < 8; ++k) {
            SCOPED_TRACE(testing::Message() << (big ? "BE" : "LE") << ", at unit " << k);
            std::u16string units(8, u'\x0A0A');
            units[k] = u'\n';
            std::u16string ended(8, u'\x1A1A');
            ended[k] = u'\x001A';
            const std::string p = utf16_bytes(units, big);
            const std::string q = utf16_bytes(ended, big);
            for (std::size_t from = 0; from <= 16; from += 2)
                for (std::size_t to = from; to <= 16; ++to) {
                    const bool in = from <= 2 * k && 2 * k + 2 <= to;
                    EXPECT_EQ(wide_last_lf(p.data(), from, to, big, 99), in ? 2 * k + 2 : 99)
                        << from << ".." << to;
                    EXPECT_EQ(wide_text_end(q.data(), from, to, big), in ? 2 * k : to)
                        << from << ".." << to;
                }
            EXPECT_EQ(wide_line_start(p.data(), 2 * k + 2, big), 0u);
            EXPECT_EQ(wide_line_start(p.data(), 16, big), k == 7 ? 0 : 2 * k + 2);
        }
    }
}

// What a piece of units rewritten in chunks must write: its units decoded
// at once, passed at once from its start, and the output encoded at once.
std::string piece_whole(const std::string& units, bool big, bool last) {
    utf16_decoder d;
    d.big = big;
    std::string form(units.size() / 2 * longest_escape + 3, '\0');
    std::size_t n = utf16_decode(d, units.data(), units.size(), form.data(), form.size()).written;
    if (last || d.ended) n += utf16_decode_end(d, form.data() + n);
    string_sink narrow;
    pass_state state;
    rewrite_block(text_block{form.data(), n}, state, narrow.out->span);
    if (last || d.ended) rewrite_end(state, narrow.out->span);
    const std::string text = narrow.take();
    utf16_encoder e;
    e.big = big;
    std::string out(2 * text.size() + 2, '\0');
    std::size_t m = utf16_encode(e, text.data(), text.size(), out.data());
    if (last || d.ended) m += utf16_encode_end(e, out.data() + m);
    out.resize(m);
    return out;
}

// A worker rewrites a piece of units a chunk at a time, cut where the pass
// may go on from, and writes what the piece rewritten whole writes, however
// a chunk's edge falls: at every unit of a fold (LF or CR LF), of a run of
// push lines that merge, of a line of escapes and of a U+001A; past a line
// longer than a few chunks; at the end of the piece, or of the listing,
// with or without an odd last byte. Where the lines are short, it holds no
// more of the byte form at once than a chunk's and a line's.
TEST(Encoding, APieceOfUnitsRewrittenInChunksWritesWhatItWritesWhole) {
    const std::size_t chunk = wide_chunk_bytes / 2;  // in units
    // Lines before the edge that no rule takes, `units` units in all.
    const auto pad = [](std::size_t units) {
        std::string text(units % 4 + 4, 'z');
        text.back() = '\n';
        for (std::size_t n = text.size(); n + 4 <= units; n += 4)
            text += "nop\n";
        return text;
    };
    const std::string long_line = "push '" + std::string(3 * chunk, 'y') + "'\n";
    struct around {
        const char* why;
        std::string text;   // the lines a chunk's edge falls at every unit of
        std::size_t edges;  // of those units, how many are tried (0: all)
    };
    const std::vector<around> cases = {
        {"a fold", "push 'q'\npush '1'\nsubtract\npush '1'\r\noldAdd\r\nx\n", 0},
        {"a run", "push 'a'\npush 'b', 'c'\npush 'd'\r\npush '1'\npush 'e'\nx\n", 0},
        {"escapes", "push '\xC3\xA9\xE2\x82\xAC'\npush '\xF0\x9F\x98\x80'\noldAdd\n", 0},
        {"a long line", long_line + "push '1'\nsubtract\npush 'a'\npush 'b'\n", 12},
    };
    const std::string end_le("\x1A\0", 2);
    const std::string end_be("\0\x1A", 2);
    for (const bool big : {false, true}) {
        for (const around& c : cases) {
            const std::u16string units = units_of(c.text);
            const std::size_t edges = c.edges == 0 ? units.size() : c.edges;
            for (std::size_t at = 0; at <= edges; ++at) {
                const std::u16string all =
                    units_of(pad(chunk - at)) + units + units_of(pad(3 * chunk));
                for (const int tail : {0, 1, 2}) {  // as it is; an odd byte; a U+001A
                    std::string bytes = utf16_bytes(all, big);
                    if (tail == 1) bytes += 'o';
                    if (tail == 2) bytes.insert(2 * (chunk + at / 2), big ? end_be : end_le);
                    for (const bool last : {false, true}) {
                        SCOPED_TRACE(testing::Message()
                                     << (big ? "BE, " : "LE, ") << c.why << ", edge at unit " << at
                                     << ", tail " << tail << (last ? ", last" : ""));
                        const piece_rewrite got = rewrite_units_piece(bytes, big, last);
                        ASSERT_TRUE(got.reserved);
                        EXPECT_EQ(got.done.ended, tail == 2);
                        // A chunk and the line it cuts into at most, where
                        // the lines are short.
                        if (c.edges == 0) {
                            EXPECT_LE(got.done.held, chunk + 64);
                        }
                        EXPECT_TRUE(got.out == piece_whole(bytes, big, last));
                    }
                }
            }
        }
    }
}

// A U+001A right after a unit with a byte 0x1A in its other half is found,
// and so is one the search starts inside of, at its second byte (as a
// stream handed a unit split across two parts searches it): from every
// offset up to its second byte the text ends at it, and from past it at
// none.
TEST(Encoding, AU001AIsFoundAfterAUnitWithA1AByteAndFromInsideIt) {
    for (const bool big : {false, true}) {
        for (const char16_t before : {u'\x1A41', u'\x411A', u'\x1A1A'}) {
            const std::string q = utf16_bytes(std::u16string{u'a', before, u'\x001A', u'b'}, big);
            for (std::size_t from = 0; from <= 7; ++from)
                EXPECT_EQ(wide_text_end(q.data(), from, 8, big), from <= 5 ? 4u : 8u)
                    << (big ? "BE" : "LE") << ", after " << std::hex << int{before} << std::dec
                    << ", from " << from;
        }
    }
}

// What the program's stream wrote for `file`, in blocks of `block` bytes on
// `threads` threads, and how much of it its reader decoded into the byte
// form (none where the file went as units throughout).
struct streamed {
    std::string out;
    std::int64_t form = -1;
};

streamed stream_units(const fs::path& file, std::size_t block, unsigned threads) {
    streamed got;
    text_reader in;
    file_id id;
    if (!text_open_read(file.c_str(), in, id)) return got;
    listing_stream s;
    string_sink sink;
    text_encode_as(*sink.out, in.encoding);
    EXPECT_EQ(stream_begin(s, in, block, threads), read_status::ok);
    EXPECT_EQ(stream_rewrite(s, *sink.out), read_status::ok);
    got.form = in.offset;
    stream_end(s);
    text_close_read(in);
    got.out = sink.take();
    return got;
}

// A UTF-16 file streamed is cut into pieces of its units, which the
// workers decode, rewrite and encode, or the caller's thread alone. Each
// listing in either byte order of the encoded cases (escapes, surrogates,
// units whose bytes are CR, LF or 0x1A, a U+001A, an odd last byte) comes
// out as the same listing loaded whole does, placed after lines that make it
// a piece of its own well into the file; and so do listings that end at a
// U+001A in the first block, in a later piece, past a line longer than a
// slot (after which the file is read in the byte form: the first line, or a
// later one), and at none; lines longer than a block of units but shorter
// than a slot keep the file in units.
TEST(Encoding, UnitsStreamedComeOutAsLoadedWhole) {
    std::string lines;
    for (int i = 0; i < 1500; ++i)
        lines +=
            "push '" + std::to_string(i) + (i % 7 == 0 ? "'\r\npush '1'\r\nsubtract\r\n" : "'\n");
    const std::string before = lines + "x\r\n";
    const std::string long_line = "push '" + std::string(9000, 'y') + "'\r\n";
    std::string halves;  // each line more than a block of units, less than a slot
    for (int i = 0; i < 40; ++i)
        halves += "push '" + std::string(1200, static_cast<char>('a' + i % 26)) + "'\r\nx\r\n";
    std::vector<encoded_listing> cases;
    for (const encoded_listing& c : encoded_listings()) {
        if (c.in.size() < 2 ||
            (c.in.compare(0, 2, le_mark) != 0 && c.in.compare(0, 2, be_mark) != 0))
            continue;
        const bool big = c.in.compare(0, 2, be_mark) == 0;
        const std::string mark = big ? be_mark : le_mark;
        cases.push_back({c.why, mark + utf16_bytes(units_of(before), big) + c.in.substr(2),
                         mark + utf16_bytes(units_of(run_filter(before)), big) + c.out.substr(2)});
    }
    const std::string u001a_le("\x1A\0", 2);
    const std::string u001a_be("\0\x1A", 2);
    for (const bool big : {false, true}) {
        const std::string mark = big ? be_mark : le_mark;
        const std::string end = big ? u001a_be : u001a_le;
        const auto wide = [&](const std::string& text) { return utf16_bytes(units_of(text), big); };
        const auto out = [&](const std::string& text) { return mark + wide(run_filter(text)); };
        const std::string head = lines.substr(0, 600);
        const std::string with_long = lines + long_line + lines;
        cases.push_back(
            {"a U+001A in the first block", mark + wide(head) + end + wide(lines), out(head)});
        cases.push_back(
            {"a U+001A in a later piece", mark + wide(lines) + end + wide(lines), out(lines)});
        cases.push_back({"a long line", mark + wide(with_long), out(with_long)});
        cases.push_back(
            {"a long line first", mark + wide(long_line + lines), out(long_line + lines)});
        cases.push_back({"a U+001A past a long line", mark + wide(with_long) + end + wide(lines),
                         out(with_long)});
        cases.push_back({"lines longer than half a slot", mark + wide(halves), out(halves)});
    }
    const fs::path dir = fresh_folder();
    const fs::path file = dir / "in.lst";
    for (const encoded_listing& c : cases) {
        SCOPED_TRACE(c.why);
        put_file(file, c.in);
        for (const unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(threads);
            const streamed got = stream_units(file, 4096, threads);
            EXPECT_TRUE(got.out == c.out);
            // With no long line, the reader never gave the byte form.
            if (c.why == "a U+001A in a later piece" || c.why == "lines longer than half a slot") {
                EXPECT_EQ(got.form, 0);
            }
        }
    }
    fs::remove_all(dir);
}

// A U+001A ends a UTF-16 file streamed as units wherever it lies: at every
// unit of a listing cut into pieces of a few units, some of whose lines are
// longer than a block of them, so that slots read on past their first block
// (a line and the one it folds with still fit a slot).
TEST(Encoding, AU001AEndsUnitsStreamedAtEveryUnit) {
    std::string text;
    for (int i = 0; i < 12; ++i)
        text += i % 3 == 0 ? "push 'abcdefghijkl'\r\npush '1'\r\nsubtract\r\n"
                           : "push 'c'\r\noldAdd\r\n";
    const fs::path dir = fresh_folder();
    const fs::path file = dir / "in.lst";
    const std::string end("\x1A\0", 2);
    for (std::size_t at = 1; at <= text.size(); ++at) {
        SCOPED_TRACE(at);
        const std::string head = text.substr(0, at);
        put_file(file, le_mark + utf16_bytes(units_of(head), false) + end +
                           utf16_bytes(units_of(text.substr(at)), false));
        const std::string want = le_mark + utf16_bytes(units_of(run_filter(head)), false);
        for (const unsigned threads : {1u, 4u}) {
            const streamed got = stream_units(file, 64, threads);
            EXPECT_TRUE(got.out == want) << threads;
            // Past the first block, the file is streamed, as units alone.
            if (2 * at + 2 > 64) {
                EXPECT_EQ(got.form, 0);
            }
        }
    }
    fs::remove_all(dir);
}

#ifdef __linux__
// A read error in a UTF-16 listing ends it with read_failed, as in a byte
// listing, unless a U+001A comes first. The input is the process's own
// memory, read through /proc/self/mem: pages of UTF-16 text after its mark,
// then an empty file's pages, which fail to read.
TEST(Encoding, AReadErrorIsReportedUnlessAU001AComesFirst) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t text = 64 * page;
    const std::size_t hole = 4 * page;
    void* map =
        mmap(nullptr, text + hole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char* bytes = static_cast<char*>(map);
    const std::string line = utf16_bytes(u"push '\xE9'\r\n", false);
    for (std::size_t i = 0; i < text; ++i)
        bytes[i] = line[i % line.size()];
    bytes[0] = '\xFF';
    bytes[1] = '\xFE';
    const int empty = open("/tmp", O_TMPFILE | O_RDWR, 0600);
    if (empty < 0) GTEST_SKIP() << "no unnamed file to map";
    ASSERT_NE(mmap(bytes + text, hole, PROT_READ, MAP_SHARED | MAP_FIXED, empty, 0), MAP_FAILED);
    close(empty);
    for (const read_status want : {read_status::read_failed, read_status::ok}) {
        if (want == read_status::ok) {
            bytes[text - page] = 0x1A;
            bytes[text - page + 1] = 0;
        }
        const int fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
        if (fd < 0) GTEST_SKIP() << "no /proc/self/mem";
        ASSERT_EQ(lseek(fd, reinterpret_cast<off_t>(bytes), SEEK_SET),
                  reinterpret_cast<off_t>(bytes));
        text_reader in;
        text_start_read(fd, in);
        ASSERT_EQ(in.encoding, text_encoding::utf16le);
        listing_stream s;
        ASSERT_EQ(stream_begin(s, in, 4096, 2), read_status::ok);
        string_sink sink;
        EXPECT_EQ(stream_rewrite(s, *sink.out), want);
        stream_end(s);
        text_close_read(in);
    }
    munmap(bytes, text + hole);
}
#endif

}  // namespace
