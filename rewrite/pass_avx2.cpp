// SPDX-License-Identifier: MIT
// The kernel with 32 bytes a vector, AVX2, for the processors that have it
// (pass.cpp asks the processor before it runs this). Everything after the
// headers is compiled for AVX2 with the bit instructions that come with it
// (BMI1 and BMI2, POPCNT, LZCNT), which every AVX2 processor has, so that
// the counts of zeros and the masks' arithmetic take one instruction; the
// headers, and so the rest of the program, keep the baseline. Nothing here
// uses pext or pdep, which some of those processors run in microcode.
#include "rewrite/pass_lines.h"

#if defined(PEEPHOLE_X86_CLASSIFIERS)
#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2,popcnt,lzcnt"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,popcnt,lzcnt")
#endif

namespace peephole {

namespace {

struct avx2_ops {
    using vec = __m256i;
    static constexpr unsigned width = 32;
    static vec load(const char* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    static vec splat(char c) { return _mm256_set1_epi8(c); }
    static vec is(vec v, vec s) { return _mm256_cmpeq_epi8(v, s); }
    static vec both(vec a, vec b) { return _mm256_and_si256(a, b); }
    static vec either(vec a, vec b) { return _mm256_or_si256(a, b); }
    static std::uint64_t mask(vec v) { return static_cast<std::uint32_t>(_mm256_movemask_epi8(v)); }
};

#include "rewrite/pass_generic.h"

}  // namespace

void pass_block_avx2(const text_block& block, pass_state& state, out_span& out) {
    block_with<avx2_ops>(block, state, out);
}

}  // namespace peephole

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
