// SPDX-License-Identifier: MIT
// A listing streamed from its file in blocks, on several threads, must be
// written exactly as one pass over the whole listing writes it, whatever the
// block size and the number of threads: lines run past blocks, runs and folds
// straddle them, and a 0x1A may end the text anywhere.
#include "pipeline/stream.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#endif
#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/run.h"
#include "pipeline/plan.h"
#include "pipeline/ring.h"
#include "platform/thread.h"
#include "tests/encoded.h"
#include "tests/filter.h"
#include "tests/fresh_folder.h"
#include "tests/listings.h"

using namespace peephole;

using namespace std::string_literals;

namespace {

namespace fs = std::filesystem;

// How a listing reaches the pipeline: streamed from its file, loaded whole
// first (as for an output written directly), or given in memory.
enum class way { streamed, loaded };

// What the program writes for the file, in blocks of `block` bytes rewritten
// on `threads` threads.
std::string streamed(const fs::path& file, std::size_t block, unsigned threads,
                     way how = way::streamed) {
    text_reader in;
    file_id id;
    EXPECT_TRUE(text_open_read(file.c_str(), in, id));
    listing_stream s;
    string_sink sink;
    text_out& out = *sink.out;
    EXPECT_EQ(stream_begin(s, in, block, threads), read_status::ok);
    if (how == way::loaded) {
        EXPECT_EQ(stream_load(s), read_status::ok);
        EXPECT_TRUE(in.at_end);
    }
    EXPECT_EQ(stream_rewrite(s, out), read_status::ok);
    stream_end(s);
    text_close_read(in);
    return sink.take();
}

// The fixtures and listings drawn from lines whose neighbours matter, long
// lines among them, and a 0x1A now and then.
std::vector<std::string> listings() {
    std::vector<std::string> all = ::listings(long_lines, 5, 12, 30);
    all.push_back(
        "push 'a'\npush 'b'\x1A"
        "push 'c'\n");
    all.push_back("push '1'\r\n\x1Asubtract\r\n");
    return all;
}

// What the program must write: one pass over the text, up to its first 0x1A.
std::string one_pass(const std::string& bytes) {
    const text_block text = text_view(bytes.data(), bytes.size());
    return run_filter(std::string_view(text.text, text.size));
}

TEST(Stream, EveryBlockSizeWritesWhatOnePassWrites) {
    const fs::path file = fresh_path();
    for (const std::string& in : listings()) {
        // No text at all ends the run before anything is streamed.
        if (text_view(in.data(), in.size()).size == 0) continue;
        SCOPED_TRACE("input: " + in);
        put_file(file, in);
        const std::string whole = one_pass(in);
        static const unsigned threads[] = {1, 2, 5};
        // Every size up to past the longest line, then a sample of larger ones.
        // Streamed or loaded whole first, in turn, so that each way meets
        // every number of threads.
        for (std::size_t block = 1; block <= in.size() + 1; block += block < 600 ? 1 : 97) {
            const way how = block / 3 % 2 == 0 ? way::streamed : way::loaded;
            ASSERT_EQ(streamed(file, block, threads[block % 3], how), whole)
                << "blocks of " << block << (how == way::loaded ? ", loaded" : "");
        }
    }
    fs::remove(file);
}

// A listing of many blocks keeps every slot of the ring busy, and lines much
// longer than a block make it grow and shrink back.
TEST(Stream, EveryNumberOfThreadsWritesWhatOnePassWrites) {
    std::mt19937 rng(3);
    const std::vector<std::string> lines = {"push 'a'",
                                            "push 'bc'",
                                            "push '1'",
                                            "subtract",
                                            "oldAdd",
                                            "load 'v'",
                                            "push x",
                                            "",
                                            long_push,
                                            long_line,
                                            std::string(40000, 'w'),
                                            "push '" + std::string(30000, 'q') + "'"};
    std::string in;
    while (in.size() < (std::size_t{1} << 20))
        in += generated(rng, lines, 100) + "\n";
    const fs::path file = fresh_path();
    put_file(file, in);
    const std::string whole = one_pass(in);
    for (unsigned threads = 1; threads <= 8; ++threads)
        for (std::size_t block : {std::size_t{1000}, std::size_t{4096}, std::size_t{65536}})
            for (const way how : {way::streamed, way::loaded})
                ASSERT_EQ(streamed(file, block, threads, how), whole)
                    << "blocks of " << block << " on " << threads << " threads"
                    << (how == way::loaded ? ", loaded" : "");
    fs::remove(file);
}

// How far the first look around a place a block past a piece's start reaches
// on either side, when a listing is read at offsets (pipeline/source_file.cpp).
constexpr std::size_t look = 4096;

// A listing of `count` pieces of exactly `block` bytes, each ending with a
// line break, read at offsets in pieces of a block, each ending where the
// next one starts. Each piece starts with a line of `first` characters and
// ends with a line of `last` characters after one longer than the look, so
// the only line break near each cut lies `last` + 1 bytes before it and the
// line after it ends `first` bytes after it: across the look's edges on both
// sides as they vary. Lines of 8 characters or more are push lines, which
// the state at the cut merges: "push '1'" and "subtract" where both are 8,
// which fold across the cut; with `push_filler`, the line before the last is
// a push line too, whose run the state carries. The listing starts with a shorter piece, so
// that the two blocks read front to back first end half-way into the second
// line of a piece, and reading at offsets starts at that piece's start.
std::string pieces_of(std::size_t block, std::size_t count, std::size_t first, std::size_t last,
                      bool push_filler = false) {
    const auto line = [](std::size_t n, const char* eight) {
        if (n == 8) return std::string(eight);
        return n < 8 ? std::string(n, 'b') : "push '" + std::string(n - 7, 'p') + "'";
    };
    const std::string head = line(first, "subtract") + "\nload 'v'\n";
    const std::string tail = line(last, "push '1'") + "\n";
    const auto filler = [&](std::size_t n) {
        return push_filler ? "push '" + std::string(n - 8, 'f') + "'\n"
                           : "load " + std::string(n - 6, 'f') + "\n";
    };
    std::string all = filler(block - first - 5 - tail.size()) + tail;
    for (std::size_t i = 0; i < count; ++i)
        all += head + filler(block - head.size() - tail.size()) + tail;
    return all;
}

#ifdef __linux__
// The bytes this process has read from files so far, as /proc/self/io counts
// them (every thread's reads, at offsets or not); -1 where it is not told.
std::int64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t n = 0;
    while (io >> key >> n)
        if (key == "rchar:") return n;
    return -1;
}
#endif

// A large regular file on threads is read at offsets, each piece ending at
// the first cut the look around its place finds. Wherever the only line
// break near that place lies, whatever the line after it, the listing comes
// out as one pass writes it; and where both lie within the look, the look
// is all that is read besides the pieces: a second, wider look, or reading
// front to back, would read the file again.
TEST(Stream, ReadAtOffsetsWritesWhatOnePassWritesWhereverTheLineBreakNearACutLies) {
    constexpr std::size_t block = 3 * look;
    constexpr std::size_t count = 16;
    const std::size_t lasts[] = {0, 1, 2, 3, 7, 8, 9, look - 3, look - 2, look - 1, look, look + 1};
    const std::size_t firsts[] = {1, 8, 9, look - 2, look - 1, look, look + 1};
    const fs::path file = fresh_path();
    for (const std::size_t last : lasts) {
        for (const std::size_t first : firsts) {
            SCOPED_TRACE("the last line of a piece " + std::to_string(last) + " bytes, the first " +
                         std::to_string(first));
            const std::string in = pieces_of(block, count, first, last);
            put_file(file, in);
            const std::string whole = one_pass(in);
            for (const unsigned threads : {2u, 3u}) {
#ifdef __linux__
                const std::int64_t before = bytes_read();
#endif
                ASSERT_TRUE(streamed(file, block, threads) == whole)
                    << "on " << threads << " threads";
#ifdef __linux__
                const std::int64_t read = bytes_read() - before;
                // The bytes after the cut where reading at offsets starts
                // are read twice, and a look of `look` bytes either side of
                // each cut besides.
                const std::int64_t once =
                    static_cast<std::int64_t>(in.size() + 2 * block + (count + 2) * 2 * look);
                const bool fold = first == 8 && last == 8;
                if (before >= 0 && last + 2 <= look && first < look && !fold) {
                    EXPECT_LE(read, once) << "on " << threads << " threads";
                }
#endif
            }
        }
    }
    fs::remove(file);
}

// A 0x1A inside a piece read at its offset ends the listing there: at the
// piece's first byte or its last, in the look around its end or around its
// start, elsewhere in it, or as the file's last byte, in the last piece,
// which is read with no look after it.
TEST(Stream, A1AInAPieceReadAtItsOffsetEndsTheListingThere) {
    constexpr std::size_t block = 3 * look;
    const std::string in = pieces_of(block, 16, 9, 9);
    // A cut deep in the file, where the pieces are read at offsets.
    const std::size_t cut = in.size() - 8 * block;
    const std::size_t places[] = {cut - block,    cut - block + 1, cut - look - 1, cut - look,
                                  cut - look + 1, cut - 2,         cut - 1,        cut,
                                  cut + 1,        cut + look - 1,  cut + look,     cut - block / 2,
                                  in.size() - 1};
    const fs::path file = fresh_path();
    for (const std::size_t at : places) {
        SCOPED_TRACE("a 0x1A at " + std::to_string(at));
        std::string bytes = in;
        bytes[at] = '\x1A';
        put_file(file, bytes);
        const std::string whole = one_pass(bytes);
        for (const unsigned threads : {2u, 3u})
            ASSERT_TRUE(streamed(file, block, threads) == whole) << "on " << threads << " threads";
    }
    fs::remove(file);
}

// What the program's stream writes for a UTF-16 file, in blocks of `block`
// bytes on `threads` threads, and how far its reader read the file front to
// back (`front`), which reads at offsets do not move.
std::string streamed_units(const fs::path& file, std::size_t block, unsigned threads,
                           std::int64_t& front) {
    text_reader in;
    file_id id;
    EXPECT_TRUE(text_open_read(file.c_str(), in, id));
    EXPECT_TRUE(is_utf16(in.encoding));
    listing_stream s;
    string_sink sink;
    text_encode_as(*sink.out, in.encoding);
    EXPECT_EQ(stream_begin(s, in, block, threads), read_status::ok);
    EXPECT_EQ(stream_rewrite(s, *sink.out), read_status::ok);
    front = in.file_offset;
    stream_end(s);
    text_close_read(in);
    return sink.take();
}

// A large UTF-16 file on three workers or more is read at offsets too, as
// its units, each piece ending at the last cut the lines decoded before its
// place find: its pieces are of half a block of units, `look` bytes of which
// are the first look. Wherever the line break before the last line there lies, across the
// look's edge, with that line folding with the next one or not, after a
// push line or not, the listing comes out as one pass writes it, in either
// byte order, and the reader reads no more of it front to back than its
// first slot.
TEST(Stream, UnitsReadAtOffsetsWriteWhatOnePassWritesWhereverTheLineBreakBeforeACutLies) {
    // Pieces of `chars` characters: twice as many bytes, half a block.
    constexpr std::size_t chars = 3 * look / 2;
    constexpr std::size_t block = 4 * chars;
    constexpr std::size_t count = 16;
    const std::size_t edge = look / 2;  // the first look, in characters
    const std::size_t lasts[] = {0, 1, 8, 9, edge - 3, edge - 2, edge - 1, edge, edge + 1};
    const fs::path file = fresh_path();
    for (const bool big : {false, true}) {
        for (const std::size_t last : lasts) {
            for (const std::size_t first : {std::size_t{1}, std::size_t{8}}) {
                for (const bool pushes : {false, true}) {
                    SCOPED_TRACE("the last line of a piece " + std::to_string(last) +
                                 " characters, the first " + std::to_string(first) +
                                 (big ? ", big-endian" : "") +
                                 (pushes ? ", after a push line" : ""));
                    // A first piece a character short of the others, so
                    // that the first slot, read front to back, ends a
                    // character into a piece, and every place after it is
                    // at a piece's end.
                    const std::string text = std::string(first + 3, 'q') + "\n" +
                                             pieces_of(chars, count, first, last, pushes);
                    const std::string mark = big ? be_mark : le_mark;
                    put_file(file, mark + utf16_bytes(units_of(text), big));
                    const std::string want = mark + utf16_bytes(units_of(run_filter(text)), big);
                    for (const unsigned threads : {3u, 4u}) {
                        std::int64_t front = 0;
                        ASSERT_TRUE(streamed_units(file, block, threads, front) == want)
                            << "on " << threads << " threads";
                        EXPECT_LT(front, static_cast<std::int64_t>(2 * block)) << threads;
                    }
                }
            }
        }
    }
    fs::remove(file);
}

// A mixed UTF-16 listing of every rule's lines, large enough to be read at
// offsets in blocks of a few KiB: each piece starts in the state the lines
// before its cut leave (a merged line open or not, taking appends or not),
// and the listing comes out as one pass writes it, most of it read at offsets.
TEST(Stream, UnitsReadAtOffsetsStartEachPieceInTheStateBeforeIt) {
    std::mt19937 rng(11);
    std::string text;
    while (text.size() < 300000) {
        text += generated(rng, rule_lines.mixed, 400);
        text += generated(rng, rule_lines.unit_heavy, 400);
    }
    const std::string plain = run_filter(text);
    const fs::path file = fresh_path();
    for (const bool big : {false, true}) {
        const std::string mark = big ? be_mark : le_mark;
        put_file(file, mark + utf16_bytes(units_of(text), big));
        const std::string want = mark + utf16_bytes(units_of(plain), big);
        for (const std::size_t block : {std::size_t{4096}, std::size_t{20000}}) {
            for (const unsigned threads : {3u, 5u}) {
                std::int64_t front = 0;
                ASSERT_TRUE(streamed_units(file, block, threads, front) == want)
                    << "blocks of " << block << " on " << threads << " threads"
                    << (big ? ", big-endian" : "");
                EXPECT_LT(front, static_cast<std::int64_t>(text.size() / 2));
            }
        }
    }
    fs::remove(file);
}

// A U+001A inside a piece of units read at its offset ends the listing
// there: at the piece's first unit or its last, in the look before its end,
// elsewhere in it, or as the file's last unit; so does a unit whose bytes
// hold 0x1A but which is no U+001A, nowhere.
TEST(Stream, AU001AInUnitsReadAtTheirOffsetEndsTheListingThere) {
    constexpr std::size_t chars = 3 * look / 2;
    const std::string text = pieces_of(chars, 16, 9, 9);
    const std::size_t cut = text.size() - 8 * chars;  // where pieces are read at offsets
    const std::size_t places[] = {
        cut - chars, cut - chars + 1, cut - look / 2 - 1, cut - look / 2, cut - 2, cut - 1,
        cut,         cut + 1,         text.size() - 1};
    const fs::path file = fresh_path();
    for (const bool big : {false, true}) {
        const std::string mark = big ? be_mark : le_mark;
        for (const std::size_t at : places) {
            SCOPED_TRACE("a U+001A at " + std::to_string(at) + (big ? ", big-endian" : ""));
            std::u16string units = units_of(text);
            units[at] = u'\x1A';
            put_file(file, mark + utf16_bytes(units, big));
            const std::string want =
                mark + utf16_bytes(units_of(run_filter(text.substr(0, at))), big);
            std::int64_t front = 0;
            for (const unsigned threads : {3u, 4u})
                ASSERT_TRUE(streamed_units(file, 4 * chars, threads, front) == want)
                    << "on " << threads << " threads";
        }
        // U+1A00 (E1 A8 80) in a filler line before the cut and after it.
        std::string with = text;
        for (const std::size_t at : {cut + 100, cut - 100})
            with.replace(at, 1, "\xE1\xA8\x80");
        put_file(file, mark + utf16_bytes(units_of(with), big));
        const std::string want = mark + utf16_bytes(units_of(run_filter(with)), big);
        std::int64_t front = 0;
        EXPECT_TRUE(streamed_units(file, 4 * chars, 3, front) == want) << "U+1A00";
    }
    fs::remove(file);
}

// What the pipeline writes for a listing given in memory.
std::string over(const std::string& in, std::size_t block, unsigned threads) {
    listing_stream s;
    string_sink sink;
    stream_over(s, text_view(in.data(), in.size()), block, threads);
    EXPECT_EQ(stream_rewrite(s, *sink.out), read_status::ok);
    stream_end(s);
    return sink.take();
}

// A listing in memory is cut where it lies, into pieces of every size, on
// every number of threads, and the pieces are written as one pass writes
// the whole; the plan the program makes for its size does the same.
TEST(Stream, AListingInMemoryInEveryPieceSizeWritesWhatOnePassWrites) {
    for (const std::string& in : listing_texts(short_lines, 7, 100, 40)) {
        const std::string whole = run_filter(in);
        SCOPED_TRACE("input: " + in);
        for (std::size_t block : {std::size_t{1}, std::size_t{9}, std::size_t{40}})
            for (unsigned threads : {1u, 2u, 5u})
                ASSERT_EQ(over(in, block, threads), whole)
                    << "pieces of " << block << " on " << threads << " threads";
        std::size_t block;
        unsigned threads;
        stream_plan(static_cast<std::int64_t>(in.size()), block, threads);
        ASSERT_EQ(over(in, block, threads), whole) << "as planned";
    }
}

// The plan: no thread below the size where one pass is sooner done, then a
// few threads up to a few tens of MiB, then as many threads as there are
// blocks, up to the processors; never a block of nothing.
TEST(Stream, ThePlanFitsTheListing) {
    const unsigned most = thread_count_up_to(most_threads);
    const std::int64_t sizes[] = {-1,
                                  0,
                                  1,
                                  static_cast<std::int64_t>(whole_listing_bytes) - 1,
                                  static_cast<std::int64_t>(whole_listing_bytes),
                                  static_cast<std::int64_t>(mid_listing_bytes) - 1,
                                  static_cast<std::int64_t>(mid_listing_bytes),
                                  std::int64_t{200} << 20};
    for (const std::int64_t size : sizes) {
        SCOPED_TRACE(size);
        std::size_t block;
        unsigned threads;
        stream_plan(size, block, threads);
        EXPECT_GE(block, 1u);
        EXPECT_GE(threads, 1u);
        EXPECT_LE(threads, most);
        if (size >= 0 && static_cast<std::size_t>(size) < whole_listing_bytes) {
            EXPECT_EQ(threads, 1u);
            EXPECT_TRUE(block > static_cast<std::size_t>(size) || block == small_block_bytes)
                << "read whole in the first block, or a small block at a time";
        } else if (size > 0) {
            if (static_cast<std::size_t>(size) < mid_listing_bytes) {
                EXPECT_LE(threads, mid_threads);
            }
            EXPECT_LE(block, stream_block_bytes);
            EXPECT_LE(threads, static_cast<std::size_t>(size) / block + 1);
        }
    }
}

// The plan for each size and number of processors, and for a listing whole
// in memory, whatever the machine the tests run on.
TEST(Stream, ThePlanForEachSizeAndProcessorCount) {
    constexpr std::int64_t mib = std::int64_t{1} << 20;
    struct Case {
        const char* why;
        std::int64_t size;
        unsigned processors;
        unsigned threads;
        std::size_t block;
    };
    const Case cases[] = {
        {"a pipe: every processor, the usual block", -1, 8, 8, stream_block_bytes},
        {"a tiny listing is read whole in the first block", 100, 8, 1, 101},
        {"an empty one still has a block of one byte", 0, 8, 1, 1},
        {"below the whole-listing size: no thread, small blocks", mib, 8, 1, small_block_bytes},
        {"a few MiB: a few threads in mid-size blocks", 5 * mib, 8, mid_threads, mid_block_bytes},
        {"a few MiB on two processors", 5 * mib, 2, 2, mid_block_bytes},
        {"a large listing: every processor", 50 * mib, 8, 8, stream_block_bytes},
        {"a large listing on one processor", 50 * mib, 1, 1, stream_block_bytes},
        {"no processor counted is one", 50 * mib, 0, 1, stream_block_bytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const pipeline_plan plan = plan_for(c.size, c.processors);
        EXPECT_EQ(plan.threads, c.threads);
        EXPECT_EQ(plan.block, c.block);
    }
    struct Loaded {
        const char* why;
        std::size_t size;
        pipeline_plan planned;
        pipeline_plan want;
    };
    const Loaded loaded[] = {
        {"no more threads than pieces", 300 << 10, {128 << 10, 4}, {128 << 10, 3}},
        {"enough pieces for every thread", 5 << 20, {128 << 10, 4}, {128 << 10, 4}},
        {"one thread takes the listing as one piece", 300 << 10, {128 << 10, 1}, {300 << 10, 1}},
        {"a listing of one piece takes one thread", 100, {128 << 10, 4}, {100, 1}},
        {"an empty listing is one piece of one byte's block", 0, {128 << 10, 4}, {1, 1}},
    };
    for (const Loaded& c : loaded) {
        SCOPED_TRACE(c.why);
        const pipeline_plan plan = plan_in_memory(c.size, c.planned);
        EXPECT_EQ(plan.threads, c.want.threads);
        EXPECT_EQ(plan.block, c.want.block);
    }
}

// The processors counted are those the process may run on: narrowed to one,
// and to two where it has two, the count follows.
TEST(Stream, TheThreadCountHonoursTheProcessAffinity) {
#if defined(__linux__)
    cpu_set_t was;
    ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
    for (const int want : {1, 2}) {
        if (CPU_COUNT(&was) < want) break;
        cpu_set_t fewer;
        CPU_ZERO(&fewer);
        for (int cpu = 0, have = 0; have < want; ++cpu)
            if (CPU_ISSET(cpu, &was)) {
                CPU_SET(cpu, &fewer);
                ++have;
            }
        ASSERT_EQ(sched_setaffinity(0, sizeof fewer, &fewer), 0);
        EXPECT_EQ(thread_count(), static_cast<unsigned>(want));
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof was, &was), 0);
#elif defined(_WIN32)
    DWORD_PTR was = 0;
    DWORD_PTR system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &was, &system));
    DWORD_PTR fewer = 0;
    for (const unsigned want : {1u, 2u}) {
        const DWORD_PTR left = was & ~fewer;
        if (left == 0) break;
        fewer |= left & (~left + 1);
        ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), fewer));
        EXPECT_EQ(thread_count(), want);
    }
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), was));
#else
    GTEST_SKIP() << "no way to narrow the process's processors here";
#endif
}

// Before the output is looked at, the first block tells an input with no text
// in it; a file that ends within the first block is whole there.
TEST(Stream, FirstBlock) {
    struct Case {
        const char* why;
        std::string in;
        std::string first;
        bool whole;
    };
    const Case cases[] = {
        {"an empty file", "", "", true},
        {"0x1A first",
         "\x1A"
         "abc\n",
         "", true},
        {"the text ends at 0x1A",
         "ab\x1A"
         "cdefgh",
         "ab", true},
        {"a file longer than a block", "abcdefgh", "abcd", false},
        {"a file of exactly a block", "abcd", "abcd", false},
    };
    const fs::path file = fresh_path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        put_file(file, c.in);
        text_reader in;
        file_id id;
        ASSERT_TRUE(text_open_read(file.c_str(), in, id));
        EXPECT_TRUE(id.known);
        listing_stream s;
        EXPECT_EQ(stream_begin(s, in, 4, 2), read_status::ok);
        const text_block first = stream_first(s);
        EXPECT_EQ(std::string(first.text, first.size), c.first);
        EXPECT_EQ(in.at_end, c.whole);
        stream_end(s);
        text_close_read(in);
    }
    fs::remove(file);
}

// A worker rewrites each piece as it is published, with no writer taking it:
// the writer, asking without taking, finds one piece after another done,
// though the worker had gone back to waiting after the piece before.
TEST(Stream, AWorkerRewritesEachPieceAsItIsPublished) {
    stream_slot slot{};
    ring r;
    r.slots = &slot;
    r.slot_count = 1;
    std::atomic<std::size_t> rewritten{0};
    r.own = ring_rewrite{[](void* state, std::size_t, stream_slot&) {
                             ++*static_cast<std::atomic<std::size_t>*>(state);
                         },
                         &rewritten};
    ASSERT_TRUE(ring_start(r, 1));
    if (r.started == 0) {
        ring_stop(r);
        GTEST_SKIP() << "no thread for the worker";
    }
    for (std::size_t seq = 0; seq < 3; ++seq) {
        slot.p = piece{"x\n", 2, -1, pass_state{}, seq == 2};
        ring_publish(r, slot);
        bool mine = true;
        bool ready = false;
        for (int waited = 0; waited < 10000 && !(ready = ring_oldest(r, false, mine)); ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(ready) << "piece " << seq << " not rewritten after 10 s";
        EXPECT_FALSE(mine);
        if (!ready) break;
        ring_wrote(r);
    }
    ring_stop(r);
    EXPECT_EQ(rewritten, r.written);
}

// A file cut shorter while it is read must give only bytes that were in it:
// what is read is the start of the old contents, never the zeros a read that
// meets the cut can see.
struct cutter {
    fs::path file;
    std::uintmax_t size;
    bool cut_ok = true;
};

void cut_file(void* p) {
    cutter& c = *static_cast<cutter*>(p);
    std::error_code ec;
    fs::resize_file(c.file, c.size, ec);
    c.cut_ok = !ec;
}

TEST(Stream, AFileThatShrinksWhileReadGivesOnlyItsBytes) {
    std::string bytes;
    std::mt19937 rng(9);
    while (bytes.size() < (std::size_t{4} << 20))
        bytes += "push '" + std::to_string(rng()) + "'\n";
    const fs::path file = fresh_path();
    for (int round = 0; round < 20; ++round) {
        put_file(file, bytes);
        text_reader in;
        file_id id;
        ASSERT_TRUE(text_open_read(file.c_str(), in, id));
        cutter c{file, 1000 + rng() % (bytes.size() - 2000)};
        os_thread t;
        ASSERT_TRUE(thread_start(t, cut_file, &c));
        std::vector<char> got(bytes.size() + 1);
        std::size_t size = 0;
        while (!in.at_end)
            size +=
                text_read(in, got.data() + size, std::min<std::size_t>(4096, got.size() - size));
        thread_join(t);
        text_close_read(in);
        if (!c.cut_ok) GTEST_SKIP() << "the file cannot be cut while it is open";
        ASSERT_FALSE(in.failed);
        ASSERT_EQ(std::string(got.data(), size), bytes.substr(0, size)) << "round " << round;
    }
    fs::remove(file);
}

// A listing of several blocks, given as both paths, is read to its end from
// the old file while the new one is written beside it.
TEST(Stream, BothPathsNamingOneFileOfManyBlocks) {
    std::mt19937 rng(1);
    const std::vector<std::string> lines = {"push 'a'", "push '1'", "subtract", "load 'v'", ""};
    std::string in;
    while (in.size() < 3 * stream_block_bytes)
        in += generated(rng, lines, 50) + "\n";
    const fs::path file = fresh_path();
    put_file(file, in);
    const path_char* argv[] = {file.c_str(), file.c_str(), file.c_str()};
    EXPECT_EQ(peephole_run(3, argv), 0);
    EXPECT_EQ(contents(file), one_pass(in));
    fs::remove(file);
}

#ifdef __linux__
// A read error after the first block ends the listing with read_failed,
// whether it is streamed, loaded whole or only read through; one past a 0x1A
// is never reached, as nothing after the 0x1A is read. The input is the
// process's own memory, read through /proc/self/mem: some pages of listing
// text and then a hole where reads fail.
TEST(Stream, AReadErrorAfterTheFirstBlockIsReportedUnlessA1AComesFirst) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t text = 64 * page;
    const std::size_t hole = 16 * page;
    void* map =
        mmap(nullptr, text + hole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char* bytes = static_cast<char*>(map);
    for (std::size_t i = 0; i < text; ++i)
        bytes[i] = "push 'a'\n"[i % 9];
    // The hole is an empty file's pages, which fail to read, rather than
    // no mapping at all: another thread's mapping (a stack, a block) could
    // otherwise land in it and be read as text.
    const int empty = open("/tmp", O_TMPFILE | O_RDWR, 0600);
    if (empty < 0) GTEST_SKIP() << "no unnamed file to map";
    ASSERT_NE(mmap(bytes + text, hole, PROT_READ, MAP_SHARED | MAP_FIXED, empty, 0), MAP_FAILED);
    close(empty);
    // Without a 0x1A, then with one in the last page before the hole.
    for (const read_status want : {read_status::read_failed, read_status::ok}) {
        if (want == read_status::ok) bytes[text - page / 2] = 0x1A;
        for (int way = 0; way < 3; ++way) {
            SCOPED_TRACE(way);
            const int fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
            if (fd < 0) GTEST_SKIP() << "no /proc/self/mem";
            ASSERT_EQ(lseek(fd, reinterpret_cast<off_t>(bytes), SEEK_SET),
                      reinterpret_cast<off_t>(bytes));
            text_reader in;
            in.file = fd;
            listing_stream s;
            ASSERT_EQ(stream_begin(s, in, 4096, 2), read_status::ok);
            string_sink sink;
            text_out& out = *sink.out;
            const read_status end = way == 0   ? stream_rewrite(s, out)
                                    : way == 1 ? stream_load(s)
                                               : stream_drain(s);
            EXPECT_EQ(end, want);
            if (want == read_status::ok && way == 1) {
                EXPECT_EQ(stream_first(s).size, text - page / 2);
            }
            stream_end(s);
            text_close_read(in);
        }
    }
    munmap(bytes, text + hole);
}

// Reading stops at the 0x1A itself: a pipe whose writer keeps it open after
// the 0x1A, with more bytes behind it, ends the input with no further read.
// The pipe does not block, so a further read would fail rather than wait.
TEST(Stream, NothingAfterThe1AIsRead) {
    for (const std::string& sent : {"push 'a'\n\x1A"s, "push 'a'\n\x1Apush 'b'\n"s}) {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
        ASSERT_EQ(write(ends[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
        text_reader in;
        in.file = ends[0];
        char buf[64];
        EXPECT_EQ(text_read(in, buf, sizeof buf), 9u);
        EXPECT_TRUE(in.at_end);
        EXPECT_FALSE(in.failed);
        EXPECT_EQ(std::string(buf, 9), "push 'a'\n");
        // A stream over it ends within its first block, however small.
        ASSERT_EQ(write(ends[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
        text_reader again;
        again.file = ends[0];
        listing_stream s;
        ASSERT_EQ(stream_begin(s, again, 4, 2), read_status::ok);
        string_sink sink;
        EXPECT_EQ(stream_rewrite(s, *sink.out), read_status::ok);
        EXPECT_EQ(sink.take(), "push 'a'\r\n");
        stream_end(s);
        close(ends[1]);
        text_close_read(in);
    }
}
#endif

}  // namespace
