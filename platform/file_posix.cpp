// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/file.h"

namespace peephole {

bool file_open_read(const char* path, os_file& f) {
    int fd;
    do
        fd = open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return false;
    }
    f = fd;
    return true;
}

bool file_open_write(const char* path, const file_id& keep, os_file& f) {
    // Opened without O_TRUNC: the file is cut only once it is known not to
    // be the one to keep.
    int fd;
    do
        fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok && S_ISREG(st.st_mode)) {
        ok = !same_file(keep, file_id{static_cast<std::uint64_t>(st.st_dev),
                                      static_cast<std::uint64_t>(st.st_ino), true}) &&
             ftruncate(fd, 0) == 0;
    }
    if (!ok) {
        close(fd);
        return false;
    }
    f = fd;
    return true;
}

bool file_open_null(const char* path, os_file& f) {
    struct stat null;
    if (stat("/dev/null", &null) != 0 || !S_ISCHR(null.st_mode)) return false;
    // Without O_CREAT, so a name that is free stays free; without blocking,
    // so a named pipe put in its place does not wait for a reader.
    int fd;
    do
        fd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != null.st_rdev) {
        close(fd);
        return false;
    }
    f = fd;
    return true;
}

file_id file_identity(os_file f) {
    struct stat st;
    if (fstat(static_cast<int>(f), &st) != 0) return file_id{};
    return file_id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   true};
}

std::int64_t file_size_hint(os_file f) {
    struct stat st;
    if (fstat(static_cast<int>(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

void file_advise_block(void* p, std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // madvise takes whole pages: the advice covers the pages that lie
    // wholly inside the block, which is all of it but its ends for a block
    // large enough to matter.
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + n) / page * page;
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

std::ptrdiff_t file_read(os_file f, void* buf, std::size_t n) {
    for (;;) {
        ssize_t got = read(static_cast<int>(f), buf, n);
        if (got >= 0) return got;
        if (errno != EINTR) return -1;
    }
}

std::ptrdiff_t file_read_at(os_file f, void* buf, std::size_t n, std::int64_t offset) {
    for (;;) {
        ssize_t got = pread(static_cast<int>(f), buf, n, static_cast<off_t>(offset));
        if (got >= 0) return got;
        if (errno != EINTR) return -1;
    }
}

bool file_write(os_file f, const void* buf, std::size_t n) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t put = write(static_cast<int>(f), p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

bool file_start_write_back(os_file f) {
#ifdef SYNC_FILE_RANGE_WRITE
    // From the start to the end of the file: the pages already on their way
    // or clean are passed over, so this costs little more than the range
    // just written, and needs no offset, which a descriptor written where it
    // stands would not give.
    if (sync_file_range(static_cast<int>(f), 0, 0, SYNC_FILE_RANGE_WRITE) == 0) return true;
    // Only a write-back that failed counts; anything else (a pipe, a file
    // system without it, no memory for the request) leaves it to the flush.
    return errno != EIO && errno != ENOSPC && errno != EDQUOT;
#else
    (void)f;
    return true;
#endif
}

bool file_sync(os_file f) {
    struct stat st;
    const int fd = static_cast<int>(f);
    if (fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return true;
    for (;;) {
        // The data and what is needed to read it back (the size, the
        // blocks): the rest of the inode reaches the disk with the folder's
        // flush after the rename, as a journal keeps its order.
        if (fdatasync(fd) == 0) return true;
        if (errno == EINTR) continue;
        return errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS;
    }
}

bool file_close(os_file f) {
    // POSIX leaves the descriptor closed even when close fails with EINTR,
    // so it is never retried.
    return close(static_cast<int>(f)) == 0;
}

bool file_open_spool(os_file& f) {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
    int fd = -1;
#ifdef O_TMPFILE
    do
        fd = open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
#endif
    if (fd < 0) {
        // A file system (or a system) without unnamed files: a named one,
        // removed before a byte is written to it.
        char name[PATH_MAX];
        const int n = std::snprintf(name, sizeof name, "%s/peephole-XXXXXX", dir);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof name) return false;
        fd = mkostemp(name, O_CLOEXEC);
        if (fd < 0) return false;
        if (unlink(name) != 0) {
            close(fd);
            return false;
        }
    }
    f = fd;
    return true;
}

bool file_rewind(os_file f) {
    return file_seek(f, 0);
}

bool file_seek(os_file f, std::int64_t offset) {
    return lseek(static_cast<int>(f), static_cast<off_t>(offset), SEEK_SET) == offset;
}

}  // namespace peephole
