// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/replace.h"

namespace peephole {

namespace {

// As many links as Linux follows before it gives up with ELOOP.
constexpr int max_links = 40;

// Temporary names tried before giving up on a folder.
constexpr int temp_tries = 100;

// A heap copy of the n bytes at `s` with a NUL after them; null when memory
// ran out.
char* copy_of(const char* s, std::size_t n) {
    char* p = static_cast<char*>(std::malloc(n + 1));
    if (p == nullptr) return nullptr;
    std::memcpy(p, s, n);
    p[n] = '\0';
    return p;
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

enum class found { regular, missing, descriptor, other_process, other, failed };

// What the symbolic link at `path` is when it is an entry of a descriptor
// folder of the proc file system (/proc/self/fd/N, /dev/fd/N, /proc/PID/fd/N,
// /proc/PID/task/TID/fd/N, a relative path from inside one): `descriptor`,
// with `fd` set, when the folder is this process's own; `other_process` for
// any other; `regular`, standing for an ordinary link, when it is no such
// entry; and `failed` when the folder cannot be looked at, so that it is not
// known which. Such a link only shows a name: the file behind the descriptor
// may have been renamed or deleted, or have no name at all (a pipe), so it
// is never followed by its text. The look takes no memory from the heap.
found descriptor_link(const char* path, int& fd) {
    const std::size_t folder = replace_folder_length(path);
    const char* name = path + folder;
    if (*name == '\0') return found::regular;
    long n = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || n > INT_MAX / 10) return found::regular;
        n = n * 10 + (*p - '0');
    }
    if (n > INT_MAX) return found::regular;
    char dir[PATH_MAX];
    if (folder == 0) {
        std::memcpy(dir, ".", 2);
    } else {
        if (folder >= sizeof dir) return found::failed;
        std::memcpy(dir, path, folder);
        dir[folder] = '\0';
    }
    struct stat at;
    if (stat(dir, &at) != 0) return found::failed;
    for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
        struct stat st;
        if (stat(own, &st) == 0 && st.st_dev == at.st_dev && st.st_ino == at.st_ino) {
            fd = static_cast<int>(n);
            return found::descriptor;
        }
    }
    // Of the proc file system's links, only descriptors have a number for a
    // name.
    struct statfs fs;
    if (statfs(dir, &fs) != 0) return found::failed;
    return fs.f_type == PROC_SUPER_MAGIC ? found::other_process : found::regular;
}

// Follows symbolic links from `path` to the file they lead to, which may not
// exist yet (a new output, or a link whose target is still to be written).
// For `regular` and `missing`, `target` (heap) names that file, and for
// `regular` `st` describes it; for `descriptor`, `fd` is the process's own
// descriptor the walk came to; `other_process` is a descriptor of another
// process; `other` is a folder, device, pipe or socket. `failed` is anything
// that keeps the walk from knowing what the path leads to: a loop, an
// unreadable folder, an lstat error other than a missing file, memory that
// cannot be had.
found follow_links(const char* path, char*& target, struct stat& st, int& fd) {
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
        const found entry = descriptor_link(at, fd);
        if (entry != found::regular) {
            std::free(at);
            return entry;
        }
        char* link =
            hops < max_links ? link_text(at, static_cast<std::size_t>(st.st_size)) : nullptr;
        if (link == nullptr) break;
        // A relative link is read from the folder that holds it.
        char* next = link;
        if (link[0] != '/') {
            const std::size_t folder = replace_folder_length(at);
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

// What the process's own descriptor `fd` is: a duplicate of it goes to
// `job.file`, to be written at the offset it stands at, appending if it was
// opened to append, never cut and never reopened by a name. A descriptor that
// cannot be duplicated is `unknown`.
output_facts look_descriptor(int fd, const file_id& input, replace_job& job) {
    output_facts facts;
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return facts;
    facts.kind = output_kind::own_descriptor;
    facts.writable = true;
    struct stat st;
    if (fstat(copy, &st) == 0 && S_ISREG(st.st_mode) &&
        same_file(input, file_id{static_cast<std::uint64_t>(st.st_dev),
                                 static_cast<std::uint64_t>(st.st_ino), true})) {
        facts.is_input = true;
        const int flags = fcntl(copy, F_GETFL);
        const off_t offset = lseek(copy, 0, SEEK_CUR);
        facts.appends =
            flags >= 0 && ((flags & O_APPEND) != 0 || (offset >= 0 && offset >= st.st_size));
    }
    job.file = copy;
    return facts;
}

// The signal guard. The low byte of `guard` holds its state; the bits above
// it hold a signal that came during a step that may not be cut short, to be
// acted on once the step is done. The temporary's path is copied where a
// signal handler may read it without a lock or the heap.
enum : int {
    idle,      // no temporary to look after
    armed,     // the temporary at `guarded_path` exists
    creating,  // the temporary is being made: a signal waits
    holding,   // the temporary exists and a commit or abandon is working on it: a signal waits
};
std::atomic<int> guard{idle};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the guard");
char guarded_path[PATH_MAX];

// The signals whose default is to end the process and that come from
// outside it (a user, a terminal, a pipe, a limit), not from a fault of its
// own: a fault is left to end the process at once.
constexpr int fixed_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGPIPE, SIGALRM,
    SIGTERM,   SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
struct sigaction previous[NSIG];
bool taken[NSIG];

// Removes the temporary if the guard holds one and ends the process by `sig`
// as its default would. Safe in a signal handler: inside one, `sig` is
// blocked until the handler returns, which is when the raised signal ends
// the process; outside one, it is unblocked first, so it ends it at once.
void end_by(int sig, int state, bool in_handler) {
    if (state == armed || state == holding) unlink(guarded_path);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
    if (in_handler) return;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    _exit(128 + sig);
}

// The handler: C linkage, as the C library calls it, and internal linkage,
// so that no name of the program's own is left global.
extern "C" {
static void on_signal(int sig) {
    const int saved_errno = errno;
    int s = guard.load();
    for (;;) {
        const int state = s & 0xff;
        if (state != creating && state != holding) {
            end_by(sig, state, true);
            break;
        }
        // The step in progress ends the process once it is done; a signal
        // already waiting stands for this one too.
        if ((s >> 8) != 0 || guard.compare_exchange_weak(s, state | sig << 8)) break;
    }
    errno = saved_errno;
}
}

// Puts the guard in `state`; a signal that waited meanwhile ends the process
// now, removing the temporary first if `state` still has one.
void settle(int state) {
    const int old = guard.exchange(state);
    if ((old >> 8) != 0) end_by(old >> 8, state, false);
}

// Installs the handler for every signal that still has its default
// disposition: one the process was started with ignored, or one some other
// part of the program handles, is left as it is.
void guard_start() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    auto take = [&sa](int sig) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0) return;
        if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return;
        if (sigaction(sig, &sa, &previous[sig]) == 0) taken[sig] = true;
    };
    for (int sig : fixed_signals)
        take(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        take(sig);
}

// Gives every signal back the disposition it had before guard_start.
void guard_stop() {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (!taken[sig]) continue;
        sigaction(sig, &previous[sig], nullptr);
        taken[sig] = false;
    }
}

// Fills the six X's at `p` with letters and digits no other run is likely to
// choose.
void fill_random(char* p) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uint64_t bits;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        static std::atomic<std::uint64_t> count{0};
        bits = static_cast<std::uint64_t>(ts.tv_nsec) ^
               (static_cast<std::uint64_t>(ts.tv_sec) << 30) ^
               (static_cast<std::uint64_t>(getpid()) << 40) ^ (++count * 0x9e3779b97f4a7c15u);
    }
    for (int i = 0; i < 6; ++i) {
        p[i] = letters[bits % 62];
        bits /= 62;
    }
}

// Makes the temporary at `temp`, whose last six characters are X's to be
// replaced, as a plain create would make the file: mode 0666 less the umask,
// or what the folder's default ACL gives. The guard holds its path from the
// moment it exists. Returns the descriptor, or -1.
int make_temporary(char* temp, std::size_t n) {
    if (n >= sizeof guarded_path) return -1;
    for (int tries = 0; tries < temp_tries; ++tries) {
        fill_random(temp + n - 6);
        std::memcpy(guarded_path, temp, n + 1);
        guard.store(creating);
        int fd;
        do
            fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        while (fd < 0 && errno == EINTR);
        const int err = errno;
        settle(fd >= 0 ? armed : idle);
        if (fd >= 0) return fd;
        if (err != EEXIST) return -1;
    }
    return -1;
}

// Copies what the system keeps beside the contents of `from` to the fresh
// temporary `fd`: its extended attributes and its access ACL. A plain
// create may have given the temporary an access ACL of the folder's default;
// a listing keeps the old file's rules, not gains the folder's. Any
// attribute the system does not let the user set is left out.
void copy_attributes(const char* from, int fd) {
    fremovexattr(fd, "system.posix_acl_access");
    ssize_t size = listxattr(from, nullptr, 0);
    char* names = nullptr;
    while (size > 0) {
        names = static_cast<char*>(std::malloc(static_cast<std::size_t>(size)));
        if (names == nullptr) return;
        const ssize_t got = listxattr(from, names, static_cast<std::size_t>(size));
        if (got >= 0) {
            size = got;
            break;
        }
        std::free(names);
        names = nullptr;
        size = errno == ERANGE ? listxattr(from, nullptr, 0) : -1;
    }
    if (names == nullptr) return;
    for (const char* name = names; name < names + size; name += std::strlen(name) + 1) {
        ssize_t len = getxattr(from, name, nullptr, 0);
        if (len < 0) continue;
        char* value = static_cast<char*>(std::malloc(static_cast<std::size_t>(len) + 1));
        if (value == nullptr) continue;
        len = getxattr(from, name, value, static_cast<std::size_t>(len));
        if (len >= 0) fsetxattr(fd, name, value, static_cast<std::size_t>(len), 0);
        std::free(value);
    }
    std::free(names);
}

// Gives the temporary `fd` what the listing `st` it replaces keeps: owner,
// attributes, mode. The owner goes first, since changing it clears the
// set-user-ID and set-group-ID bits, and the mode last, since setting an ACL
// rewrites the group bits.
bool keep_metadata(const char* target, const struct stat& st, int fd) {
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Not permitted: the listing belongs to whoever runs the tool.
    }
    copy_attributes(target, fd);
    return fchmod(fd, st.st_mode & 07777) == 0;
}

// How the rename failed with `err`: refused for a reason that leaves the
// target itself writable when it is a mount point (EBUSY), or a sticky folder
// keeps it from being replaced by anyone but its owner (EPERM, EACCES).
rename_outcome rename_failure(int err) {
    return err == EBUSY || err == EPERM || err == EACCES ? rename_outcome::refused_writable
                                                         : rename_outcome::failed;
}

// Writes the temporary's bytes into the existing regular file `job.target`,
// as a redirection would: opened without cutting, written from its start,
// cut to the new length. What the open found is checked before a byte is
// written: the path may have changed since the look (a link to the input put
// in the target's place), so it must still be the file the look found, when
// it found one, and never the input. True when every step succeeded.
bool copy_into(const replace_job& job) {
    // Without blocking: a pipe put in the target's place meanwhile would
    // otherwise hold the run, and the signals waiting on it, until a reader
    // came. A regular file is written the same either way.
    int to;
    do
        to = open(job.target, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    while (to < 0 && errno == EINTR);
    if (to < 0) return false;
    struct stat st;
    bool ok = fstat(to, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        const file_id opened{static_cast<std::uint64_t>(st.st_dev),
                             static_cast<std::uint64_t>(st.st_ino), true};
        ok = !same_file(opened, job.input) && (!job.looked.known || same_file(opened, job.looked));
    }
    const int from = ok ? open(job.temp, O_RDONLY | O_CLOEXEC) : -1;
    ok = from >= 0;
    off_t length = 0;
    static char buf[1 << 16];
    while (ok) {
        const std::ptrdiff_t n = file_read(from, buf, sizeof buf);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = file_write(to, buf, static_cast<std::size_t>(n));
        length += n;
    }
    if (ok) ok = ftruncate(to, length) == 0;
    // The listing is on the disk before the run reports it placed.
    if (ok) ok = file_sync(to);
    if (from >= 0) close(from);
    return close(to) == 0 && ok;
}

// Opens the folder that holds `target`, for its flush after the rename:
// before it, so that nothing after the rename can fail for want of memory.
// -1 when the folder cannot be opened for reading (one the user may write
// but not read); its flush is then left to the system.
int open_folder(const char* target) {
    const std::size_t folder = replace_folder_length(target);
    char dir[PATH_MAX];
    if (folder >= sizeof dir) return -1;
    if (folder == 0) {
        std::memcpy(dir, ".", 2);
    } else {
        std::memcpy(dir, target, folder);
        dir[folder] = '\0';
    }
    int fd;
    do
        fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Flushes the folder open as `fd` to the disk, so that the name the rename
// gave the listing survives a machine stop, and closes it. Only a flush that
// fails counts: a file system that has no flush for folders is no failure.
bool sync_folder(int fd) {
    if (fd < 0) return true;
    bool ok;
    for (;;) {
        ok = fsync(fd) == 0;
        if (ok || errno != EINTR) break;
    }
    if (!ok) ok = errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS;
    close(fd);
    return ok;
}

// Whether `st` is the null device, whatever the path that led to it: the
// character device /dev/null is.
bool is_null_device(const struct stat& st) {
    struct stat null;
    return S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
           st.st_rdev == null.st_rdev;
}

// What the look found that the temporary takes over: the old file's owner,
// mode and attributes when the target is a regular file. One job at a time.
struct stat looked;
bool looked_regular = false;

}  // namespace

std::size_t replace_folder_length(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
}

void replace_release(replace_job& job) {
    std::free(job.temp);
    std::free(job.target);
    job = replace_job{};
    looked_regular = false;
}

output_facts replace_look(const char* path, const file_id& input, replace_job& job) {
    char* target = nullptr;
    int fd = -1;
    looked_regular = false;
    const found kind = follow_links(path, target, looked, fd);
    output_facts facts;
    switch (kind) {
        case found::descriptor:
            return look_descriptor(fd, input, job);
        case found::other_process:
            facts.kind = output_kind::other_process;
            return facts;
        case found::other:
            facts.kind = is_null_device(looked) ? output_kind::null_device : output_kind::device;
            return facts;
        case found::failed:
            return facts;
        case found::missing:
            facts.kind = output_kind::missing;
            facts.writable = true;
            break;
        case found::regular:
            facts.kind = output_kind::regular;
            facts.is_input =
                same_file(input, file_id{static_cast<std::uint64_t>(looked.st_dev),
                                         static_cast<std::uint64_t>(looked.st_ino), true});
            facts.writable = faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) == 0;
            looked_regular = true;
            job.looked = file_id{static_cast<std::uint64_t>(looked.st_dev),
                                 static_cast<std::uint64_t>(looked.st_ino), true};
            break;
    }
    job.target = target;
    job.is_input = facts.is_input;
    return facts;
}

temp_outcome replace_make_temp(replace_job& job) {
    bool no_name = false;
    char* temp = replace_temp_name(job.target, ".XXXXXX", 0, no_name);
    if (temp == nullptr) return no_name ? temp_outcome::cannot : temp_outcome::no_memory;
    guard_start();
    const int file = make_temporary(temp, std::strlen(temp));
    if (file < 0 || (looked_regular && !keep_metadata(job.target, looked, file))) {
        if (file >= 0) {
            close(file);
            guard.store(holding);
            unlink(temp);
            settle(idle);
        }
        guard_stop();
        std::free(temp);
        return temp_outcome::cannot;
    }
    job.file = file;
    job.temp = temp;
    return temp_outcome::made;
}

bool replace_commit(replace_job& job) {
    guard.store(holding);
    // The temporary's bytes are on the disk already (text_close flushed
    // them), so the name never leads to an empty or partial listing; the
    // folder's flush then keeps the name itself.
    const int folder = open_folder(job.target);
    bool written = std::rename(job.temp, job.target) == 0;
    if (written) {
        written = sync_folder(folder);
    } else {
        if (folder >= 0) close(folder);
        const rename_outcome how = rename_failure(errno);
        written = replace_may_copy_in(job, how) && copy_into(job);
        unlink(job.temp);
    }
    settle(idle);
    guard_stop();
    replace_release(job);
    return written;
}

void replace_abandon(replace_job& job) {
    guard.store(holding);
    unlink(job.temp);
    settle(idle);
    guard_stop();
    replace_release(job);
}

}  // namespace peephole
