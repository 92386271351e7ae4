// SPDX-License-Identifier: MIT
// The command-line run: argument rule, loading, rewriting and the code word.
#pragma once

#include "platform/file.h"

namespace peephole {

// Runs the filter for the argument list `argv` (argv[0] is the program) and
// returns the exit status. Prints at most one code word on standard output:
// "END" and a line break on success, "ERR_ST", "ERR_SIZE" (each with a line
// break) or "ERR_ED" (without one) on failure.
int peephole_run(int argc, const path_char* const* argv);

}  // namespace peephole
