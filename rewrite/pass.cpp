// SPDX-License-Identifier: MIT
// The fast pass. Its kernel (pass_generic.h) finds lines and what they are
// 64 bytes at a time, with masks built from the constants of rules.h, and
// writes the common lines with copies of fixed size; it is built once for
// each instruction set (pass_bytewise.cpp, pass_sse2.cpp, pass_avx2.cpp),
// and the program runs the widest one the processor has, chosen on the first
// block. This file holds what every kernel shares, built for the baseline:
// the lines the kernel hands off, which go to the functions of rules.h, and
// the cuts. The plain pass (plain_pass.cpp) is what the fast pass must
// write: the tests and the fuzzer compare the two, for every kernel.
#include <atomic>

#include "rewrite/pass_lines.h"
// glibc's answers to what the processor has (its header is C, whose _Bool
// GCC's C++ takes and Clang's does not).
#if defined(PEEPHOLE_X86_CLASSIFIERS) && defined(__GLIBC__) && !defined(__clang__) && \
    __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define PEEPHOLE_GLIBC_CPU_FEATURES 1
#elif defined(PEEPHOLE_X86_CLASSIFIERS)
#include <cpuid.h>
#endif

namespace peephole {

namespace {

// Writes what one line adds to the output, as put_line does: a push line of
// `form`, with `operand` for a plain line, opens a merged line or joins the
// open one (joins_run); any other line ends an open merged line and is
// copied through. Where the buffer has no room for put_line's copies of
// fixed size, or the block ends too soon after the body for them, the same
// prefix, body and suffix go through span_put.
void emit(pass_writer& w, const text_line& line, line_form form, std::string_view operand) {
    const unsigned append = joins_run(w.state, form);
    const unsigned open = w.state.run_open;
    const unsigned suffix = !is_push(form) && line.lf;
    const char* body = append ? operand.data() : line.text;
    const std::size_t body_len = append ? operand.size() : line.len;
    out_span& out = w.out;
    if (body_len <= line_copy && static_cast<std::size_t>(w.end - body) >= line_copy &&
        out.room - out.used >= line_copy + 8) {
        char* d = put_line(out.buf + out.used, append, open, body, body_len, suffix);
        out.used = static_cast<std::size_t>(d - out.buf);
    } else {
        span_put(out, append ? &operand_comma : text_line_break.data(), open * 2 - append);
        span_put(out, body, body_len);
        span_put(out, text_line_break.data(), suffix * 2);
    }
    w.state = state_after(form, line.lf);
}

// The one fold writer: writes `fold`'s replacement line in place of the
// waiting unit line and the line after it, as put_line writes a line whose
// body is the replacement with its line break (the kernel calls put_line so
// itself). It ends an open merged line as any line that is no push line
// does, and leaves none open.
void emit_fold(pass_writer& w, const file_line& fold) {
    out_span& out = w.out;
    const unsigned open = w.state.run_open;
    if (out.room - out.used >= line_copy + 8) {
        char* d = put_line(out.buf + out.used, 0, open, fold.bytes, fold.len, 0);
        out.used = static_cast<std::size_t>(d - out.buf);
    } else {
        span_put(out, text_line_break.data(), open * 2);
        span_put(out, fold.bytes, fold.len);
    }
    w.state = state_after(line_form::other, true);
    w.unit.text = nullptr;
}

// The waiting unit line, which the line after it does not fold with, joins
// the pass as any plain push line does.
void release_unit(pass_writer& w) {
    std::string_view operand;
    emit(w, w.unit, push_line_form(w.unit, operand), operand);
    w.unit.text = nullptr;
}

// The row of unit_folds that `fold` is.
const file_line& replacement_of(const unit_fold& fold) {
    return replacement_lines[static_cast<std::size_t>(&fold - unit_folds)];
}

// A line while a unit line waits, or a unit line: the rest of the pass's
// rules, folding first.
void fold_or_emit(pass_writer& w, const text_line& line, line_form form, std::string_view operand) {
    if (w.unit.text != nullptr) {
        // A line that folds is no push line (rules.h makes sure of it): the
        // test is only a shortcut.
        const unit_fold* fold = is_push(form) ? nullptr : fold_unit_step(w.unit, line);
        if (fold != nullptr) {
            emit_fold(w, replacement_of(*fold));
            return;
        }
        release_unit(w);
    }
    if (form == line_form::unit) {
        w.unit = line;
        return;
    }
    emit(w, line, form, operand);
}

inline void pass_line(pass_writer& w, const text_line& line, line_form form,
                      std::string_view operand) {
    if (w.unit.text != nullptr || form == line_form::unit)
        fold_or_emit(w, line, form, operand);
    else
        emit(w, line, form, operand);
}

// A line found without the masks: a long one, or the last one of a block
// without a line break.
void scalar_line(pass_writer& w, const text_line& line) {
    std::string_view operand;
    const line_form form = form_of(line, operand);
    pass_line(w, line, form, operand);
}

// A line off the common path, with what the masks told of it: whether it is
// a push line, and whether it has a plain line's shape (with `operand`).
// Which plain lines are the unit line, and what the other push lines are,
// rules.h says.
[[gnu::noinline]] void slow_line(pass_writer& w, const text_line& line, bool push, bool plain,
                                 std::string_view operand) {
    line_form form = line_form::other;
    if (push)
        form = !plain               ? push_line_form(line, operand)
               : is_unit_line(line) ? line_form::unit
                                    : line_form::plain;
    pass_line(w, line, form, operand);
}

}  // namespace

void pass_off_common(pass_writer& w, hot_state& h, const char* base, unsigned start, unsigned first,
                     unsigned text_end, unsigned push, unsigned plain) {
    hand_over(h, w);
    const char* operand = base + first + push_word.size() + 1;
    slow_line(w, text_line{base + start, text_end - start, true}, push != 0, plain != 0,
              plain ? std::string_view(operand, static_cast<std::size_t>(base + text_end - operand))
                    : std::string_view());
    take_back(h, w);
}

const char* pass_careful_window(pass_writer& w, const char* p, std::uint64_t crs,
                                std::uint64_t pushes, std::uint64_t lfs) {
    std::uint64_t from = 1;
    unsigned start = 0;
    do {
        const std::uint64_t lf = lfs & (0 - lfs);
        const unsigned lf_at = lowest(lfs);
        lfs &= lfs - 1;
        const bool cr = ((crs << 1) & lf) != 0;
        const text_line line{p + start, lf_at - cr - start, true};
        slow_line(w, line, (pushes & (lf - from)) != 0, false, {});
        from = lf << 1;
        start = lf_at + 1;
    } while (lfs != 0);
    return p + start;
}

const char* pass_long_line(pass_writer& w, const char* s, const char* end) {
    const char* lf = static_cast<const char*>(
        std::memchr(s + 64, text_lf, static_cast<std::size_t>(end - (s + 64))));
    const std::size_t len = static_cast<std::size_t>((lf != nullptr ? lf : end) - s);
    scalar_line(w, text_line{s, lf != nullptr ? text_len_before_lf(s, len) : len, lf != nullptr});
    return lf != nullptr ? lf + 1 : end;
}

void pass_last_line(pass_writer& w, const char* s, const char* end) {
    scalar_line(w, text_line{s, static_cast<std::size_t>(end - s), false});
}

void pass_finish(pass_writer& w, pass_state& state) {
    if (w.unit.text != nullptr) release_unit(w);
    // A closed state is always the fresh one, whatever the last run was.
    state = w.state.run_open ? w.state : pass_state{};
}

namespace {

using block_pass = void (*)(const text_block&, pass_state&, out_span&);

#if defined(PEEPHOLE_GLIBC_CPU_FEATURES)
// Whether the processor has every instruction pass_avx2.cpp is compiled
// for, and the system lets it use them: as the C library found at start-up.
// Asking the processor again (CPUID, as __builtin_cpu_init does for a dozen
// leaves) costs a trip to the hypervisor each time on a virtual machine.
bool has_avx2_kernel() {
    return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(BMI1) && CPU_FEATURE_ACTIVE(BMI2) &&
           CPU_FEATURE_ACTIVE(POPCNT) && CPU_FEATURE_ACTIVE(LZCNT);
}
#elif defined(PEEPHOLE_X86_CLASSIFIERS)
// Whether the processor has every instruction pass_avx2.cpp is compiled
// for. LZCNT is asked of CPUID itself (leaf 0x80000001, ECX bit 5), as the
// compilers name it differently to __builtin_cpu_supports.
bool has_avx2_kernel() {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi") ||
        !__builtin_cpu_supports("bmi2") || !__builtin_cpu_supports("popcnt"))
        return false;
    constexpr unsigned lzcnt_bit = 1u << 5;
    unsigned eax, ebx, ecx, edx;
    return __get_cpuid(0x8000'0001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & lzcnt_bit) != 0;
}
#endif

// The pass for `c`, or null when this build or this processor lacks it.
block_pass pass_for(pass_classifier c) {
    switch (c) {
        case pass_classifier::bytewise:
            return pass_block_bytewise;
#if defined(PEEPHOLE_X86_CLASSIFIERS)
        case pass_classifier::sse2:
            return pass_block_sse2;
        case pass_classifier::avx2:
            return has_avx2_kernel() ? pass_block_avx2 : nullptr;
#endif
        default:
            return nullptr;
    }
}

// The pass rewrite_block runs: null until the first block, then the widest
// the processor has (or what the tests selected). Several threads may choose
// it at once; they all choose the same.
std::atomic<block_pass> chosen_pass{nullptr};

}  // namespace

pass_classifier rewrite_default_classifier() {
#if !defined(PEEPHOLE_PLAIN_CLASSIFIER)
    for (pass_classifier c : {pass_classifier::avx2, pass_classifier::sse2})
        if (pass_for(c) != nullptr) return c;
#endif
    return pass_classifier::bytewise;
}

bool rewrite_select_classifier(pass_classifier c) {
    const block_pass pass = pass_for(c);
    if (pass == nullptr) return false;
    chosen_pass.store(pass, std::memory_order_relaxed);
    return true;
}

void rewrite_block(const text_block& block, pass_state& state, out_span& out) {
    block_pass pass = chosen_pass.load(std::memory_order_relaxed);
    if (pass == nullptr) {
        pass = pass_for(rewrite_default_classifier());
        chosen_pass.store(pass, std::memory_order_relaxed);
    }
    pass(block, state, out);
}

void rewrite_end(const pass_state& state, out_span& out) {
    if (state.run_open && state.run_lf) span_newline(out);
}

void rewrite_pass(const text_block& buff, out_span& out) {
    pass_state state;
    rewrite_block(buff, state, out);
    rewrite_end(state, out);
}

namespace {

// The line of `buff` that starts at `start`, as text_next_line gives it; its
// end, past its line break, goes to `after`. False when the line has no line
// break and `more` says that the rest of it may lie past `buff`.
bool line_at(const text_block& buff, std::size_t start, bool more, text_line& line,
             std::size_t& after) {
    const char* text = buff.text + start;
    const void* lf = std::memchr(text, text_lf, buff.size - start);
    if (lf == nullptr) {
        if (more) return false;
        line = text_line{text, buff.size - start, false};
        after = buff.size;
        return true;
    }
    const std::size_t len = static_cast<std::size_t>(static_cast<const char*>(lf) - text);
    after = start + len + 1;
    line = text_line{text, text_len_before_lf(text, len), true};
    return true;
}

// The state of the pass after `line`, given that the line after it does not
// fold with it.
pass_state state_after_line(const text_line& line) {
    std::string_view operand;
    return state_after(form_of(line, operand), line.lf);
}

}  // namespace

std::size_t rewrite_cut(const text_block& buff, std::size_t from, bool more, pass_state& at) {
    if (from > buff.size) return no_cut;
    // The line start at or after `from`, and the line before it.
    std::size_t start = from;
    text_line before{};
    bool have_before = false;
    if (start > 0 && buff.text[start - 1] != text_lf) {
        const void* lf = std::memchr(buff.text + start, text_lf, buff.size - start);
        start = lf != nullptr
                    ? static_cast<std::size_t>(static_cast<const char*>(lf) - buff.text) + 1
                    : buff.size;
    }
    if (start > 0) {
        // `buff` starts at a line start, so the line before ends at the
        // last byte before `start` and starts after the LF before that (or
        // at the start of `buff`).
        std::size_t line_start = start - 1;
        while (line_start > 0 && buff.text[line_start - 1] != text_lf)
            --line_start;
        std::size_t ignored;
        have_before = line_at(buff, line_start, false, before, ignored);
    }
    for (;;) {
        if (start == buff.size) {
            if (more) return no_cut;
            at = have_before ? state_after_line(before) : pass_state{};
            return start;
        }
        text_line line;
        std::size_t after;
        if (!line_at(buff, start, more, line, after)) return no_cut;
        if (!have_before || fold_unit_step(before, line) == nullptr) {
            at = have_before ? state_after_line(before) : pass_state{};
            return start;
        }
        before = line;
        have_before = true;
        start = after;
    }
}

}  // namespace peephole
