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
    if (argc != 3) return peephole_run(argc, argv);
    wchar_t* input = system_path(argv[1]);
    wchar_t* output = system_path(argv[2]);
    const wchar_t* args[] = {argv[0], input != nullptr ? input : argv[1],
                             output != nullptr ? output : argv[2], nullptr};
    const int status = peephole_run(3, args);
    std::free(input);
    std::free(output);
    return status;
}
#else
#include <csignal>

int main(int argc, char** argv) {
    // A write to a pipe whose reader has gone is a failed write, reported
    // with the code word like any other, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    return peephole_run(argc, argv);
}
#endif
