// SPDX-License-Identifier: MIT
// The encodings a listing may come in, told by the byte-order mark it starts
// with, and the transcoding of UTF-16 to and from the byte form the rules
// work on.
//
// A listing without a mark is bytes, and the rules see them as they are. A
// UTF-8 mark (EF BB BF) is kept apart from the text: the first line is
// judged without it, and the output starts with it again. A UTF-16 listing
// (FF FE little-endian, FE FF big-endian) is decoded into the byte form,
// rewritten as bytes are, and encoded back as it goes out:
//
// - a code unit below 0x80 is the one byte of the same value, so the rules
//   see its characters, CR LF pairs, lone CRs and line breaks as they see a
//   byte listing's;
// - every other unit is an escape of bytes that are all 0x80 or more, the
//   UTF-8 form of its 16-bit value (C2-DF and one more byte below 0x800, E0-
//   EF and two more above; a surrogate is one unit like any other, paired or
//   not);
// - an odd last byte b, which is no unit at all, is the escape F8 + (b >> 6),
//   0x80 + (b & 0x3F).
//
// No rule looks at, cuts or inserts a byte of 0x80 or more, so every escape
// goes through the pass whole, and encoding the output gives back, unit for
// unit and byte for byte, whatever the pass copied. The first U+001A ends a
// UTF-16 text, as the first 0x1A ends a byte text.
#pragma once

#include <cstddef>
#include <string_view>

namespace peephole {

enum class text_encoding { bytes, utf8, utf16le, utf16be };

// The most bytes a mark has, and the mark `enc` is written with (none for
// plain bytes).
inline constexpr std::size_t longest_mark = 3;
std::string_view encoding_mark(text_encoding enc);

// The encoding the first n bytes of a file show, with `mark` set to the
// length of its mark (0 for plain bytes). Sure once n is longest_mark, or the
// file is shorter; with fewer bytes, `maybe_more` is set when more of them
// could still make a mark.
text_encoding encoding_of(const char* head, std::size_t n, std::size_t& mark, bool& maybe_more);

inline bool is_utf16(text_encoding enc) {
    return enc == text_encoding::utf16le || enc == text_encoding::utf16be;
}

// Decoding UTF-16 into the byte form, a chunk at a time: the state carried
// between chunks is a byte of a unit that the chunk before ended in, and
// whether the text has ended at its U+001A.
struct utf16_decoder {
    bool big = false;
    bool has_byte = false;
    unsigned char byte = 0;
    bool ended = false;
};

// The most bytes of the byte form one unit, or an odd last byte, becomes.
inline constexpr std::size_t longest_escape = 3;

struct transcoded {
    std::size_t read = 0;     // bytes taken from the input
    std::size_t written = 0;  // bytes written to the output
};

// Decodes the n bytes at `from` into the byte form at `to`, which has room
// for `room` bytes, and stops before a unit whose form does not fit, or at
// the first U+001A (`ended` is then set, and that unit and all after it are
// taken as read but not written). Room for n / 2 * longest_escape + 3 bytes
// always takes the whole chunk.
transcoded utf16_decode(utf16_decoder& d, const char* from, std::size_t n, char* to,
                        std::size_t room);

// Ends the decoding at the end of the input: writes the escape of an odd
// last byte, if there is one, to `to` (room for 2 bytes), and gives how many
// bytes it wrote.
std::size_t utf16_decode_end(utf16_decoder& d, char* to);

// Encoding the byte form back into UTF-16, a chunk at a time: the state
// carried between chunks is the start of an escape that a chunk ended in.
struct utf16_encoder {
    bool big = false;
    unsigned char part[longest_escape] = {};
    unsigned have = 0;  // bytes of the escape in `part`
};

// Encodes the n bytes of the byte form at `from` into UTF-16 at `to`, which
// must have room for 2 * n + 2 bytes, and gives how many bytes it wrote. An
// escape cut short by the end of the chunk is carried into the next.
// Bytes that are not of the byte form (an escape cut short by a byte below
// 0x80, or one that no escape starts with) go out as the unit U+FFFD, so
// the output is UTF-16 whatever it is given.
std::size_t utf16_encode(utf16_encoder& e, const char* from, std::size_t n, char* to);

// Ends the encoding: an escape still cut short goes out as U+FFFD. Writes
// up to 2 bytes to `to` and gives how many.
std::size_t utf16_encode_end(utf16_encoder& e, char* to);

}  // namespace peephole
