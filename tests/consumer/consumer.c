/* SPDX-License-Identifier: MIT */
/* A C program built against the installed library, as its users build
 * theirs: it rewrites a small listing in one call and as a stream fed and
 * drained a byte at a time, and compares both with the bytes the program
 * writes for that listing. Exit status 0 when all agree, 1 otherwise. */
#include <peephole.h>
#include <stdio.h>
#include <string.h>

static const char listing[] = "push 'a'\npush 'b'\nprint\npush '1'\nsubtract\n";
static const char expected[] = "push 'a','b'\r\nprint\r\ndecrement\r\n";

static int same(const char* how, const char* out, size_t size) {
    if (size == strlen(expected) && memcmp(out, expected, size) == 0) return 1;
    fprintf(stderr, "consumer.c: %s wrote %lu bytes, not the %lu expected\n", how,
            (unsigned long)size, (unsigned long)strlen(expected));
    return 0;
}

int main(void) {
    char out[256];
    size_t size = 0;
    int ok = 1;
#ifdef PEEPHOLE_EXPECTED_VERSION
    if (strcmp(peephole_version(), PEEPHOLE_EXPECTED_VERSION) != 0) {
        fprintf(stderr, "consumer.c: the library is version %s, not %s\n", peephole_version(),
                PEEPHOLE_EXPECTED_VERSION);
        ok = 0;
    }
#endif
    if (peephole_bound(sizeof listing - 1) > sizeof out) {
        fprintf(stderr, "consumer.c: the bound is larger than the room\n");
        return 1;
    }
    if (peephole_rewrite(listing, sizeof listing - 1, out, sizeof out, &size) != PEEPHOLE_END) {
        fprintf(stderr, "consumer.c: peephole_rewrite failed\n");
        ok = 0;
    } else if (!same("peephole_rewrite", out, size)) {
        ok = 0;
    }

    /* The stream: the input and the room each grow by one byte whenever
     * the stream has taken or filled what it was given. */
    peephole_stream* stream = peephole_stream_create();
    if (stream == NULL) {
        fprintf(stderr, "consumer.c: no stream\n");
        return 1;
    }
    peephole_in in = {listing, 0, 0};
    peephole_out room = {out, 0, 0};
    int status = PEEPHOLE_MORE;
    for (int calls = 0; status == PEEPHOLE_MORE && calls < 10000; calls++) {
        if (in.pos == in.size && in.size < sizeof listing - 1) in.size++;
        if (room.pos == room.size && room.size < sizeof out) room.size++;
        status = peephole_stream_rewrite(stream, &room, &in, in.size == sizeof listing - 1);
    }
    peephole_stream_free(stream);
    if (status != PEEPHOLE_END) {
        fprintf(stderr, "consumer.c: the stream ended with %d\n", status);
        ok = 0;
    } else if (!same("the stream", out, room.pos)) {
        ok = 0;
    }
    return ok ? 0 : 1;
}
