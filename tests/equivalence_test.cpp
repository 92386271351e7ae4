// The tool's promise: the output listing does the same work as the input.
// A small stack machine runs both and must end in the same state, having
// taken the same steps, on many generated listings.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/filter.h"

namespace {

// What a listing does: every step that is not stack arithmetic, in order,
// each with the stack as it stood then, and the stack at the end. Values stay
// symbolic: "(a-1)" is what decrementing a gives.
struct effect {
    std::vector<std::string> steps;
    std::vector<std::string> stack;
    bool operator==(const effect&) const = default;
};

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The operands of "push 'a', 'b',...": false unless the line is exactly that.
bool push_operands(std::string_view s, std::vector<std::string>& operands) {
    s = trimmed(s);
    if (s.size() < 5 || s.substr(0, 4) != "push" || (s[4] != ' ' && s[4] != '\t')) return false;
    s = trimmed(s.substr(4));
    for (;;) {
        if (s.empty() || s.front() != '\'') return false;
        std::size_t close = s.find('\'', 1);
        if (close == std::string_view::npos) return false;
        operands.emplace_back(s.substr(1, close - 1));
        s = trimmed(s.substr(close + 1));
        if (s.empty()) return true;
        if (s.front() != ',') return false;
        s = trimmed(s.substr(1));
    }
}

struct machine {
    effect e;
    std::string pop() {
        if (e.stack.empty()) return "_";
        std::string v = e.stack.back();
        e.stack.pop_back();
        return v;
    }
    void binary(const char* op, std::string b) {
        std::string a = pop();
        e.stack.push_back("(" + a + op + b + ")");
    }
    void step(std::string_view line) {
        std::string_view op = trimmed(line);
        std::vector<std::string> operands;
        if (op == "subtract" || op == "oldAdd") {
            std::string b = pop();
            binary(op == "subtract" ? "-" : "+", b);
        } else if (op == "decrement" || op == "increment") {
            binary(op == "decrement" ? "-" : "+", "1");
        } else if (push_operands(line, operands)) {
            for (std::string& v : operands)
                e.stack.push_back(v);
        } else {
            std::string record(line);
            for (const std::string& v : e.stack)
                record += "\x01" + v;
            e.steps.push_back(record);
        }
    }
};

// Runs a listing, reading its lines by the text-mode rules.
effect run_machine(const std::string& listing) {
    machine m;
    std::size_t pos = 0;
    while (pos < listing.size()) {
        std::size_t lf = listing.find('\n', pos);
        std::size_t end = lf == std::string::npos ? listing.size() : lf;
        std::size_t text_end =
            lf != std::string::npos && end > pos && listing[end - 1] == '\r' ? end - 1 : end;
        m.step(std::string_view(listing).substr(pos, text_end - pos));
        pos = lf == std::string::npos ? listing.size() : lf + 1;
    }
    return m.e;
}

// Listings that mix plain and odd push lines, unit steps and their near
// misses, blank lines, both line breaks, and a last line with or without one.
std::string generated_listing(std::mt19937& rng) {
    static const char* const plain[] = {"push 'a'",        "push 'b c'", "push ''",
                                        "  push\t'x,y'  ", "push '1'",   "push 'push'"};
    static const char* const odd[] = {
        "push x",    "push 'a','b'", "push 'a', 'b'", "push 'a",      "push 'a' ; c",
        "pushx 'a'", "push'a'",      "push  '1'",     "push '1','2'", "push 'subtract'",
        "xpush 'q'", "push 'a'\r",   "PUSH 'a'",      "push"};
    static const char* const steps[] = {"subtract",     "oldAdd",        "  subtract ", "\toldAdd",
                                        "subtract 'x'", "call 'oldAdd'", "Subtract"};
    static const char* const other[] = {"load 'v'",  "store 'w'", "",     "ret",
                                        "decrement", "increment", "a\rb", "  call 'f'"};
    auto pick = [&rng](const auto& table) { return std::string(table[rng() % std::size(table)]); };
    std::string listing;
    const int lines = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < lines; ++i) {
        std::string line;
        switch (rng() % 6) {
            case 0:
            case 1:
                line = pick(plain);
                break;
            case 2:
                line = pick(odd);
                break;
            case 3:
                line = "push '1'";
                break;
            case 4:
                line = pick(steps);
                break;
            default:
                line = pick(other);
                break;
        }
        const bool last = i + 1 == lines;
        listing += line;
        if (!last || rng() % 2 == 0) listing += rng() % 2 == 0 ? "\n" : "\r\n";
    }
    return listing;
}

TEST(Equivalence, OutputDoesTheSameWorkAndIsAFixedPoint) {
    std::mt19937 rng(20261222);
    for (int i = 0; i < 5000; ++i) {
        const std::string in = generated_listing(rng);
        const std::string out = run_filter(in);
        SCOPED_TRACE("input: " + in);
        ASSERT_EQ(run_machine(out), run_machine(in)) << "output: " << out;
        ASSERT_EQ(run_filter(out), out) << "the filter changed its own output";
    }
}

TEST(Equivalence, TheMachineSeesWhatAWrongRewriteWouldChange) {
    // Guards the check itself: rewrites that lose or reorder work differ.
    EXPECT_NE(run_machine("push 'a'\npush 'b'\n"), run_machine("push 'a'\n"));
    EXPECT_NE(run_machine("push '1','2'\nsubtract\n"), run_machine("decrement\n"));
    EXPECT_NE(run_machine("push x\npush 'b'\n"), run_machine("push x,'b'\n"));
    EXPECT_NE(run_machine("push 'a'\nret\n"), run_machine("ret\npush 'a'\n"));
    EXPECT_EQ(run_machine("push 'a'\npush '1'\nsubtract\n"), run_machine("push 'a'\ndecrement\n"));
}

}  // namespace
