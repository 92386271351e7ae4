// SPDX-License-Identifier: MIT
// Listings made up at random from a few kinds of line, for the tests that
// compare two ways of rewriting one listing.
#pragma once

#include <random>
#include <string>
#include <vector>

// A listing of 1 to `most` lines drawn from `lines`, each ended by LF or CR
// LF, the last one by either or by none: the neighbours of a line matter to
// the rules, and so does how the listing ends.
inline std::string generated(std::mt19937& rng, const std::vector<std::string>& lines, int most) {
    std::string in;
    const int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(most));
    for (int k = 0; k < n; ++k) {
        in += lines[rng() % lines.size()];
        if (k + 1 < n || rng() % 2 == 0) in += rng() % 2 == 0 ? "\n" : "\r\n";
    }
    return in;
}
