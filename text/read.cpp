// SPDX-License-Identifier: MIT
#include "text/read.h"

#include <cstdlib>
#include <cstring>

#include "text/sizes.h"

namespace peephole {

namespace {

// Grows `block` to `want` bytes, when it has less room than that. False,
// with `block` untouched, when the memory cannot be had; a caller that
// doubles the room checks first that the double fits in a size_t.
bool grow(char*& block, std::size_t& room, std::size_t want) {
    if (want <= room) return true;
    char* bigger = static_cast<char*>(std::realloc(block, want));
    if (bigger == nullptr) return false;
    block = bigger;
    room = want;
    return true;
}

// Reads up to n of the file's bytes into `buf`, those held back from
// finding the mark first, and gives how many; 0 only once the file has no
// more to give (`file_end`), at its end or at a read error (`failed`).
std::size_t read_file(text_reader& in, char* buf, std::size_t n) {
    if (in.held_pos < in.held_size) {
        std::size_t got = in.held_size - in.held_pos;
        if (got > n) got = n;
        std::memcpy(buf, in.held + in.held_pos, got);
        in.held_pos += got;
        return got;
    }
    if (in.file_end || n == 0) return 0;
    std::ptrdiff_t got = file_read(in.file, buf, n);
    if (got <= 0) {
        in.failed = got < 0;
        in.file_end = true;
        return 0;
    }
    // A file cut shorter while it is read can give, for the part past its
    // new end, bytes the system has already cleared: zeros that were never
    // in the listing. When the file is now shorter than it was, whatever
    // lies past its new size is dropped, and the input ends there. (Files
    // that give more than their size says, such as those of /proc, which
    // say 0, never shrink below it.)
    const std::int64_t end = in.file_offset + got;
    if (in.file_size >= 0) {
        const std::int64_t now = file_size_hint(in.file);
        if (now >= 0 && now < end && now < in.file_size) {
            got = now > in.file_offset ? static_cast<std::ptrdiff_t>(now - in.file_offset) : 0;
            in.file_end = true;
        }
        in.file_size = now;
        if (!is_utf16(in.encoding)) in.size = now > in.skip ? now - in.skip : (now < 0 ? now : 0);
    }
    in.file_offset += got;
    return static_cast<std::size_t>(got);
}

// Reads the first bytes of the file, as many as tell its encoding, and keeps
// those after the mark to be given on.
void read_mark(text_reader& in) {
    std::size_t got = 0;
    std::size_t mark = 0;
    bool maybe_more = true;
    while (got < longest_mark && maybe_more) {
        const std::size_t part = read_file(in, in.held + got, longest_mark - got);
        if (part == 0) break;
        got += part;
        encoding_of(in.held, got, mark, maybe_more);
    }
    in.encoding = encoding_of(in.held, got, mark, maybe_more);
    in.held_pos = mark;
    in.held_size = got;
    in.skip = static_cast<std::int64_t>(mark);
    if (is_utf16(in.encoding)) {
        in.decoder.big = in.encoding == text_encoding::utf16be;
        in.size = -1;
        in.units = static_cast<char*>(std::malloc(utf16_read_bytes));
    } else if (in.size > 0) {
        in.size = in.size > in.skip ? in.size - in.skip : 0;
    }
}

// Reads a UTF-16 file on, into the byte form: as text_read, for a file whose
// mark said UTF-16.
std::size_t read_utf16(text_reader& in, char* buf, std::size_t n) {
    char* const units = in.units != nullptr ? in.units : in.units_small;
    const std::size_t units_room = in.units != nullptr ? utf16_read_bytes : sizeof in.units_small;
    std::size_t size = 0;
    while (size < n) {
        if (in.decoded_pos < in.decoded_size) {
            buf[size++] = in.decoded[in.decoded_pos++];
            continue;
        }
        if (in.units_over) {
            in.at_end = true;
            break;
        }
        if (in.units_pos == in.units_end) {
            in.units_pos = 0;
            in.units_end = read_file(in, units, units_room);
            if (in.units_end == 0) {
                // The file is over: an odd last byte is its escape.
                in.decoded_pos = 0;
                in.decoded_size = utf16_decode_end(in.decoder, in.decoded);
                in.units_over = true;
                continue;
            }
        }
        const transcoded t = utf16_decode(in.decoder, units + in.units_pos,
                                          in.units_end - in.units_pos, buf + size, n - size);
        in.units_pos += t.read;
        size += t.written;
        if (t.read == 0) {
            // The next unit's form does not fit in what is left of `buf`:
            // it is decoded aside, and given from there.
            const transcoded aside =
                utf16_decode(in.decoder, units + in.units_pos, in.units_end - in.units_pos,
                             in.decoded, longest_escape);
            in.units_pos += aside.read;
            in.decoded_pos = 0;
            in.decoded_size = aside.written;
        }
        // The text ends at its U+001A, and so does the reading.
        if (in.decoder.ended) in.units_over = true;
    }
    if (in.units_over && in.decoded_pos == in.decoded_size) in.at_end = true;
    in.offset += static_cast<std::int64_t>(size);
    return size;
}

}  // namespace

bool text_open_read(const path_char* path, text_reader& in, file_id& id) {
    in = text_reader{};
    id = file_id{};
    os_file file;
    if (!file_open_read(path, file)) return false;
    id = file_identity(file);
    text_start_read(file, in);
    return true;
}

void text_start_read(os_file file, text_reader& in) {
    in = text_reader{};
    in.file = file;
    in.size = file_size_hint(file);
    in.file_size = in.size;
    read_mark(in);
}

std::size_t text_read(text_reader& in, char* buf, std::size_t n) {
    if (is_utf16(in.encoding)) return read_utf16(in, buf, n);
    std::size_t size = 0;
    while (size < n && !in.at_end) {
        const std::size_t got = read_file(in, buf + size, n - size);
        if (got == 0) {
            in.at_end = true;
            break;
        }
        in.offset += static_cast<std::int64_t>(got);
        const void* eof = std::memchr(buf + size, text_end_byte, got);
        if (eof != nullptr) {
            // The text ends here, and so does the reading: what follows is
            // never asked for, so a device that never ends or a pipe held
            // open after the 0x1A ends the input as soon as the 0x1A is seen.
            size = static_cast<std::size_t>(static_cast<const char*>(eof) - buf);
            in.at_end = true;
            break;
        }
        size += got;
    }
    return size;
}

std::size_t text_read_units(text_reader& in, char* buf, std::size_t n) {
    std::size_t size = 0;
    while (size < n && !in.at_end) {
        const std::size_t got = read_file(in, buf + size, n - size);
        if (got == 0) in.at_end = true;
        size += got;
    }
    return size;
}

void text_units_ended(text_reader& in) {
    in.units_over = true;
    in.at_end = true;
}

std::size_t text_decode_units(text_reader& in, const char* units, std::size_t n, char* form) {
    std::size_t size = utf16_decode(in.decoder, units, n, form, n / 2 * longest_escape + 3).written;
    if (in.at_end) {
        size += utf16_decode_end(in.decoder, form + size);
        in.units_over = true;
    }
    in.offset += static_cast<std::int64_t>(size);
    return size;
}

text_piece_read text_read_at(const text_reader& in, char* buf, std::size_t n, std::int64_t offset) {
    text_piece_read got;
    offset += in.skip;
    while (got.size < n) {
        const std::ptrdiff_t part = file_read_at(in.file, buf + got.size, n - got.size,
                                                 offset + static_cast<std::int64_t>(got.size));
        if (part <= 0) {
            got.failed = part < 0;
            break;
        }
        got.size += static_cast<std::size_t>(part);
    }
    // As text_read: what lies past the file's new end, when it was cut
    // shorter meanwhile, may be zeros that were never in the listing.
    const std::int64_t now = file_size_hint(in.file);
    if (now >= 0 && now < offset + static_cast<std::int64_t>(got.size))
        got.size = now > offset ? static_cast<std::size_t>(now - offset) : 0;
    // Units are given as they are: the U+001A is their reader's to find.
    const void* eof = is_utf16(in.encoding) ? nullptr : std::memchr(buf, text_end_byte, got.size);
    if (eof != nullptr) got.size = static_cast<std::size_t>(static_cast<const char*>(eof) - buf);
    got.ended = got.size < n;
    return got;
}

bool text_seek(text_reader& in, std::int64_t offset) {
    if (!text_can_read_at(in) || !file_seek(in.file, offset + in.skip)) return false;
    // A UTF-16 file's offset counts its byte form's bytes, which those of
    // its units do not tell.
    if (!is_utf16(in.encoding)) in.offset = offset;
    in.file_offset = offset + in.skip;
    in.held_pos = in.held_size;
    in.at_end = false;
    in.file_end = false;
    // Units read on from a line start owe nothing to those before it.
    in.decoder = utf16_decoder{};
    in.decoder.big = in.encoding == text_encoding::utf16be;
    in.units_pos = in.units_end = 0;
    in.units_over = false;
    in.decoded_pos = in.decoded_size = 0;
    return true;
}

read_status text_read_rest(text_reader& in, char*& block, std::size_t& size, std::size_t& room) {
    // A regular file is read into a block of its own size plus one byte, so
    // the final read that sees the end needs no growth; a file that grows
    // meanwhile, or a pipe, grows the block by doubling.
    // A UTF-16 file's listing is about half its bytes, when its characters
    // are ASCII, and grows by doubling when they are not.
    const std::int64_t hint = file_size_hint(in.file);
    std::size_t want = first_read_bytes;
    std::int64_t left = hint - in.file_offset;
    if (hint >= 0 && is_utf16(in.encoding)) {
        left = (left + static_cast<std::int64_t>(in.units_end - in.units_pos)) / 2 +
               static_cast<std::int64_t>(longest_escape);
    } else if (hint >= 0) {
        left += static_cast<std::int64_t>(in.held_size - in.held_pos);
    }
    if (hint >= 0 && left >= 0 && static_cast<std::uint64_t>(left) < SIZE_MAX / 4)
        want = size + static_cast<std::size_t>(left) + 1;
    if (want > room) {
        if (!grow(block, room, want)) return read_status::no_memory;
        file_advise_block(block + size, room - size);
    }
    while (!in.at_end) {
        if (size == room && (room > SIZE_MAX / 2 || !grow(block, room, room * 2)))
            return read_status::no_memory;
        size += text_read(in, block + size, room - size);
    }
    return in.failed ? read_status::read_failed : read_status::ok;
}

void text_close_read(text_reader& in) {
    // The input is only read; a failing close loses nothing.
    if (in.file != no_file) file_close(in.file);
    in.file = no_file;
    std::free(in.units);
    in.units = nullptr;
}

read_status text_read_file(const path_char* path, text_block& block, file_id& id) {
    text_reader in;
    if (!text_open_read(path, in, id)) return read_status::cannot_open;
    char* text = nullptr;
    std::size_t size = 0;
    std::size_t room = 0;
    const read_status status = text_read_rest(in, text, size, room);
    text_close_read(in);
    if (status != read_status::ok) {
        std::free(text);
        return status;
    }
    block = text_block{text, size};
    return read_status::ok;
}

void text_free(text_block& block) {
    std::free(const_cast<char*>(block.text));
    block = text_block{};
}

}  // namespace peephole
