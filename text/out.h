// SPDX-License-Identifier: MIT
// The output listing's stream: buffered, with each line break going out as
// CR LF, on a file, a string or a block of memory.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "text/encoding.h"
#include "text/sizes.h"
#include "text/span.h"

namespace peephole {

// A buffered text-mode output stream, on a file, on a string (for tests and
// the fuzzer) or on a block of memory of fixed size (for a piece of a listing
// rewritten on a thread of its own). Write errors, and bytes that do not fit
// the block, are remembered and reported by text_close, so callers write
// without looking at each result.
//
// What is written is the listing's byte form (text/encoding.h). A stream on
// a file or a string writes it in the encoding text_encode_as gives it, the
// mark first, as the bytes are handed on from the buffer: plain bytes, as
// they are, unless told otherwise.
//
// The stream itself is small and may live anywhere. On a file or a string
// its bytes collect in a buffer of out_buffer_bytes that the stream has from
// the heap (text_reserve), keeps across a close and a new open, and gives
// back with text_release; on memory they go straight into the block, with no
// buffer and no copy between. Either way they are written into the stream's
// span, whose drain is the stream's own: a full buffer goes out to the file
// or the string, and a full block fails the stream. A span is bound to the
// stream it is opened in; a stream is not copied once opened.
struct text_out {
    out_span span;  // where bytes collect: the stream's buffer, or the block
    os_file file = no_file;
    std::string* sink = nullptr;
    bool memory = false;  // the span is the caller's block of memory
    bool failed = false;
    std::size_t mem_used = 0;        // on memory: the bytes written, once flushed or closed
    std::size_t unwritten_back = 0;  // bytes written to the file since its write-back started
    bool spool = false;              // the file is a spool: never written back or flushed to disk
    char* own = nullptr;             // the stream's buffer, once had
    text_encoding encoding = text_encoding::bytes;  // how the bytes go to the file or string
    bool mark_due = false;                          // the encoding's mark is still to go out
    utf16_encoder encoder;
};

// Gives the stream its buffer, if it has none yet, with the room to encode
// what it holds. False when the memory cannot be had; a stream opened on a
// file or a string without one fails its writes.
bool text_reserve(text_out& out);

// Gives back the stream's buffer. The stream must be closed or never opened.
void text_release(text_out& out);

// Opens `path` for writing, creating it or cutting it to empty; fails,
// cutting nothing, when the file it leads to is `keep` (file_open_write), or
// when the stream has no buffer and none can be had.
bool text_open_write(const path_char* path, const file_id& keep, text_out& out);

// Starts a stream on a file already open for writing; text_close closes it.
void text_open_file(os_file file, text_out& out);

// Starts a stream on a spool (file_open_spool): a file that only holds the
// listing until it can go to its output, so it is never written back to the
// disk early, and is ended by text_flush, not text_close.
void text_open_spool(os_file file, text_out& out);

// Starts a stream whose bytes are appended to `sink`.
void text_open_string(std::string& sink, text_out& out);

// Starts a stream whose bytes go straight to the `room` bytes at `mem`;
// after text_close, `out.mem_used` of them are written. A stream of fixed
// room takes no buffer of its own.
void text_open_memory(char* mem, std::size_t room, text_out& out);

// Makes the stream, just opened on a file or a string, write in `enc`: its
// mark first, then every byte form byte encoded (for UTF-16) or as it is
// (for bytes and UTF-8), however the bytes reach it. A stream on memory
// holds the byte form; whoever writes it on encodes it.
void text_encode_as(text_out& out, text_encoding enc);

// Writes n characters; each LF among them becomes CR LF.
void text_write(text_out& out, const char* s, std::size_t n);

inline void text_write(text_out& out, const char* s) {
    text_write(out, s, std::char_traits<char>::length(s));
}

// Writes n bytes exactly as they are, with no translation: for bytes already
// in the form the file takes, such as input lines that end in CR LF. The
// common case is a copy into the buffer (span_put).
inline void text_put(text_out& out, const char* s, std::size_t n) {
    span_put(out.span, s, n);
}

// Writes n bytes exactly as they are, as text_put does, for a block
// rewritten elsewhere: one of half a buffer or more goes out from where it
// lies, after what the buffer holds, as a copy into the buffer would only
// cost the writer a pass over it.
void text_put_block(text_out& out, const char* s, std::size_t n);

// Writes n bytes already in the stream's encoding (a piece's output encoded
// where it was rewritten), as the file takes them: after what the buffer
// holds and the mark, from where they lie. For a stream on a file or a
// string.
void text_put_encoded(text_out& out, const char* s, std::size_t n);

// Ends a line: writes text_line_break.
inline void text_newline(text_out& out) {
    span_newline(out.span);
}

// Writes the rest of the open file `from`, from where it stands, exactly as
// its bytes are: for a listing held in a spool. A read error of `from` counts
// as a failed write.
void text_put_file(text_out& out, os_file from);

// Hands what the buffer holds to the file, without flushing it to the disk
// or closing it. False when any write failed.
bool text_flush(text_out& out);

// Flushes and closes. A stream on a regular file is flushed to the disk too
// (file_sync) before it is closed, so that what it wrote survives a machine
// stop once this returns true. False when any write, either flush or the
// close failed.
bool text_close(text_out& out);

}  // namespace peephole
