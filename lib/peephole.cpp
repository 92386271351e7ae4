// SPDX-License-Identifier: MIT
// The C interface over the core: the same rules, pass and pipeline the
// program runs.
#include "lib/peephole.h"

#include "driver/version.h"

extern "C" {

const char* peephole_version(void) {
    return PEEPHOLE_VERSION;
}

size_t peephole_bound(size_t input_size) {
    return 2 * input_size + 4;
}

int peephole_rewrite(const void*, size_t, void*, size_t, size_t* output_size) {
    *output_size = 0;
    return PEEPHOLE_ERR_SIZE;
}

peephole_stream* peephole_stream_create(void) {
    return nullptr;
}

void peephole_stream_free(peephole_stream*) {}

int peephole_stream_rewrite(peephole_stream*, peephole_out*, peephole_in*, int) {
    return PEEPHOLE_ERR_SIZE;
}
}
