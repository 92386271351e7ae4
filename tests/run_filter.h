// SPDX-License-Identifier: MIT
// Runs the rewriter over bytes in memory, as the program runs it over a file.
// Free of GoogleTest, so that the fuzzer uses it too.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "rewrite/rewrite.h"
#include "text/lines.h"
#include "text/out.h"

// A text stream whose bytes, as they would reach the file, collect in
// `bytes`. The stream lives on the heap, as its buffer is too large for a
// stack, and each sink has its own, so that sinks can be open at once.
struct string_sink {
    std::string bytes;
    std::unique_ptr<text_out> out{new text_out};

    string_sink() { text_open_string(bytes, *out); }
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
    rewrite_pass(text_view(in.data(), in.size()), *sink.out);
    return sink.take();
}
