// SPDX-License-Identifier: MIT
// The C interface: every call's arguments checked, then handed to the
// engine (pipeline/engine.h), which does the work. A stream is an engine;
// its handle is the engine's address.
#include "lib/peephole.h"

#include <cstddef>
#include <cstdint>

#include "pipeline/engine.h"

namespace {

using peephole::engine;

static_assert(PEEPHOLE_END == peephole::engine_end && PEEPHOLE_MORE == peephole::engine_more &&
              PEEPHOLE_ERR_SIZE == peephole::engine_err_size &&
              PEEPHOLE_ERR_ROOM == peephole::engine_err_room);

engine* engine_of(peephole_stream* stream) {
    return reinterpret_cast<engine*>(stream);
}

// Whether the in and out buffers are ones a stream can use: positions within
// their sizes, and memory wherever there are bytes to take or room to write.
bool buffers_fit(const peephole_out* out, const peephole_in* in) {
    if (out->pos > out->size || (out->dst == nullptr && out->size > out->pos)) return false;
    if (in != nullptr && (in->pos > in->size || (in->src == nullptr && in->size > in->pos)))
        return false;
    return true;
}

}  // namespace

extern "C" {

const char* peephole_version(void) {
    return PEEPHOLE_VERSION_STRING;
}

unsigned peephole_version_number(void) {
    return PEEPHOLE_VERSION_NUMBER;
}

const char* peephole_error_name(int code) {
    switch (code) {
        case PEEPHOLE_END:
            return "END";
        case PEEPHOLE_MORE:
            return "MORE";
        case PEEPHOLE_ERR_SIZE:
            return "ERR_SIZE";
        case PEEPHOLE_ERR_ROOM:
            return "ERR_ROOM";
        case PEEPHOLE_ERR_ARG:
            return "ERR_ARG";
        default:
            return "UNKNOWN";
    }
}

size_t peephole_bound(size_t input_size) {
    // Every byte of the input goes out at most once but an LF, which goes
    // out as CR LF: merging and folding only take bytes away, and the line
    // break a merged line owes is its last line's LF. A UTF-16 listing is
    // bound the same way by its units: a unit below 0x80, two bytes in,
    // is a byte of the byte form, which comes out at most as CR LF, two
    // units or four bytes; every other unit comes out as itself, and an odd
    // last byte and the mark as themselves.
    return input_size <= SIZE_MAX / 2 ? 2 * input_size : SIZE_MAX;
}

int peephole_rewrite(const void* input, size_t input_size, void* output, size_t output_capacity,
                     size_t* output_size) {
    if (output_size == nullptr) return PEEPHOLE_ERR_ARG;
    *output_size = 0;
    if ((input == nullptr && input_size > 0) || (output == nullptr && output_capacity > 0))
        return PEEPHOLE_ERR_ARG;
    // Input of nothing, and room of nothing, still need a place to point at.
    char none;
    const char* in = input != nullptr ? static_cast<const char*>(input) : &none;
    char* out = output != nullptr ? static_cast<char*>(output) : &none;
    return peephole::engine_rewrite(in, input_size, out, output_capacity, *output_size);
}

peephole_stream* peephole_stream_create(void) {
    return reinterpret_cast<peephole_stream*>(peephole::engine_create());
}

void peephole_stream_free(peephole_stream* stream) {
    peephole::engine_free(engine_of(stream));
}

int peephole_stream_reset(peephole_stream* stream) {
    if (stream == nullptr) return PEEPHOLE_ERR_ARG;
    peephole::engine_reset(*engine_of(stream));
    return PEEPHOLE_END;
}

int peephole_stream_set_workers(peephole_stream* stream, unsigned workers) {
    if (stream == nullptr || !peephole::engine_set_workers(*engine_of(stream), workers))
        return PEEPHOLE_ERR_ARG;
    return PEEPHOLE_END;
}

int peephole_stream_rewrite(peephole_stream* stream, peephole_out* output, peephole_in* input,
                            int last) {
    if (stream == nullptr || output == nullptr || !buffers_fit(output, input))
        return PEEPHOLE_ERR_ARG;
    peephole::engine_out out{output->dst, output->size, output->pos};
    peephole::engine_in in{nullptr, 0, 0};
    if (input != nullptr) in = {input->src, input->size, input->pos};
    const int answer = peephole::engine_step(*engine_of(stream), out, in, last != 0);
    output->pos = out.pos;
    if (input != nullptr) input->pos = in.pos;
    return answer;
}
}
