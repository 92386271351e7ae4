// SPDX-License-Identifier: MIT
// Text in memory and the lines in it, as text-mode reading gives them: a CR
// LF pair is one line break (pairs matched left to right), a CR not followed
// by LF is an ordinary character, and the first 0x1A byte ends the text. The
// same rules hold on every platform.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace peephole {

// The line break as it is read: an LF, with the CR before it, if any, part
// of the break rather than of the line.
inline constexpr char text_lf = '\n';
inline constexpr char text_cr = '\r';

// The byte that ends the text as text-mode reading ends it: nothing from the
// first of them on is read.
inline constexpr char text_end_byte = 0x1A;

// The characters of a line whose `len` bytes at `text` come right before its
// LF: a CR that ends them belongs to the line break.
inline std::size_t text_len_before_lf(const char* text, std::size_t len) {
    return len > 0 && text[len - 1] == text_cr ? len - 1 : len;
}

// Text in memory, a whole file or a block of one: its bytes as they are on
// disk, up to the file's first 0x1A. Lines are not copied out of it;
// text_next_line finds them in place.
struct text_block {
    const char* text = nullptr;
    std::size_t size = 0;
};

// One line of a text block as text-mode reading gives it: `len` characters at
// `text`, followed by a line break when `lf` is set. The CR of a CR LF pair is
// not among the characters. Only the last line of a block can lack the break.
struct text_line {
    const char* text;
    std::size_t len;
    bool lf;
};

// The text block for bytes already in memory: they end at the first 0x1A.
text_block text_view(const char* bytes, std::size_t n);

// A walk over the lines of a block, first to last. Line breaks are found a
// window of 64 bytes at a time, so that finding the end of a short line costs
// a bit scan rather than a search of its own; a window with no line break in
// it means a long line, whose end memchr finds at full speed.
struct text_lines {
    const char* text;
    std::size_t size;
    std::size_t pos = 0;      // where the next line starts
    std::size_t window = 0;   // the offset of the byte that bit 0 of `lfs` stands for
    std::uint64_t lfs = 0;    // the window's LFs not yet taken, one bit a byte
    std::size_t scanned = 0;  // the end of the bytes looked at for LFs so far
};

inline text_lines text_lines_of(const text_block& block) {
    return text_lines{block.text, block.size};
}

// Looks at the bytes after the last window for the next LF. False when no LF
// is left: what remains is the last line, without a line break.
bool text_next_window(text_lines& lines);

// Takes the next line. False when no line is left. Inline, with the search
// for LFs kept out of line, for callers that take every line of a listing
// through here. (The rewrite pass finds its lines itself, with the masks it
// also classifies them with.)
inline bool text_next_line(text_lines& lines, text_line& line) {
    if (lines.pos >= lines.size) return false;
    const char* start = lines.text + lines.pos;
    if (lines.lfs == 0 && !text_next_window(lines)) {
        // The last line of a file without a final line break keeps every
        // character, a trailing CR included: no LF follows it.
        line = text_line{start, lines.size - lines.pos, false};
        lines.pos = lines.size;
        return true;
    }
    const std::size_t lf = lines.window + static_cast<std::size_t>(std::countr_zero(lines.lfs));
    lines.lfs &= lines.lfs - 1;
    const std::size_t len = text_len_before_lf(start, lf - lines.pos);
    lines.pos = lf + 1;
    line = text_line{start, len, true};
    return true;
}

}  // namespace peephole
