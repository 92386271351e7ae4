// SPDX-License-Identifier: MIT
// A plain span of memory that output is written into, and the CR LF line
// break the output takes. The rewrite pass writes through nothing else, so
// that it rests on no stream, file or platform: whoever owns the span says
// where the bytes go once it is full.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace peephole {

struct out_span;

// Takes the `n` bytes at `s` that do not fit the span's free room, after the
// `used` bytes the span holds: the owner hands them on (a file's stream
// writes its buffer out), keeps them elsewhere, or counts them as lost (a
// block of fixed memory fails). It may leave the span on other memory, with
// other room and fill; the writer reads `buf`, `room` and `used` again after
// each call.
using span_drain = void (*)(out_span& span, const char* s, std::size_t n);

// `used` of the `room` bytes at `buf` are written; `drain`, with `owner` to
// find whose span it is, takes what does not fit.
struct out_span {
    char* buf = nullptr;
    std::size_t room = 0;
    std::size_t used = 0;
    span_drain drain = nullptr;
    void* owner = nullptr;
};

// Writes n bytes exactly as they are. The rewrite pass sends most of the
// listing through here, a piece or two a line, so the common case is a copy
// into the span.
inline void span_put(out_span& span, const char* s, std::size_t n) {
    if (n <= span.room - span.used) {
        std::memcpy(span.buf + span.used, s, n);
        span.used += n;
    } else {
        span.drain(span, s, n);
    }
}

// The line break as it goes to the output: CR LF, on every platform.
inline constexpr std::string_view text_line_break = "\r\n";

// Ends a line: writes text_line_break.
inline void span_newline(out_span& span) {
    span_put(span, text_line_break.data(), text_line_break.size());
}

}  // namespace peephole
