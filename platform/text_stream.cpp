// SPDX-License-Identifier: MIT
#include "platform/text_stream.h"

#include <cstdlib>
#include <cstring>

#include "platform/thread.h"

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

// A regular file of this size or more is read by several threads at once,
// each into its own part of the block: the first touch of the block's pages,
// which the system must clear, then costs its time on several processors.
constexpr std::size_t parallel_read_bytes = std::size_t{8} << 20;
constexpr unsigned most_read_threads = 8;

struct read_range {
    os_file f;
    char* at;
    std::size_t from;
    std::size_t to;
    bool failed;      // a read error
    bool short_read;  // the file ended before `to`
};

void read_range_work(void* p) {
    read_range& r = *static_cast<read_range*>(p);
    r.failed = false;
    r.short_read = false;
    while (r.from < r.to) {
        const std::ptrdiff_t got =
            file_read_at(r.f, r.at + r.from, r.to - r.from, static_cast<std::int64_t>(r.from));
        if (got < 0) {
            r.failed = true;
            return;
        }
        if (got == 0) {
            r.short_read = true;
            return;
        }
        r.from += static_cast<std::size_t>(got);
    }
}

enum class ranges_status { whole, short_read, failed };

// Reads the first n bytes of the file into `block` with up to `threads`
// threads, each taking a run of whole 2 MiB (large-page) parts. A range
// whose thread cannot be started is read by the caller.
ranges_status read_ranges(os_file f, char* block, std::size_t n, unsigned threads) {
    read_range ranges[most_read_threads];
    os_thread running[most_read_threads];
    bool started[most_read_threads] = {};
    const std::size_t part = std::size_t{2} << 20;
    const std::size_t per = (n / threads + part - 1) / part * part;
    unsigned count = 0;
    for (std::size_t from = 0; from < n && count < threads; from += per, ++count) {
        ranges[count] = read_range{f, block, from, from + per < n ? from + per : n, false, false};
        started[count] = thread_start(running[count], read_range_work, &ranges[count]);
    }
    for (unsigned i = 0; i < count; ++i)
        if (!started[i]) read_range_work(&ranges[i]);
    ranges_status status = ranges_status::whole;
    for (unsigned i = 0; i < count; ++i) {
        if (started[i]) thread_join(running[i]);
        if (ranges[i].failed)
            status = ranges_status::failed;
        else if (ranges[i].short_read && status == ranges_status::whole)
            status = ranges_status::short_read;
    }
    return status;
}

read_status read_all(os_file f, text_block& out) {
    // A regular file is read into a block of its own size plus one byte, so
    // the final read that sees the end needs no growth; a file that grows
    // meanwhile, or a pipe, grows the block by doubling.
    std::int64_t hint = file_size_hint(f);
    std::size_t room = 0;
    std::size_t size = 0;
    char* block = nullptr;
    std::size_t start = hint >= 0 && static_cast<std::uint64_t>(hint) < SIZE_MAX / 2
                            ? static_cast<std::size_t>(hint) + 1
                            : first_room;
    if (!grow(block, room, start)) return read_status::no_memory;
    file_advise_block(block, room);
    // A large file is read in parallel up to its size; the reads that follow
    // then go by offset too, from there on, to see growth and the end. A file
    // that shrank meanwhile is read again from its start.
    bool by_offset = false;
    const unsigned threads = thread_count_up_to(most_read_threads);
    if (hint >= 0 && start - 1 >= parallel_read_bytes && threads > 1) {
        switch (read_ranges(f, block, start - 1, threads)) {
            case ranges_status::whole:
                size = start - 1;
                break;
            case ranges_status::short_read:
                break;
            case ranges_status::failed:
                std::free(block);
                return read_status::read_failed;
        }
        by_offset = true;
    }
    for (;;) {
        if (size == room) {
            if (room > SIZE_MAX / 2 || !grow(block, room, room * 2)) {
                std::free(block);
                return read_status::no_memory;
            }
        }
        std::ptrdiff_t got =
            by_offset ? file_read_at(f, block + size, room - size, static_cast<std::int64_t>(size))
                      : file_read(f, block + size, room - size);
        if (got < 0) {
            std::free(block);
            return read_status::read_failed;
        }
        if (got == 0) break;
        size += static_cast<std::size_t>(got);
    }
    out = text_view(block, size);
    return read_status::ok;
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

read_status text_read_file(const path_char* path, text_block& block, file_id& id) {
    os_file f;
    id = file_id{};
    if (!file_open_read(path, f)) return read_status::cannot_open;
    id = file_identity(f);
    read_status status = read_all(f, block);
    // The input is only read; a failing close loses nothing.
    file_close(f);
    return status;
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
