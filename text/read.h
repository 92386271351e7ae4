// SPDX-License-Identifier: MIT
// Reading an input listing: a file read front to back, a block at a time or
// whole, in the byte form of its encoding, its text ending at the first 0x1A.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"
#include "text/encoding.h"
#include "text/lines.h"

namespace peephole {

enum class read_status { ok, cannot_open, read_failed, no_memory };

// An input file read front to back in text mode, a block at a time. The
// file's encoding is told by its first bytes (text/encoding.h): a file of
// plain bytes gives them as they are on disk, one with a UTF-8 mark gives
// them without the mark, and one with a UTF-16 mark gives its units in the
// byte form; the text ends at the first 0x1A, or U+001A.
struct text_reader {
    os_file file = no_file;
    std::int64_t offset = 0;  // how much of the text has been given
    std::int64_t size = -1;   // the text's size when last seen; -1 for a pipe or UTF-16
    bool at_end = false;      // nothing more will be read
    bool failed = false;      // a read error ended the input
    text_encoding encoding = text_encoding::bytes;
    std::int64_t skip = 0;         // the mark's bytes before the text (or the units)
    std::int64_t file_offset = 0;  // how much of the file has been read
    std::int64_t file_size = -1;   // the file's size when last seen; -1 for a pipe
    bool file_end = false;         // the file has no more to give
    char held[longest_mark] = {};  // bytes read to find the mark, not yet given on
    std::size_t held_pos = 0;
    std::size_t held_size = 0;
    // A UTF-16 file's bytes read and not yet decoded, in a buffer of the
    // reader's own or, when none could be had, in `units_small`; and the
    // byte form of a unit that did not fit where it was asked for.
    utf16_decoder decoder;
    char* units = nullptr;
    std::size_t units_pos = 0;
    std::size_t units_end = 0;
    bool units_over = false;  // no unit is left to decode
    char units_small[64] = {};
    char decoded[longest_escape] = {};
    std::size_t decoded_pos = 0;
    std::size_t decoded_size = 0;
};

// Opens `path` for reading and reads its first bytes to tell its encoding.
// `id` is set to the file's identity (unknown if it could not be opened). A
// read error of those bytes is the first text_read's.
bool text_open_read(const path_char* path, text_reader& in, file_id& id);

// Starts reading `file`, already open for reading, as text_open_read does
// once it has opened it: its first bytes tell its encoding. text_close_read
// closes it.
void text_start_read(os_file file, text_reader& in);

// Fills `buf` with up to n bytes of text, fewer only where the input is over:
// at the end of the file, at its first 0x1A, or at a read error (`failed`).
// Nothing after the first 0x1A is read, as a text-mode read stops there: the
// input is at its end once a read has given the 0x1A (bytes that read gave
// after it are dropped), so an endless device or a pipe held open after it
// ends the input at once, and a read error past it is never seen. Every byte
// given was in the file: a file that shrinks meanwhile ends where it now ends.
std::size_t text_read(text_reader& in, char* buf, std::size_t n);

// For a UTF-16 input read by pieces of units, each decoded apart from the
// others: fills `buf` with up to n of the file's bytes after the mark, as
// they are, fewer only where the file is over (`at_end`) or at a read error
// (`failed`). Nothing here looks for the U+001A that ends the text: the
// caller does, and stops reading there (text_units_ended).
std::size_t text_read_units(text_reader& in, char* buf, std::size_t n);

// The caller of text_read_units found the U+001A that ends the text: the
// input is over, and nothing more is read.
void text_units_ended(text_reader& in);

// Decodes the n bytes at `units`, the next that text_read_units gave and
// no U+001A among them, into the byte form at `form` (room for
// n / 2 * longest_escape + 3 bytes), as text_read would have given them: so
// that text_read goes on after them, a byte of a unit cut short waiting in
// the reader. Where the input is over, an odd last byte is given as its
// escape. Gives the bytes written.
std::size_t text_decode_units(text_reader& in, const char* units, std::size_t n, char* form);

// Whether the input is a regular file of known size, whose text can be read
// at any offset by several threads at once (text_read_at): for a UTF-16
// file, its units, whose size its file's tells.
inline bool text_can_read_at(const text_reader& in) {
    return in.size > 0 || (is_utf16(in.encoding) && in.file_size > in.skip);
}

// How much a read at an offset gave: the text's bytes, and whether the text
// ends among or right after them (at a 0x1A, or where the file now ends) or
// the read failed.
struct text_piece_read {
    std::size_t size = 0;
    bool ended = false;
    bool failed = false;
};

// Reads up to n bytes of the text at `offset` (counted from the text's
// start, after any mark), by the rules of text_read (the text ends at its
// first 0x1A; a file now shorter ends where it ends),
// without moving the reader: several threads may read at offsets at once,
// but none while the reader is read front to back (text_read). `ended` is
// set when fewer than n bytes are the text's. A UTF-16 file gives its units
// there, counted from after the mark, as text_read_units does: the U+001A
// among them is the caller's to find.
text_piece_read text_read_at(const text_reader& in, char* buf, std::size_t n, std::int64_t offset);

// Reads on front to back from `offset` (a line start the text was read to at
// offsets), as if text_read had read the text before it; for a UTF-16 file,
// from that offset of its units, by text_read_units or text_read. False when
// the file cannot be read from there, or cannot be read at offsets at all.
bool text_seek(text_reader& in, std::int64_t offset);

// Reads the rest of the input onto the end of the heap block `block`, of
// `room` bytes with `size` of them used, growing it as needed. On failure the
// block holds what was read so far and stays the caller's to free.
read_status text_read_rest(text_reader& in, char*& block, std::size_t& size, std::size_t& room);

// Closes the input.
void text_close_read(text_reader& in);

// Reads the whole file at `path` into a heap block of its own, so that the
// listing survives the file being cut or replaced afterwards (the output may
// name the same file). On success the caller owns the block and frees it
// with text_free. `id` is set to the file's identity (unknown if it could not
// be opened).
read_status text_read_file(const path_char* path, text_block& block, file_id& id);

// Frees a block that text_read_file loaded and leaves it empty. The block's
// text is read-only to everyone else; only its owner gives it back.
void text_free(text_block& block);

}  // namespace peephole
