// SPDX-License-Identifier: MIT
// Writes the shared table of encodings (tests/encoded.h) to standard output
// for the Python tests: for each listing its reason, then the sizes of its
// input and of the bytes the program writes for it, each on a line, then
// those bytes.
#include <cstdio>

#include "tests/encoded.h"

int main() {
    for (const encoded_listing& l : encoded_listings()) {
        std::printf("%s\n%zu %zu\n", l.why.c_str(), l.in.size(), l.out.size());
        std::fwrite(l.in.data(), 1, l.in.size(), stdout);
        std::fwrite(l.out.data(), 1, l.out.size(), stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
