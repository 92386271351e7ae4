// Text-mode streams of our own over binary file I/O.
//
// Reading: a CR LF pair is one line break (pairs matched left to right), a CR
// not followed by LF is an ordinary character, and the first 0x1A byte ends
// the input. Writing: each LF goes to the file as CR LF, every other byte
// unchanged. The same rules hold on every platform.
#pragma once

#include <cstddef>
#include <string>

#include "platform/file.h"

// A whole text file in memory: its bytes as they are on disk, up to its first
// 0x1A. Lines are not copied out of it; text_next_line finds them in place.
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

// Reads the whole file at `path` into a heap block of its own, so that the
// listing survives the file being cut or replaced afterwards (the output may
// name the same file). On success the caller owns `block.text` (free()).
read_status text_read_file(const path_char* path, text_block& block);

// The text block for bytes already in memory: they end at the first 0x1A.
text_block text_view(const char* bytes, std::size_t n);

// Takes the line that starts at `pos` and moves `pos` past it. False when no
// line is left.
bool text_next_line(const text_block& block, std::size_t& pos, text_line& line);

// A buffered text-mode output stream, on a file or, for tests and the
// fuzzer, on a string. Write errors are remembered and reported by
// text_close, so callers write without looking at each result.
struct text_out {
    os_file file = no_file;
    std::string* sink = nullptr;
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

// Writes n characters; each LF among them becomes CR LF.
void text_write(text_out& out, const char* s, std::size_t n);

inline void text_write(text_out& out, const char* s) {
    text_write(out, s, std::char_traits<char>::length(s));
}

// Flushes and closes. False when any write, the flush or the close failed.
bool text_close(text_out& out);
