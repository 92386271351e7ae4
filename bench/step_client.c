/* SPDX-License-Identifier: MIT */
/* The program's work written as a plain client of the library's stream: read
 * a part of the input, hand it to peephole_stream_rewrite with room for its
 * output, write what came out, again until the listing ends. bench/run.sh
 * times the program beside it, to show what reading a regular file front to
 * back on one thread, and the stream's copies in and out of its pieces,
 * cost against the program's own reads at offsets on its workers.
 *
 * usage: peephole_step_client IN OUT [WORKERS [PART]]
 *        8 workers and parts of 1 MiB unless told. Prints the code word of
 *        the stream's last answer; exits with 1 when it is not END. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "lib/peephole.h"

static int write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0) return 0;
        p += w;
        n -= (size_t)w;
    }
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fputs("usage: peephole_step_client IN OUT [WORKERS [PART]]\n", stderr);
        return 2;
    }
    const unsigned workers = argc > 3 ? (unsigned)strtoul(argv[3], NULL, 10) : 8;
    const size_t part = argc > 4 ? (size_t)strtoul(argv[4], NULL, 10) : (size_t)1 << 20;
    const int in = open(argv[1], O_RDONLY);
    const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* input = malloc(part);
    char* room = malloc(part);
    peephole_stream* s = peephole_stream_create();
    if (in < 0 || out < 0 || part == 0 || input == NULL || room == NULL || s == NULL ||
        peephole_stream_set_workers(s, workers) != PEEPHOLE_END) {
        fputs("peephole_step_client: cannot start\n", stderr);
        return 2;
    }
    size_t have = 0, at = 0;
    int ended = 0, code = PEEPHOLE_MORE;
    while (code == PEEPHOLE_MORE) {
        if (at == have && !ended) {
            const ssize_t n = read(in, input, part);
            if (n < 0) {
                fputs("peephole_step_client: cannot read\n", stderr);
                return 2;
            }
            ended = n == 0;
            have = (size_t)n;
            at = 0;
        }
        peephole_in i = {input + at, have - at, 0};
        peephole_out o = {room, part, 0};
        code = peephole_stream_rewrite(s, &o, &i, ended);
        at += i.pos;
        if (!write_all(out, room, o.pos)) {
            fputs("peephole_step_client: cannot write\n", stderr);
            return 2;
        }
    }
    puts(peephole_error_name(code));
    peephole_stream_free(s);
    free(input);
    free(room);
    return close(out) == 0 && code == PEEPHOLE_END ? 0 : 1;
}
