// SPDX-License-Identifier: MIT
// One call with the fault shim refusing allocations: on a UTF-16 listing
// whose text ends early, before a long run of units with no line break,
// every allocation as large as that run's byte form, where what lies past
// the end of the text takes no memory, so the call still writes the text
// before it; and on plain bytes every allocation at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "pipeline/engine.h"
#include "tests/encoded.h"

using namespace peephole;

namespace {

// Refuses every allocation of `bytes` or more until it goes out of scope;
// `shim` says whether a shim is there to refuse them.
struct large_allocations_refused {
    bool shim = false;

    explicit large_allocations_refused(std::size_t bytes) {
        setenv("FAULT_SIZE", std::to_string(bytes).c_str(), 1);
        setenv("FAULT_COUNT", "0", 1);
        setenv("FAULT_AT", "1", 1);
        setenv("FAULT_CALL", "malloc", 1);
        // Through a volatile pointer, so that the compiler keeps the call.
        void* (*volatile allocate)(std::size_t) = std::malloc;
        void* probe = allocate(bytes);
        shim = probe == nullptr;
        std::free(probe);
    }
    ~large_allocations_refused() {
        unsetenv("FAULT_CALL");
        unsetenv("FAULT_SIZE");
    }
    large_allocations_refused(const large_allocations_refused&) = delete;
    large_allocations_refused& operator=(const large_allocations_refused&) = delete;
};

TEST(MemoryRefused, NothingPastAUTF16ListingsEndTakesMemory) {
    // Enough lines for the call to rewrite on workers, then the end of the
    // text, then 24 Mi units on one line and a few more lines.
    std::string text;
    while (text.size() < (std::size_t{3} << 20))
        text += "push 'a'\r\npush 'b'\r\npush '1'\r\nsubtract\r\n";
    const std::string tail = std::string(std::size_t{24} << 20, 'x') + "\npush 'c'\n";
    const std::string in = le_mark + utf16_bytes(units_of(text), false) + std::string("\x1A\0", 2) +
                           utf16_bytes(units_of(tail), false);
    std::vector<char> room(4 * text.size() + 64);
    std::size_t whole = 0;
    ASSERT_EQ(engine_rewrite(in.data(), 2 + 2 * text.size(), room.data(), room.size(), whole),
              engine_end);
    const std::string want(room.data(), whole);
    int code;
    std::size_t size = 0;
    {
        const large_allocations_refused refused(std::size_t{16} << 20);
        if (!refused.shim) GTEST_SKIP() << "no fault shim preloaded";
        code = engine_rewrite(in.data(), in.size(), room.data(), room.size(), size);
    }
    EXPECT_EQ(code, engine_end);
    EXPECT_TRUE(std::string(room.data(), size) == want);
}

// One call on a listing of plain bytes large enough for workers, with every
// allocation of a few hundred bytes or more refused: the call, which cannot
// have its pieces' memory, rewrites the listing in one pass straight into
// the room, and writes all it writes with memory.
TEST(MemoryRefused, OneCallOnPlainBytesGoesOnWithoutMemory) {
    std::string in;
    while (in.size() < (std::size_t{3} << 20))
        in += "push 'a'\r\npush 'b'\r\nload x\r\npush '1'\r\nsubtract\r\n";
    std::vector<char> room(2 * in.size());
    std::size_t whole = 0;
    ASSERT_EQ(engine_rewrite(in.data(), in.size(), room.data(), room.size(), whole), engine_end);
    const std::string want(room.data(), whole);
    std::fill(room.begin(), room.end(), '\0');
    int code;
    std::size_t size = 0;
    {
        const large_allocations_refused refused(256);
        if (!refused.shim) GTEST_SKIP() << "no fault shim preloaded";
        code = engine_rewrite(in.data(), in.size(), room.data(), room.size(), size);
    }
    EXPECT_EQ(code, engine_end);
    EXPECT_TRUE(std::string(room.data(), size) == want);
}

}  // namespace
