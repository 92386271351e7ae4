# SPDX-License-Identifier: MIT
"""peephole.rewrite_file: paths and file objects, streamed, and a path
replaced only when all of the listing is written."""

import errno
import io
import os
import stat
from pathlib import Path

import pytest

import peephole
from conftest import generated_listings

LISTING = b"push 'a'\npush 'b'\npush '1'\nsubtract\n"
OUTPUT = b"push 'a','b'\r\ndecrement\r\n"


def leftovers(folder: Path):
    """The temporaries left in a folder."""
    return sorted(p.name for p in folder.iterdir() if p.name.startswith("."))


@pytest.mark.parametrize("kind", [str, os.fsencode, Path], ids=["str", "bytes", "Path"])
def test_path_to_path(tmp_path, kind):
    src, dst = tmp_path / "in.lst", tmp_path / "out.lst"
    src.write_bytes(LISTING)
    peephole.rewrite_file(kind(str(src)), kind(str(dst)))
    assert dst.read_bytes() == OUTPUT
    assert leftovers(tmp_path) == []


def test_a_large_listing_as_the_program_writes_it(tmp_path, program):
    # Larger than a part, so that it goes through in many, with lines cut
    # between them.
    listing = generated_listings()[-1]
    assert len(listing) > 2 << 20
    src, dst = tmp_path / "in.lst", tmp_path / "out.lst"
    src.write_bytes(listing)
    for workers in (None, 0, 3):
        peephole.rewrite_file(src, dst, workers=workers)
        assert (("END", dst.read_bytes())) == program(listing)


def test_the_same_path_in_and_out(tmp_path):
    path = tmp_path / "prog.lst"
    path.write_bytes(LISTING * 100000)
    peephole.rewrite_file(path, path)
    assert path.read_bytes() == peephole.rewrite(LISTING * 100000)


class ReadOnly:
    """A file object with read() and nothing else."""

    def __init__(self, data):
        self.f = io.BytesIO(data)

    def read(self, n=-1):
        return self.f.read(min(n, 7))


class Trickle(io.RawIOBase):
    """A raw file that takes at most 3 bytes a write."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += bytes(b[:3])
        return min(len(b), 3)


def test_file_objects_are_only_read_and_written(tmp_path):
    src = io.BytesIO(b"ignored" + LISTING)
    src.seek(7)
    dst = io.BytesIO()
    dst.write(b"kept")
    peephole.rewrite_file(src, dst)
    assert dst.getvalue() == b"kept" + OUTPUT
    assert not src.closed and not dst.closed


@pytest.mark.parametrize("make_src", [
    io.BytesIO, ReadOnly, lambda b: io.BufferedReader(io.BytesIO(b)),
], ids=["BytesIO", "read only", "buffered"])
@pytest.mark.parametrize("make_dst", [io.BytesIO, Trickle], ids=["BytesIO", "partial writes"])
def test_any_binary_file_object(make_src, make_dst):
    listing = LISTING * 30000
    dst = make_dst()
    peephole.rewrite_file(make_src(listing), dst)
    written = dst.getvalue() if isinstance(dst, io.BytesIO) else bytes(dst.data)
    assert written == peephole.rewrite(listing)


def test_a_path_in_and_a_file_object_out_and_back(tmp_path):
    path = tmp_path / "in.lst"
    path.write_bytes(LISTING)
    with open(path, "rb") as src, open(tmp_path / "out.lst", "wb") as dst:
        peephole.rewrite_file(src, dst)
    assert (tmp_path / "out.lst").read_bytes() == OUTPUT
    out = io.BytesIO()
    peephole.rewrite_file(path, out)
    assert out.getvalue() == OUTPUT
    peephole.rewrite_file(io.BytesIO(LISTING), tmp_path / "again.lst")
    assert (tmp_path / "again.lst").read_bytes() == OUTPUT


def test_a_replaced_file_keeps_its_mode_and_a_link_its_target(tmp_path):
    src, dst = tmp_path / "in.lst", tmp_path / "out.lst"
    src.write_bytes(LISTING)
    dst.write_bytes(b"old")
    dst.chmod(0o640)
    link = tmp_path / "link.lst"
    link.symlink_to("out.lst")
    peephole.rewrite_file(src, link)
    assert link.is_symlink() and dst.read_bytes() == OUTPUT
    assert stat.S_IMODE(dst.stat().st_mode) == 0o640


def test_a_new_file_is_made_as_a_plain_create_makes_it(tmp_path):
    src = tmp_path / "in.lst"
    src.write_bytes(LISTING)
    old = os.umask(0o027)
    try:
        peephole.rewrite_file(src, tmp_path / "new.lst")
    finally:
        os.umask(old)
    assert stat.S_IMODE((tmp_path / "new.lst").stat().st_mode) == 0o640


class Failing(io.RawIOBase):
    """Gives a listing's first part, then fails as a disk would."""

    def __init__(self):
        self.parts = [LISTING * 1000]

    def readable(self):
        return True

    def readinto(self, b):
        if not self.parts:
            raise OSError(5, "Input/output error")
        part = self.parts.pop()
        b[:len(part)] = part
        return len(part)


@pytest.mark.parametrize("make_src,error", [
    (lambda: io.BytesIO(b""), peephole.EmptyListing),
    (lambda: io.BytesIO(b"\xff\xfe"), peephole.EmptyListing),
    (Failing, OSError),
], ids=["empty", "a mark alone", "a read error part way"])
def test_a_failure_leaves_the_path_as_it_was(tmp_path, make_src, error):
    dst = tmp_path / "out.lst"
    dst.write_bytes(b"old listing")
    with pytest.raises(error):
        peephole.rewrite_file(make_src(), dst)
    assert dst.read_bytes() == b"old listing"
    with pytest.raises(error):
        peephole.rewrite_file(make_src(), tmp_path / "never.lst")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.lst"]


def test_an_empty_listing_writes_nothing_to_a_file_object():
    dst = io.BytesIO(b"before")
    dst.seek(0, io.SEEK_END)
    with pytest.raises(peephole.EmptyListing):
        peephole.rewrite_file(io.BytesIO(b"\x1apush 'a'\n"), dst)
    assert dst.getvalue() == b"before"


def test_paths_that_cannot_be_read_or_written(tmp_path):
    src = tmp_path / "in.lst"
    with pytest.raises(FileNotFoundError):
        peephole.rewrite_file(src, tmp_path / "out.lst")
    src.write_bytes(LISTING)
    (tmp_path / "folder").mkdir()
    with pytest.raises(IsADirectoryError):
        peephole.rewrite_file(src, tmp_path / "folder")
    with pytest.raises(FileNotFoundError):
        peephole.rewrite_file(src, tmp_path / "no" / "out.lst")
    with pytest.raises(IsADirectoryError):
        peephole.rewrite_file(tmp_path / "folder", tmp_path / "out.lst")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["folder", "in.lst"]


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write any file")
def test_a_listing_the_user_may_not_write_is_kept(tmp_path):
    src, dst = tmp_path / "in.lst", tmp_path / "out.lst"
    src.write_bytes(LISTING)
    dst.write_bytes(b"old")
    dst.chmod(0o444)
    with pytest.raises(PermissionError):
        peephole.rewrite_file(src, dst)
    assert dst.read_bytes() == b"old" and leftovers(tmp_path) == []


def test_a_write_that_fails(tmp_path):
    # /dev/full takes nothing: the error comes from the write, as a full disk's.
    src = tmp_path / "in.lst"
    src.write_bytes(LISTING * 1000)
    for source in (src, io.BytesIO(LISTING * 1000)):
        with pytest.raises(OSError) as caught:
            peephole.rewrite_file(source, "/dev/full")
        assert caught.value.errno == errno.ENOSPC
    # Nothing of the failed run is left to the next one.
    out = io.BytesIO()
    peephole.rewrite_file(src, out)
    assert out.getvalue() == peephole.rewrite(LISTING * 1000)


def test_a_device_is_written_as_it_is(tmp_path):
    src = tmp_path / "in.lst"
    src.write_bytes(LISTING)
    peephole.rewrite_file(src, "/dev/null")
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        peephole.rewrite_file(src, fifo)
        assert os.read(reader, 1000) == OUTPUT
    finally:
        os.close(reader)


@pytest.mark.parametrize("src,dst", [
    (3, "out.lst"), ("in.lst", 4), (None, "out.lst"), ("in.lst", None),
    (io.StringIO("push 'a'\n"), "out.lst"), ("in.lst", io.StringIO()),
    (object(), "out.lst"), ("in.lst", object()),
], ids=["an int in", "an int out", "None in", "None out", "text in", "text out", "an object in",
        "an object out"])
def test_arguments_of_other_types(tmp_path, monkeypatch, src, dst):
    monkeypatch.chdir(tmp_path)
    Path("in.lst").write_bytes(LISTING)
    with pytest.raises(TypeError):
        peephole.rewrite_file(src, dst)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.lst"]


def test_a_file_object_that_reads_text():
    class Text:
        def read(self, n):
            return "push 'a'\n"

    with pytest.raises(TypeError):
        peephole.rewrite_file(Text(), io.BytesIO())
