// SPDX-License-Identifier: MIT
// Synthetic listings for the benchmarks, shared by the generator program and
// the in-memory benchmarks so that both measure the same mix of lines.
//
// The random numbers come from splitmix64 with a fixed seed, not from the
// standard library's distributions, whose results differ between library
// versions: a given kind and size is the same bytes everywhere.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

enum class listing_kind { crlf, lf, long_lines };

inline bool listing_kind_of(const char* name, listing_kind& kind) {
    if (std::strcmp(name, "crlf") == 0)
        kind = listing_kind::crlf;
    else if (std::strcmp(name, "lf") == 0)
        kind = listing_kind::lf;
    else if (std::strcmp(name, "long") == 0)
        kind = listing_kind::long_lines;
    else
        return false;
    return true;
}

struct listing_gen {
    listing_kind kind;
    std::uint64_t state;
    // Push lines still to come in the current run.
    int pushes_left = 0;
};

inline listing_gen listing_gen_start(listing_kind kind) {
    return listing_gen{kind, 0x5eed'1e57'0000'0001u};
}

inline std::uint64_t listing_random(listing_gen& g) {
    std::uint64_t z = (g.state += 0x9e37'79b9'7f4a'7c15u);
    z = (z ^ (z >> 30)) * 0xbf58'476d'1ce4'e5b9u;
    z = (z ^ (z >> 27)) * 0x94d0'49bb'1331'11ebu;
    return z ^ (z >> 31);
}

// A number in [0, n).
inline unsigned listing_below(listing_gen& g, unsigned n) {
    return static_cast<unsigned>(listing_random(g) % n);
}

// A quoted operand: one to five characters, or for long lines a few KiB of
// words.
inline void listing_operand(listing_gen& g, std::string& out) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    out += '\'';
    if (g.kind == listing_kind::long_lines) {
        const unsigned n = 1024 + listing_below(g, 6 * 1024);
        for (unsigned i = 0; i < n; ++i)
            out += listing_below(g, 6) == 0 ? ' ' : letters[listing_below(g, 26)];
    } else {
        const unsigned n = 1 + listing_below(g, 5);
        for (unsigned i = 0; i < n; ++i)
            out += letters[listing_below(g, sizeof letters - 1)];
    }
    out += '\'';
}

inline void listing_indent(listing_gen& g, std::string& out) {
    const unsigned r = listing_below(g, 10);
    if (r == 0)
        out += "    ";
    else if (r == 1)
        out += '\t';
    else if (r == 2)
        out += "  ";
}

inline void listing_break(const listing_gen& g, std::string& out) {
    out += g.kind == listing_kind::lf ? "\n" : "\r\n";
}

// Appends one line, or the two lines of a unit step, to `out`.
inline void listing_gen_line(listing_gen& g, std::string& out) {
    if (g.pushes_left > 0) {
        --g.pushes_left;
        listing_indent(g, out);
        out += "push ";
        listing_operand(g, out);
        listing_break(g, out);
        return;
    }
    static const char* const plain_ops[] = {"add", "store", "dup", "pop", "swap", "mul", "ret"};
    static const char* const operand_ops[] = {"load ", "call ", "jump ", "store "};
    const unsigned r = listing_below(g, 100);
    if (r < 40) {
        // A run of one to six push lines; this line is its first.
        g.pushes_left = static_cast<int>(listing_below(g, 6));
        listing_indent(g, out);
        out += "push ";
        listing_operand(g, out);
    } else if (r < 50) {
        out += "push '1'";
        listing_break(g, out);
        out += listing_below(g, 2) == 0 ? "subtract" : "oldAdd";
    } else if (r < 75) {
        listing_indent(g, out);
        out += plain_ops[listing_below(g, sizeof plain_ops / sizeof *plain_ops)];
    } else {
        listing_indent(g, out);
        out += operand_ops[listing_below(g, sizeof operand_ops / sizeof *operand_ops)];
        listing_operand(g, out);
    }
    listing_break(g, out);
}

// A whole listing of at least `bytes` bytes, ending with a line break.
inline std::string listing_text(listing_kind kind, std::size_t bytes) {
    listing_gen g = listing_gen_start(kind);
    std::string out;
    out.reserve(bytes + 64 * 1024);
    while (out.size() < bytes)
        listing_gen_line(g, out);
    return out;
}
