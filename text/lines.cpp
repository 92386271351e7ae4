// SPDX-License-Identifier: MIT
#include "text/lines.h"

#include <cstring>

namespace peephole {

namespace {

constexpr std::size_t window_bytes = 64;

// One bit for each LF among the 64 bytes at `p`, bit i for p[i]. Eight bytes
// at a time: in each word, a byte that equals LF becomes zero under the
// exclusive or, the additions set the top bit of every byte that is not
// zero, and a multiply gathers the eight top bits into one byte.
std::uint64_t lf_bits(const char* p) {
    constexpr std::uint64_t lf_bytes = 0x0101'0101'0101'0101u * static_cast<unsigned char>(text_lf);
    constexpr std::uint64_t low7 = 0x7f7f'7f7f'7f7f'7f7fu;
    std::uint64_t bits = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (std::size_t i = 0; i < window_bytes / 8; ++i) {
            std::uint64_t word;
            std::memcpy(&word, p + 8 * i, 8);
            const std::uint64_t x = word ^ lf_bytes;
            const std::uint64_t is_lf = ~(((x & low7) + low7) | x | low7);
            bits |= ((is_lf >> 7) * 0x0102'0408'1020'4080u >> 56) << (8 * i);
        }
    } else {
        for (std::size_t i = 0; i < window_bytes; ++i)
            bits |= std::uint64_t{p[i] == text_lf} << i;
    }
    return bits;
}

}  // namespace

text_block text_view(const char* bytes, std::size_t n) {
    const void* eof = n == 0 ? nullptr : std::memchr(bytes, text_end_byte, n);
    if (eof != nullptr) n = static_cast<std::size_t>(static_cast<const char*>(eof) - bytes);
    return text_block{bytes, n};
}

bool text_next_window(text_lines& lines) {
    std::size_t at = lines.scanned;
    while (lines.size - at >= window_bytes) {
        const std::uint64_t bits = lf_bits(lines.text + at);
        if (bits != 0) {
            lines.window = at;
            lines.lfs = bits;
            lines.scanned = at + window_bytes;
            return true;
        }
        // A long line: memchr finds its end, and the next window starts at
        // that LF.
        const char* from = lines.text + at + window_bytes;
        const void* lf = std::memchr(from, text_lf, lines.size - at - window_bytes);
        if (lf == nullptr) {
            lines.scanned = lines.size;
            return false;
        }
        at = static_cast<std::size_t>(static_cast<const char*>(lf) - lines.text);
    }
    // The last bytes of the block, fewer than a window.
    std::uint64_t bits = 0;
    for (std::size_t i = 0; at + i < lines.size; ++i)
        bits |= std::uint64_t{lines.text[at + i] == text_lf} << i;
    lines.window = at;
    lines.lfs = bits;
    lines.scanned = lines.size;
    return bits != 0;
}

}  // namespace peephole
