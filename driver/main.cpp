// SPDX-License-Identifier: MIT
#include "driver/run.h"

#ifdef _WIN32
#include <cstdlib>

#include "platform/path_win32.h"

// Wide arguments, so that paths outside the ANSI code page arrive unchanged.
// The two paths of a run reach the system in the "\\?\" form when they are
// too long for the old limit, so that a listing of any path length is read
// and written whatever the system's long-path setting.
int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return peephole::peephole_run(argc, argv);
    wchar_t* input = peephole::system_path(argv[1]);
    wchar_t* output = peephole::system_path(argv[2]);
    const wchar_t* args[] = {argv[0], input != nullptr ? input : argv[1],
                             output != nullptr ? output : argv[2], nullptr};
    const int status = peephole::peephole_run(3, args);
    std::free(input);
    std::free(output);
    return status;
}
#else
#include <csignal>
#ifdef __GLIBC__
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#ifdef __GLIBC__
    // The threads allocate little: the reader grows the room of a long line,
    // and a thread frees what started it. Each thread that touches the heap
    // would get an arena of its own, with 64 MiB of address space reserved,
    // which counts against a limit on address space (ulimit -v) as if it
    // were used. One arena for all serves them as well. Set here, by the
    // program, before any of its threads runs: the heap is the process's,
    // which a library that rewrites in a caller's process leaves alone.
    mallopt(M_ARENA_MAX, 1);
#endif
    // A write to a pipe whose reader has gone is a failed write, reported
    // with the code word like any other, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    return peephole::peephole_run(argc, argv);
}
#endif
