// SPDX-License-Identifier: MIT
#include "text/text_stream.h"

#include <cstdlib>
#include <cstring>

namespace {

// A read of unknown length (a pipe) starts with this much room and doubles.
constexpr std::size_t first_room = std::size_t{1} << 16;

// Grows `block` to `room` bytes. False, with `block` untouched, when the
// memory cannot be had or `room` does not fit in a size_t.
bool grow(char*& block, std::size_t& room, std::size_t want) {
    if (want <= room) return true;
    char* bigger = static_cast<char*>(std::realloc(block, want));
    if (bigger == nullptr) return false;
    block = bigger;
    room = want;
    return true;
}

// Takes what is left of the file after the text ended at a 0x1A, into `buf`,
// and drops it: a read error there still fails the run, as it did when the
// whole file was loaded before the text was looked at.
void drain(text_reader& in, char* buf, std::size_t n) {
    for (;;) {
        const std::ptrdiff_t got = file_read(in.file, buf, n);
        if (got <= 0) {
            in.failed = got < 0;
            return;
        }
    }
}

constexpr std::size_t window_bytes = 64;

// One bit for each LF among the 64 bytes at `p`, bit i for p[i]. Eight bytes
// at a time: in each word, a byte that equals LF becomes zero under the
// exclusive or, the additions set the top bit of every byte that is not
// zero, and a multiply gathers the eight top bits into one byte.
std::uint64_t lf_bits(const char* p) {
    constexpr std::uint64_t lf_bytes = 0x0a0a'0a0a'0a0a'0a0au;
    constexpr std::uint64_t low7 = 0x7f7f'7f7f'7f7f'7f7fu;
    std::uint64_t bits = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (std::size_t i = 0; i < window_bytes / 8; ++i) {
            std::uint64_t word;
            std::memcpy(&word, p + 8 * i, 8);
            const std::uint64_t x = word ^ lf_bytes;
            const std::uint64_t is_lf = ~(((x & low7) + low7) | x | low7);
            bits |= ((is_lf >> 7) * 0x0102'0408'1020'4080u >> 56) << (8 * i);
        }
    } else {
        for (std::size_t i = 0; i < window_bytes; ++i)
            bits |= std::uint64_t{p[i] == '\n'} << i;
    }
    return bits;
}

// Hands n bytes to wherever the stream goes.
void deliver(text_out& out, const char* s, std::size_t n) {
    if (out.sink != nullptr) {
        out.sink->append(s, n);
    } else if (out.mem != nullptr) {
        if (n > out.mem_room - out.mem_used) {
            out.failed = true;
            return;
        }
        std::memcpy(out.mem + out.mem_used, s, n);
        out.mem_used += n;
    } else if (!out.failed && !file_write(out.file, s, n)) {
        out.failed = true;
    }
}

void flush(text_out& out) {
    if (out.used == 0) return;
    deliver(out, out.buf, out.used);
    out.used = 0;
}

// Every stream starts empty, with no error, on exactly one of a file, a
// string or a block of memory.
void start(text_out& out, os_file file, std::string* sink, char* mem, std::size_t room) {
    out.file = file;
    out.sink = sink;
    out.mem = mem;
    out.mem_room = room;
    out.mem_used = 0;
    out.failed = false;
    out.used = 0;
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
            size = static_cast<std::size_t>(static_cast<const char*>(eof) - buf);
            if (!in.at_end) drain(in, buf + size, n - size);
            in.at_end = true;
            break;
        }
        size += static_cast<std::size_t>(got);
    }
    return size;
}

read_status text_read_rest(text_reader& in, char*& block, std::size_t& size, std::size_t& room) {
    // A regular file is read into a block of its own size plus one byte, so
    // the final read that sees the end needs no growth; a file that grows
    // meanwhile, or a pipe, grows the block by doubling.
    const std::int64_t hint = file_size_hint(in.file);
    std::size_t want = first_room;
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

text_block text_view(const char* bytes, std::size_t n) {
    const void* eof = n == 0 ? nullptr : std::memchr(bytes, 0x1A, n);
    if (eof != nullptr) n = static_cast<std::size_t>(static_cast<const char*>(eof) - bytes);
    return text_block{bytes, n};
}

bool text_next_window(text_lines& lines) {
    std::size_t at = lines.scanned;
    while (lines.size - at >= window_bytes) {
        const std::uint64_t bits = lf_bits(lines.text + at);
        if (bits != 0) {
            lines.window = at;
            lines.lfs = bits;
            lines.scanned = at + window_bytes;
            return true;
        }
        // A long line: memchr finds its end, and the next window starts at
        // that LF.
        const char* from = lines.text + at + window_bytes;
        const void* lf = std::memchr(from, '\n', lines.size - at - window_bytes);
        if (lf == nullptr) {
            lines.scanned = lines.size;
            return false;
        }
        at = static_cast<std::size_t>(static_cast<const char*>(lf) - lines.text);
    }
    // The last bytes of the block, fewer than a window.
    std::uint64_t bits = 0;
    for (std::size_t i = 0; at + i < lines.size; ++i)
        bits |= std::uint64_t{lines.text[at + i] == '\n'} << i;
    lines.window = at;
    lines.lfs = bits;
    lines.scanned = lines.size;
    return bits != 0;
}

bool text_open_write(const path_char* path, text_out& out) {
    os_file file;
    if (!file_open_write(path, file)) return false;
    text_open_file(file, out);
    return true;
}

void text_open_file(os_file file, text_out& out) {
    start(out, file, nullptr, nullptr, 0);
}

void text_open_string(std::string& sink, text_out& out) {
    start(out, no_file, &sink, nullptr, 0);
}

void text_open_memory(char* mem, std::size_t room, text_out& out) {
    start(out, no_file, nullptr, mem, room);
}

void text_write(text_out& out, const char* s, std::size_t n) {
    // Each byte may become two, so a chunk takes at most half of the room.
    while (n > 0) {
        if (sizeof out.buf - out.used < 2) flush(out);
        std::size_t chunk = (sizeof out.buf - out.used) / 2;
        if (chunk > n) chunk = n;
        char* to = out.buf + out.used;
        const char* end = s + chunk;
        while (s < end) {
            const char* lf = static_cast<const char*>(std::memchr(s, '\n', end - s));
            std::size_t plain = static_cast<std::size_t>((lf ? lf : end) - s);
            std::memcpy(to, s, plain);
            to += plain;
            s += plain;
            if (lf != nullptr) {
                *to++ = '\r';
                *to++ = '\n';
                ++s;
            }
        }
        out.used = static_cast<std::size_t>(to - out.buf);
        n -= chunk;
    }
}

void text_put_slow(text_out& out, const char* s, std::size_t n) {
    // What does not fit fills the buffer first, so that every write but the
    // last goes out in whole buffers; a piece larger than the buffer goes
    // out directly.
    const std::size_t room = sizeof out.buf - out.used;
    std::memcpy(out.buf + out.used, s, room);
    out.used += room;
    s += room;
    n -= room;
    flush(out);
    if (n >= sizeof out.buf) {
        deliver(out, s, n);
        return;
    }
    std::memcpy(out.buf, s, n);
    out.used = n;
}

bool text_close(text_out& out) {
    flush(out);
    if (out.sink != nullptr) return true;
    if (out.mem != nullptr) return !out.failed;
    bool closed = file_close(out.file);
    out.file = no_file;
    return closed && !out.failed;
}
