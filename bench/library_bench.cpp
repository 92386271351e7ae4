// SPDX-License-Identifier: MIT
// The C interface over 50 MiB of the mix bench/run.sh uses, in memory:
// peephole_rewrite in one call on the threads it plans, the same call on one
// thread, and a stream fed in parts of 64 KiB (and 4 KiB, and the whole
// listing at once) with output room of the same size, on one thread and
// with eight workers. Throughput is bytes of input a second. On Linux, the
// library_memory rows give the memory a fresh call or stream adds at its
// peak (the counter peak_added_MiB), one run a repetition.
//
//   build/bench/peephole_library_bench [--benchmark_filter=REGEX]
//
// The one-thread rows pin the benchmark's thread to the processor it is on,
// so that the call plans one thread as it would in a process given one
// processor; the stream rewrites on the caller's thread whatever it is
// given. Both write into one output buffer, touched before the timing
// starts, so that the rows compare the rewriting and not first touches of
// memory.
#include <benchmark/benchmark.h>

#ifdef __linux__
#include <malloc.h>
#include <sched.h>
#endif

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/listing.h"
#include "lib/peephole.h"

namespace {

constexpr std::size_t listing_bytes = std::size_t{50} << 20;

const std::string& listing() {
    static const std::string text = listing_text(listing_kind::crlf, listing_bytes);
    return text;
}

// The same listing in UTF-16LE with its mark, as Windows PowerShell 5.1
// writes it (the mix is ASCII: a unit for each byte).
const std::string& wide_listing() {
    static const std::string text = [] {
        std::string wide = "\xFF\xFE";
        wide.reserve(2 * listing().size() + 2);
        for (char c : listing()) {
            wide += c;
            wide += '\0';
        }
        return wide;
    }();
    return text;
}

std::vector<char>& output() {
    static std::vector<char> out(peephole_bound(wide_listing().size()), 1);
    return out;
}

void label(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * listing().size()));
}

// Keeps the calling thread on the processor it is on while it lives: a
// process of one processor, as far as the plan can tell.
struct one_processor {
#ifdef __linux__
    cpu_set_t was;
    bool pinned = false;
    one_processor() {
        const int cpu = sched_getcpu();
        if (cpu < 0 || sched_getaffinity(0, sizeof was, &was) != 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pinned = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~one_processor() {
        if (pinned) sched_setaffinity(0, sizeof was, &was);
    }
#endif
};

void rewrite_once(benchmark::State& state, const std::string& in = listing()) {
    std::vector<char>& out = output();
    for (auto _ : state) {
        std::size_t size = 0;
        if (peephole_rewrite(in.data(), in.size(), out.data(), out.size(), &size) != PEEPHOLE_END) {
            state.SkipWithError("the rewrite failed");
            break;
        }
        benchmark::DoNotOptimize(size);
    }
    label(state);
}

// One call, on the threads the plan gives 50 MiB on this machine.
void library_rewrite(benchmark::State& state) {
    rewrite_once(state);
}

void library_rewrite_one_thread(benchmark::State& state) {
    one_processor pin;
    rewrite_once(state);
}

// One call on the listing's UTF-16 twin: its throughput is of the UTF-8
// listing's bytes, so that the two rows compare as times.
void library_rewrite_utf16(benchmark::State& state) {
    rewrite_once(state, wide_listing());
}

// A stream fed parts of the first argument's size (0: the whole listing at
// once), with room of that size at a time, moving through the output buffer
// as a writer would through a file; on the caller's thread, pinned, or with
// the second argument's workers.
// Streams all of `in` through `s` into `out`, in parts of `part` bytes with
// room of as many, moving through `out` as a writer would through a file;
// sets `written` and returns the last answer.
int stream_through(peephole_stream* s, const std::string& in, std::vector<char>& out,
                   std::size_t part, std::size_t& written) {
    std::size_t taken = 0;
    written = 0;
    int code = PEEPHOLE_MORE;
    while (code == PEEPHOLE_MORE) {
        const std::size_t n = in.size() - taken < part ? in.size() - taken : part;
        const std::size_t room = out.size() - written < part ? out.size() - written : part;
        peephole_in i{in.data() + taken, n, 0};
        peephole_out o{out.data() + written, room, 0};
        code = peephole_stream_rewrite(s, &o, &i, taken + n == in.size());
        taken += i.pos;
        written += o.pos;
    }
    return code;
}

void stream_parts(benchmark::State& state, std::size_t part, unsigned workers) {
    const std::string& in = listing();
    std::vector<char>& out = output();
    if (part == 0) part = out.size();
    peephole_stream* s = peephole_stream_create();
    if (s == nullptr || peephole_stream_set_workers(s, workers) != PEEPHOLE_END) {
        state.SkipWithError("no stream");
        peephole_stream_free(s);
        return;
    }
    for (auto _ : state) {
        std::size_t written = 0;
        if (stream_through(s, in, out, part, written) != PEEPHOLE_END) {
            state.SkipWithError("the stream failed");
            break;
        }
        benchmark::DoNotOptimize(written);
    }
    peephole_stream_free(s);
    label(state);
}

void library_stream(benchmark::State& state) {
    one_processor pin;
    stream_parts(state, static_cast<std::size_t>(state.range(0)), 0);
}

void library_stream_workers(benchmark::State& state) {
    stream_parts(state, static_cast<std::size_t>(state.range(0)),
                 static_cast<unsigned>(state.range(1)));
}

#ifdef __linux__
// A figure of this process's memory in /proc/self/status, in KiB ("VmRSS",
// "VmHWM"); -1 when it cannot be read.
long status_kib(const char* key) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(key) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::atol(line.c_str() + prefix.size());
    return -1;
}

// The memory a fresh call or stream adds to the process at its peak, beyond
// the listing and the output buffer it is given (both touched before): the
// peak is reset before each run, so that each run's own is read (one run a
// repetition). The first argument is the listing (0 the mix, 1 its UTF-16
// twin), the second 0 for one call, else a stream with that many workers
// fed parts and room of 64 KiB. Reported in MiB, as the counter
// peak_added_MiB.
void library_memory(benchmark::State& state) {
    const std::string& in = state.range(0) == 0 ? listing() : wide_listing();
    std::vector<char>& out = output();
    const auto workers = static_cast<unsigned>(state.range(1));
    constexpr std::size_t part = 65536;
    double added = 0;
    for (auto _ : state) {
        // The memory the process has freed goes back to the system first, so
        // that what the run takes again counts as it would in a new process.
#ifdef __GLIBC__
        malloc_trim(0);
#endif
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = status_kib("VmRSS");
        int code = PEEPHOLE_END;
        std::size_t size = 0;
        if (workers == 0) {
            code = peephole_rewrite(in.data(), in.size(), out.data(), out.size(), &size);
        } else {
            peephole_stream* s = peephole_stream_create();
            code = s != nullptr ? peephole_stream_set_workers(s, workers) : PEEPHOLE_ERR_SIZE;
            if (code == PEEPHOLE_END) code = stream_through(s, in, out, part, size);
            peephole_stream_free(s);
        }
        const long peak = status_kib("VmHWM");
        if (code != PEEPHOLE_END || before < 0 || peak < 0) {
            state.SkipWithError("the rewrite failed, or no memory figures");
            break;
        }
        added = static_cast<double>(peak - before) / 1024;
        benchmark::DoNotOptimize(size);
    }
    state.counters["peak_added_MiB"] = added;
}
#endif

BENCHMARK(library_rewrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(library_rewrite_one_thread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(library_rewrite_utf16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(library_stream)
    ->Arg(65536)
    ->Arg(4096)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(library_stream_workers)->Args({65536, 8})->Unit(benchmark::kMillisecond)->UseRealTime();
#ifdef __linux__
BENCHMARK(library_memory)
    ->ArgsProduct({{0, 1}, {0, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
