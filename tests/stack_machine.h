// SPDX-License-Identifier: MIT
// A small stack machine that runs a listing symbolically, to tell whether two
// listings do the same work. The equivalence test and the fuzzer both hold
// the rewriter to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// What a listing does: every step that is not stack arithmetic, in order,
// each with the stack as it stood then, and the stack at the end. Values stay
// symbolic: "(a-1)" is what decrementing a gives.
struct effect {
    std::vector<std::string> steps;
    std::vector<std::string> stack;
    bool operator==(const effect&) const = default;
};

inline std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The operands of "push 'a', 'b',...": false unless the line is exactly that.
inline bool push_operands(std::string_view s, std::vector<std::string>& operands) {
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
inline effect run_machine(const std::string& listing) {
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
