/* SPDX-License-Identifier: MIT */
/* A C program whose globals are named as the library's own code names its
 * internals: functions and data a C caller may well have of its own. Linked
 * with the static library, the program must build (the library defines no
 * global name but its interface's) and rewrite a listing with its own
 * globals still its own. Exit status 0 when all holds, 1 otherwise. */
#include <peephole.h>
#include <stdio.h>
#include <string.h>

/* Data named as the rules, the text layer and the plan name theirs. */
int unit_folds[3] = {1, 2, 3};
char operand_comma = ';';
const char* push_word = "not a push";
char quote = '"';
char text_lf = 'L';
unsigned most_threads = 99;
size_t stream_block_bytes = 7;
size_t no_cut = 5;

/* Functions named as the pass, the reader, the plan, the ring, the threads
 * and the signal guard name theirs. */
static int calls;
void on_signal(int sig) {
    calls += sig;
}
int text_read(int n) {
    return calls += n;
}
int rewrite_block(int n) {
    return calls += n;
}
int plan_for(int n) {
    return calls += n;
}
int ring_run(int n) {
    return calls += n;
}
int thread_count(void) {
    return calls += 1;
}
int lock_take(int n) {
    return calls += n;
}
int stream_begin(int n) {
    return calls += n;
}

int main(void) {
    static const char listing[] = "push 'a'\npush 'b'\nprint\npush '1'\nsubtract\n";
    static const char expected[] = "push 'a','b'\r\nprint\r\ndecrement\r\n";
    char out[256];
    size_t size = 0;
    int ok =
        peephole_rewrite(listing, sizeof listing - 1, out, sizeof out, &size) == PEEPHOLE_END &&
        size == strlen(expected) && memcmp(out, expected, size) == 0;
    if (!ok) fprintf(stderr, "c_names.c: peephole_rewrite did not write the listing expected\n");
    on_signal(1);
    text_read(1);
    rewrite_block(1);
    plan_for(1);
    ring_run(1);
    thread_count();
    lock_take(1);
    stream_begin(1);
    if (calls != 8 || unit_folds[2] != 3 || operand_comma != ';' ||
        strcmp(push_word, "not a push") != 0 || quote != '"' || text_lf != 'L' ||
        most_threads != 99 || stream_block_bytes != 7 || no_cut != 5) {
        fprintf(stderr, "c_names.c: the program's own globals are not its own\n");
        ok = 0;
    }
    return ok ? 0 : 1;
}
