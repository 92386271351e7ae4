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
#include "pipeline/stream.h"
#include "tests/fresh_folder.h"
#include "tests/listings.h"
#include "tests/run_filter.h"

using namespace std::string_literals;

namespace {

namespace fs = std::filesystem;

// The UTF-16 units of UTF-8 text, which the tables write their cases in.
std::u16string units_of(std::string_view utf8) {
    std::u16string units;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? c : n == 2 ? c & 0x1Fu : n == 3 ? c & 0x0Fu : c & 0x07u;
        for (std::size_t k = 1; k < n; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
        if (cp >= 0x10000) {
            units += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            units += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            units += static_cast<char16_t>(cp);
        }
        i += n;
    }
    return units;
}

// The bytes of `units` in UTF-16 of the given byte order, without a mark.
std::string utf16_bytes(std::u16string_view units, bool big) {
    std::string bytes;
    for (const char16_t u : units) {
        const char hi = static_cast<char>(u >> 8);
        const char lo = static_cast<char>(u & 0xFF);
        bytes += big ? hi : lo;
        bytes += big ? lo : hi;
    }
    return bytes;
}

const std::string le_mark = "\xFF\xFE";
const std::string be_mark = "\xFE\xFF";
const std::string utf8_mark = "\xEF\xBB\xBF";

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

// A listing and what the program writes for it, both as UTF-8 text: each is
// run as plain bytes, with a UTF-8 mark and in both UTF-16 byte orders.
struct Case {
    const char* why;
    std::string in, out;
};

const std::string long_operand = "push '" + std::string(70000, 'x') + "\xC3\xA9'";

const Case rules[] = {
    // Merging and folding.
    {"a run from the first line merges", "push 'a'\r\npush 'b'\r\nx\r\n", "push 'a','b'\r\nx\r\n"},
    {"push '1' then subtract folds", "push '1'\r\nsubtract\r\n", "decrement\r\n"},
    {"push '1' then oldAdd folds", "y\r\npush '1'\r\noldAdd\r\n", "y\r\nincrement\r\n"},
    {"a run, then a fold", "push 'a'\r\npush '1'\r\nsubtract\r\n", "push 'a'\r\ndecrement\r\n"},
    // Line breaks and the end of the text.
    {"an LF alone is a line break, written CR LF", "push 'a'\npush 'b'\nx\n",
     "push 'a','b'\r\nx\r\n"},
    {"a lone CR is a character", "a\rb\r\npush 'c'\r", "a\rb\r\npush 'c'\r"},
    {"no final line break", "push 'a'\r\npush 'b'", "push 'a','b'"},
    {"the first U+001A ends the text", "push 'a'\r\nx\x1Apush 'b'\r\n", "push 'a'\r\nx"},
    // Characters that are not ASCII.
    {"an operand of two bytes merges inside its quotes",
     "push '\xC3\xA9'\r\npush '\xC3\xA8'\r\nx\r\n", "push '\xC3\xA9','\xC3\xA8'\r\nx\r\n"},
    {"operands of three bytes and of a surrogate pair",
     "push '\xE6\x97\xA5'\r\npush '\xF0\x9F\x98\x80'\r\n",
     "push '\xE6\x97\xA5','\xF0\x9F\x98\x80'\r\n"},
    {"lines that are not ASCII between runs and folds",
     "x \xC3\xA9\r\npush 'a'\r\npush 'b'\r\n\xE2\x82\xAC\r\npush '1'\r\nsubtract\r\n",
     "x \xC3\xA9\r\npush 'a','b'\r\n\xE2\x82\xAC\r\ndecrement\r\n"},
    {"a line longer than a block", long_operand + "\r\npush 'b'\r\n", long_operand + ",'b'\r\n"},
};

TEST(Encoding, EveryRuleInEveryEncoding) {
    for (const Case& c : rules) {
        SCOPED_TRACE(c.why);
        // The byte twin, as the rules have always read it.
        EXPECT_EQ(run_filter(c.in), c.out);
        program_run utf8 = run_program(utf8_mark + c.in);
        EXPECT_EQ(utf8.status, 0);
        EXPECT_TRUE(utf8.out == utf8_mark + c.out);
        for (const bool big : {false, true}) {
            SCOPED_TRACE(big ? "UTF-16BE" : "UTF-16LE");
            const std::string& mark = big ? be_mark : le_mark;
            const program_run run = run_program(mark + utf16_bytes(units_of(c.in), big));
            EXPECT_EQ(run.status, 0);
            EXPECT_TRUE(run.out == mark + utf16_bytes(units_of(c.out), big));
        }
    }
}

// Units the byte rules would misread if they saw the bytes, units that are
// no character (a surrogate alone), and bytes that are no unit (an odd last
// one): each comes out as it came in. The cases are UTF-16 units.
TEST(Encoding, EveryUnitComesOutAsItCameIn) {
    struct Units {
        const char* why;
        std::u16string in, out;
        std::string odd_byte;  // a last byte after the units, which must come out too
    };
    const Units cases[] = {
        {"a high surrogate alone, in an operand", u"push '\xD800'\r\npush 'b'\r\n",
         u"push '\xD800','b'\r\n", ""},
        {"a low surrogate alone, in an operand", u"push 'a'\r\npush '\xDC00'\r\n",
         u"push 'a','\xDC00'\r\n", ""},
        {"a high surrogate alone at the end", u"push 'a'\r\npush 'b'\r\n\xD83D",
         u"push 'a','b'\r\n\xD83D", ""},
        {"units whose bytes are CR, LF, a quote or 0x1A",
         u"push '\x0A0D\x0D0A\x2700\x1A00\x011A'\r\npush 'b'\r\n",
         u"push '\x0A0D\x0D0A\x2700\x1A00\x011A','b'\r\n", ""},
        {"a mark inside the text is a character", u"\xFEFFpush 'a'\r\npush 'b'\r\n",
         u"\xFEFFpush 'a'\r\npush 'b'\r\n", ""},
        {"an odd last byte after a line break", u"push 'a'\r\npush 'b'\r\n", u"push 'a','b'\r\n",
         "\x41"},
        {"an odd last byte ends a line", u"push 'a'\r\npush 'b", u"push 'a'\r\npush 'b", "\xFF"},
        {"an odd last byte alone", u"", u"", "\x1A"},
        {"an odd byte after U+001A is not read", u"x\r\n\x001A", u"x\r\n", "\x41"},
    };
    for (const Units& c : cases) {
        SCOPED_TRACE(c.why);
        for (const bool big : {false, true}) {
            SCOPED_TRACE(big ? "UTF-16BE" : "UTF-16LE");
            const std::string& mark = big ? be_mark : le_mark;
            const program_run run = run_program(mark + utf16_bytes(c.in, big) + c.odd_byte);
            EXPECT_EQ(run.status, 0);
            const std::string dropped = c.in.ends_with(u'\x1A') ? "" : c.odd_byte;
            EXPECT_TRUE(run.out == mark + utf16_bytes(c.out, big) + dropped);
        }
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

// The stream cuts a UTF-16 listing's byte form into blocks that end
// anywhere, escapes included, and rewrites them on threads: it writes what
// one pass over the decoded listing writes, encoded. A UTF-8 listing's mark
// is no part of the text read at offsets either.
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
                EXPECT_EQ(text_can_read_at(in), enc == text_encoding::utf8);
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
