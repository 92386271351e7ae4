# SPDX-License-Identifier: MIT
"""Shortens stack-machine listings, in process: the peephole rewrite.

Runs of push lines become one line, "push '1'" before "subtract" or "oldAdd"
becomes "decrement" or "increment", and every other line is copied through.
The bytes of a listing file go in and exactly the bytes the peephole program
writes for that file come out: CR LF line breaks, UTF-16 listings (with a
byte-order mark) in UTF-16, the first 0x1A ending the text.

    >>> import peephole
    >>> peephole.rewrite(b"push 'a'\\npush 'b'\\npush '1'\\nsubtract\\n")
    b"push 'a','b'\\r\\ndecrement\\r\\n"

rewrite(data)             a whole listing held in memory, any bytes-like object
Rewriter(workers=0)       a listing given in parts: .rewrite(part), .finish()
rewrite_file(src, dst)    a file to a file, streamed in constant memory
Error, EmptyListing       what the rewrite raises, with the library's .code

Every rewrite releases the GIL while the C library works, so threads rewrite
at once. The package is built over the project's C library (lib/peephole.h);
library_version() is that library's version, __version__ the package's, one
and the same number.
"""

import io
import os
import random
import stat
import string

from ._errors import EmptyListing, Error
from ._peephole import Rewriter, __version__, _pump, library_version, rewrite

__all__ = [
    "EmptyListing",
    "Error",
    "Rewriter",
    "__version__",
    "library_version",
    "rewrite",
    "rewrite_file",
]

# The part of a file read and rewritten at a time: large enough that each
# part costs little beside its rewrite, small enough that a file of any size
# takes a few MiB (the part, its output, the stream's own room).
_PART = 1 << 20

# The most workers rewrite_file gives a stream, as the program plans at most
# eight threads for a listing.
_MOST_WORKERS = 8


def rewrite_file(src, dst, *, workers=None) -> None:
    """Rewrite the listing src into dst, streamed in constant memory.

    src and dst are each a path (str, bytes or os.PathLike) or a binary file
    object: src one with readinto() or read(), dst one with write(). A file
    object is only read or written, from where it stands, and neither
    flushed nor closed.

    dst as a path is written as the program writes its OUTPUT: a regular file
    (or one still to be made) is replaced through a temporary beside it
    (".NAME.XXXXXX"), which is flushed to the disk and renamed over it only
    when all of the listing is written, so that a failure leaves dst as it
    was and removes the temporary. A replaced file keeps its mode and, where
    permitted, its owner; a symbolic link keeps pointing to the new file; one
    the user may not write is refused with PermissionError. A path that is
    no regular file (a device, a named pipe) is opened and written as the
    listing goes. src and dst may name the same file.

    workers: how many threads besides the caller's the stream may use (as
    Rewriter's); None gives it one for each processor, eight at most.

    Raises EmptyListing when the listing holds no line (nothing is written),
    Error when memory could not be had, OSError when a file cannot be opened,
    read or written, TypeError for an argument of another type.
    """
    read_parts = _reader(src)
    write = _writer(dst)
    if workers is None:
        workers = min(_processors(), _MOST_WORKERS)
    rewriter = Rewriter(workers)
    src_file = open(src, "rb", buffering=0) if read_parts is None else None
    try:
        if write is None:
            _write_path(_Source(src_file, read_parts), os.fsdecode(os.fspath(dst)), rewriter)
        else:
            _Source(src_file, read_parts).send(rewriter, write=write)
    finally:
        if src_file is not None:
            src_file.close()


class _Source:
    """What rewrite_file reads: a file it opened, or a file object's parts.
    Between two descriptors the listing goes through the extension's loop,
    which makes no Python object for its parts; else through Rewriter."""

    def __init__(self, file, read_parts):
        self.file = file
        self.read_parts = read_parts

    def send(self, rewriter, *, fd=None, write=None):
        if self.file is not None and fd is not None:
            _pump(rewriter, self.file.fileno(), fd)
            return
        if write is None:
            write = _writer(open(fd, "wb", buffering=0, closefd=False))
        read_parts = self.read_parts or _reader(self.file)
        for part in read_parts():
            out = rewriter.rewrite(part)
            if out:
                write(out)
        out = rewriter.finish()
        if out:
            write(out)


def _is_path(obj) -> bool:
    return isinstance(obj, (str, bytes, os.PathLike))


def _reader(src):
    """None for a path; else a function that yields the parts of a binary
    file object, or TypeError."""
    if _is_path(src):
        return None
    if isinstance(src, io.TextIOBase):
        raise TypeError("src must be a path or a binary file object, not a text file")
    readinto = getattr(src, "readinto", None)
    if readinto is not None:

        def parts():
            view = memoryview(bytearray(_PART))
            while True:
                n = readinto(view)
                if n is None:
                    raise BlockingIOError("src has no data ready (a non-blocking file)")
                if n == 0:
                    return
                yield view[:n]

        return parts
    read = getattr(src, "read", None)
    if read is not None:

        def parts():
            while True:
                data = read(_PART)
                if not data:
                    return
                yield data

        return parts
    raise TypeError(f"src must be a path or a binary file object, not {type(src).__name__}")


def _writer(dst):
    """None for a path; else a function that writes all of the bytes given
    to a binary file object, or TypeError."""
    if _is_path(dst):
        return None
    if isinstance(dst, io.TextIOBase):
        raise TypeError("dst must be a path or a binary file object, not a text file")
    write = getattr(dst, "write", None)
    if write is None:
        raise TypeError(f"dst must be a path or a binary file object, not {type(dst).__name__}")

    def write_all(data):
        # A raw file may take part of what it is given: the rest follows.
        n = write(data)
        view = memoryview(data)
        while n is not None and n < len(view):
            view = view[n:]
            n = write(view)

    return write_all


def _write_path(source: _Source, path: str, rewriter) -> None:
    try:
        old = os.stat(path)
    except FileNotFoundError:
        old = None
    if old is not None and not stat.S_ISREG(old.st_mode):
        # A device or a named pipe cannot be replaced: it is written as the
        # listing goes (a folder fails to open).
        with open(path, "wb", buffering=0) as f:
            source.send(rewriter, fd=f.fileno())
        return
    if old is not None and not os.access(path, os.W_OK):
        raise PermissionError(13, "the listing may not be written", path)
    # A link's file is replaced, and the link stays.
    folder, name = os.path.split(os.path.realpath(path))
    fd, temp = _make_temp(folder, name)
    try:
        try:
            if old is not None:
                _keep_owner_and_mode(fd, old)
            source.send(rewriter, fd=fd)
            os.fdatasync(fd)
        finally:
            os.close(fd)
        os.replace(temp, os.path.join(folder, name))
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise
    _sync_folder(folder)


_LETTERS = string.ascii_letters + string.digits
_random = random.SystemRandom()


def _make_temp(folder: str, name: str):
    """A new file ".NAME.XXXXXX" in folder, made as a plain create makes a
    file (0666 less the umask, or the folder's default ACL): its descriptor
    and its path."""
    for _ in range(100):
        temp = os.path.join(folder, f".{name}.{''.join(_random.choices(_LETTERS, k=6))}")
        try:
            return os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666), temp
        except FileExistsError:
            continue
    raise FileExistsError(17, "no free name for a temporary beside", os.path.join(folder, name))


def _keep_owner_and_mode(fd: int, old: os.stat_result) -> None:
    # The owner first: a change of owner clears the set-user-ID bits.
    if (old.st_uid, old.st_gid) != (os.geteuid(), os.getegid()):
        try:
            os.fchown(fd, old.st_uid, old.st_gid)
        except OSError:
            pass
    os.fchmod(fd, stat.S_IMODE(old.st_mode))


def _sync_folder(folder: str) -> None:
    """Flushes the rename to the disk, so that a machine stop keeps it."""
    fd = os.open(folder or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _processors() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1
