// SPDX-License-Identifier: MIT
// The rules of rules.h, and the fast pass held to the plain pass, which is
// those rules applied a line at a time: on every listing, and from every cut,
// both must write the same bytes and reach the same state, with each of the
// fast pass's classifiers. A rule changed in
// rules.h that the fast pass's masks do not follow fails here.
#include <gtest/gtest.h>
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/plan.h"
#include "tests/filter.h"
#include "tests/listings.h"

using namespace peephole;

namespace {

const char* form_name(line_form form) {
    switch (form) {
        case line_form::other:
            return "other";
        case line_form::push:
            return "push";
        case line_form::list:
            return "list";
        case line_form::plain:
            return "plain";
        case line_form::unit:
            return "unit";
    }
    return "?";
}

std::string state_name(const pass_state& s) {
    return std::string(s.run_open ? "open" : "closed") + (s.run_takes ? ", takes" : "") +
           (s.run_lf ? ", lf" : "");
}

TEST(Rules, TheFormOfALine) {
    struct Row {
        const char* why;
        std::string_view line;
        line_form form;
        std::string_view operand;  // for plain and unit lines
    };
    const Row rows[] = {
        {"one operand", "push 'a'", line_form::plain, "'a'"},
        {"blanks around and between", " \tpush \t'a b'\t ", line_form::plain, "'a b'"},
        {"an empty operand", "push ''", line_form::plain, "''"},
        {"a comma inside the operand", "push 'a,b'", line_form::plain, "'a,b'"},
        {"two operands", "push 'a','b'", line_form::list, ""},
        {"blanks around the commas", "push 'a' , 'b',\t'c'", line_form::list, ""},
        {"the unit line", "push '1'", line_form::unit, "'1'"},
        {"the unit line in blanks", "\t push '1' \t", line_form::unit, "'1'"},
        {"two blanks before '1'", "push  '1'", line_form::plain, "'1'"},
        {"'1' among others", "push '1','2'", line_form::list, ""},
        {"no blank after push", "push'a'", line_form::push, ""},
        {"no quote", "push x", line_form::push, ""},
        {"an unclosed quote", "push 'a", line_form::push, ""},
        {"text after the operand", "push 'a' ; c", line_form::push, ""},
        {"a trailing comma", "push 'a',", line_form::push, ""},
        {"two commas", "push 'a',,'b'", line_form::push, ""},
        {"no comma between", "push 'a' 'b'", line_form::push, ""},
        {"push alone", "push", line_form::push, ""},
        {"push inside a word", "xpush 'a'", line_form::push, ""},
        {"push inside an operand", "load 'push'", line_form::push, ""},
        {"capitals", "PUSH 'a'", line_form::other, ""},
        {"no push", "subtract", line_form::other, ""},
        {"an empty line", "", line_form::other, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        std::string_view operand;
        const line_form form = form_of(text_line{r.line.data(), r.line.size(), true}, operand);
        EXPECT_STREQ(form_name(form), form_name(r.form));
        if (form == line_form::plain || form == line_form::unit) {
            EXPECT_EQ(operand, r.operand);
        }
    }
}

TEST(Rules, TheStateAfterALine) {
    EXPECT_EQ(state_name(state_after(line_form::other, true)), "closed");
    EXPECT_EQ(state_name(state_after(line_form::push, true)), "open, lf");
    EXPECT_EQ(state_name(state_after(line_form::list, false)), "open, takes");
    EXPECT_EQ(state_name(state_after(line_form::plain, true)), "open, takes, lf");
    EXPECT_EQ(state_name(state_after(line_form::unit, true)), "open, takes, lf");
    EXPECT_TRUE(joins_run(pass_state{true, true, true}, line_form::plain));
    EXPECT_FALSE(joins_run(pass_state{true, true, true}, line_form::list));
    EXPECT_FALSE(joins_run(pass_state{true, false, true}, line_form::plain));
}

// The pass over the bytes from `from` to `to` of `in`, starting in `state`
// and leaving there the state after them, by the fast pass or by the plain
// one; with `end`, the listing ends there.
std::string block_pass(bool fast, const std::string& in, std::size_t from, std::size_t to,
                       pass_state& state, bool end) {
    string_sink sink;
    const text_block block{in.data() + from, to - from};
    if (fast)
        rewrite_block(block, state, sink.out->span);
    else
        plain_block(block, state, sink.out->span);
    if (end) rewrite_end(state, sink.out->span);
    return sink.take();
}

std::string plain_filter(const std::string& in) {
    string_sink sink;
    plain_pass(text_view(in.data(), in.size()), sink.out->span);
    return sink.take();
}

// The listings, and each again repeated until it is some KiB long, so that
// its lines meet the fast pass's common path at every place in a window, in
// the block and in the copy of its last bytes.
std::vector<std::string> compared_listings() {
    std::vector<std::string> all = listing_texts(short_lines, 7, 100, 40);
    for (const std::string& in : listing_texts(long_lines, 5, 12, 30))
        all.push_back(in);
    for (const std::string& in : listing_texts(rule_lines, 19, 100, 40))
        all.push_back(in);
    const std::size_t n = all.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (all[i].empty()) continue;
        std::string repeated;
        while (repeated.size() < 3000)
            repeated += all[i];
        all.push_back(repeated);
    }
    return all;
}

// The fast pass's tests run once for each classifier (the masks it finds a
// window's line breaks, quotes, blanks and push words with), on a processor
// that has it; on one that lacks it they are skipped, not passed.
class FastPass : public testing::TestWithParam<pass_classifier> {
protected:
    void SetUp() override {
        if (!rewrite_select_classifier(GetParam()))
            GTEST_SKIP() << "this build or this processor has no " << classifier_name(GetParam())
                         << " classifier";
    }
    void TearDown() override { rewrite_select_classifier(rewrite_default_classifier()); }

public:
    static const char* classifier_name(pass_classifier c) {
        switch (c) {
            case pass_classifier::bytewise:
                return "Bytewise";
            case pass_classifier::sse2:
                return "SSE2";
            case pass_classifier::avx2:
                return "AVX2";
        }
        return "Unknown";
    }
};

INSTANTIATE_TEST_SUITE_P(EachClassifier, FastPass,
                         testing::Values(pass_classifier::bytewise, pass_classifier::sse2,
                                         pass_classifier::avx2),
                         [](const testing::TestParamInfo<pass_classifier>& param) {
                             return std::string(FastPass::classifier_name(param.param));
                         });

#if defined(__x86_64__) && defined(__GNUC__)
// The widest classifier is there wherever the processor has every
// instruction its kernel is built for, as the compiler's own look at the
// processor tells: a mistake in the program's look would leave the AVX2
// tests skipped and the program on a slower kernel, with nothing failing.
TEST(Classifier, AVX2IsThereWhereverTheProcessorHasIt) {
    __builtin_cpu_init();
    // LZCNT: CPUID leaf 0x80000001, ECX bit 5 (the compilers name it apart).
    unsigned eax, ebx, ecx, edx;
    const bool lzcnt = __get_cpuid(0x8000'0001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & 32u) != 0;
    const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                     __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt") && lzcnt;
    EXPECT_EQ(rewrite_select_classifier(pass_classifier::avx2), has);
    rewrite_select_classifier(rewrite_default_classifier());
}
#endif

TEST_P(FastPass, WritesWhatThePlainPassWrites) {
    for (const std::string& in : compared_listings()) {
        SCOPED_TRACE("input: " + in);
        ASSERT_EQ(run_filter(in), plain_filter(in));
    }
    // A listing whose output fills the writer's buffer many times over, so
    // that the fast pass leaves its common path where the buffer is full.
    std::mt19937 rng(13);
    std::string big;
    while (big.size() < (std::size_t{1} << 20))
        big += generated(rng, long_lines.mixed, 100) + "\n";
    ASSERT_EQ(run_filter(big), plain_filter(big));
}

// A span whose drain moves it: what does not fit goes, after what the span
// holds, to `bytes`, and the span starts again, empty, on the other half of
// its memory, the lower half first. A pass that kept the span's old end
// would write past the lower half's room.
struct moving_span {
    std::vector<char> halves;
    std::string bytes;
    out_span span;
    bool overrun = false;  // the span was found holding more than its room

    explicit moving_span(std::size_t room) : halves(2 * room) {
        span = out_span{halves.data() + room, room, 0, drain, this};
    }
    static void drain(out_span& s, const char* p, std::size_t n) {
        moving_span& m = *static_cast<moving_span*>(s.owner);
        m.overrun |= s.used > s.room;
        m.bytes.append(s.buf, s.used);
        m.bytes.append(p, n);
        s.buf = s.buf == m.halves.data() ? m.halves.data() + s.room : m.halves.data();
        s.used = 0;
    }
    std::string take() {
        overrun |= span.used > span.room;
        bytes.append(span.buf, span.used);
        return std::move(bytes);
    }
};

// The pass writes what it writes whatever room the span has and wherever a
// drain moves it: the room of one byte, of less than a window's output, of
// about the margin the common path keeps, and of many windows.
TEST_P(FastPass, WritesTheSameIntoASpanThatMovesWhenItDrains) {
    std::mt19937 rng(29);
    std::string in;
    while (in.size() < (std::size_t{1} << 16))
        in += generated(rng, rule_lines.mixed, 100) + "\n" + generated(rng, long_lines.mixed, 20) +
              "\n";
    const std::string want = plain_filter(in);
    for (const std::size_t room : {1, 2, 63, 511, 512, 700, 4096, 65536}) {
        moving_span m(room);
        rewrite_pass(text_view(in.data(), in.size()), m.span);
        ASSERT_EQ(m.take(), want) << "room " << room;
        ASSERT_FALSE(m.overrun) << "room " << room;
    }
}

// From every cut the fast pass goes on as the plain pass does: the bytes up
// to the cut, the state there (which is also the state rewrite_cut gives),
// and the bytes from the cut to the end, from that state.
TEST_P(FastPass, ReachesThePlainPassStateAtEveryCut) {
    std::mt19937 rng(17);
    for (const std::string& in : compared_listings()) {
        SCOPED_TRACE("input: " + in);
        const text_block buff = text_view(in.data(), in.size());
        // Every cut of a short listing; a sample of a long one's.
        const std::size_t step = in.size() < 600 ? 1 : 1 + rng() % 97;
        for (std::size_t from = 0; from <= in.size(); from += step) {
            pass_state at;
            const std::size_t cut = rewrite_cut(buff, from, false, at);
            ASSERT_NE(cut, no_cut);
            pass_state fast{}, plain{};
            ASSERT_EQ(block_pass(true, in, 0, cut, fast, false),
                      block_pass(false, in, 0, cut, plain, false))
                << "up to " << cut;
            ASSERT_EQ(state_name(fast), state_name(plain)) << "at " << cut;
            ASSERT_EQ(state_name(at), state_name(plain)) << "at " << cut;
            ASSERT_EQ(block_pass(true, in, cut, in.size(), fast, true),
                      block_pass(false, in, cut, in.size(), plain, true))
                << "from " << cut;
            ASSERT_EQ(state_name(fast), state_name(plain)) << "at the end, from " << cut;
        }
    }
}

// Every byte the classifiers tell apart (the blanks, CR, LF, the quote),
// bytes they must not take for one of those (0x1A, NUL, a comma, a letter),
// each of those and of push_word's letters with the top bit set or with the
// lowest bit flipped, which a comparison that misses a bit would match, or
// nothing.
const std::string_view byte_classes[] = {
    "",     " ",    "\t",   "\r",   "\n",   "'",    "\x1A", std::string_view("\0", 1),
    ",",    "x",    "\x80", "\xFF", "\xA0", "\x89", "\x8D", "\x8A",
    "\xA7", "\xF0", "\xF5", "\xF3", "\xE8", "!",    "\b",   "\f",
    "\v",   "&",    "q",    "t",    "r",    "i"};

// Lines around each rule's words, with two holes (@) that the test fills
// with every pair of byte_classes: right before and after push_word, the
// operand's quotes, a list's comma, the unit line, a fold's second line, and
// inside push_word. The line before each is one whose merged line the
// filled line would join, or the unit line it would fold with.
const char* const around_words[] = {
    "push 'z'\n@push@'a'",  "push 'z'\npush @'a'@",           "push 'z'\npush '@a@'",
    "push 'z'\npush @'@",   "push 'z'\npush 'a'@,@'b'",       "push 'z'\npu@h@'a'",
    "push 'z'\npush\t'1@@", "push 'z'\n@push '1'@\nsubtract", "push '1'\n@subtract@",
    "push '1'\n@oldAdd@",
};

// The listing that puts `lines` at every place in the fast pass's window of
// 64 bytes: each copy follows a line longer than a window, after which a
// window starts, and a line of 0 to 63 bytes.
std::string at_every_place(const std::string& lines) {
    std::string all;
    for (std::size_t at = 0; at < 64; ++at) {
        all += "load " + std::string(70, 'v') + "\n";
        if (at > 0) all += std::string(at - 1, 'w') + "\n";
        all += lines + "\n";
    }
    return all;
}

// What `pass` writes for the listing `block`, in `room`, which it keeps for
// the next listing: the many listings below take no memory of their own.
std::string_view into(std::vector<char>& room, const text_block& block,
                      void (*pass)(const text_block&, pass_state&, out_span&)) {
    room.resize(plan_out_room(block.size));
    text_out out;
    text_open_memory(room.data(), room.size(), out);
    pass_state state;
    pass(block, state, out.span);
    rewrite_end(state, out.span);
    EXPECT_TRUE(text_close(out));
    return std::string_view(room.data(), out.mem_used);
}

TEST_P(FastPass, TellsEveryByteClassAroundEachRuleWordAsThePlainPassDoes) {
    std::vector<char> fast_out, plain_out;
    unsigned tails = 0;
    for (const std::string_view form : around_words) {
        const std::size_t hole = form.find('@');
        const std::size_t hole2 = form.find('@', hole + 1);
        for (const std::string_view a : byte_classes) {
            for (const std::string_view b : byte_classes) {
                std::string lines(form.substr(0, hole));
                lines += a;
                lines += form.substr(hole + 1, hole2 - hole - 1);
                lines += b;
                lines += form.substr(hole2 + 1);
                const std::string copies = at_every_place(lines);
                SCOPED_TRACE(testing::PrintToString(lines));
                // With enough lines after the copies that each is read where
                // it lies; with a last line of up to 99 bytes and no line
                // break, so that the last copy's lines lie at every distance
                // from the block's end about the one where the pass goes on
                // in a copy of the block's last bytes; and with the lines
                // once more, after a line of up to 63 bytes and before one of
                // up to 22, so that a window read where it lies ends close to
                // the block's end. In memory of its own size, so that a read
                // past the block's end is one past the memory.
                ++tails;
                const std::string ends[] = {copies + std::string(200, 'e') + "\n",
                                            copies + std::string(tails % 100, 'e'),
                                            copies + std::string(tails % 64, 'w') + "\n" + lines +
                                                "\n" + std::string(tails % 23, 'e')};
                for (const std::string& listing : ends) {
                    const std::unique_ptr<char[]> in(new char[listing.size()]);
                    std::memcpy(in.get(), listing.data(), listing.size());
                    const text_block block{in.get(), listing.size()};
                    ASSERT_EQ(into(fast_out, block, rewrite_block),
                              into(plain_out, block, plain_block));
                }
            }
        }
    }
}

}  // namespace
