// SPDX-License-Identifier: MIT
// The listings the tests that compare two ways of rewriting one listing run
// over: the fixtures, and listings generated from kinds of line whose
// neighbours matter to the rules.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "rewrite/rules.h"
#include "tests/generated.h"
#include "text/lines.h"

using namespace peephole;

// Lines longer than a small block and than the pass's window of 64 bytes.
inline const std::string long_push = "push '" + std::string(300, 'p') + "'";
inline const std::string long_line = "load " + std::string(500, 'x');

// Three mixes of line: runs and lists, folds and their second lines, odd push
// lines and other lines; push lines alone; and lines around unit steps.
struct line_kinds {
    std::vector<std::string> mixed;
    std::vector<std::string> push_only;
    std::vector<std::string> unit_heavy;
};

inline const line_kinds short_lines = {
    {"push 'a'", "  push 'b'", "push '1'", "subtract", "oldAdd", "push x", "load 'v'", "", "ret",
     "pop", "push 'a", "push 'c' ; d", "push 'e','f'"},
    {"push 'a'", "push 'b c'", "push 'a','b'", "push x", "  push\t'q' "},
    {"push '1'", "push '1'", "push '1'", "subtract", " oldAdd", "push 'a'", "x"},
};

// The same, with lines longer than a block or a window among them, and a
// lone CR inside a line.
inline const line_kinds long_lines = {
    {"push 'a'", "  push 'b'", "push '1'", "subtract", "oldAdd", "push x", "load 'v'", "", "ret",
     "push 'c' ; d", "push 'a", long_push, long_line, "x\ry"},
    {"push 'a'", "push 'b c'", "push 'a','b'", "push x", long_push},
    {"push '1'", "push '1'", "subtract", " oldAdd", "x", "push 'a'"},
};

// Lines at the edges of every rule of rules.h: each form and its near misses,
// the unit line with and without blanks and with another blank or operand,
// and every row of the fold table with and without blanks around its line,
// and with an operand after it.
inline const line_kinds rule_lines = [] {
    line_kinds kinds = {
        {"push 'a'",
         " \tpush \t'a b'\t ",
         "push ''",
         "push ' '",
         "push 'a,b'",
         "push 'a','b'",
         "push 'a' , 'b',\t'c'",
         "push '','x'",
         "push '1'",
         "\t push '1' \t",
         "push  '1'",
         "push '1','2'",
         "push'a'",
         "push x",
         "push 'a",
         "push 'a' ; c",
         "push 'a',",
         "push",
         "xpush 'a'",
         "load 'push'",
         "PUSH 'a'",
         "Subtract",
         "",
         "ret",
         "x\ry"},
        {"push 'a'", "push ''", "  push 'b' ", "push 'a','b'", "push  'c'", "push'd'", "push x",
         "push '1'"},
        {"push '1'", " push '1'", "push '1' ", "push  '1'", "push\t'1'", "push '2'", "push '1''",
         "push 'a'", "push ''", "x"},
    };
    for (const unit_fold& fold : unit_folds) {
        const std::string next(fold.next);
        kinds.mixed.push_back(next);
        kinds.mixed.push_back(next + " 'x'");
        kinds.unit_heavy.push_back(next);
        kinds.unit_heavy.push_back(" " + next + "\t");
        kinds.unit_heavy.push_back(next);
    }
    return kinds;
}();

// The bytes of every fixture input (tests/fixtures/*.lst), as they are on
// disk: a 0x1A and what follows it included.
inline std::vector<std::string> fixture_bytes() {
    std::vector<std::string> all;
    for (const auto& entry : std::filesystem::directory_iterator(PEEPHOLE_FIXTURES)) {
        if (entry.path().extension() != ".lst") continue;
        std::ifstream f(entry.path(), std::ios::binary);
        all.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    return all;
}

// The fixtures, then `per_kind` generated listings of 1 to `most` lines of
// each mix of `kinds`, drawn with `seed`.
inline std::vector<std::string> listings(const line_kinds& kinds, unsigned seed, int per_kind,
                                         int most) {
    std::vector<std::string> all = fixture_bytes();
    std::mt19937 rng(seed);
    for (const auto* kind : {&kinds.mixed, &kinds.push_only, &kinds.unit_heavy})
        for (int i = 0; i < per_kind; ++i)
            all.push_back(generated(rng, *kind, most));
    return all;
}

// What the program reads of `bytes`: up to its first 0x1A.
inline std::string text_of(const std::string& bytes) {
    return std::string(bytes.data(), text_view(bytes.data(), bytes.size()).size);
}

// `listings` as the program reads each one.
inline std::vector<std::string> listing_texts(const line_kinds& kinds, unsigned seed, int per_kind,
                                              int most) {
    std::vector<std::string> all = listings(kinds, seed, per_kind, most);
    for (std::string& in : all)
        in = text_of(in);
    return all;
}
