// SPDX-License-Identifier: MIT
// The kernel with a byte at a time for a vector: it runs on any processor,
// and is the one a build configured with PEEPHOLE_PLAIN_CLASSIFIER runs.
#include "rewrite/pass_lines.h"

namespace {

struct bytewise_ops {
    using vec = std::uint64_t;  // 1 for a byte that compared equal, else 0
    static constexpr unsigned width = 1;
    static vec load(const char* p) { return static_cast<unsigned char>(*p); }
    static vec splat(char c) { return static_cast<unsigned char>(c); }
    static vec is(vec v, vec s) { return vec{v == s}; }
    static vec both(vec a, vec b) { return a & b; }
    static vec either(vec a, vec b) { return a | b; }
    static std::uint64_t mask(vec v) { return v; }
};

#include "rewrite/pass_generic.h"

}  // namespace

void pass_block_bytewise(const text_block& block, pass_state& state, text_out& out) {
    block_with<bytewise_ops>(block, state, out);
}
