// SPDX-License-Identifier: MIT
#include "driver/run.h"

#ifdef _WIN32
// Wide arguments, so that paths outside the ANSI code page arrive unchanged.
int wmain(int argc, wchar_t** argv) {
    return peephole_run(argc, argv);
}
#else
int main(int argc, char** argv) {
    return peephole_run(argc, argv);
}
#endif
