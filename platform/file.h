// SPDX-License-Identifier: MIT
// Binary file I/O: the little that differs between Windows and POSIX.
//
// Everything above this layer sees bytes exactly as they are on disk; the
// text-mode translation lives in text/ and is the same on every platform, so
// every build reads and writes the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace peephole {

#ifdef _WIN32
// Paths stay wide on Windows so that names outside the ANSI code page reach
// the file system unchanged.
using path_char = wchar_t;
#else
using path_char = char;
#endif

// An open file: a descriptor on POSIX, a HANDLE on Windows.
using os_file = std::intptr_t;
inline constexpr os_file no_file = -1;

// What tells two open files apart: the device and inode on POSIX, the
// volume serial number and file index on Windows. `known` is false where the
// system gives no identity (a pipe on some systems); two unknown identities
// never compare equal.
struct file_id {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool known = false;
};

inline bool same_file(const file_id& a, const file_id& b) {
    return a.known && b.known && a.volume == b.volume && a.index == b.index;
}

// The identity of the open file `f`; unknown when it cannot be had.
file_id file_identity(os_file f);

// Opens an existing file for reading. Fails for a folder, as the Windows
// console runtime does, so that both platforms answer the same.
bool file_open_read(const path_char* path, os_file& f);

// Opens a file for writing, creating it or cutting a regular file to empty,
// unless what the path leads to once opened is the file `keep` (the input
// listing): that is closed again uncut, and the open fails. The identity is
// checked on the open file before anything is cut, so that no change of the
// path between an earlier look and this open can have the input cut.
bool file_open_write(const path_char* path, const file_id& keep, os_file& f);

// Opens `path` for writing when what it leads to, once opened, is the null
// device (/dev/null, or any path to that character device; NUL on Windows),
// and fails, creating and cutting nothing, for anything else. A write there
// is kept nowhere, so it may go out before the input is known to be readable
// to its end: this open is what makes sure that it is such a device, however
// the path changed since it was looked at.
bool file_open_null(const path_char* path, os_file& f);

// The size of a regular file, or -1 when the file has no size to go by
// (a pipe, a device). Only a hint: the file may grow or shrink meanwhile.
std::int64_t file_size_hint(os_file f);

// Tells the system that the n bytes at `p`, just allocated, are about to be
// filled whole. Linux then backs them with large pages where it can, which
// saves most of the cost of first touching a block the size of a large
// listing: one fault for every 2 MiB rather than for every 4 KiB. Only a
// hint; where there is nothing to tell, it does nothing.
void file_advise_block(void* p, std::size_t n);

// Reads up to n bytes. Returns the number read, 0 at the end of the file,
// or -1 on a read error.
std::ptrdiff_t file_read(os_file f, void* buf, std::size_t n);

// Reads up to n bytes at `offset` in the regular file `f`, without moving
// its position (on Windows it moves: a caller that reads at offsets must not
// read front to back from the same file at the same time, and seeks before
// it does). Several threads may read at offsets from one file at once.
// Returns the number read, 0 at or past the end of the file, or -1 on a read
// error.
std::ptrdiff_t file_read_at(os_file f, void* buf, std::size_t n, std::int64_t offset);

// Writes all n bytes, retrying short writes. False when any byte could not
// be written.
bool file_write(os_file f, const void* buf, std::size_t n);

// Starts the writing-back to disk of what has been written to `f` so far,
// without waiting for it, so that a later file_sync waits for little (Linux;
// elsewhere it does nothing). False only when the system reports that a
// write-back failed; a file that has nothing to write back (a pipe, a
// device) is no failure.
bool file_start_write_back(os_file f);

// Flushes what has been written to the regular file `f` to the disk and
// waits until it is there, so that a machine stop afterwards keeps it. A
// device, a pipe, a terminal or a socket is not flushed, and a file system
// that has no flush is no failure. False when the flush failed: the bytes
// may not be on the disk.
bool file_sync(os_file f);

// False when the close reports an error (a delayed write failure, say).
bool file_close(os_file f);

// Opens a spool: a file of the program's own, read and written, in the
// system's temporary folder, that no other user can open and that is gone
// once it is closed or the process ends, however it ends. On Linux it has no
// name at all (O_TMPFILE, mode 0600), so even SIGKILL leaves nothing; where
// the folder refuses that, a 0600 file made with O_EXCL is removed at once.
// On Windows a file in GetTempPathW's folder, shared with no one, removed on
// its close (FILE_FLAG_DELETE_ON_CLOSE). The folder is $TMPDIR, else /tmp, on
// POSIX. False when no spool can be had.
bool file_open_spool(os_file& f);

// Moves the file position of `f` back to its start. False on failure.
bool file_rewind(os_file f);

// Moves the file position of `f` to `offset`. False on failure.
bool file_seek(os_file f, std::int64_t offset);

}  // namespace peephole
