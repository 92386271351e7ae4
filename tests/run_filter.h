// SPDX-License-Identifier: MIT
// Runs the rewriter over bytes in memory, as the program runs it over a file.
// Free of GoogleTest, so that the fuzzer uses it too.
#pragma once

#include <string>
#include <string_view>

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
