# SPDX-License-Identifier: MIT
"""peephole.Rewriter: a listing in parts of any size gives the bytes of one
call."""

import threading

import pytest

import peephole
from conftest import fixture_pairs, generated_listings


def in_parts(rewriter, listing, size):
    parts = [rewriter.rewrite(listing[i:i + size]) for i in range(0, len(listing), size)]
    return b"".join(parts) + rewriter.finish()


def test_parts_of_every_size_give_the_bytes_of_one_call(encoded):
    # Every size from one byte to the whole, for the listings up to 2 KiB;
    # the longer ones (a line longer than the stream's 64 KiB pieces among
    # them) in parts around the sizes the stream works in.
    listings = [l for _, l, _ in fixture_pairs()] + [l for _, l, _ in encoded]
    listings += generated_listings()[:-1]
    rewriter = peephole.Rewriter()
    for listing in listings:
        expected = peephole.rewrite(listing)
        if len(listing) <= 2048:
            sizes = range(1, len(listing) + 1)
        else:
            sizes = [1, 2, 3, 7, 1000, 4096, 65535, 65536, 65537, len(listing)]
        for size in sizes:
            assert in_parts(rewriter, listing, size) == expected, (listing[:60], size)


def test_parts_ending_in_finish():
    listing = b"push 'a'\npush 'b'\npush '1'\nsubtract\n"
    rewriter = peephole.Rewriter()
    for cut in range(len(listing) + 1):
        out = rewriter.rewrite(listing[:cut]) + rewriter.finish(listing[cut:])
        assert out == b"push 'a','b'\r\ndecrement\r\n", cut


def test_output_comes_as_soon_as_its_lines_are_whole():
    rewriter = peephole.Rewriter()
    first = rewriter.rewrite(b"x\r\ny\r\npush 'a'\r\n")
    assert first.startswith(b"x\r\ny\r\n")
    out = first + rewriter.rewrite(b"push 'b'\r\n") + rewriter.finish(b"z\r\n")
    assert out == b"x\r\ny\r\npush 'a','b'\r\nz\r\n"


def test_after_finish_a_new_listing():
    rewriter = peephole.Rewriter()
    assert rewriter.rewrite(b"push 'a'\n") + rewriter.finish() == b"push 'a'\r\n"
    # What the last listing began with tells nothing of this one.
    with pytest.raises(peephole.EmptyListing):
        rewriter.finish()
    # A run does not go on into the next listing.
    assert rewriter.rewrite(b"push 'b'\n") + rewriter.finish() == b"push 'b'\r\n"
    assert rewriter.finish(b"\xff\xfex\x00\n\x00") == b"\xff\xfex\x00\r\x00\n\x00"
    assert rewriter.finish(b"y") == b"y"


@pytest.mark.parametrize("parts", [[], [b""], [b"", b""], [b"\x1a", b"push 'a'\n"],
                                   [b"\xef", b"\xbb", b"\xbf"], [b"\xff", b"\xfe"],
                                   [b"\xff", b"\xfe\x1a", b"\x00x\x00"]],
                         ids=["nothing", "empty", "two empty", "0x1A first", "a UTF-8 mark",
                              "a UTF-16 mark", "U+001A first"])
def test_a_listing_of_no_line(parts):
    rewriter = peephole.Rewriter()
    out = b"".join(rewriter.rewrite(p) for p in parts)
    with pytest.raises(peephole.EmptyListing) as caught:
        rewriter.finish()
    assert out == b"" and caught.value.code == "ERR_SIZE"
    # The rewriter then takes a new listing.
    assert rewriter.finish(b"push 'a'\n") == b"push 'a'\r\n"


def test_a_listing_whose_first_bytes_come_one_at_a_time():
    # What tells a listing of no line is in its first four bytes.
    for listing in (b"\xff\xfe\x1a\x01", b"\xef\xbb\xbfx", b"\xfe\xff\x00y"):
        rewriter = peephole.Rewriter()
        out = b"".join(rewriter.rewrite(bytes([b])) for b in listing)
        assert out + rewriter.finish() == peephole.rewrite(listing)


def test_reset_drops_the_listing_in_progress():
    rewriter = peephole.Rewriter(workers=2)
    rewriter.rewrite(b"push 'a'\npush")
    rewriter.reset()
    assert rewriter.workers == 2
    assert rewriter.rewrite(b"push 'b'\n") + rewriter.finish() == b"push 'b'\r\n"


@pytest.mark.parametrize("workers", [0, 1, 4, 8])
def test_the_workers_change_no_byte(workers):
    listing = generated_listings()[-1]
    rewriter = peephole.Rewriter(workers=workers)
    assert rewriter.workers == workers
    for size in (4096, 1 << 20, len(listing)):
        assert in_parts(rewriter, listing, size) == peephole.rewrite(listing)


@pytest.mark.parametrize("workers,error", [(-1, ValueError), (1 << 32, ValueError),
                                           ("2", TypeError), (1.0, TypeError)])
def test_workers_out_of_range_or_of_another_type(workers, error):
    with pytest.raises(error):
        peephole.Rewriter(workers)


def test_parts_that_are_not_bytes_like():
    rewriter = peephole.Rewriter()
    for bad in ("push 'a'\n", 1, None):
        with pytest.raises(TypeError):
            rewriter.rewrite(bad)
        with pytest.raises(TypeError):
            rewriter.finish(bad)
    with pytest.raises(TypeError):
        rewriter.finish(b"a", b"b")
    # A part refused takes nothing from the listing in progress.
    assert rewriter.finish(bytearray(b"push 'a'\n")) == b"push 'a'\r\n"


def test_rewriters_on_threads_at_once():
    listings = [b"push '%d'\npush 'b'\npush '1'\noldAdd\n" % k * (20000 + k) for k in range(6)]
    got = [None] * len(listings)
    start = threading.Barrier(len(listings))

    def work(k):
        rewriter = peephole.Rewriter()
        start.wait()
        got[k] = in_parts(rewriter, listings[k], 4093)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(listings))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == [peephole.rewrite(l) for l in listings]


def test_one_rewriter_shared_by_threads_takes_one_call_at_a_time():
    # Each thread gives whole listings, each in one call: calls that ran
    # into each other would join two threads' lines in one run.
    rewriter = peephole.Rewriter()
    listing = b"push 'a'\n" * 50000
    expected = peephole.rewrite(listing)
    got = []

    def work():
        for _ in range(5):
            got.append(rewriter.finish(listing))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == [expected] * 20
