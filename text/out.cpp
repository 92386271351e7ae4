// SPDX-License-Identifier: MIT
#include "text/out.h"

namespace {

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
    } else if (!out.failed) {
        if (!file_write(out.file, s, n)) {
            out.failed = true;
            return;
        }
        // The disk starts on what was written while the run goes on, so the
        // flush at the close waits for the last part only.
        out.unwritten_back += n;
        if (!out.spool && out.unwritten_back >= write_back_bytes) {
            out.unwritten_back = 0;
            if (!file_start_write_back(out.file)) out.failed = true;
        }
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
    out.unwritten_back = 0;
    out.spool = false;
}

}  // namespace

bool text_open_write(const path_char* path, const file_id& keep, text_out& out) {
    os_file file;
    if (!file_open_write(path, keep, file)) return false;
    text_open_file(file, out);
    return true;
}

void text_open_file(os_file file, text_out& out) {
    start(out, file, nullptr, nullptr, 0);
}

void text_open_spool(os_file file, text_out& out) {
    start(out, file, nullptr, nullptr, 0);
    out.spool = true;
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

void text_put_file(text_out& out, os_file from) {
    // Read straight into the buffer, which goes out whenever it is full.
    while (!out.failed) {
        if (out.used == sizeof out.buf) flush(out);
        const std::ptrdiff_t got = file_read(from, out.buf + out.used, sizeof out.buf - out.used);
        if (got <= 0) {
            if (got < 0) out.failed = true;
            return;
        }
        out.used += static_cast<std::size_t>(got);
    }
}

bool text_flush(text_out& out) {
    flush(out);
    return !out.failed;
}

bool text_close(text_out& out) {
    flush(out);
    if (out.sink != nullptr) return true;
    if (out.mem != nullptr) return !out.failed;
    const bool synced = !out.failed && file_sync(out.file);
    const bool closed = file_close(out.file);
    out.file = no_file;
    return closed && synced && !out.failed;
}
