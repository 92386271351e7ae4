/*
 * Checks text-mode reading and writing through strings and temporary files. Two helpers carry the
 * string tests: one collects the lines that repeated reads yield from a block, the other returns
 * what a stream delivers to a string once closed. Reading drops the CR of a CR LF pair, while
 * writing puts a CR before each LF. The file tests compare whole blocks, whose line breaks are
 * still the raw bytes.
 */
#include "platform/text_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// The lines text-mode reading gives for `bytes`, each with "\n" when it had a
// line break.
std::vector<std::string> lines_of(const std::string& bytes) {
    text_block block = text_view(bytes.data(), bytes.size());
    std::vector<std::string> lines;
    std::size_t pos = 0;
    text_line line;
    // The walk resumes from pos on each call, so block and pos must stay the same pair until it
    // returns false.
    while (text_next_line(block, pos, line))
        lines.push_back(std::string(line.text, line.len) + (line.lf ? "\n" : ""));
    return lines;
}

std::string written(const std::string& text) {
    std::string sink;
    // Being static, the same stream serves every call, so each open must follow the close of the
    // previous use.
    static text_out out;
    text_open_string(sink, out);
    text_write(out, text.data(), text.size());
    // The sink is compared only after closing, since the stream buffers. EXPECT is used because
    // ASSERT returns without a value, which this function cannot do.
    EXPECT_TRUE(text_close(out));
    return sink;
}

using lines = std::vector<std::string>;

TEST(TextRead, LineBreaksAndEndOfInput) {
    struct Case {
        const char* why;
        std::string in;
        lines out;
    };
    // Literals are split after \x1A because a hex escape would swallow a following b or c as
    // another digit. The s suffix keeps the bytes after an embedded NUL.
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

TEST(TextWrite, EveryLineFeedBecomesCrLf) {
    // A CR already before an LF is not merged: \r\n comes out as \r\r\n.
    EXPECT_EQ(written("a\nb\r\n\n"), "a\r\nb\r\r\n\r\n");
    EXPECT_EQ(written("\0\x1A\r"s), "\0\x1A\r"s);
    // Far more than the stream buffers at once, with breaks on every side of
    // its flush points.
    std::string big;
    std::string expected;
    for (int i = 0; i < 50000; ++i) {
        // Lengths cycle through 0 to 6, so seven lines give 21 + 14 = 35 bytes of output, and the
        // whole run 249997.
        std::string piece(static_cast<std::size_t>(i % 7), 'q');
        big += piece + "\n";
        expected += piece + "\r\n";
    }
    EXPECT_EQ(written(big), expected);
}

TEST(TextReadFile, ReadsWholeFileAndRefusesWhatIsNotOne) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / "peephole_text_stream_test";
    fs::create_directories(dir);
    fs::path file = dir / "in.lst";
    std::string bytes;
    for (int i = 0; i < 40000; ++i)
        bytes += "push 'x'\r\n";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is read.
    std::ofstream(file, std::ios::binary) << bytes;

    text_block block;
    ASSERT_EQ(text_read_file(file.c_str(), block), read_status::ok);
    EXPECT_EQ(std::string(block.text, block.size), bytes);
    // The caller owns the block's memory and releases it with free; the cast is needed because
    // text points to const.
    std::free(const_cast<char*>(block.text));

    EXPECT_EQ(text_read_file((dir / "missing").c_str(), block), read_status::cannot_open);
    EXPECT_EQ(text_read_file(dir.c_str(), block), read_status::cannot_open);
    fs::remove_all(dir);
}

// File names with characters no single ANSI code page holds reach the file
// system as they are, for writing and for reading.
TEST(TextFile, NamesOutsideTheAnsiCodePage) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / "peephole_text_file_test";
    fs::create_directories(dir);
    fs::path file = dir / fs::path(u8"\u03b1\u03b2\u03b3 \u65e5\u672c.lst");

    static text_out out;
    ASSERT_TRUE(text_open_write(file.c_str(), out));
    text_write(out, "push 'a'\n");
    ASSERT_TRUE(text_close(out));
    EXPECT_TRUE(fs::exists(file));

    text_block block;
    ASSERT_EQ(text_read_file(file.c_str(), block), read_status::ok);
    // Nine characters were written and ten bytes come back, the LF having gained its CR.
    EXPECT_EQ(std::string(block.text, block.size), "push 'a'\r\n");
    std::free(const_cast<char*>(block.text));
    fs::remove_all(dir);
}

}  // namespace
