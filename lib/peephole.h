/* SPDX-License-Identifier: MIT */
/* peephole: the rewrite of stack-machine listings, called in process.
 *
 * A listing goes in as the bytes a listing file holds and comes out as the
 * bytes the peephole program writes for that file: runs of push lines merged
 * into one line, "push '1'" before "subtract" or "oldAdd" folded into
 * "decrement" or "increment", every other line copied through. The input is
 * Windows text (a CR LF pair is one line break, a lone CR is an ordinary
 * character, the first 0x1A byte ends it); every line break of the output is
 * CR LF.
 *
 * The first bytes tell the listing's encoding, as they tell the program. A
 * listing that starts with a UTF-16 byte-order mark (FF FE little-endian,
 * FE FF big-endian) is UTF-16 text: the rules read its characters as they
 * read bytes (the first U+001A ends it), and the output is in the same
 * encoding, the same mark first; every unit that is not rewritten comes out
 * as it came in, unpaired surrogates and an odd last byte included. A UTF-8
 * mark (EF BB BF) comes out first, and the first line is read without it.
 * Any other listing is bytes. A mark with no text after it holds no line.
 *
 * The library never prints, never ends the process, and touches no signal,
 * locale or other global state. Every function may be called from any
 * thread; a stream is used by one thread at a time, and any number of
 * streams may run at once. */
#ifndef PEEPHOLE_H
#define PEEPHOLE_H

#include <stddef.h>

#if defined(_WIN32) && defined(PEEPHOLE_SHARED_BUILD)
#define PEEPHOLE_API __declspec(dllexport)
#elif defined(_WIN32) && defined(PEEPHOLE_SHARED)
#define PEEPHOLE_API __declspec(dllimport)
#elif defined(__GNUC__) && defined(PEEPHOLE_SHARED_BUILD)
#define PEEPHOLE_API __attribute__((visibility("default")))
#else
#define PEEPHOLE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this header, the library's and the program's. A function
 * added to the interface raises the minor number; the header says in which
 * version each came (1.0.0 unless it says otherwise). */
#define PEEPHOLE_VERSION_MAJOR 1
#define PEEPHOLE_VERSION_MINOR 2
#define PEEPHOLE_VERSION_PATCH 0
#define PEEPHOLE_VERSION_NUMBER \
    (PEEPHOLE_VERSION_MAJOR * 10000 + PEEPHOLE_VERSION_MINOR * 100 + PEEPHOLE_VERSION_PATCH)
#define PEEPHOLE_VERSION_STRING "1.2.0"

/* What the calls answer. PEEPHOLE_END: the listing is rewritten whole.
 * PEEPHOLE_MORE: a stream wants more input or more output room.
 * PEEPHOLE_ERR_SIZE: the input holds no line (it is empty, or starts with
 * 0x1A), or memory could not be had: the program's "ERR_SIZE".
 * PEEPHOLE_ERR_ROOM: the output does not fit in the room given.
 * PEEPHOLE_ERR_ARG (since 1.2.0): the call was given arguments it cannot
 * take (a NULL stream, output or `output_size`, a position past its size,
 * a NULL buffer said to hold bytes, a setting out of its time); it took and
 * wrote nothing, and a stream is left as it was, the listing in progress
 * included. */
enum {
    PEEPHOLE_END = 0,
    PEEPHOLE_MORE = 1,
    PEEPHOLE_ERR_SIZE = -1,
    PEEPHOLE_ERR_ROOM = -2,
    PEEPHOLE_ERR_ARG = -3
};

/* The library's version, as "MAJOR.MINOR.PATCH": the program's version, and
 * PEEPHOLE_VERSION_STRING of the header it was built with. */
PEEPHOLE_API const char* peephole_version(void);

/* The same version as one number, PEEPHOLE_VERSION_NUMBER of the header the
 * library was built with: 10200 for 1.2.0. A caller compares it with the
 * header's to learn whether the library it runs with is as new as the one
 * it was built against. Since 1.2.0. */
PEEPHOLE_API unsigned peephole_version_number(void);

/* The name of an answer: "END", "MORE", "ERR_SIZE", "ERR_ROOM" or
 * "ERR_ARG", the program's code words where it has them; "UNKNOWN" for any
 * other number. Never NULL; the string is static. Since 1.2.0. */
PEEPHOLE_API const char* peephole_error_name(int code);

/* The most output any input of `input_size` bytes can give: room of this
 * size never makes peephole_rewrite answer PEEPHOLE_ERR_ROOM. Every input
 * byte comes out at most once, but an LF, which comes out as CR LF: the
 * bound is twice `input_size` (reached by a listing of bare LFs), or
 * SIZE_MAX where that does not fit in a size_t. It holds for UTF-16 too: a
 * unit comes out at most once, but an LF, which comes out as the two units
 * CR LF. */
PEEPHOLE_API size_t peephole_bound(size_t input_size);

/* Rewrites the listing of `input_size` bytes at `input` into the
 * `output_capacity` bytes at `output`, and sets `*output_size` to how many it
 * wrote. A large listing is rewritten on as many threads as it is worth, as
 * the program plans them (none below 2 MiB, then up to one for each
 * processor, eight at most), all of them ended before the call returns;
 * where threads or their memory cannot be had, the call rewrites on the
 * caller's thread. The call is a stream with as many workers as that plan
 * gives, handed the whole listing at once: its pieces are read where they
 * lie (those of a UTF-16 listing as long as a stream's byte pieces), and
 * their output is written straight into `output`, with the stream's room
 * (see peephole_stream_rewrite) held until the call returns.
 * Returns PEEPHOLE_END, PEEPHOLE_ERR_SIZE, or
 * PEEPHOLE_ERR_ROOM when the output does not fit (then nothing is promised
 * of `output`, and `*output_size` is 0). `input` may be NULL when
 * `input_size` is 0, and `output` when `output_capacity` is 0. The input
 * and the output must not overlap: the output is written while the input is
 * still being read. A NULL `output_size`, or a NULL buffer said to hold
 * bytes, is answered with PEEPHOLE_ERR_ARG. */
PEEPHOLE_API int peephole_rewrite(const void* input, size_t input_size, void* output,
                                  size_t output_capacity, size_t* output_size);

/* A listing rewritten as it comes, in pieces of any size. */
typedef struct peephole_stream peephole_stream;

/* A new stream, ready for a listing's first byte, with the fixed room it
 * keeps (see peephole_stream_rewrite), rewriting on the caller's thread (no
 * workers); NULL when no memory can be had. */
PEEPHOLE_API peephole_stream* peephole_stream_create(void);

/* Drops the listing in progress, if any, with whatever of it the stream
 * holds and has not written: the stream takes a new listing from its first
 * byte, and keeps its settings (its workers). Returns PEEPHOLE_END, or
 * PEEPHOLE_ERR_ARG for a NULL stream. Since 1.2.0. */
PEEPHOLE_API int peephole_stream_reset(peephole_stream* stream);

/* How many threads may rewrite the stream's listings besides the caller's:
 * 0, the default, rewrites on the caller's thread alone; N lets the stream
 * rewrite on up to N worker threads, as many as the listing and the parts
 * it comes in are worth, all of them ended before the call that ends the
 * listing returns (and by peephole_stream_reset and peephole_stream_free).
 * Where threads or their memory cannot be had, the stream goes on with
 * fewer, down to the caller's thread. The output is the same bytes
 * whatever the workers. Taken only before a listing's first byte (a new
 * stream, or after PEEPHOLE_END, PEEPHOLE_ERR_SIZE or a reset): while a
 * listing is in progress it answers PEEPHOLE_ERR_ARG and changes nothing.
 * Returns PEEPHOLE_END, or PEEPHOLE_ERR_ARG. Since 1.2.0. */
PEEPHOLE_API int peephole_stream_set_workers(peephole_stream* stream, unsigned workers);

/* Frees a stream and everything it holds; NULL is allowed. */
PEEPHOLE_API void peephole_stream_free(peephole_stream* stream);

/* The input a stream takes from: `size` bytes at `src`, of which those
 * before `pos` are taken. */
typedef struct {
    const void* src;
    size_t size;
    size_t pos;
} peephole_in;

/* The room a stream writes to: `size` bytes at `dst`, of which those before
 * `pos` are written. */
typedef struct {
    void* dst;
    size_t size;
    size_t pos;
} peephole_out;

/* Takes what it can of `input` from `input->pos` and writes what it can to
 * `output` from `output->pos`, moving both. `last` says that `input` holds
 * the end of the listing; once it is given, the calls that follow keep it
 * set until the listing ends, and once all of `input` is taken with it set,
 * the stream takes no more until it answers PEEPHOLE_END. Returns
 * PEEPHOLE_MORE while it wants more input (with `last` clear) or more
 * output room; called with `last` set, it returns PEEPHOLE_END once all of
 * the input is taken and all of its output written, or PEEPHOLE_ERR_SIZE:
 * the listing holds no line (all of the input is then taken), or memory
 * could not be had, at any call. Any split of the input and any output
 * room, down to one byte at a time, gives the same bytes as
 * peephole_rewrite. A 0x1A ends the text: it and all input after it are
 * taken and dropped. After PEEPHOLE_END or PEEPHOLE_ERR_SIZE the stream
 * takes a new listing from its first byte.
 *
 * Output comes as soon as the lines it depends on are whole. A stream
 * rewrites up to 64 KiB at a time, on the caller's thread, straight from
 * `input` straight into `output`, staging what does not fit. It holds about
 * 192 KiB: a 64 KiB carry for a line not yet whole, and a 128 KiB staging
 * for output that has no room yet. While a line longer than 64 KiB goes
 * through, it holds at most about twice that line's length besides (the
 * line, and then its output until it is written), and gives that room back
 * after it.
 *
 * A stream with workers (peephole_stream_set_workers) copies its input
 * into pieces of about 512 KiB, each cut at a line start, which its workers
 * rewrite side by side while the caller goes on, each into room of its own;
 * the calls write their output in order, and a call waits for a worker only
 * when it has nothing else to do. Output then comes a piece at a time, or
 * at the listing's end. Such a stream holds up to two pieces more than it
 * has workers, each with room for all it can write: about 1.5 MiB for
 * each (at eight workers, about 15 MiB); a line longer than a piece
 * goes through alone, with about twice its length, and gives the room back
 * after it. The caller's buffers are read and written only during a call.
 * A UTF-16 listing goes to the workers as its units, in pieces half as
 * long, which each worker decodes, rewrites and encodes itself; a long line
 * of it takes about three times its length while it goes through (its
 * units, their byte form and its output, twice as many bytes as the
 * units).
 *
 * The stream takes up to a mark's length of a listing's first bytes before
 * it is sure of the encoding, and writes a mark once the listing is known
 * to hold text. A UTF-16 listing is decoded 16 KiB of text at a time, and
 * its output encoded as it goes out; for that the stream has about 112 KiB
 * more with its first UTF-16 listing, and keeps it until it is freed (when
 * it cannot be had, the call answers PEEPHOLE_ERR_SIZE).
 *
 * The input and the output of a call must not overlap: the stream writes
 * the output while it still reads the input. What it keeps of the input
 * between calls it copies, so the caller may reuse its buffers after each
 * call.
 *
 * A NULL `input` is an input of nothing. A NULL `stream` or `output`, a
 * position past its size, or a NULL buffer said to hold bytes is answered
 * with PEEPHOLE_ERR_ARG, taking and writing nothing, and the stream goes on
 * with its listing as if the call had not been made. */
PEEPHOLE_API int peephole_stream_rewrite(peephole_stream* stream, peephole_out* output,
                                         peephole_in* input, int last);

#ifdef __cplusplus
}
#endif

#endif
