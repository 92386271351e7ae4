// SPDX-License-Identifier: MIT
// The kernel with 16 bytes a vector, SSE2, which every x86-64 processor has:
// the baseline instruction set, so no region of its own.
#include "rewrite/pass_lines.h"

#if defined(PEEPHOLE_X86_CLASSIFIERS)
#include <immintrin.h>

namespace peephole {

namespace {

struct sse2_ops {
    using vec = __m128i;
    static constexpr unsigned width = 16;
    static vec load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static vec splat(char c) { return _mm_set1_epi8(c); }
    static vec is(vec v, vec s) { return _mm_cmpeq_epi8(v, s); }
    static vec both(vec a, vec b) { return _mm_and_si128(a, b); }
    static vec either(vec a, vec b) { return _mm_or_si128(a, b); }
    static std::uint64_t mask(vec v) { return static_cast<std::uint32_t>(_mm_movemask_epi8(v)); }
};

#include "rewrite/pass_generic.h"

}  // namespace

void pass_block_sse2(const text_block& block, pass_state& state, out_span& out) {
    block_with<sse2_ops>(block, state, out);
}

}  // namespace peephole

#endif
