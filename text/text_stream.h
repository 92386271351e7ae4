// SPDX-License-Identifier: MIT
// Text-mode streams of our own over binary file I/O.
//
// Reading: a CR LF pair is one line break (pairs matched left to right), a CR
// not followed by LF is an ordinary character, and the first 0x1A byte ends
// the input. Writing: each LF goes to the file as CR LF, every other byte
// unchanged. The same rules hold on every platform.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/file.h"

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

enum class read_status { ok, cannot_open, read_failed, no_memory };

// An input file read front to back in text mode, a block at a time: each
// block holds the file's bytes as they are on disk, and the text ends at the
// first 0x1A.
struct text_reader {
    os_file file = no_file;
    std::int64_t offset = 0;  // how much of the file has been read
    std::int64_t size = -1;   // the file's size when last seen; -1 for a pipe
    bool at_end = false;      // nothing more will be read
    bool failed = false;      // a read error ended the input
};

// Opens `path` for reading. `id` is set to the file's identity (unknown if it
// could not be opened).
bool text_open_read(const path_char* path, text_reader& in, file_id& id);

// Fills `buf` with up to n bytes of text, fewer only where the input is over:
// at the end of the file, at its first 0x1A, or at a read error (`failed`).
// After a 0x1A the rest of the file is still read and dropped, so that a read
// error anywhere in the file is seen, whatever comes first in it. Every byte
// given was in the file: a file that shrinks meanwhile ends where it now ends.
std::size_t text_read(text_reader& in, char* buf, std::size_t n);

// Reads the rest of the input onto the end of the heap block `block`, of
// `room` bytes with `size` of them used, growing it as needed. On failure the
// block holds what was read so far and stays the caller's to free.
read_status text_read_rest(text_reader& in, char*& block, std::size_t& size, std::size_t& room);

// Closes the input.
void text_close_read(text_reader& in);

// Reads the whole file at `path` into a heap block of its own, so that the
// listing survives the file being cut or replaced afterwards (the output may
// name the same file). On success the caller owns `block.text` (free()).
// `id` is set to the file's identity (unknown if it could not be opened).
read_status text_read_file(const path_char* path, text_block& block, file_id& id);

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
// for LFs kept out of line: the rewrite pass takes every line through here.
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
    std::size_t len = lf - lines.pos;
    lines.pos = lf + 1;
    if (len > 0 && start[len - 1] == '\r') --len;
    line = text_line{start, len, true};
    return true;
}

// A buffered text-mode output stream, on a file, on a string (for tests and
// the fuzzer) or on a block of memory of fixed size (for a piece of a listing
// rewritten on a thread of its own). Write errors, and bytes that do not fit
// the block, are remembered and reported by text_close, so callers write
// without looking at each result.
struct text_out {
    os_file file = no_file;
    std::string* sink = nullptr;
    char* mem = nullptr;
    std::size_t mem_room = 0;
    std::size_t mem_used = 0;
    bool failed = false;
    std::size_t used = 0;
    char buf[1 << 16];
};

// Opens `path` for writing, creating it or cutting it to empty.
bool text_open_write(const path_char* path, text_out& out);

// Starts a stream on a file already open for writing; text_close closes it.
void text_open_file(os_file file, text_out& out);

// Starts a stream whose bytes are appended to `sink`.
void text_open_string(std::string& sink, text_out& out);

// Starts a stream whose bytes go to the `room` bytes at `mem`; after
// text_close, `out.mem_used` of them are written.
void text_open_memory(char* mem, std::size_t room, text_out& out);

// Writes n characters; each LF among them becomes CR LF.
void text_write(text_out& out, const char* s, std::size_t n);

inline void text_write(text_out& out, const char* s) {
    text_write(out, s, std::char_traits<char>::length(s));
}

void text_put_slow(text_out& out, const char* s, std::size_t n);

// Writes n bytes exactly as they are, with no translation: for bytes already
// in the form the file takes, such as input lines that end in CR LF. The
// rewrite pass sends most of the listing through here, a piece or two a
// line, so the common case is a copy into the buffer.
inline void text_put(text_out& out, const char* s, std::size_t n) {
    if (n <= sizeof out.buf - out.used) {
        std::memcpy(out.buf + out.used, s, n);
        out.used += n;
    } else {
        text_put_slow(out, s, n);
    }
}

// Ends a line: the line break as it goes to the file, CR LF.
inline void text_newline(text_out& out) {
    text_put(out, "\r\n", 2);
}

// Flushes and closes. False when any write, the flush or the close failed.
bool text_close(text_out& out);
