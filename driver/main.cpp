// SPDX-License-Identifier: MIT
#include "driver/run.h"

#ifdef _WIN32
// Wide arguments, so that paths outside the ANSI code page arrive unchanged.
int wmain(int argc, wchar_t** argv) {
    return peephole_run(argc, argv);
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
