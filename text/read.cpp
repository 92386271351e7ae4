// SPDX-License-Identifier: MIT
#include "text/read.h"

#include <cstdlib>
#include <cstring>

#include "text/sizes.h"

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

}  // namespace

bool text_open_read(const path_char* path, text_reader& in, file_id& id) {
    in = text_reader{};
    id = file_id{};
    if (!file_open_read(path, in.file)) return false;
    id = file_identity(in.file);
    in.size = file_size_hint(in.file);
    return true;
}

std::size_t text_read(text_reader& in, char* buf, std::size_t n) {
    std::size_t size = 0;
    while (size < n && !in.at_end) {
        std::ptrdiff_t got = file_read(in.file, buf + size, n - size);
        if (got <= 0) {
            in.failed = got < 0;
            in.at_end = true;
            break;
        }
        // A file cut shorter while it is read can give, for the part past
        // its new end, bytes the system has already cleared: zeros that were
        // never in the listing. When the file is now shorter than it was,
        // whatever lies past its new size is dropped, and the input ends
        // there. (Files that give more than their size says, such as those
        // of /proc, which say 0, never shrink below it.)
        const std::int64_t end = in.offset + got;
        if (in.size >= 0) {
            const std::int64_t now = file_size_hint(in.file);
            if (now >= 0 && now < end && now < in.size) {
                got = now > in.offset ? static_cast<std::ptrdiff_t>(now - in.offset) : 0;
                in.at_end = true;
            }
            in.size = now;
        }
        in.offset += got;
        const void* eof = std::memchr(buf + size, 0x1A, static_cast<std::size_t>(got));
        if (eof != nullptr) {
            // The text ends here, and so does the reading: what follows is
            // never asked for, so a device that never ends or a pipe held
            // open after the 0x1A ends the input as soon as the 0x1A is seen.
            size = static_cast<std::size_t>(static_cast<const char*>(eof) - buf);
            in.at_end = true;
            break;
        }
        size += static_cast<std::size_t>(got);
    }
    return size;
}

text_piece_read text_read_at(const text_reader& in, char* buf, std::size_t n, std::int64_t offset) {
    text_piece_read got;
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
    const void* eof = std::memchr(buf, 0x1A, got.size);
    if (eof != nullptr) got.size = static_cast<std::size_t>(static_cast<const char*>(eof) - buf);
    got.ended = got.size < n;
    return got;
}

bool text_seek(text_reader& in, std::int64_t offset) {
    if (!file_seek(in.file, offset)) return false;
    in.offset = offset;
    in.at_end = false;
    return true;
}

read_status text_read_rest(text_reader& in, char*& block, std::size_t& size, std::size_t& room) {
    // A regular file is read into a block of its own size plus one byte, so
    // the final read that sees the end needs no growth; a file that grows
    // meanwhile, or a pipe, grows the block by doubling.
    const std::int64_t hint = file_size_hint(in.file);
    std::size_t want = first_read_bytes;
    if (hint >= in.offset && static_cast<std::uint64_t>(hint - in.offset) < SIZE_MAX / 4)
        want = size + static_cast<std::size_t>(hint - in.offset) + 1;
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
