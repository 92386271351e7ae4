// SPDX-License-Identifier: MIT
// Writes a synthetic listing for the benchmarks: the same bytes for the same
// arguments on every machine, so figures from different runs compare.
//
// usage: peephole_gen KIND MIB OUTPUT
//   KIND  crlf  short lines (about 12 bytes) with CR LF line breaks
//         lf    the same lines with LF line breaks
//         long  lines of a few KiB each, CR LF
//         push  nothing but "push 'x'" lines, CR LF
//   MIB   the size in MiB; the listing ends at the first line break at or
//         past it
//
// Prints the length of the longest line, its line break included, which
// bounds the memory the filter may take.
//
// The short-line mix is what the filter meets in practice: runs of one to six
// push lines with short quoted operands, "push '1'" before "subtract" or
// "oldAdd", other instructions, and some lines indented.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/listing.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: peephole_gen crlf|lf|long|push MIB OUTPUT\n", stderr);
        return 2;
    }
    // Push lines alone make one merged line of the whole listing: the shape
    // that cannot be cut after a line that is not a push line.
    const bool push_only = std::strcmp(argv[1], "push") == 0;
    listing_kind kind = listing_kind::crlf;
    if (!push_only && !listing_kind_of(argv[1], kind)) {
        std::fprintf(stderr, "peephole_gen: unknown kind %s\n", argv[1]);
        return 2;
    }
    char* end = nullptr;
    const unsigned long mib = std::strtoul(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || mib == 0) {
        std::fprintf(stderr, "peephole_gen: bad size %s\n", argv[2]);
        return 2;
    }
    std::FILE* f = std::fopen(argv[3], "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "peephole_gen: cannot write %s\n", argv[3]);
        return 1;
    }
    // Written a piece at a time, so a 200 MiB listing needs no 200 MiB string.
    const std::uint64_t want = std::uint64_t{mib} << 20;
    listing_gen gen = listing_gen_start(kind);
    std::string piece;
    std::uint64_t written = 0;
    std::size_t longest = 0;
    bool ok = true;
    while (ok && written < want) {
        piece.clear();
        while (piece.size() < (1u << 20) && written + piece.size() < want) {
            const std::size_t start = piece.size();
            if (push_only)
                piece += "push 'x'\r\n";
            else
                listing_gen_line(gen, piece);
            // A unit step is two lines; the longer is below the whole.
            if (piece.size() - start > longest) longest = piece.size() - start;
        }
        ok = std::fwrite(piece.data(), 1, piece.size(), f) == piece.size();
        written += piece.size();
    }
    if (std::fclose(f) != 0) ok = false;
    if (!ok) {
        std::fprintf(stderr, "peephole_gen: write to %s failed\n", argv[3]);
        return 1;
    }
    std::printf("%zu\n", longest);
    return 0;
}
