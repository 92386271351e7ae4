// SPDX-License-Identifier: MIT
// Runs one command and reports its wall time and peak resident memory, for
// bench/run.sh: "SECONDS PEAK_KIB STATUS" on standard output.
//
// usage: peephole_measure [--stdout FILE | --pipe] -- PROGRAM [ARG...]
//   --stdout FILE  the command's standard output goes to FILE, created or cut
//                  to empty, as `PROGRAM > FILE` would send it; otherwise to
//                  /dev/null
//   --pipe         the command's standard output is a pipe, which this
//                  program reads to its end and drops, as `PROGRAM | cat >
//                  /dev/null` would
//
// The clock covers fork, the redirection, exec and the wait, so the command
// pays what a shell would charge it; cutting a large FILE to empty is part of
// `cat IN > OUT` just as cutting its output listing is part of the filter's
// run. The memory figure is the child's ru_maxrss as wait4 reports it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const char* out_path = "/dev/null";
    bool piped = false;
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "--stdout") == 0) {
        out_path = argv[i + 1];
        i += 2;
    } else if (i < argc && std::strcmp(argv[i], "--pipe") == 0) {
        piped = true;
        i += 1;
    }
    if (i >= argc || std::strcmp(argv[i], "--") != 0 || i + 1 >= argc) {
        std::fputs("usage: peephole_measure [--stdout FILE | --pipe] -- PROGRAM [ARG...]\n",
                   stderr);
        return 2;
    }
    int ends[2] = {-1, -1};
    if (piped && pipe(ends) != 0) {
        std::perror("peephole_measure: pipe");
        return 2;
    }
    char** command = argv + i + 1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("peephole_measure: fork");
        return 2;
    }
    if (child == 0) {
        if (piped) close(ends[0]);
        const int out = piped ? ends[1] : open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(126);
        close(out);
        execvp(command[0], command);
        _exit(127);
    }
    if (piped) {
        close(ends[1]);
        static char drop[1 << 16];
        while (read(ends[0], drop, sizeof drop) > 0) {
        }
        close(ends[0]);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) < 0) {
        std::perror("peephole_measure: wait4");
        return 2;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%.6f %ld %d\n", took.count(), usage.ru_maxrss, code);
    return 0;
}
