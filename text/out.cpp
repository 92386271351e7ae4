// SPDX-License-Identifier: MIT
#include "text/out.h"

#include <cstdlib>

#include "text/lines.h"

namespace peephole {

namespace {

// The stream's room to encode in: its buffer's bytes as UTF-16, and the
// most an escape carried in from the chunk before adds.
constexpr std::size_t encode_room = 2 * out_buffer_bytes + 2;

// Hands n bytes, as the file takes them, to wherever the stream goes.
void send(text_out& out, const char* s, std::size_t n) {
    if (out.sink != nullptr) {
        out.sink->append(s, n);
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

// Hands n bytes of the byte form to wherever the stream goes, in the
// stream's encoding, after its mark. A stream on memory has them there
// already.
void deliver(text_out& out, const char* s, std::size_t n) {
    if (out.mark_due) {
        out.mark_due = false;
        const std::string_view mark = encoding_mark(out.encoding);
        send(out, mark.data(), mark.size());
    }
    if (!is_utf16(out.encoding)) {
        send(out, s, n);
        return;
    }
    char* const wide = out.own + out_buffer_bytes;
    while (n > 0) {
        const std::size_t chunk = n < out_buffer_bytes ? n : out_buffer_bytes;
        send(out, wide, utf16_encode(out.encoder, s, chunk, wide));
        s += chunk;
        n -= chunk;
    }
}

void flush(text_out& out) {
    if (out.memory) {
        out.mem_used = out.span.used;
        return;
    }
    if (out.span.used == 0 && !out.mark_due) return;
    deliver(out, out.span.buf, out.span.used);
    out.span.used = 0;
}

// Ends the stream's encoding: an escape that the byte form ended in the
// middle of, which the pass never leaves, still goes out as a unit, after
// what the buffer holds.
void end_encoding(text_out& out) {
    if (out.encoder.have == 0 || out.memory || out.own == nullptr) return;
    flush(out);
    char* const wide = out.own + out_buffer_bytes;
    send(out, wide, utf16_encode_end(out.encoder, wide));
}

// The stream whose span this is.
text_out& owner_of(out_span& span) {
    return *static_cast<text_out*>(span.owner);
}

// The drain of a stream on a file or a string. What does not fit fills the
// buffer first, so that every write but the last goes out in whole buffers;
// a piece larger than the buffer goes out directly.
void drain_buffer(out_span& span, const char* s, std::size_t n) {
    text_out& out = owner_of(span);
    if (out.span.buf == nullptr) {
        out.failed = true;
        return;
    }
    const std::size_t room = out.span.room - out.span.used;
    std::memcpy(out.span.buf + out.span.used, s, room);
    out.span.used += room;
    s += room;
    n -= room;
    flush(out);
    if (n >= out.span.room) {
        deliver(out, s, n);
        return;
    }
    std::memcpy(out.span.buf, s, n);
    out.span.used = n;
}

// The drain of a stream on a block of fixed room: a write that the block
// cannot take whole it takes none of, and the stream has failed.
void drain_memory(out_span& span, const char*, std::size_t) {
    owner_of(span).failed = true;
}

// Every stream starts empty, with no error, on exactly one of a file, a
// string or a block of memory; a file or a string in the stream's own
// buffer.
void start(text_out& out, os_file file, std::string* sink) {
    out.file = file;
    out.sink = sink;
    out.memory = false;
    out.span.buf = out.own;
    out.span.room = out.own != nullptr ? out_buffer_bytes : 0;
    out.span.drain = drain_buffer;
    out.span.owner = &out;
    out.failed = out.own == nullptr;
    out.span.used = 0;
    out.mem_used = 0;
    out.unwritten_back = 0;
    out.spool = false;
    out.encoding = text_encoding::bytes;
    out.mark_due = false;
    out.encoder = utf16_encoder{};
}

}  // namespace

bool text_reserve(text_out& out) {
    // The room to encode in lies behind the buffer; a stream that writes
    // bytes never touches it.
    if (out.own == nullptr)
        out.own = static_cast<char*>(std::malloc(out_buffer_bytes + encode_room));
    return out.own != nullptr;
}

void text_release(text_out& out) {
    std::free(out.own);
    out.own = nullptr;
    out.span.buf = nullptr;
    out.span.room = 0;
}

bool text_open_write(const path_char* path, const file_id& keep, text_out& out) {
    os_file file;
    if (!text_reserve(out) || !file_open_write(path, keep, file)) return false;
    text_open_file(file, out);
    return true;
}

void text_open_file(os_file file, text_out& out) {
    text_reserve(out);
    start(out, file, nullptr);
}

void text_open_spool(os_file file, text_out& out) {
    text_open_file(file, out);
    out.spool = true;
}

void text_open_string(std::string& sink, text_out& out) {
    text_reserve(out);
    start(out, no_file, &sink);
}

void text_open_memory(char* mem, std::size_t room, text_out& out) {
    start(out, no_file, nullptr);
    out.memory = true;
    out.failed = false;
    out.span.buf = mem;
    out.span.room = room;
    out.span.drain = drain_memory;
}

void text_encode_as(text_out& out, text_encoding enc) {
    if (out.memory) return;
    out.encoding = enc;
    out.mark_due = enc != text_encoding::bytes;
    out.encoder = utf16_encoder{};
    out.encoder.big = enc == text_encoding::utf16be;
}

void text_write(text_out& out, const char* s, std::size_t n) {
    // Each byte may become two, so a chunk takes at most half of the room.
    while (n > 0) {
        if (out.span.room - out.span.used < 2) {
            // A block of fixed room that is full takes no more.
            if (out.memory || out.span.buf == nullptr) {
                out.failed = true;
                return;
            }
            flush(out);
        }
        std::size_t chunk = (out.span.room - out.span.used) / 2;
        if (chunk > n) chunk = n;
        char* to = out.span.buf + out.span.used;
        const char* end = s + chunk;
        while (s < end) {
            const char* lf = static_cast<const char*>(std::memchr(s, text_lf, end - s));
            std::size_t plain = static_cast<std::size_t>((lf ? lf : end) - s);
            std::memcpy(to, s, plain);
            to += plain;
            s += plain;
            if (lf != nullptr) {
                std::memcpy(to, text_line_break.data(), text_line_break.size());
                to += text_line_break.size();
                ++s;
            }
        }
        out.span.used = static_cast<std::size_t>(to - out.span.buf);
        n -= chunk;
    }
}

void text_put_block(text_out& out, const char* s, std::size_t n) {
    if (n < out.span.room / 2 || out.memory || out.span.buf == nullptr) {
        text_put(out, s, n);
        return;
    }
    flush(out);
    deliver(out, s, n);
}

void text_put_encoded(text_out& out, const char* s, std::size_t n) {
    if (out.memory || out.span.buf == nullptr) {
        out.failed = true;
        return;
    }
    flush(out);
    send(out, s, n);
}

void text_put_file(text_out& out, os_file from) {
    // Read straight into the buffer, which goes out whenever it is full.
    if (out.memory) out.failed = true;
    while (!out.failed) {
        if (out.span.used == out.span.room) flush(out);
        const std::ptrdiff_t got =
            file_read(from, out.span.buf + out.span.used, out.span.room - out.span.used);
        if (got <= 0) {
            if (got < 0) out.failed = true;
            return;
        }
        out.span.used += static_cast<std::size_t>(got);
    }
}

bool text_flush(text_out& out) {
    flush(out);
    return !out.failed;
}

bool text_close(text_out& out) {
    end_encoding(out);
    flush(out);
    if (out.sink != nullptr || out.memory) return !out.failed;
    const bool synced = !out.failed && file_sync(out.file);
    const bool closed = file_close(out.file);
    out.file = no_file;
    return closed && synced && !out.failed;
}

}  // namespace peephole
