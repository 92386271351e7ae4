// SPDX-License-Identifier: MIT
// The kernel with no vector instructions, for any processor, and the one a
// build configured with PEEPHOLE_PLAIN_CLASSIFIER runs: its "vector" is eight
// bytes in a 64-bit word, compared a byte at a time within it by carry-free
// arithmetic.
#include <bit>

#include "rewrite/pass_lines.h"

namespace peephole {

namespace {

struct bytewise_ops {
    // Byte i of the text in bits 8i to 8i + 7; a comparison leaves 0x80 in
    // each byte that compared equal and 0 in the others.
    using vec = std::uint64_t;
    static constexpr unsigned width = 8;
    static constexpr vec low7 = 0x7f7f'7f7f'7f7f'7f7fu;
    static vec load(const char* p) {
        vec v;
        std::memcpy(&v, p, sizeof v);
        if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
        return v;
    }
    static constexpr vec splat(char c) {
        return 0x0101'0101'0101'0101u * static_cast<unsigned char>(c);
    }
    // A byte of v ^ s is zero exactly where the two are equal: adding low7
    // to its low seven bits sets its top bit unless they are all zero, and
    // no byte's sum carries into the next.
    static vec is(vec v, vec s) {
        const vec x = v ^ s;
        return ~(((x & low7) + low7) | x | low7);
    }
    static vec both(vec a, vec b) { return a & b; }
    static vec either(vec a, vec b) { return a | b; }
    // The eight top bits gathered into one byte by a multiply, byte i's to
    // bit i: no two of the products overlap, so nothing carries.
    static std::uint64_t mask(vec v) { return (v >> 7) * 0x0102'0408'1020'4080u >> 56; }
};

#include "rewrite/pass_generic.h"

}  // namespace

void pass_block_bytewise(const text_block& block, pass_state& state, out_span& out) {
    block_with<bytewise_ops>(block, state, out);
}

}  // namespace peephole
