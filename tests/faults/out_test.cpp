// SPDX-License-Identifier: MIT
// The output stream when its buffer cannot be had, with the fault shim
// preloaded: the stream fails its writes and says so at its close, so that
// a caller never takes an empty result for a written one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "text/out.h"

using namespace peephole;

namespace {

// Makes every allocation of a stream's buffer fail until it goes out of
// scope (see fault_shim.c).
struct no_buffers {
    no_buffers() {
        setenv("FAULT_SIZE", std::to_string(out_buffer_bytes).c_str(), 1);
        setenv("FAULT_COUNT", "0", 1);
        setenv("FAULT_CALL", "malloc", 1);
    }
    ~no_buffers() { unsetenv("FAULT_CALL"); }
    no_buffers(const no_buffers&) = delete;
    no_buffers& operator=(const no_buffers&) = delete;
};

// Whether an allocation of a buffer's size fails: the shim is there.
bool buffers_fail() {
    void* p = std::malloc(out_buffer_bytes);
    std::free(p);
    return p == nullptr;
}

TEST(OutWithoutMemory, AStringStreamWithoutItsBufferFailsAtItsClose) {
    std::string got;
    text_out out;
    {
        const no_buffers faults;
        if (!buffers_fail()) GTEST_SKIP() << "no fault shim preloaded";
        EXPECT_FALSE(text_reserve(out));
        text_open_string(got, out);
    }
    text_write(out, "push 'a'\n");
    EXPECT_FALSE(text_close(out)) << "an empty string reported written";
    EXPECT_EQ(got, "");
    text_release(out);

    // With its buffer the same stream writes and says so.
    ASSERT_TRUE(text_reserve(out));
    text_open_string(got, out);
    text_write(out, "push 'a'\n");
    EXPECT_TRUE(text_close(out));
    EXPECT_EQ(got, "push 'a'\r\n");
    text_release(out);
}

}  // namespace
