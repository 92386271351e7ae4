// SPDX-License-Identifier: MIT
// The sizes the text layer reads and writes in: every such figure is set
// here, so that one change of them reaches every place that depends on it.
// The plan's figures (blocks, crossovers, threads) are in pipeline/plan.h.
#pragma once

#include <cstddef>

namespace peephole {

// The output stream's buffer: what goes to the file in one write.
inline constexpr std::size_t out_buffer_bytes = std::size_t{1} << 16;

// The output file's write-back to disk is started each time this much more
// has been written to it: often enough that the flush at the end waits for
// little, seldom enough that the requests cost nothing to speak of.
inline constexpr std::size_t write_back_bytes = std::size_t{8} << 20;

// A read of unknown length (a pipe) starts with this much room and doubles.
inline constexpr std::size_t first_read_bytes = std::size_t{1} << 16;

// A UTF-16 file is read this much at a time, to be decoded from there.
inline constexpr std::size_t utf16_read_bytes = std::size_t{1} << 16;

}  // namespace peephole
