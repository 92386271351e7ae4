// SPDX-License-Identifier: MIT
// Runs the rewriter over bytes in memory, as the program runs it over a file.
// Free of GoogleTest, so that the fuzzer uses it too.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "pipeline/wide.h"
#include "rewrite/rewrite.h"
#include "text/lines.h"
#include "text/out.h"

using namespace peephole;

// A text stream whose bytes, as they would reach the file, collect in
// `bytes`. Each sink has its own, so that sinks can be open at once.
struct string_sink {
    std::string bytes;
    text_out stream;
    text_out* out = &stream;

    string_sink() { text_open_string(bytes, stream); }
    ~string_sink() { text_release(stream); }
    string_sink(const string_sink&) = delete;
    string_sink& operator=(const string_sink&) = delete;

    // Flushes the stream and hands over what was written.
    std::string take() {
        text_close(*out);
        return std::move(bytes);
    }
};

// The bytes the program would write to the output listing for an input
// listing of `in`.
inline std::string run_filter(std::string_view in) {
    string_sink sink;
    rewrite_pass(text_view(in.data(), in.size()), sink.out->span);
    return sink.take();
}

// What a worker writes for `units` (UTF-16 bytes, big-endian when `big`) as
// one piece from the listing's start, the listing's last when `last`,
// rewritten `chunk` bytes of units at a time; `reserved` false when its
// memory could not be had.
struct piece_rewrite {
    bool reserved = false;
    std::string out;
    wide_rewritten done;
};

inline piece_rewrite rewrite_units_piece(std::string_view units, bool big, bool last,
                                         std::size_t chunk = wide_chunk_bytes) {
    piece_rewrite got;
    stream_slot sl;
    got.reserved = wide_reserve(sl, units.size());
    if (got.reserved) {
        sl.p.text = units.data();
        sl.p.size = units.size();
        sl.p.last = last;
        sl.p.wide = true;
        sl.p.big = big;
        got.done = wide_rewrite(sl, chunk);
        got.out.assign(sl.out, sl.out_used);
    }
    std::free(sl.form);
    std::free(sl.narrow);
    std::free(sl.out);
    return got;
}
