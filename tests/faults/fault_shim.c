// SPDX-License-Identifier: MIT
// Faults the machine cannot make on demand, for the end-to-end checks. Loaded
// with LD_PRELOAD, it makes calls of one C library function fail:
//
//   FAULT_CALL   the function: read, pread, write, fsync, fdatasync,
//                sync_file_range, rename, lstat, malloc (aligned_alloc and
//                realloc too), pthread_create, or open_tmpfile (an open with
//                O_TMPFILE, failing as a file system without it does); or
//                several, separated by commas ("read,pread"), counted as one
//   FAULT_AT     the first call that fails, counting from 1 (default 1)
//   FAULT_COUNT  how many calls fail from there, 0 for every one (default 1)
//   FAULT_ERRNO  the error they fail with, as a number (default EIO; ENOMEM
//                for the allocations, EAGAIN for pthread_create, EOPNOTSUPP
//                for open_tmpfile)
//   FAULT_SIZE   for the allocations: only those of at least this many bytes
//                are counted (default 0, every one)
//   FAULT_LOG    a file that gets one line, "CALL N", for each fault made, so
//                a case knows that its fault was reached
//   FAULT_EXEC   a shell command run at each fault, before the call fails:
//                a change to the file system made at that very moment (a
//                file swapped between a program's look and its act)
//
// Calls are counted over the whole process and all its threads, start-up
// included. Without FAULT_CALL the shim changes nothing.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static unsigned long calls;

static unsigned long setting(const char* name, unsigned long otherwise) {
    const char* v = getenv(name);
    return v != NULL && *v != '\0' ? strtoul(v, NULL, 10) : otherwise;
}

// Whether `name` is one of the comma-separated names in `list`.
static int listed(const char* list, const char* name) {
    const size_t len = strlen(name);
    for (const char* p = list; *p != '\0';) {
        const char* end = strchr(p, ',');
        const size_t n = end != NULL ? (size_t)(end - p) : strlen(p);
        if (n == len && strncmp(p, name, n) == 0) return 1;
        if (end == NULL) break;
        p = end + 1;
    }
    return 0;
}

// Whether this call of `name` is to fail; sets errno when it is.
static int fault(const char* name, int err) {
    const char* which = getenv("FAULT_CALL");
    if (which == NULL || !listed(which, name)) return 0;
    const unsigned long n = __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
    const unsigned long at = setting("FAULT_AT", 1);
    const unsigned long count = setting("FAULT_COUNT", 1);
    if (n < at || (count != 0 && n >= at + count)) return 0;
    const char* log = getenv("FAULT_LOG");
    if (log != NULL) {
        int fd = ((int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open"))(
            log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd >= 0) {
            char line[64];
            int len = snprintf(line, sizeof line, "%s %lu\n", name, n);
            ssize_t (*w)(int, const void*, size_t) = dlsym(RTLD_NEXT, "write");
            if (len > 0 && w(fd, line, (size_t)len) < 0) {
            }
            close(fd);
        }
    }
    const char* exec = getenv("FAULT_EXEC");
    if (exec != NULL && *exec != '\0' && system(exec) != 0) {
    }
    errno = (int)setting("FAULT_ERRNO", (unsigned long)err);
    return 1;
}

static int big_enough(size_t n) {
    return n >= setting("FAULT_SIZE", 0);
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t read(int fd, void* buf, size_t n) {
    if (fault("read", EIO)) return -1;
    return NEXT(read)(fd, buf, n);
}

int open(const char* path, int flags, ...) {
    int mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, int);
        va_end(ap);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && fault("open_tmpfile", EOPNOTSUPP)) return -1;
    return NEXT(open)(path, flags, mode);
}

ssize_t pread(int fd, void* buf, size_t n, off_t at) {
    if (fault("pread", EIO)) return -1;
    return NEXT(pread)(fd, buf, n, at);
}

ssize_t pread64(int fd, void* buf, size_t n, off_t at) {
    if (fault("pread", EIO)) return -1;
    return NEXT(pread64)(fd, buf, n, at);
}

ssize_t write(int fd, const void* buf, size_t n) {
    if (fault("write", EIO)) return -1;
    return NEXT(write)(fd, buf, n);
}

int fsync(int fd) {
    if (fault("fsync", EIO)) return -1;
    return NEXT(fsync)(fd);
}

int fdatasync(int fd) {
    if (fault("fdatasync", EIO)) return -1;
    return NEXT(fdatasync)(fd);
}

int sync_file_range(int fd, off_t at, off_t n, unsigned int flags) {
    if (fault("sync_file_range", EIO)) return -1;
    return NEXT(sync_file_range)(fd, at, n, flags);
}

int rename(const char* from, const char* to) {
    if (fault("rename", EIO)) return -1;
    return NEXT(rename)(from, to);
}

int lstat(const char* path, struct stat* st) {
    if (fault("lstat", EIO)) return -1;
    return NEXT(lstat)(path, st);
}

int lstat64(const char* path, struct stat64* st) {
    if (fault("lstat", EIO)) return -1;
    return NEXT(lstat64)(path, st);
}

void* malloc(size_t n) {
    if (big_enough(n) && fault("malloc", ENOMEM)) return NULL;
    return __libc_malloc(n);
}

void* realloc(void* p, size_t n) {
    if (big_enough(n) && fault("malloc", ENOMEM)) return NULL;
    return __libc_realloc(p, n);
}

void* aligned_alloc(size_t align, size_t n) {
    if (big_enough(n) && fault("malloc", ENOMEM)) return NULL;
    return __libc_memalign(align, n);
}

int pthread_create(pthread_t* id, const pthread_attr_t* attr, void* (*run)(void*), void* arg) {
    if (fault("pthread_create", EAGAIN)) return EAGAIN;
    return NEXT(pthread_create)(id, attr, run, arg);
}
