# SPDX-License-Identifier: MIT
"""What the tests share: the project's tree, the listings they run over, and
the program that gives the bytes every rewrite must match.

The tests import the peephole package that is installed, not this tree's
sources: run them from outside the tree, with the interpreter of a venv the
wheel is installed in. The program is PEEPHOLE_PROGRAM, or build/peephole of
the tree; the shared table of encodings is compiled from tests/encoded.h with
CXX (or g++).
"""

import os
import random
import subprocess
from pathlib import Path

import pytest

TREE = Path(__file__).resolve().parents[2]
FIXTURES = TREE / "tests" / "fixtures"


def fixture_pairs():
    """(name, input, expected) for each tests/fixtures/NAME.lst."""
    return [(p.stem, p.read_bytes(), p.with_suffix(".expected").read_bytes())
            for p in sorted(FIXTURES.glob("*.lst"))]


# Kinds of line whose neighbours matter to the rules, as the C++ tests draw
# them: runs, folds and their second lines, odd push lines, long lines.
LINES = ["push 'a'", "  push 'b'", "push '1'", "subtract", "oldAdd", "push x", "load 'v'", "",
         "ret", "push 'a", "push 'c' ; d", "push 'e','f'", " oldAdd", "x\ry",
         "push '" + "p" * 300 + "'", "load " + "x" * 500]


def generated(rng: random.Random, lines: int) -> bytes:
    """A listing of `lines` lines drawn from LINES, each ended by LF or CR LF,
    the last by either or by none."""
    out = []
    for k in range(lines):
        out.append(rng.choice(LINES))
        if k + 1 < lines or rng.random() < 0.5:
            out.append(rng.choice(["\n", "\r\n"]))
    return "".join(out).encode()


def generated_listings():
    """Listings made up at random with a fixed seed, from one line to more
    than the 2 MiB from which one call rewrites on threads."""
    rng = random.Random(1)
    return [generated(rng, n) for n in (1, 2, 3, 5, 8, 40, 200, 1000)] + [generated(rng, 40000)]


def read_encoded(data: bytes):
    """The records encoded_dump.cpp writes: (why, input, output)."""
    records, pos = [], 0
    while pos < len(data):
        end = data.index(b"\n", pos)
        why = data[pos:end].decode()
        pos = end + 1
        end = data.index(b"\n", pos)
        n_in, n_out = map(int, data[pos:end].split())
        pos = end + 1
        records.append((why, data[pos:pos + n_in], data[pos + n_in:pos + n_in + n_out]))
        pos += n_in + n_out
    return records


@pytest.fixture(scope="session")
def encoded(tmp_path_factory):
    """The shared table of encodings, tests/encoded.h: every rule as bytes,
    after a UTF-8 mark and in both UTF-16 byte orders, and the units and
    bytes that UTF-16 listings carry through."""
    cxx = os.environ.get("CXX", "g++")
    exe = tmp_path_factory.mktemp("encoded") / "encoded_dump"
    subprocess.run([cxx, "-std=c++20", "-I", str(TREE), "-o", str(exe),
                    str(Path(__file__).with_name("encoded_dump.cpp"))], check=True)
    records = read_encoded(subprocess.run([str(exe)], check=True, capture_output=True).stdout)
    assert len(records) > 40
    return records


@pytest.fixture(scope="session")
def program(tmp_path_factory):
    """A function that runs the program on a listing and gives its code word
    and the bytes it wrote (None when it made no output)."""
    path = os.environ.get("PEEPHOLE_PROGRAM") or str(TREE / "build" / "peephole")
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        if os.environ.get("PEEPHOLE_PROGRAM"):
            pytest.fail(f"PEEPHOLE_PROGRAM is {path}, which is no program")
        pytest.skip("no program to compare with: build it, or set PEEPHOLE_PROGRAM")
    folder = tmp_path_factory.mktemp("program")

    def run(listing: bytes):
        src, dst = folder / "in.lst", folder / "out.lst"
        src.write_bytes(listing)
        dst.unlink(missing_ok=True)
        word = subprocess.run([path, str(src), str(dst)], capture_output=True).stdout
        return word.strip().decode(), dst.read_bytes() if dst.exists() else None

    return run
