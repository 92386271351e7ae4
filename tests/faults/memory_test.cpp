// SPDX-License-Identifier: MIT
// The fault shim refusing allocations. One call on a UTF-16 listing whose
// text ends early, before a long run of units with no line break, with every
// allocation as large as that run's byte form refused: what lies past the
// end of the text takes no memory, so the call still writes the text before
// it; one call on plain bytes with every allocation refused. A UTF-16 file
// streamed alone whose piece of units has no room for its rewrite goes on in
// the byte form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pipeline/engine.h"
#include "pipeline/stream.h"
#include "tests/encoded.h"
#include "tests/run_filter.h"

using namespace peephole;

namespace {

// Refuses every allocation of `bytes` or more (or only the next `count` of
// them, where it is not 0) until it goes out of scope; `shim` says whether a
// shim is there to refuse them. The shim counts them over the whole process:
// the probe, which it logs with its number, tells where the count stands.
struct large_allocations_refused {
    std::string log = testing::TempDir() + "allocations_refused.log";
    bool shim = false;

    explicit large_allocations_refused(std::size_t bytes, unsigned count = 0) {
        std::remove(log.c_str());
        setenv("FAULT_LOG", log.c_str(), 1);
        setenv("FAULT_SIZE", std::to_string(bytes).c_str(), 1);
        setenv("FAULT_COUNT", "0", 1);
        setenv("FAULT_AT", "1", 1);
        setenv("FAULT_CALL", "malloc", 1);
        // Through a volatile pointer, so that the compiler keeps the call.
        void* (*volatile allocate)(std::size_t) = std::malloc;
        void* probe = allocate(bytes);
        shim = probe == nullptr;
        std::free(probe);
        if (!shim || count == 0) return;
        std::ifstream in(log);
        std::string call;
        unsigned long n = 0;
        shim = static_cast<bool>(in >> call >> n);
        setenv("FAULT_AT", std::to_string(n + 1).c_str(), 1);
        setenv("FAULT_COUNT", std::to_string(count).c_str(), 1);
    }
    ~large_allocations_refused() {
        unsetenv("FAULT_CALL");
        unsetenv("FAULT_SIZE");
        unsetenv("FAULT_LOG");
        std::remove(log.c_str());
    }
    large_allocations_refused(const large_allocations_refused&) = delete;
    large_allocations_refused& operator=(const large_allocations_refused&) = delete;
};

// Rewrites `text`, then a U+001A and `tail`, in UTF-16 in one call, with
// every allocation as large as 16 MiB refused: it writes what the text alone
// writes.
void writes_only_the_text(const std::string& text, const std::string& tail) {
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

// Enough lines for the call to rewrite on workers.
std::string lines_for_workers() {
    std::string text;
    while (text.size() < (std::size_t{3} << 20))
        text += "push 'a'\r\npush 'b'\r\npush '1'\r\nsubtract\r\n";
    return text;
}

// What follows the end of the text: 24 Mi units on one line and a few more
// lines.
const std::string long_tail = std::string(std::size_t{24} << 20, 'x') + "\npush 'c'\n";

TEST(MemoryRefused, NothingPastAUTF16ListingsEndTakesMemory) {
    writes_only_the_text(lines_for_workers(), long_tail);
}

// The same after a line of more than two pieces, which the call searched
// for the end as it went, and more lines: the end lies in the next such
// line, and is searched for from that line's start.
TEST(MemoryRefused, NothingPastAUTF16ListingsEndTakesMemoryAfterALongLine) {
    const std::string lines = lines_for_workers();
    writes_only_the_text(
        lines + std::string(std::size_t{1} << 20, 'w') + "\r\n" + lines + std::string(100000, 'x'),
        long_tail);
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

// A UTF-16 file streamed on the caller's thread alone, whose first piece of
// units cannot have the memory its rewrite takes, once: the file goes on in
// the byte form, read front to back, and comes out whole.
TEST(MemoryRefused, AUTF16FileAloneGoesOnInTheByteFormWhenAPieceHasNoRoom) {
    std::string text;
    while (text.size() < (std::size_t{1} << 20))
        text += "push 'a'\r\npush 'b'\r\npush '1'\r\nsubtract\r\n";
    const std::string file = testing::TempDir() + "units_refused.lst";
    std::ofstream(file, std::ios::binary) << le_mark + utf16_bytes(units_of(text), false);
    text_reader in;
    file_id id;
    ASSERT_TRUE(text_open_read(file.c_str(), in, id));
    listing_stream s;
    ASSERT_EQ(stream_begin(s, in, 65536, 1), read_status::ok);
    string_sink sink;
    text_encode_as(*sink.out, in.encoding);
    read_status status = read_status::ok;
    bool shim;
    {
        // The byte form of a piece of half a block of units is the first
        // allocation this large.
        const large_allocations_refused refused(40000, 1);
        shim = refused.shim;
        if (shim) status = stream_rewrite(s, *sink.out);
    }
    stream_end(s);
    text_close_read(in);
    std::remove(file.c_str());
    if (!shim) GTEST_SKIP() << "no fault shim preloaded";
    EXPECT_EQ(status, read_status::ok);
    EXPECT_TRUE(sink.take() == le_mark + utf16_bytes(units_of(run_filter(text)), false));
}

}  // namespace
