// SPDX-License-Identifier: MIT
#include "text/lines.h"
#include "text/out.h"
#include "text/read.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fresh_folder.h"
#include "tests/run_filter.h"

using namespace peephole;

using namespace std::string_literals;

namespace {

// The lines text-mode reading gives for `bytes`, each with "\n" when it had a
// line break.
std::vector<std::string> lines_of(const std::string& bytes) {
    text_lines walk = text_lines_of(text_view(bytes.data(), bytes.size()));
    std::vector<std::string> lines;
    text_line line;
    while (text_next_line(walk, line))
        lines.push_back(std::string(line.text, line.len) + (line.lf ? "\n" : ""));
    return lines;
}

std::string written(const std::string& text) {
    string_sink sink;
    text_write(*sink.out, text.data(), text.size());
    EXPECT_TRUE(text_close(*sink.out));
    return sink.take();
}

using lines = std::vector<std::string>;

TEST(TextRead, LineBreaksAndEndOfInput) {
    struct Case {
        const char* why;
        std::string in;
        lines out;
    };
    const Case cases[] = {
        {"CR LF and LF both end a line", "a\r\nb\nc\r\n", {"a\n", "b\n", "c\n"}},
        {"a lone CR is a character", "a\rb\n\r", {"a\rb\n", "\r"}},
        {"pairs match left to right", "a\r\r\n", {"a\r\n"}},
        {"an empty line is a line", "\n\r\n", {"\n", "\n"}},
        {"the last line may lack a break", "a\nb", {"a\n", "b"}},
        {"0x1A ends the input inside a line",
         "a\nb\x1A"
         "c\nd\n",
         {"a\n", "b"}},
        {"0x1A at a line's start adds no line",
         "a\n\x1A"
         "b\n",
         {"a\n"}},
        {"0x1A first means no input",
         "\x1A"
         "a\n",
         {}},
        {"a CR before 0x1A stays", "a\r\x1A", {"a\r"}},
        {"NUL is an ordinary byte", "a\0b\nc\n"s, {"a\0b\n"s, "c\n"}},
        {"a NUL first is still a line", "\0\n"s, {"\0\n"s}},
        {"high bytes pass", "\x80\xff\n", {"\x80\xff\n"}},
        {"nothing at all", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(lines_of(c.in), c.out);
    }
}

TEST(TextRead, LongLineIsOneLine) {
    std::string line(3 * 10240 + 7, 'x');
    EXPECT_EQ(lines_of(line + "\r\ny\n"), (lines{line + "\n", "y\n"}));
}

// Line breaks are looked for 64 bytes at a time, with a search for the end of
// a longer line: every length around those sizes, at every offset, must give
// the lines a plain split gives.
TEST(TextRead, LinesOfEveryLengthAcrossTheSearchWindows) {
    std::string bytes;
    lines expected;
    for (std::size_t len = 0; len < 200; ++len) {
        std::string text(len, static_cast<char>('a' + len % 26));
        if (len % 5 == 0 && len > 0) text[len / 2] = '\r';  // a lone CR inside
        const bool crlf = len % 3 != 0;
        bytes += text + (crlf ? "\r\n" : "\n");
        expected.push_back(text + "\n");
    }
    for (std::size_t tail = 0; tail < 130; ++tail) {
        SCOPED_TRACE(tail);
        const std::string last(tail, 'z');
        lines want = expected;
        if (tail > 0) want.push_back(last);
        EXPECT_EQ(lines_of(bytes + last), want);
    }
}

TEST(TextWrite, EveryLineFeedBecomesCrLf) {
    EXPECT_EQ(written("a\nb\r\n\n"), "a\r\nb\r\r\n\r\n");
    EXPECT_EQ(written("\0\x1A\r"s), "\0\x1A\r"s);
    // Far more than the stream buffers at once, with breaks on every side of
    // its flush points.
    std::string big;
    std::string expected;
    for (int i = 0; i < 50000; ++i) {
        std::string piece(static_cast<std::size_t>(i % 7), 'q');
        big += piece + "\n";
        expected += piece + "\r\n";
    }
    EXPECT_EQ(written(big), expected);
}

// Bytes put as they are, in pieces of every size around the buffer's, come
// out whole and in order.
TEST(TextPut, PiecesOfAnySizeArriveInOrder) {
    const std::size_t buffer = out_buffer_bytes;
    const std::size_t sizes[] = {0, 1, 2, buffer - 1, buffer, buffer + 1, 3 * buffer + 5, 7};
    string_sink sink;
    text_out& out = *sink.out;
    std::string expected;
    char fill = 'a';
    for (std::size_t n : sizes) {
        const std::string piece(n, fill++);
        text_put(out, piece.data(), piece.size());
        text_write(out, "\n");
        expected += piece + "\r\n";
    }
    EXPECT_TRUE(text_close(out));
    EXPECT_EQ(sink.take(), expected);
}

// A read at an offset gives the text as a read front to back would: it ends
// at a 0x1A and where the file now ends, and says so; a whole read of text
// does not. A file cut shorter after it was opened ends at its new end.
TEST(TextReadAt, EndsWhereTheTextEnds) {
    namespace fs = std::filesystem;
    const fs::path dir = fresh_folder();
    const fs::path file = dir / "in.lst";
    std::ofstream(file, std::ios::binary) << "push 'a'\npush 'b'\n\x1Apush 'c'\n";
    text_reader in;
    file_id id;
    ASSERT_TRUE(text_open_read(file.c_str(), in, id));
    ASSERT_TRUE(text_can_read_at(in));
    struct Case {
        std::int64_t offset;
        std::size_t n;
        std::string text;
        bool ended;
    };
    const Case cases[] = {
        {0, 9, "push 'a'\n", false}, {9, 4, "push", false},        {9, 40, "push 'b'\n", true},
        {18, 1, "", true},           {19, 10, "push 'c'\n", true}, {100, 5, "", true},
    };
    for (const Case& c : cases) {
        std::string got(c.n, '?');
        const text_piece_read r = text_read_at(in, got.data(), c.n, c.offset);
        EXPECT_FALSE(r.failed);
        EXPECT_EQ(got.substr(0, r.size), c.text) << c.offset << "+" << c.n;
        EXPECT_EQ(r.ended, c.ended) << c.offset << "+" << c.n;
    }
    std::error_code cut;
    fs::resize_file(file, 12, cut);
    if (cut) {
        text_close_read(in);
        fs::remove_all(dir);
        GTEST_SKIP() << "the file cannot be cut while it is open";
    }
    std::string got(18, '?');
    const text_piece_read r = text_read_at(in, got.data(), got.size(), 0);
    EXPECT_EQ(got.substr(0, r.size), "push 'a'\npus");
    EXPECT_TRUE(r.ended);
    text_close_read(in);
    fs::remove_all(dir);
}

TEST(TextReadFile, ReadsWholeFileAndRefusesWhatIsNotOne) {
    namespace fs = std::filesystem;
    const fs::path dir = fresh_folder();
    fs::path file = dir / "in.lst";
    std::string bytes;
    for (int i = 0; i < 40000; ++i)
        bytes += "push 'x'\r\n";
    std::ofstream(file, std::ios::binary) << bytes;

    text_block block;
    file_id id;
    ASSERT_EQ(text_read_file(file.c_str(), block, id), read_status::ok);
    EXPECT_EQ(std::string(block.text, block.size), bytes);
    text_free(block);

    // A large file is read into one block of its size, in as many reads as
    // the system takes: every byte must land where it was in the file.
    std::string large(9 * (std::size_t{1} << 20) + 123, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>('a' + (i / 4093 + i) % 26);
    large[large.size() / 2] = '\n';
    std::ofstream(file, std::ios::binary | std::ios::trunc) << large;
    ASSERT_EQ(text_read_file(file.c_str(), block, id), read_status::ok);
    EXPECT_TRUE(std::string(block.text, block.size) == large);
    text_free(block);

    EXPECT_EQ(text_read_file((dir / "missing").c_str(), block, id), read_status::cannot_open);
    EXPECT_EQ(text_read_file(dir.c_str(), block, id), read_status::cannot_open);
    fs::remove_all(dir);
}

// File names with characters no single ANSI code page holds reach the file
// system as they are, for writing and for reading.
TEST(TextFile, NamesOutsideTheAnsiCodePage) {
    namespace fs = std::filesystem;
    const fs::path dir = fresh_folder();
    fs::path file = dir / fs::path(u8"\u03b1\u03b2\u03b3 \u65e5\u672c.lst");

    text_out out;
    ASSERT_TRUE(text_open_write(file.c_str(), file_id{}, out));
    text_write(out, "push 'a'\n");
    ASSERT_TRUE(text_close(out));
    text_release(out);
    EXPECT_TRUE(fs::exists(file));

    text_block block;
    file_id id;
    ASSERT_EQ(text_read_file(file.c_str(), block, id), read_status::ok);
    EXPECT_EQ(std::string(block.text, block.size), "push 'a'\r\n");
    text_free(block);
    fs::remove_all(dir);
}

// A UTF-16 file is given in the byte form however little is asked for at a
// time: a unit whose form does not fit what is left is given in the next
// reads. At an offset it gives its units as they are, a 0x1A byte among them
// too, and front to back from an offset its byte form from there, whatever
// was read before. A UTF-8 file's text starts after its mark, front to back
// and at offsets alike.
TEST(TextRead, ByteFormOfAMarkedFile) {
    namespace fs = std::filesystem;
    const fs::path dir = fresh_folder();
    const fs::path file = dir / "in.lst";
    // "a", U+00E9, U+65E5, CR LF, U+D800, then an odd last byte.
    const std::string le =
        "\xFF\xFE"
        "a\0\xE9\0\xE5\x65\r\0\n\0\0\xD8\x41"s;
    const std::string form = "a\xC3\xA9\xE6\x97\xA5\r\n\xED\xA0\x80\xF9\x81"s;
    std::ofstream(file, std::ios::binary) << le;
    for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{64}}) {
        SCOPED_TRACE(n);
        text_reader in;
        file_id id;
        ASSERT_TRUE(text_open_read(file.c_str(), in, id));
        EXPECT_EQ(in.encoding, text_encoding::utf16le);
        EXPECT_TRUE(text_can_read_at(in));
        std::string got;
        char buf[64];
        while (!in.at_end) {
            const std::size_t part = text_read(in, buf, n);
            EXPECT_TRUE(part == n || in.at_end);
            got.append(buf, part);
        }
        EXPECT_FALSE(in.failed);
        EXPECT_TRUE(got == form);
        text_close_read(in);
    }
    {
        text_reader in;
        file_id id;
        ASSERT_TRUE(text_open_read(file.c_str(), in, id));
        char buf[64];
        // Half of U+65E5 and the byte after it, then the units after CR LF.
        ASSERT_EQ(text_read(in, buf, 4), 4u);
        const text_piece_read at = text_read_at(in, buf, sizeof buf, 2);
        EXPECT_EQ(std::string(buf, at.size), le.substr(4));
        EXPECT_TRUE(at.ended);
        ASSERT_TRUE(text_seek(in, 10));
        std::string got;
        while (!in.at_end)
            got.append(buf, text_read(in, buf, sizeof buf));
        EXPECT_TRUE(got == form.substr(form.size() - 5));
        text_close_read(in);
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "\xFF\xFE"
                                                               "a\0\0\x1A\x1A\0b\0"s;
    {
        // "a", U+1A00, whose bytes hold 0x1A, then the U+001A that ends the
        // text: read at an offset, it is the caller's to find; front to back
        // from an offset, the text ends there again.
        text_reader in;
        file_id id;
        ASSERT_TRUE(text_open_read(file.c_str(), in, id));
        char buf[16];
        EXPECT_EQ(std::string(buf, text_read(in, buf, sizeof buf)), "a\xE1\xA8\x80");
        EXPECT_TRUE(in.at_end);
        const text_piece_read at = text_read_at(in, buf, sizeof buf, 0);
        EXPECT_EQ(std::string(buf, at.size),
                  "a\0\0\x1A\x1A\0"
                  "b\0"s);
        ASSERT_TRUE(text_seek(in, 0));
        EXPECT_EQ(std::string(buf, text_read(in, buf, sizeof buf)), "a\xE1\xA8\x80");
        text_close_read(in);
    }

    std::ofstream(file, std::ios::binary | std::ios::trunc) << "\xEF\xBB\xBFpush 'a'\n\x1A";
    text_reader in;
    file_id id;
    ASSERT_TRUE(text_open_read(file.c_str(), in, id));
    EXPECT_EQ(in.encoding, text_encoding::utf8);
    ASSERT_TRUE(text_can_read_at(in));
    EXPECT_EQ(in.size, 10);
    char buf[16];
    EXPECT_EQ(std::string(buf, text_read(in, buf, sizeof buf)), "push 'a'\n");
    // A read at an offset may move the file's position (it does on
    // Windows); the seek after it says where reading goes on.
    const text_piece_read at = text_read_at(in, buf, sizeof buf, 5);
    EXPECT_EQ(std::string(buf, at.size), "'a'\n");
    EXPECT_TRUE(at.ended);
    ASSERT_TRUE(text_seek(in, 5));
    EXPECT_EQ(std::string(buf, text_read(in, buf, sizeof buf)), "'a'\n");
    text_close_read(in);
    fs::remove_all(dir);
}

// A stream told an encoding writes its mark first, even with nothing after
// it, and encodes whatever reaches the buffer or bypasses it: a write with
// its LFs made CR LF, and a block larger than the buffer.
TEST(TextOut, WritesInTheEncodingItIsTold) {
    const std::string big(3 * out_buffer_bytes + 1, 'x');
    struct Case {
        const char* why;
        text_encoding enc;
        std::string text, block, out;
    };
    const Case cases[] = {
        {"a mark alone", text_encoding::utf16le, "", "", "\xFF\xFE"},
        {"UTF-8 keeps the bytes", text_encoding::utf8, "a\n", "\xC3\xA9",
         "\xEF\xBB\xBF"
         "a\r\n\xC3\xA9"},
        {"little-endian", text_encoding::utf16le, "a\n", "\xC3\xA9",
         "\xFF\xFE"
         "a\0\r\0\n\0\xE9\0"s},
        {"big-endian", text_encoding::utf16be, "a\n", "\xC3\xA9", "\xFE\xFF\0a\0\r\0\n\0\xE9"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        string_sink sink;
        text_encode_as(*sink.out, c.enc);
        text_write(*sink.out, c.text.data(), c.text.size());
        text_put_block(*sink.out, c.block.data(), c.block.size());
        EXPECT_TRUE(text_close(*sink.out));
        EXPECT_TRUE(sink.take() == c.out);
    }
    string_sink sink;
    text_encode_as(*sink.out, text_encoding::utf16be);
    text_put(*sink.out, "y", 1);
    text_put_block(*sink.out, big.data(), big.size());
    EXPECT_TRUE(text_close(*sink.out));
    const std::string out = sink.take();
    ASSERT_EQ(out.size(), 2 + 2 * (big.size() + 1));
    EXPECT_EQ(out.substr(0, 6), "\xFE\xFF\0y\0x"s);
    EXPECT_EQ(out.substr(out.size() - 2), "\0x"s);
}

}  // namespace
