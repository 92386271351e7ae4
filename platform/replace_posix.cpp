// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/replace.h"

namespace {

// As many links as Linux follows before it gives up with ELOOP.
constexpr int max_links = 40;

// A heap copy of the n bytes at `s` with a NUL after them; null when memory
// ran out.
char* copy_of(const char* s, std::size_t n) {
    char* p = static_cast<char*>(std::malloc(n + 1));
    if (p == nullptr) return nullptr;
    std::memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

// The length of the folder part of `path`: up to and including its last
// slash, 0 for a bare name.
std::size_t folder_length(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
}

// What the symbolic link at `path` says, on the heap; null on failure.
// `hint` is the link's size as lstat gave it, which some file systems leave 0.
char* link_text(const char* path, std::size_t hint) {
    std::size_t room = hint < 63 ? 64 : hint + 1;
    for (;;) {
        char* buf = static_cast<char*>(std::malloc(room));
        if (buf == nullptr) return nullptr;
        ssize_t n = readlink(path, buf, room);
        if (n >= 0 && static_cast<std::size_t>(n) < room) {
            buf[n] = '\0';
            return buf;
        }
        std::free(buf);
        if (n < 0 || room > SIZE_MAX / 2) return nullptr;
        room *= 2;
    }
}

enum class found { regular, missing, other, failed };

// Follows symbolic links from `path` to the file they lead to, which may not
// exist yet (a new output, or a link whose target is still to be written).
// For `regular` and `missing`, `target` (heap) names that file, and for
// `regular` `st` describes it. `other` is a folder, device, pipe or socket;
// `failed` is anything that stops the walk (a loop, an unreadable folder).
found follow_links(const char* path, char*& target, struct stat& st) {
    char* at = copy_of(path, std::strlen(path));
    if (at == nullptr) return found::failed;
    for (int hops = 0;; ++hops) {
        if (lstat(at, &st) != 0) {
            if (errno != ENOENT) break;
            target = at;
            return found::missing;
        }
        if (S_ISREG(st.st_mode)) {
            target = at;
            return found::regular;
        }
        if (!S_ISLNK(st.st_mode)) {
            std::free(at);
            return found::other;
        }
        char* link =
            hops < max_links ? link_text(at, static_cast<std::size_t>(st.st_size)) : nullptr;
        if (link == nullptr) break;
        // A relative link is read from the folder that holds it.
        char* next = link;
        if (link[0] != '/') {
            const std::size_t folder = folder_length(at);
            const std::size_t n = std::strlen(link);
            next = static_cast<char*>(std::malloc(folder + n + 1));
            if (next != nullptr) {
                std::memcpy(next, at, folder);
                std::memcpy(next + folder, link, n + 1);
            }
            std::free(link);
        }
        std::free(at);
        at = next;
        if (at == nullptr) return found::failed;
    }
    std::free(at);
    return found::failed;
}

}  // namespace

replace_start replace_begin(const char* path, const file_id& input, replace_job& job) {
    char* target = nullptr;
    struct stat st;
    const found kind = follow_links(path, target, st);
    if (kind == found::other) return replace_start::not_regular;
    if (kind == found::failed) return replace_start::no_temporary;
    const bool is_input = kind == found::regular &&
                          same_file(input, file_id{static_cast<std::uint64_t>(st.st_dev),
                                                   static_cast<std::uint64_t>(st.st_ino), true});
    // The direct write would cut the input before a byte of the listing is
    // written: the input's own file is replaced through a temporary or not
    // at all.
    const replace_start cannot = is_input ? replace_start::refused : replace_start::no_temporary;
    // A rename needs no write permission on the file it replaces, only on
    // its folder; a listing the user may not write is left to the direct
    // write, which refuses it as before.
    if (kind == found::regular && faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) != 0) {
        std::free(target);
        return cannot;
    }

    // ".NAME.XXXXXX" in the target's folder. An empty name ("", "dir/") has
    // no file to go beside; the direct write then reports the error.
    const std::size_t folder = folder_length(target);
    const std::size_t n = std::strlen(target);
    char* temp = folder == n ? nullptr : static_cast<char*>(std::malloc(n + 9));
    if (temp == nullptr) {
        std::free(target);
        return cannot;
    }
    std::memcpy(temp, target, folder);
    temp[folder] = '.';
    std::memcpy(temp + folder + 1, target + folder, n - folder);
    std::memcpy(temp + n + 1, ".XXXXXX", 8);
    const int fd = mkstemp(temp);
    if (fd < 0) {
        std::free(temp);
        std::free(target);
        return cannot;
    }

    // mkstemp makes the file 0600. A replaced listing keeps the mode (and,
    // where the user may give it, the owner) of the file it replaces; a new
    // one gets what open() would have given it. The owner goes first, since
    // changing it clears the set-user-ID and set-group-ID bits.
    mode_t mode;
    if (kind == found::regular) {
        if (fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Not permitted: the listing belongs to whoever runs the tool.
        }
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(fd, mode) != 0) {
        close(fd);
        unlink(temp);
        std::free(temp);
        std::free(target);
        return cannot;
    }
    job.file = fd;
    job.temp = temp;
    job.target = target;
    job.is_input = is_input;
    return replace_start::started;
}

bool replace_commit(replace_job& job) {
    const bool renamed = std::rename(job.temp, job.target) == 0;
    if (!renamed) unlink(job.temp);
    std::free(job.temp);
    std::free(job.target);
    job = replace_job{};
    return renamed;
}

void replace_abandon(replace_job& job) {
    unlink(job.temp);
    std::free(job.temp);
    std::free(job.target);
    job = replace_job{};
}
