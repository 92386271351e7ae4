# SPDX-License-Identifier: MIT
"""peephole.rewrite: a whole listing in memory, against the program's bytes."""

import array
import doctest
import mmap
import pickle
import pydoc
import re
import subprocess
import sys
import threading

import pytest

import peephole
from conftest import TREE, fixture_pairs, generated_listings


@pytest.mark.parametrize("name,listing,expected", fixture_pairs(), ids=lambda v: str(v)[:20])
def test_fixtures(name, listing, expected, program):
    assert peephole.rewrite(listing) == expected
    assert program(listing) == ("END", expected)


def test_the_shared_table_of_encodings(encoded, program):
    for why, listing, expected in encoded:
        assert peephole.rewrite(listing) == expected, why
        assert program(listing) == ("END", expected), why


def test_generated_listings_as_the_program_writes_them(program):
    for listing in generated_listings():
        word, expected = program(listing)
        assert word == "END"
        assert peephole.rewrite(listing) == expected, listing[:200]


def test_a_listing_on_threads_as_on_one():
    # Above 2 MiB one call rewrites on threads; cut in two at a line start
    # with no merge or fold across it, the halves give the same bytes.
    line = b"push 'a'\r\npush 'b'\r\npush '1'\r\nsubtract\r\nstore\r\n"
    listing = line * (3 << 20 // len(line) + 1)
    half = line * (len(listing) // len(line) // 2)
    rest = listing[len(half):]
    assert peephole.rewrite(listing) == peephole.rewrite(half) + peephole.rewrite(rest)


BOUND_TOO_LARGE = """
import resource, peephole
line = b"push '1'\\r\\nsubtract\\r\\n"
data = line * ((48 << 20) // len(line))
expected = peephole.rewrite(data)
with open("/proc/self/status") as f:
    vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + (72 << 20), resource.RLIM_INFINITY))
try:
    bytearray(2 * len(data))
    print("room for the bound")
except MemoryError:
    print(peephole.rewrite(data) == expected)
"""


def test_a_listing_whose_bound_cannot_be_had():
    # Under the limit set on the address space, room for twice the 48 MiB
    # cannot be had, but room for its output (26 MiB) and half as much again
    # can: the rewrite goes through a stream, into room that grows.
    out = subprocess.run([sys.executable, "-c", BOUND_TOO_LARGE], capture_output=True, text=True)
    assert out.stdout.split() == ["True"], out.stderr


LISTING = b"push 'a'\npush 'b'\npush '1'\nsubtract\n"
OUTPUT = b"push 'a','b'\r\ndecrement\r\n"


@pytest.mark.parametrize("make", [
    bytes, bytearray, memoryview,
    lambda b: array.array("B", b),
    lambda b: memoryview(b"xx" + b + b"yy")[2:-2],
    lambda b: memoryview(bytearray(b)).cast("c"),
], ids=["bytes", "bytearray", "memoryview", "array", "a slice", "a cast"])
def test_any_bytes_like_input(make):
    assert peephole.rewrite(make(LISTING)) == OUTPUT


def test_an_mmap_read_in_place(tmp_path):
    path = tmp_path / "in.lst"
    path.write_bytes(LISTING)
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        assert peephole.rewrite(m) == OUTPUT


def test_a_bytearray_cannot_change_size_while_it_is_read():
    # The buffer is held while the rewrite reads it; afterwards it is free.
    data = bytearray(LISTING)
    view = memoryview(data)
    assert peephole.rewrite(view) == OUTPUT
    view.release()
    data += b"x"


@pytest.mark.parametrize("value", ["push 'a'\n", 7, None, [1, 2], memoryview(b"ab" * 8)[::2]],
                         ids=["str", "int", "None", "list", "not contiguous"])
def test_what_is_not_bytes_like_is_a_type_error(value):
    with pytest.raises(TypeError):
        peephole.rewrite(value)


NO_LINE = [
    (b"", "empty"),
    (b"\x1a", "0x1A first"),
    (b"\x1apush 'a'\r\n", "0x1A before a line"),
    (b"\xef\xbb\xbf", "a UTF-8 mark alone"),
    (b"\xef\xbb\xbf\x1ax", "a UTF-8 mark, then 0x1A"),
    (b"\xff\xfe", "a UTF-16LE mark alone"),
    (b"\xfe\xff", "a UTF-16BE mark alone"),
    (b"\xff\xfe\x1a\x00a\x00", "a UTF-16LE mark, then U+001A"),
    (b"\xfe\xff\x00\x1a\x00a", "a UTF-16BE mark, then U+001A"),
]
SOME_LINE = [
    (b"\n", "a line break alone"),
    (b" ", "one blank"),
    (b"\xef\xbb", "the start of a UTF-8 mark is text"),
    (b"\xff\xfe\x1a", "an odd last byte after a mark"),
    (b"\xff\xfe\x1a\x01", "U+011A is no end"),
    (b"\xfe\xff\x1a\x00", "U+1A00 is no end"),
]


@pytest.mark.parametrize("listing,why", NO_LINE, ids=[w for _, w in NO_LINE])
def test_a_listing_of_no_line(listing, why, program):
    with pytest.raises(peephole.EmptyListing) as caught:
        peephole.rewrite(listing)
    assert isinstance(caught.value, peephole.Error)
    assert caught.value.code == "ERR_SIZE"
    assert program(listing) == ("ERR_SIZE", None)


@pytest.mark.parametrize("listing,why", SOME_LINE, ids=[w for _, w in SOME_LINE])
def test_a_listing_of_one_short_line(listing, why, program):
    assert program(listing) == ("END", peephole.rewrite(listing))


def test_the_errors_carry_the_code_and_a_message():
    with pytest.raises(peephole.Error) as caught:
        peephole.rewrite(b"")
    e = caught.value
    assert (e.code, type(e).__name__, type(e).__module__) == ("ERR_SIZE", "EmptyListing", "peephole")
    assert "no line" in e.message and str(e).startswith("ERR_SIZE: ")
    again = pickle.loads(pickle.dumps(e))
    assert (type(again), again.code, again.message) == (type(e), e.code, e.message)
    assert not issubclass(peephole.Error, (TypeError, ValueError, OSError))


def test_the_version_is_the_projects():
    header = (TREE / "lib" / "peephole.h").read_text()
    assert re.search(r'#define PEEPHOLE_VERSION_STRING "([^"]+)"', header)[1] == peephole.__version__
    assert peephole.library_version() == peephole.__version__


def test_the_program_names_the_same_version(program):
    import os
    path = os.environ.get("PEEPHOLE_PROGRAM") or str(TREE / "build" / "peephole")
    out = subprocess.run([path, "--version"], capture_output=True, check=True).stdout
    assert out.decode().split() == ["peephole", peephole.__version__]


def test_threads_rewrite_at_once():
    # Each thread's listing differs, so that an output given to the wrong
    # thread, or written over by another, shows.
    listings = [b"push '%d'\npush 'b'\npush '1'\nsubtract\n" % k * (50000 + k) for k in range(8)]
    expected = [peephole.rewrite(l) for l in listings]
    got = [None] * len(listings)
    start = threading.Barrier(len(listings))

    def work(k):
        start.wait()
        for _ in range(3):
            got[k] = peephole.rewrite(listings[k])
            if got[k] != expected[k]:
                return

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(listings))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == expected


def test_help_shows_the_docstrings():
    assert doctest.testmod(peephole).failed == 0
    text = pydoc.plain(pydoc.render_doc(peephole))
    for name in ("rewrite(data, /)", "Rewriter(workers=0)", "rewrite_file(src, dst",
                 "EmptyListing", "library_version()"):
        assert name in text
