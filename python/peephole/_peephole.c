/* SPDX-License-Identifier: MIT */
/* peephole._peephole: the C interface of lib/peephole.h for Python.
 *
 * Every rewrite runs with the GIL released, so that threads rewrite at
 * once: the input is read in place through the buffer protocol (its export
 * held, so that a bytearray cannot move meanwhile), and the output goes
 * straight into the bytes object that is returned, which no other thread
 * can see before it is done. A bytes object is made with room for the most
 * the input can give and cut to what was written; the memory it was given
 * beyond that was never touched, and the cut gives it back. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/peephole.h"

/* peephole.Error and peephole.EmptyListing, from peephole._errors. */
static PyObject* error_type;
static PyObject* empty_type;

/* How many of a listing's first bytes tell whether it holds a line: a
 * UTF-16 mark and one unit. */
#define HEAD_BYTES 4

/* Whether a listing whose first bytes are the `n` at `head` (HEAD_BYTES, or
 * all of it when it is shorter) holds no line. A listing holds no line when
 * nothing, or a 0x1A (U+001A), follows its mark: so its first bytes alone
 * answer as it would, and the library is asked with them. A memory error
 * is the other cause of PEEPHOLE_ERR_SIZE; this tells the two apart. */
static int holds_no_line(const char* head, size_t n) {
    char out[2 * HEAD_BYTES];
    size_t written = 0;
    return peephole_rewrite(head, n, out, sizeof out, &written) == PEEPHOLE_ERR_SIZE;
}

/* Raises the exception for the library's answer `answer`: EmptyListing for
 * PEEPHOLE_ERR_SIZE when the listing holds no line, else Error, with the
 * answer's name as its code. */
static void raise_answer(int answer, int no_line) {
    PyObject* type = error_type;
    const char* message;
    switch (answer) {
        case PEEPHOLE_ERR_SIZE:
            if (no_line) {
                type = empty_type;
                message =
                    "the listing holds no line (it is empty, a byte-order mark alone, or "
                    "starts with 0x1A)";
            } else {
                message = "memory could not be had for the rewrite";
            }
            break;
        case PEEPHOLE_ERR_ROOM:
            message = "the output did not fit in its room";
            break;
        case PEEPHOLE_ERR_ARG:
            message = "the library refused the call's arguments";
            break;
        default:
            message = "the library gave an answer this module does not know";
            break;
    }
    PyObject* exc = PyObject_CallFunction(type, "ss", peephole_error_name(answer), message);
    if (exc != NULL) {
        PyErr_SetObject(type, exc);
        Py_DECREF(exc);
    }
}

/* Takes a read-only view of a bytes-like object, or raises TypeError. */
static int get_input(PyObject* obj, Py_buffer* view) {
    if (PyObject_GetBuffer(obj, view, PyBUF_SIMPLE) == 0) return 0;
    if (PyErr_ExceptionMatches(PyExc_BufferError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "a contiguous bytes-like object is required, not '%.100s'",
                     Py_TYPE(obj)->tp_name);
    }
    return -1;
}

/* A new bytes object of `size` bytes, their contents not set. */
static PyObject* new_bytes(size_t size) {
    if (size > (size_t)PY_SSIZE_T_MAX) return PyErr_NoMemory();
    return PyBytes_FromStringAndSize(NULL, (Py_ssize_t)size);
}

/* Gives `*out` room for at least `want` bytes, keeping its first `used`
 * ones: half as much again as its room at least, so that a listing's
 * output grown a call at a time is copied a few times only. */
static int grow_bytes(PyObject** out, size_t used, size_t want) {
    size_t room = (size_t)PyBytes_GET_SIZE(*out);
    size_t next = room <= (size_t)PY_SSIZE_T_MAX / 3 * 2 ? room + room / 2 : (size_t)PY_SSIZE_T_MAX;
    if (next < want) next = want;
    if (next < 64) next = 64;
    if (next > (size_t)PY_SSIZE_T_MAX || next <= used) {
        Py_CLEAR(*out);
        PyErr_NoMemory();
        return -1;
    }
    return _PyBytes_Resize(out, (Py_ssize_t)next);
}

/* The room a stream call is first given for `size` bytes of input: what
 * they can give, and a little for a line that the stream held from before
 * and that they end. When the stream has more for it, the room grows. */
static size_t stream_room(size_t size) {
    const size_t bound = peephole_bound(size);
    return bound <= SIZE_MAX - 1024 ? bound + 1024 : SIZE_MAX;
}

/* Gives the `size` bytes at `src` to the stream, `last` set when they end
 * the listing, and returns the output they make ready: all of it, in `room`
 * bytes first, grown as the stream asks for more. Sets `*answer` to the stream's last
 * answer: PEEPHOLE_MORE (all of the input taken), PEEPHOLE_END (the listing
 * ended) or an error, when NULL is returned and nothing is raised yet. NULL
 * with an exception set when the output's memory could not be had; the
 * stream then holds part of the listing, which the caller drops. */
static PyObject* run_stream(peephole_stream* stream, const char* src, size_t size, int last,
                            size_t room, int* answer) {
    PyObject* out = new_bytes(room);
    if (out == NULL) return NULL;
    peephole_in in = {src, size, 0};
    size_t used = 0;
    for (;;) {
        peephole_out room = {PyBytes_AS_STRING(out), (size_t)PyBytes_GET_SIZE(out), used};
        const size_t taken = in.pos;
        int got;
        Py_BEGIN_ALLOW_THREADS got = peephole_stream_rewrite(stream, &room, &in, last);
        Py_END_ALLOW_THREADS const int moved = room.pos > used || in.pos > taken;
        used = room.pos;
        *answer = got;
        if (got != PEEPHOLE_MORE) break;
        const int full = used == room.size;
        /* Without `last`, a stream that has taken all of the input and did
         * not fill its room has written all that is ready. */
        if (!last && in.pos == in.size && !full) break;
        /* More room, when it filled what it had; and when a call moved
         * nothing, which only room can change. */
        if ((full || !moved) && grow_bytes(&out, used, used + 1) < 0) return NULL;
    }
    if (*answer != PEEPHOLE_MORE && *answer != PEEPHOLE_END) {
        Py_DECREF(out);
        return NULL;
    }
    if (_PyBytes_Resize(&out, (Py_ssize_t)used) < 0) return NULL;
    return out;
}

/* A whole listing through a stream of its own: for a listing whose bound
 * is more memory than can be had at once. Its output starts in room of a
 * quarter of its size and grows as it needs. */
static PyObject* rewrite_streamed(const Py_buffer* in) {
    peephole_stream* stream = peephole_stream_create();
    if (stream == NULL) return PyErr_NoMemory();
    int answer = PEEPHOLE_END;
    PyObject* out = run_stream(stream, in->buf, (size_t)in->len, 1, (size_t)in->len / 4, &answer);
    peephole_stream_free(stream);
    if (out == NULL && !PyErr_Occurred())
        raise_answer(answer,
                     holds_no_line(in->buf, (size_t)(in->len < HEAD_BYTES ? in->len : HEAD_BYTES)));
    return out;
}

PyDoc_STRVAR(rewrite_doc,
             "rewrite(data, /)\n--\n\n"
             "Rewrite a whole listing: the bytes of a listing file in, exactly the bytes\n"
             "the peephole program writes for that file out.\n\n"
             "data is any bytes-like object (bytes, bytearray, memoryview, mmap), read in\n"
             "place without a copy. A large listing is rewritten on as many threads as it\n"
             "is worth, as the program plans them; the GIL is released meanwhile, so other\n"
             "threads run, and rewrite at once.\n\n"
             "Raises EmptyListing when the listing holds no line, Error when memory could\n"
             "not be had, TypeError when data is not bytes-like.");

static PyObject* rewrite(PyObject* module, PyObject* arg) {
    (void)module;
    Py_buffer in;
    if (get_input(arg, &in) < 0) return NULL;
    const size_t size = (size_t)in.len;
    const size_t room = peephole_bound(size);
    PyObject* out = new_bytes(room);
    if (out == NULL) {
        PyErr_Clear();
        out = rewrite_streamed(&in);
        PyBuffer_Release(&in);
        return out;
    }
    size_t written = 0;
    int answer;
    Py_BEGIN_ALLOW_THREADS answer =
        peephole_rewrite(in.buf, size, PyBytes_AS_STRING(out), room, &written);
    Py_END_ALLOW_THREADS if (answer != PEEPHOLE_END) {
        Py_DECREF(out);
        raise_answer(answer, answer == PEEPHOLE_ERR_SIZE &&
                                 holds_no_line(in.buf, size < HEAD_BYTES ? size : HEAD_BYTES));
        PyBuffer_Release(&in);
        return NULL;
    }
    PyBuffer_Release(&in);
    if (_PyBytes_Resize(&out, (Py_ssize_t)written) < 0) return NULL;
    return out;
}

PyDoc_STRVAR(library_version_doc,
             "library_version()\n--\n\n"
             "The C library's version, as \"MAJOR.MINOR.PATCH\": peephole_version().");

static PyObject* library_version(PyObject* module, PyObject* unused) {
    (void)module;
    (void)unused;
    return PyUnicode_FromString(peephole_version());
}

/* peephole.Rewriter: a stream, used by one thread at a time (its lock), and
 * the first bytes of the listing in progress, which tell a listing of no
 * line from a memory error when the stream answers PEEPHOLE_ERR_SIZE. */
typedef struct {
    PyObject_HEAD peephole_stream* stream;
    PyThread_type_lock lock;
    unsigned int workers;
    char head[HEAD_BYTES];
    size_t head_size;
} rewriter;

static void rewriter_lock(rewriter* r) {
    if (PyThread_acquire_lock(r->lock, NOWAIT_LOCK)) return;
    Py_BEGIN_ALLOW_THREADS PyThread_acquire_lock(r->lock, WAIT_LOCK);
    Py_END_ALLOW_THREADS
}

static PyObject* rewriter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static char* names[] = {"workers", NULL};
    Py_ssize_t workers = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|n:Rewriter", names, &workers)) return NULL;
    if (workers < 0 || (size_t)workers > UINT_MAX) {
        PyErr_Format(PyExc_ValueError, "workers must be from 0 to %u, not %zd", UINT_MAX, workers);
        return NULL;
    }
    rewriter* r = (rewriter*)type->tp_alloc(type, 0);
    if (r == NULL) return NULL;
    r->workers = (unsigned int)workers;
    r->lock = PyThread_allocate_lock();
    r->stream = peephole_stream_create();
    if (r->lock == NULL || r->stream == NULL) {
        Py_DECREF(r);
        return PyErr_NoMemory();
    }
    const int answer = peephole_stream_set_workers(r->stream, r->workers);
    if (answer != PEEPHOLE_END) {
        Py_DECREF(r);
        raise_answer(answer, 0);
        return NULL;
    }
    return (PyObject*)r;
}

static void rewriter_dealloc(rewriter* r) {
    peephole_stream_free(r->stream);
    if (r->lock != NULL) PyThread_free_lock(r->lock);
    Py_TYPE(r)->tp_free((PyObject*)r);
}

/* Gives a chunk to the stream, with its lock held; `last` ends the
 * listing. After an error, the stream takes a new listing. */
static PyObject* rewriter_feed(rewriter* r, const Py_buffer* chunk, int last) {
    const size_t size = (size_t)chunk->len;
    rewriter_lock(r);
    size_t keep = HEAD_BYTES - r->head_size;
    if (keep > size) keep = size;
    memcpy(r->head + r->head_size, chunk->buf, keep);
    r->head_size += keep;
    int answer = PEEPHOLE_MORE;
    PyObject* out = run_stream(r->stream, chunk->buf, size, last, stream_room(size), &answer);
    const int no_line = out == NULL && !PyErr_Occurred() && answer == PEEPHOLE_ERR_SIZE &&
                        holds_no_line(r->head, r->head_size);
    if (out == NULL || answer == PEEPHOLE_END) {
        r->head_size = 0;
        if (out == NULL) peephole_stream_reset(r->stream);
    }
    PyThread_release_lock(r->lock);
    if (out == NULL && !PyErr_Occurred()) raise_answer(answer, no_line);
    return out;
}

PyDoc_STRVAR(rewriter_rewrite_doc,
             "rewrite(chunk, /)\n--\n\n"
             "Take the next part of the listing, of any size, and return the output that\n"
             "is ready: the rewrite of every line that no later part can change.\n\n"
             "chunk is any bytes-like object. Raises Error when memory could not be had,\n"
             "after which the rewriter takes a new listing; TypeError when chunk is not\n"
             "bytes-like.");

static PyObject* rewriter_rewrite(rewriter* r, PyObject* arg) {
    Py_buffer chunk;
    if (get_input(arg, &chunk) < 0) return NULL;
    PyObject* out = rewriter_feed(r, &chunk, 0);
    PyBuffer_Release(&chunk);
    return out;
}

PyDoc_STRVAR(rewriter_finish_doc,
             "finish(chunk=b'', /)\n--\n\n"
             "Take the last part of the listing, end it, and return the rest of the\n"
             "output. The rewriter then takes a new listing from its first byte.\n\n"
             "Raises EmptyListing when the listing held no line and Error when memory\n"
             "could not be had; either way the rewriter then takes a new listing.");

static PyObject* rewriter_finish(rewriter* r, PyObject* args) {
    PyObject* arg = NULL;
    if (!PyArg_ParseTuple(args, "|O:finish", &arg)) return NULL;
    static char nothing[1];
    Py_buffer chunk = {.buf = nothing, .len = 0};
    if (arg != NULL && get_input(arg, &chunk) < 0) return NULL;
    PyObject* out = rewriter_feed(r, &chunk, 1);
    if (arg != NULL) PyBuffer_Release(&chunk);
    return out;
}

PyDoc_STRVAR(rewriter_reset_doc,
             "reset()\n--\n\n"
             "Drop the listing in progress, and what the rewriter holds of it: it takes a\n"
             "new listing from its first byte, with the same workers.");

static PyObject* rewriter_reset(rewriter* r, PyObject* unused) {
    (void)unused;
    rewriter_lock(r);
    peephole_stream_reset(r->stream);
    r->head_size = 0;
    PyThread_release_lock(r->lock);
    Py_RETURN_NONE;
}

static PyMethodDef rewriter_methods[] = {
    {"rewrite", (PyCFunction)rewriter_rewrite, METH_O, rewriter_rewrite_doc},
    {"finish", (PyCFunction)rewriter_finish, METH_VARARGS, rewriter_finish_doc},
    {"reset", (PyCFunction)rewriter_reset, METH_NOARGS, rewriter_reset_doc},
    {NULL, NULL, 0, NULL},
};

static PyMemberDef rewriter_members[] = {
    {"workers", T_UINT, offsetof(rewriter, workers), READONLY,
     "How many threads may rewrite besides the caller's, as given."},
    {NULL, 0, 0, 0, NULL},
};

PyDoc_STRVAR(rewriter_doc,
             "Rewriter(workers=0)\n--\n\n"
             "A listing rewritten as it comes, in parts of any size, down to one byte:\n"
             "the parts' outputs joined are exactly the bytes rewrite() gives for the\n"
             "whole listing.\n\n"
             "    r = peephole.Rewriter()\n"
             "    out = r.rewrite(part) + r.rewrite(more) + r.finish()\n\n"
             "workers: how many threads may rewrite besides the caller's; 0 rewrites on\n"
             "the caller's thread alone, N on up to N more, as many as the listing and\n"
             "the parts it comes in are worth. The output is the same bytes whatever the\n"
             "workers. The GIL is released while a part is rewritten. A rewriter holds\n"
             "about 192 KiB, and a line longer than 64 KiB for as long as it goes through;\n"
             "with workers, about 1.5 MiB more for each, and its output comes a piece of\n"
             "about 512 KiB at a time.\n"
             "One thread uses it at a time: a call from another waits for it.");

static PyTypeObject rewriter_type = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "peephole.Rewriter",
    .tp_basicsize = sizeof(rewriter),
    .tp_dealloc = (destructor)rewriter_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = rewriter_doc,
    .tp_methods = rewriter_methods,
    .tp_members = rewriter_members,
    .tp_new = rewriter_new,
};

/* The part of a file read, and the room its output is written from, at a
 * time by _pump: large enough that a system call costs little beside the
 * rewrite of what it moves, small enough to stay a few MiB whatever the
 * file's size. */
#define PUMP_BYTES (1 << 20)

/* Writes all of the `n` bytes at `p` to `fd`, the GIL released; a signal
 * that stops the write lets Python's handler run first. -1 with errno set
 * when a write fails, -2 when the handler raised. */
static int write_all(PyThreadState** ts, int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            PyEval_RestoreThread(*ts);
            const int raised = PyErr_CheckSignals();
            *ts = PyEval_SaveThread();
            if (raised < 0) return -2;
            continue;
        }
        if (w < 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* Keeps the first bytes of the listing in progress, which tell a listing of
 * no line apart. */
static void take_head(rewriter* r, const char* p, size_t n) {
    size_t keep = HEAD_BYTES - r->head_size;
    if (keep > n) keep = n;
    memcpy(r->head + r->head_size, p, keep);
    r->head_size += keep;
}

/* What a run of _pump comes to: the stream's last answer, the errno of a
 * read or write that failed, or a signal's handler that raised. */
typedef struct {
    int answer;
    int err;
    int raised;
} pump_end;

/* Runs the handlers of the signals that came meanwhile, between parts; the
 * GIL is taken for it and given back. */
static int signals_raised(PyThreadState** ts) {
    PyEval_RestoreThread(*ts);
    const int raised = PyErr_CheckSignals() < 0;
    *ts = PyEval_SaveThread();
    return raised;
}

/* Read, rewrite, write, one after the other on this thread: for a pipe or
 * a device, whose reads and writes may wait for another process. */
static void pump_plain(rewriter* r, int src_fd, int dst_fd, PyThreadState** ts, pump_end* end) {
    char* in_buf = malloc(PUMP_BYTES);
    char* out_buf = malloc(PUMP_BYTES);
    if (in_buf == NULL || out_buf == NULL) end->err = ENOMEM;
    while (end->answer == PEEPHOLE_MORE && end->err == 0 && !end->raised) {
        if ((end->raised = signals_raised(ts))) break;
        const ssize_t n = read(src_fd, in_buf, PUMP_BYTES);
        if (n < 0) {
            if (errno != EINTR) end->err = errno;
            continue;
        }
        take_head(r, in_buf, (size_t)n);
        peephole_in in = {in_buf, (size_t)n, 0};
        const int last = n == 0;
        do {
            peephole_out out = {out_buf, PUMP_BYTES, 0};
            end->answer = peephole_stream_rewrite(r->stream, &out, &in, last);
            const int w = write_all(ts, dst_fd, out_buf, out.pos);
            if (w == -1) end->err = errno;
            end->raised = w == -2;
        } while (end->answer == PEEPHOLE_MORE && end->err == 0 && !end->raised &&
                 (in.pos < in.size || last));
    }
    free(in_buf);
    free(out_buf);
}

/* Between two regular files, the reads and the writes run on a thread each
 * beside the rewrite, a few parts ahead and behind, so that the run takes
 * about the time of the rewrite alone. Each side hands parts to the next
 * through a ring of RING slots. */
#define RING 4

typedef struct {
    char* buf[RING];
    size_t len[RING];
    int full[RING];
} ring;

typedef struct {
    pthread_mutex_t mu;
    pthread_cond_t moved;
    int src_fd, dst_fd;
    ring in, out; /* an in slot of no bytes is the end of the input */
    int read_err, write_err;
    int out_over; /* no more output comes: the writer ends when the ring is empty */
    int stop;     /* the run is over: the threads end at once */
} pipeline;

static void* reader_main(void* arg) {
    pipeline* p = arg;
    for (size_t k = 0;; k = (k + 1) % RING) {
        pthread_mutex_lock(&p->mu);
        while (p->in.full[k] && !p->stop)
            pthread_cond_wait(&p->moved, &p->mu);
        const int stop = p->stop;
        pthread_mutex_unlock(&p->mu);
        if (stop) return NULL;
        ssize_t n;
        do
            n = read(p->src_fd, p->in.buf[k], PUMP_BYTES);
        while (n < 0 && errno == EINTR);
        pthread_mutex_lock(&p->mu);
        if (n < 0) p->read_err = errno;
        p->in.len[k] = n > 0 ? (size_t)n : 0;
        p->in.full[k] = 1;
        pthread_cond_broadcast(&p->moved);
        pthread_mutex_unlock(&p->mu);
        if (n <= 0) return NULL;
    }
}

static void* writer_main(void* arg) {
    pipeline* p = arg;
    for (size_t k = 0;; k = (k + 1) % RING) {
        pthread_mutex_lock(&p->mu);
        while (!p->out.full[k] && !p->out_over && !p->stop)
            pthread_cond_wait(&p->moved, &p->mu);
        const int go = p->out.full[k] && !p->stop;
        pthread_mutex_unlock(&p->mu);
        if (!go) return NULL;
        const char* q = p->out.buf[k];
        size_t n = p->out.len[k];
        int err = 0;
        while (n > 0 && err == 0) {
            const ssize_t w = write(p->dst_fd, q, n);
            if (w < 0 && errno != EINTR) err = errno;
            if (w > 0) q += w, n -= (size_t)w;
        }
        pthread_mutex_lock(&p->mu);
        p->write_err = err;
        p->out.full[k] = 0;
        pthread_cond_broadcast(&p->moved);
        pthread_mutex_unlock(&p->mu);
        if (err != 0) return NULL;
    }
}

/* Waits until `*flag` is `want`, or the writer failed; false then. */
static int wait_for(pipeline* p, const int* flag, int want) {
    pthread_mutex_lock(&p->mu);
    while (*flag != want && p->write_err == 0)
        pthread_cond_wait(&p->moved, &p->mu);
    const int ok = p->write_err == 0;
    pthread_mutex_unlock(&p->mu);
    return ok;
}

static void set_flag(pipeline* p, int* flag, int value) {
    pthread_mutex_lock(&p->mu);
    *flag = value;
    pthread_cond_broadcast(&p->moved);
    pthread_mutex_unlock(&p->mu);
}

/* The rewrite between the two threads. False, having done nothing, where
 * the threads or their memory cannot be had. */
static int pump_threaded(rewriter* r, int src_fd, int dst_fd, PyThreadState** ts, pump_end* end) {
    pipeline p = {.src_fd = src_fd, .dst_fd = dst_fd};
    char* mem = malloc(2 * RING * (size_t)PUMP_BYTES);
    if (mem == NULL) return 0;
    for (int k = 0; k < RING; ++k) {
        p.in.buf[k] = mem + (size_t)k * PUMP_BYTES;
        p.out.buf[k] = mem + (size_t)(RING + k) * PUMP_BYTES;
    }
    pthread_mutex_init(&p.mu, NULL);
    pthread_cond_init(&p.moved, NULL);
    /* The threads take no signal: they stay with the interpreter's thread. */
    sigset_t all, was;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &was);
    pthread_t reader, writer;
    const int have_reader = pthread_create(&reader, NULL, reader_main, &p) == 0;
    const int have_writer = have_reader && pthread_create(&writer, NULL, writer_main, &p) == 0;
    pthread_sigmask(SIG_SETMASK, &was, NULL);
    if (!have_writer) {
        if (have_reader) {
            set_flag(&p, &p.stop, 1);
            pthread_join(reader, NULL);
        }
        pthread_cond_destroy(&p.moved);
        pthread_mutex_destroy(&p.mu);
        free(mem);
        return 0;
    }
    size_t k_in = 0, k_out = 0, used = 0;
    while (end->answer == PEEPHOLE_MORE && !end->raised) {
        if ((end->raised = signals_raised(ts))) break;
        if (!wait_for(&p, &p.in.full[k_in], 1)) break;
        if (p.read_err != 0) {
            end->err = p.read_err;
            break;
        }
        const size_t n = p.in.len[k_in];
        take_head(r, p.in.buf[k_in], n);
        peephole_in in = {p.in.buf[k_in], n, 0};
        const int last = n == 0;
        int ok = 1;
        do {
            if (used == 0 && !(ok = wait_for(&p, &p.out.full[k_out], 0))) break;
            peephole_out out = {p.out.buf[k_out], PUMP_BYTES, used};
            end->answer = peephole_stream_rewrite(r->stream, &out, &in, last);
            used = out.pos;
            /* A slot goes to the writer once full, or at the end of a part. */
            if (used == PUMP_BYTES || (used > 0 && in.pos == in.size)) {
                p.out.len[k_out] = used;
                set_flag(&p, &p.out.full[k_out], 1);
                k_out = (k_out + 1) % RING;
                used = 0;
            }
        } while (end->answer == PEEPHOLE_MORE && (in.pos < in.size || last));
        if (!ok) break;
        set_flag(&p, &p.in.full[k_in], 0);
        k_in = (k_in + 1) % RING;
    }
    /* All of the output is handed over: the writer ends once it is written,
     * and then the reader is stopped, wherever it is. */
    set_flag(&p, &p.out_over, 1);
    pthread_join(writer, NULL);
    set_flag(&p, &p.stop, 1);
    pthread_join(reader, NULL);
    if (p.write_err != 0 && end->err == 0) end->err = p.write_err;
    pthread_cond_destroy(&p.moved);
    pthread_mutex_destroy(&p.mu);
    free(mem);
    return 1;
}

static int is_regular(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

PyDoc_STRVAR(pump_doc,
             "_pump(rewriter, src_fd, dst_fd, /)\n--\n\n"
             "Rewrite all that can be read from the descriptor src_fd into dst_fd, with the\n"
             "rewriter's stream, the GIL released; for rewrite_file's paths.");

/* rewrite_file between two descriptors: read, rewrite, write, in parts of
 * PUMP_BYTES, with no Python object made for them. Between parts, pending
 * signals are handled, so that an interrupt ends a long run. After any
 * failure the stream takes a new listing. */
static PyObject* pump(PyObject* module, PyObject* args) {
    (void)module;
    rewriter* r;
    int src_fd, dst_fd;
    if (!PyArg_ParseTuple(args, "O!ii:_pump", &rewriter_type, &r, &src_fd, &dst_fd)) return NULL;
    rewriter_lock(r);
    r->head_size = 0;
    pump_end end = {PEEPHOLE_MORE, 0, 0};
    PyThreadState* ts = PyEval_SaveThread();
    if (!(is_regular(src_fd) && is_regular(dst_fd) && pump_threaded(r, src_fd, dst_fd, &ts, &end)))
        pump_plain(r, src_fd, dst_fd, &ts, &end);
    PyEval_RestoreThread(ts);
    const int no_line = end.answer == PEEPHOLE_ERR_SIZE && holds_no_line(r->head, r->head_size);
    if (end.err != 0 || end.raised || end.answer != PEEPHOLE_END) peephole_stream_reset(r->stream);
    r->head_size = 0;
    PyThread_release_lock(r->lock);
    if (end.raised) return NULL;
    if (end.err != 0) {
        errno = end.err;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    if (end.answer != PEEPHOLE_END) {
        raise_answer(end.answer, no_line);
        return NULL;
    }
    Py_RETURN_NONE;
}

static PyMethodDef module_methods[] = {
    {"rewrite", rewrite, METH_O, rewrite_doc},
    {"library_version", library_version, METH_NOARGS, library_version_doc},
    {"_pump", pump, METH_VARARGS, pump_doc},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    .m_name = "peephole._peephole",
    .m_doc = "The C interface of the peephole library; use it through the peephole package.",
    .m_size = -1,
    .m_methods = module_methods,
};

PyMODINIT_FUNC PyInit__peephole(void) {
    PyObject* errors = PyImport_ImportModule("peephole._errors");
    if (errors == NULL) return NULL;
    error_type = PyObject_GetAttrString(errors, "Error");
    empty_type = PyObject_GetAttrString(errors, "EmptyListing");
    Py_DECREF(errors);
    if (error_type == NULL || empty_type == NULL) return NULL;
    if (PyType_Ready(&rewriter_type) < 0) return NULL;
    PyObject* module = PyModule_Create(&module_def);
    if (module == NULL) return NULL;
    if (PyModule_AddObjectRef(module, "Rewriter", (PyObject*)&rewriter_type) < 0 ||
        PyModule_AddObjectRef(module, "Error", error_type) < 0 ||
        PyModule_AddObjectRef(module, "EmptyListing", empty_type) < 0 ||
        PyModule_AddStringConstant(module, "__version__", PEEPHOLE_VERSION_STRING) < 0) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
