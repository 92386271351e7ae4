// SPDX-License-Identifier: MIT
// In-memory benchmarks of the filter's stages, so that a change to one shows
// up on its own: loading a file, finding its lines, the rewrite pass with its
// writer on one thread, and the pass as the program runs it, through the
// stream's pipeline on several threads. Run by bench/run.sh; on its own:
//
//   build/bench/peephole_bench [--benchmark_filter=REGEX]
//
// Each listing is 16 MiB of the mix bench/run.sh uses (and, for the pass,
// of push lines alone); throughput is bytes of input a second. `rewrite`
// runs the pass as the program does, with the widest classifier the
// processor has; `rewrite_classifier/KIND/C` with each in turn.
//
// `pass_vs_copy/KIND/C` sets the pass against what a processor can do at
// all with the bytes: each iteration copies a 64 MiB listing with memcpy
// and then runs the pass over it, and the counter `x_copy` is the pass's
// time over the copy's, so that the figure holds from one machine, and one
// noisy moment, to the next. Its shapes are the mix, the mix with LF line
// breaks, long lines, push lines alone and no push lines at all; for the
// median and spread of the ratio:
//
//   taskset -c 3 build/bench/peephole_bench --benchmark_filter=pass_vs_copy
//       --benchmark_repetitions=7 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "bench/listing.h"
#include "pipeline/stream.h"
#include "rewrite/rewrite.h"
#include "text/lines.h"
#include "text/out.h"
#include "text/read.h"

using namespace peephole;

namespace {

constexpr std::size_t listing_bytes = std::size_t{16} << 20;

// The listings, by the benchmark's argument: the three kinds bench/run.sh
// writes, and one of nothing but "push 'x'" lines, the listing that merging
// has the most work on.
constexpr int all_push = 3;

std::string all_push_text(std::size_t bytes) {
    std::string text;
    text.reserve(bytes + 16);
    while (text.size() < bytes)
        text += "push 'x'\r\n";
    return text;
}

const std::string& listing(int kind) {
    static const std::string crlf = listing_text(listing_kind::crlf, listing_bytes);
    static const std::string lf = listing_text(listing_kind::lf, listing_bytes);
    static const std::string long_lines = listing_text(listing_kind::long_lines, listing_bytes);
    static const std::string pushes = all_push_text(listing_bytes);
    switch (kind) {
        case static_cast<int>(listing_kind::crlf):
            return crlf;
        case static_cast<int>(listing_kind::lf):
            return lf;
        case static_cast<int>(listing_kind::long_lines):
            return long_lines;
        default:
            break;
    }
    return pushes;
}

int kind_of(const benchmark::State& state) {
    return static_cast<int>(state.range(0));
}

void label(benchmark::State& state, std::size_t bytes) {
    static const char* const names[] = {"crlf", "lf", "long", "all-push"};
    state.SetLabel(names[state.range(0)]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// text_read_file on a listing in the page cache: the read and the first touch
// of every page of the block. The C library would otherwise keep the freed
// block for the next iteration, which the program, reading once, never
// sees; a fixed threshold makes every block a fresh mapping.
void load_file(benchmark::State& state) {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    const std::string& text = listing(kind_of(state));
    const std::string path = "peephole_bench_input.lst";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
        state.SkipWithError("cannot write the input listing");
        if (f != nullptr) std::fclose(f);
        return;
    }
    std::fclose(f);
    for (auto _ : state) {
        text_block block;
        file_id id;
        if (text_read_file(path.c_str(), block, id) != read_status::ok) {
            state.SkipWithError("cannot read the input listing");
            break;
        }
        benchmark::DoNotOptimize(block.text);
        text_free(block);
    }
    std::remove(path.c_str());
    label(state, text.size());
}

// Finding the lines of a loaded listing, end of input included.
void find_lines(benchmark::State& state) {
    const std::string& text = listing(kind_of(state));
    for (auto _ : state) {
        text_lines walk = text_lines_of(text_view(text.data(), text.size()));
        std::size_t lines = 0;
        text_line line;
        while (text_next_line(walk, line))
            ++lines;
        benchmark::DoNotOptimize(lines);
    }
    label(state, text.size());
}

// Runs `pass` over a loaded listing, writing to /dev/null through the
// program's own writer.
void time_pass(benchmark::State& state, void (*pass)(const text_block&, text_out&)) {
    const std::string& text = listing(kind_of(state));
    static text_out out;
    for (auto _ : state) {
        if (!text_open_write("/dev/null", file_id{}, out)) {
            state.SkipWithError("cannot open /dev/null");
            break;
        }
        pass(text_view(text.data(), text.size()), out);
        text_close(out);
    }
    label(state, text.size());
}

// The rewrite pass alone, into the stream's span.
void pass_into_stream(const text_block& text, text_out& out) {
    rewrite_pass(text, out.span);
}

// The rewrite pass on one thread.
void rewrite(benchmark::State& state) {
    time_pass(state, pass_into_stream);
}

// The rewrite pass on one thread with each classifier (the second argument:
// no vector instructions, SSE2, AVX2), so that what the wider ones buy shows; one
// the processor lacks is skipped.
void rewrite_classifier(benchmark::State& state) {
    const auto c = static_cast<pass_classifier>(state.range(1));
    if (!rewrite_select_classifier(c)) {
        state.SkipWithError("this processor lacks the classifier");
        return;
    }
    time_pass(state, pass_into_stream);
    rewrite_select_classifier(rewrite_default_classifier());
}

// What the program runs for a listing loaded whole: the stream's pipeline
// over the listing in memory, planned as the program plans it, on several
// threads where the machine has them.
void stream_pass(const text_block& text, text_out& out) {
    stream_rewrite_listing(text, out);
}

void rewrite_threads(benchmark::State& state) {
    time_pass(state, stream_pass);
}

// The shapes of pass_vs_copy, by its first argument.
enum class copy_shape { mixed, lf, long_lines, pushes_only, no_push };

// The mix with every push line left out: what the pass does with lines it
// only copies.
std::string no_push_text(std::size_t bytes) {
    listing_gen g = listing_gen_start(listing_kind::crlf);
    std::string text, lines;
    text.reserve(bytes + 64);
    while (text.size() < bytes) {
        lines.clear();
        listing_gen_line(g, lines);
        // A unit step's two lines come together; the second is kept.
        for (std::size_t at = 0; at < lines.size();) {
            const std::size_t end = lines.find('\n', at) + 1;
            const std::string_view line(lines.data() + at, end - at);
            if (line.find("push") == std::string_view::npos) text += line;
            at = end;
        }
    }
    return text;
}

const std::string& copy_listing(copy_shape shape) {
    constexpr std::size_t bytes = std::size_t{64} << 20;
    static std::string listings[5];
    std::string& text = listings[static_cast<int>(shape)];
    if (text.empty()) {
        switch (shape) {
            case copy_shape::mixed:
                text = listing_text(listing_kind::crlf, bytes);
                break;
            case copy_shape::lf:
                text = listing_text(listing_kind::lf, bytes);
                break;
            case copy_shape::long_lines:
                text = listing_text(listing_kind::long_lines, bytes);
                break;
            case copy_shape::pushes_only:
                text = all_push_text(bytes);
                break;
            case copy_shape::no_push:
                text = no_push_text(bytes);
                break;
        }
    }
    return text;
}

double seconds_since(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// The pass with one classifier against memcpy of the same listing, in the
// same iteration: the time reported is the pass's, and `x_copy` its ratio
// to the copy's.
void pass_vs_copy(benchmark::State& state) {
    static const char* const names[] = {"mixed", "lf", "long", "all-push", "no-push"};
    const auto shape = static_cast<copy_shape>(state.range(0));
    const auto c = static_cast<pass_classifier>(state.range(1));
    if (!rewrite_select_classifier(c)) {
        state.SkipWithError("this processor lacks the classifier");
        return;
    }
    const std::string& text = copy_listing(shape);
    const std::unique_ptr<char[]> copy(new char[text.size()]);
    std::memset(copy.get(), 0, text.size());
    static text_out out;
    // The pass alone: the text's end (text_view) is found as it is loaded.
    const text_block block = text_view(text.data(), text.size());
    double pass_secs = 0, copy_secs = 0;
    for (auto _ : state) {
        const auto copy_start = std::chrono::steady_clock::now();
        std::memcpy(copy.get(), text.data(), text.size());
        benchmark::ClobberMemory();
        copy_secs += seconds_since(copy_start);
        if (!text_open_write("/dev/null", file_id{}, out)) {
            state.SkipWithError("cannot open /dev/null");
            break;
        }
        const auto pass_start = std::chrono::steady_clock::now();
        rewrite_pass(block, out.span);
        text_close(out);
        const double secs = seconds_since(pass_start);
        pass_secs += secs;
        state.SetIterationTime(secs);
    }
    rewrite_select_classifier(rewrite_default_classifier());
    state.SetLabel(names[state.range(0)]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["x_copy"] = copy_secs > 0 ? pass_secs / copy_secs : 0;
    state.counters["copy_GBps"] =
        copy_secs > 0 ? static_cast<double>(state.iterations() * text.size()) / copy_secs / 1e9 : 0;
}

void kinds(benchmark::internal::Benchmark* b) {
    b->Arg(static_cast<int>(listing_kind::crlf))
        ->Arg(static_cast<int>(listing_kind::lf))
        ->Arg(static_cast<int>(listing_kind::long_lines))
        ->Unit(benchmark::kMillisecond);
}

void pass_kinds(benchmark::internal::Benchmark* b) {
    kinds(b);
    b->Arg(all_push);
}

BENCHMARK(load_file)->Apply(kinds)->UseRealTime();
BENCHMARK(find_lines)->Apply(kinds);
BENCHMARK(rewrite)->Apply(pass_kinds);
BENCHMARK(rewrite_classifier)
    ->ArgsProduct({{static_cast<int>(listing_kind::crlf), static_cast<int>(listing_kind::lf),
                    static_cast<int>(listing_kind::long_lines), all_push},
                   {static_cast<int>(pass_classifier::bytewise),
                    static_cast<int>(pass_classifier::sse2),
                    static_cast<int>(pass_classifier::avx2)}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(rewrite_threads)->Apply(pass_kinds)->UseRealTime();
BENCHMARK(pass_vs_copy)
    ->ArgsProduct(
        {{static_cast<int>(copy_shape::mixed), static_cast<int>(copy_shape::lf),
          static_cast<int>(copy_shape::long_lines), static_cast<int>(copy_shape::pushes_only),
          static_cast<int>(copy_shape::no_push)},
         {static_cast<int>(pass_classifier::bytewise), static_cast<int>(pass_classifier::sse2),
          static_cast<int>(pass_classifier::avx2)}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
