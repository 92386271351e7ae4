// SPDX-License-Identifier: MIT
// A stream with workers whose threads cannot all be started, with the fault
// shim preloaded: it goes on with the workers it has, down to none, and
// writes exactly what one call writes, in bytes and in UTF-16; and so does a
// file streamed on threads whose worker cannot be started.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pipeline/engine.h"
#include "pipeline/stream.h"
#include "platform/thread.h"
#include "tests/run_filter.h"

using namespace peephole;

namespace {

void nothing(void*) {}

// Refuses every thread from the one after the next `started` on (or only
// `count` of them, where it is not 0), until it goes out of scope. The shim
// counts the calls it is asked about over the whole process: one refused
// call, which it logs with its number, tells where the count stands.
struct threads_refused {
    std::string log = testing::TempDir() + "threads_refused.log";
    bool shim = false;

    explicit threads_refused(unsigned started, unsigned count = 0) {
        std::remove(log.c_str());
        setenv("FAULT_LOG", log.c_str(), 1);
        setenv("FAULT_COUNT", "0", 1);
        setenv("FAULT_AT", "1", 1);
        setenv("FAULT_CALL", "pthread_create", 1);
        os_thread t;
        if (thread_start(t, nothing, nullptr)) {
            thread_join(t);
            return;
        }
        std::ifstream in(log);
        std::string call;
        unsigned long n = 0;
        shim = static_cast<bool>(in >> call >> n);
        setenv("FAULT_AT", std::to_string(n + 1 + started).c_str(), 1);
        setenv("FAULT_COUNT", std::to_string(count).c_str(), 1);
    }
    ~threads_refused() {
        unsetenv("FAULT_CALL");
        unsetenv("FAULT_LOG");
        std::remove(log.c_str());
    }
    threads_refused(const threads_refused&) = delete;
    threads_refused& operator=(const threads_refused&) = delete;
};

struct answer {
    int code;
    std::string bytes;
};

// Streams `in` through `e` in parts of `part` bytes, with as much room.
answer streamed(engine& e, const std::string& in, std::size_t part) {
    std::string out;
    std::vector<char> room(part);
    for (std::size_t from = 0;;) {
        const std::size_t to = std::min(in.size(), from + part);
        engine_in i{in.data() + from, to - from, 0};
        const bool last = to == in.size();
        for (;;) {
            engine_out o{room.data(), room.size(), 0};
            const int code = engine_step(e, o, i, last);
            out.append(room.data(), o.pos);
            if (code != engine_more) return {code, out};
            if (!last && i.pos == i.size) break;
        }
        from = to;
    }
}

// An engine of three workers in pieces of 64 bytes, so that a listing of a
// few KiB is cut into many; nullptr when it cannot be had.
engine* engine_with_small_pieces() {
    engine* e = engine_create();
    if (e != nullptr && (!engine_set_workers(*e, 3) || !engine_set_piece_bytes(*e, 64))) {
        engine_free(e);
        e = nullptr;
    }
    return e;
}

std::string utf16le(const std::string& bytes) {
    std::string wide = "\xFF\xFE";
    for (char c : bytes) {
        wide += c;
        wide += '\0';
    }
    return wide;
}

TEST(ThreadsRefused, AStreamGoesOnWithTheWorkersItHas) {
    std::string listing;
    for (int i = 0; i < 400; ++i)
        listing += i % 5 == 0 ? "push '1'\r\nsubtract\r\n" : "push 'v" + std::to_string(i) + "'\n";
    for (const std::string& in : {listing, utf16le(listing)}) {
        std::vector<char> buf(4 * in.size() + 64);
        std::size_t size = 0;
        ASSERT_EQ(engine_rewrite(in.data(), in.size(), buf.data(), buf.size(), size), engine_end);
        const std::string whole(buf.data(), size);
        // None started, one, and two of the three wanted.
        for (unsigned started : {0u, 1u, 2u}) {
            SCOPED_TRACE(testing::Message() << started << " of the workers started");
            engine* e = engine_with_small_pieces();
            ASSERT_NE(e, nullptr);
            answer a;
            {
                const threads_refused refused(started);
                if (!refused.shim) {
                    engine_free(e);
                    GTEST_SKIP() << "no fault shim preloaded";
                }
                a = streamed(*e, in, 100);
            }
            engine_free(e);
            EXPECT_EQ(a.code, engine_end);
            EXPECT_TRUE(a.bytes == whole);
        }
    }
}

// A stream asks for as many threads as it has workers, and no more: with
// all of them started, the next one it would ask for is refused, and none
// is.
TEST(ThreadsRefused, AStreamAsksForNoThreadBeyondItsWorkers) {
    std::string in;
    for (int i = 0; i < 400; ++i)
        in += "push 'v" + std::to_string(i) + "'\n";
    const unsigned workers = thread_count_up_to(3);
    engine* e = engine_with_small_pieces();
    ASSERT_NE(e, nullptr);
    answer a;
    int faults = 0;  // the probe's, which tells where the count stands, and any after it
    {
        const threads_refused refused(workers);
        if (!refused.shim) {
            engine_free(e);
            GTEST_SKIP() << "no fault shim preloaded";
        }
        a = streamed(*e, in, 100);
        engine_free(e);
        std::ifstream log(refused.log);
        for (std::string line; std::getline(log, line);)
            ++faults;
    }
    EXPECT_EQ(a.code, engine_end);
    EXPECT_EQ(faults, 1) << "a thread asked for beyond " << workers << " workers";
}

// One call over a UTF-16 listing large enough for workers, whose pieces
// find the text's end and copy their output into the caller's room: with
// none of its workers started, or one, it writes what it writes with all;
// in room for two thirds of the output, or a byte short, nothing goes past
// the room.
TEST(ThreadsRefused, OneCallGoesOnWithTheWorkersItHas) {
    std::string listing;
    for (int i = 0; listing.size() < (std::size_t{3} << 20); ++i)
        listing += i % 5 == 0 ? "push '1'\r\nsubtract\r\n" : "push 'v" + std::to_string(i) + "'\n";
    listing += std::string("\x1A") + "push 'after the end'\n";
    const std::string in = utf16le(listing);
    std::vector<char> buf(4 * in.size() + 64);
    std::size_t whole = 0;
    ASSERT_EQ(engine_rewrite(in.data(), in.size(), buf.data(), buf.size(), whole), engine_end);
    const std::string want(buf.data(), whole);
    for (unsigned started : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << started << " of the workers started");
        int code;
        std::size_t size = 0;
        std::fill(buf.begin(), buf.end(), '\0');
        {
            const threads_refused refused(started);
            if (!refused.shim) GTEST_SKIP() << "no fault shim preloaded";
            code = engine_rewrite(in.data(), in.size(), buf.data(), buf.size(), size);
        }
        EXPECT_EQ(code, engine_end);
        EXPECT_TRUE(std::string(buf.data(), size) == want);
        for (const std::size_t short_room : {whole / 3 * 2, whole - 1}) {
            std::fill(buf.begin(), buf.end(), '\xEE');
            {
                const threads_refused refused(started);
                code = engine_rewrite(in.data(), in.size(), buf.data(), short_room, size);
            }
            EXPECT_EQ(code, engine_err_room);
            EXPECT_TRUE(std::all_of(buf.begin() + static_cast<std::ptrdiff_t>(short_room),
                                    buf.end(), [](char c) { return c == '\xEE'; }))
                << "bytes written past " << short_room << " bytes of room";
        }
    }
}

// A file streamed on threads whose one worker cannot be started, though the
// source's thread can: the writer, with no worker to hand it pieces, is
// woken by each piece the source publishes, and rewrites and writes it.
TEST(ThreadsRefused, AFileStreamedWithItsWorkerRefusedIsWrittenWhole) {
    std::string listing;
    for (int i = 0; listing.size() < (std::size_t{1} << 20); ++i)
        listing += i % 5 == 0 ? "push '1'\r\nsubtract\r\n" : "push 'v" + std::to_string(i) + "'\n";
    const std::string file = testing::TempDir() + "worker_refused.lst";
    std::ofstream(file, std::ios::binary) << listing;
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "loaded whole" : "streamed");
        string_sink sink;
        read_status status;
        {
            const threads_refused refused(0, 1);
            if (!refused.shim) GTEST_SKIP() << "no fault shim preloaded";
            text_reader in;
            file_id id;
            ASSERT_TRUE(text_open_read(file.c_str(), in, id));
            listing_stream s;
            ASSERT_EQ(stream_begin(s, in, 4096, 2), read_status::ok);
            if (whole) {
                ASSERT_EQ(stream_load(s), read_status::ok);
            }
            status = stream_rewrite(s, *sink.out);
            stream_end(s);
            text_close_read(in);
        }
        EXPECT_EQ(status, read_status::ok);
        EXPECT_TRUE(sink.take() == run_filter(listing));
    }
    std::remove(file.c_str());
}

}  // namespace
