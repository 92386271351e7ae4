# SPDX-License-Identifier: MIT
"""The Python package's rows of the benchmark, each beside what it is held to,
taking turns in one process so that both see the same state of the machine.

    python bench/python_bench.py BIN DATA RUNS

BIN is the build folder (the program, bench/peephole_gen and
bench/peephole_measure, libpeephole.so), DATA a folder on a tmpfs for the
listings, RUNS the timed runs of each. bench/run.sh runs it with the
interpreter of a venv that holds the package.

- peephole.rewrite over 50 MiB of the mix, beside peephole_rewrite called
  through ctypes on the same bytes in the same process: into room touched
  before (as build/bench/peephole_library_bench calls it), and into room had
  fresh from malloc for each call, as a bytes object is.
- four threads each rewriting 20 MiB at once, beside the four in a row.
- rewrite_file of 50 MiB from path to path, timed in the interpreter, beside
  the program on the same paths, timed from fork to wait.
- rewrite_file of 200 MiB in a fresh interpreter: its peak resident memory
  after the call less that before it.
"""

import ctypes
import os
import statistics
import subprocess
import sys
import threading
import time

import peephole


def stats(values):
    """The median and the spread: the range as a share of the median."""
    m = statistics.median(values)
    return m, (max(values) - min(values)) / m if m else 0.0


def row(name, mine, other_name, other):
    ratios = [a / b for a, b in zip(mine, other)]
    (m, s), (om, os_), (r, rs) = stats(mine), stats(other), stats(ratios)
    print(f"  {name:<34} {m * 1000:8.2f} ms {s * 100:4.0f}%   {other_name:<30} "
          f"{om * 1000:8.2f} ms {os_ * 100:4.0f}%   ratio {r:5.2f} {rs * 100:4.0f}%")
    return r


def check(what, value, limit):
    verdict = (f"met (at most {limit})" if value <= limit else
               f"NOT MET: {(value / limit - 1) * 100:.0f}% over {limit}")
    print(f"  {what:<76} {value:6.2f}  {verdict}")


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def one_call_rows(lib, data, runs):
    """peephole.rewrite beside the C one call, into touched and fresh room."""
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    lib.peephole_bound.restype = ctypes.c_size_t
    lib.peephole_bound.argtypes = [ctypes.c_size_t]
    lib.peephole_rewrite.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p,
                                     ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]
    room = lib.peephole_bound(len(data))
    touched = ctypes.create_string_buffer(room)
    written = ctypes.c_size_t()

    def c_touched():
        assert lib.peephole_rewrite(data, len(data), touched, room, ctypes.byref(written)) == 0

    def c_fresh():
        out = libc.malloc(room)
        try:
            assert lib.peephole_rewrite(data, len(data), out, room, ctypes.byref(written)) == 0
        finally:
            libc.free(out)

    mine, warm, fresh = [], [], []
    for _ in range(2):  # untimed: the code and the input in the caches
        peephole.rewrite(data), c_touched(), c_fresh()
    for _ in range(runs):
        mine.append(timed(lambda: peephole.rewrite(data)))
        warm.append(timed(c_touched))
        fresh.append(timed(c_fresh))
    ratio = row("peephole.rewrite, 50 MiB", mine, "C one call, room touched", warm)
    row("peephole.rewrite, 50 MiB", mine, "C one call, fresh room", fresh)
    return ratio


def thread_rows(data, runs):
    """Four threads each rewriting its 20 MiB at once, beside the four in a
    row on the caller's thread."""
    listings = [bytes(data) for _ in range(4)]

    def at_once():
        start = threading.Barrier(5)

        def work(k):
            start.wait()
            peephole.rewrite(listings[k])

        threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        start.wait()
        began = time.perf_counter()
        for t in threads:
            t.join()
        return time.perf_counter() - began

    def in_a_row():
        return timed(lambda: [peephole.rewrite(l) for l in listings])

    at_once(), in_a_row()
    together, one_by_one = [], []
    for _ in range(runs):
        together.append(at_once())
        one_by_one.append(in_a_row())
    return row("4 threads x 20 MiB at once", together, "the four in a row", one_by_one)


def file_rows(bin_dir, src, folder, runs):
    """rewrite_file from path to path beside the program, each replacing its
    output of the run before."""
    mine_out, program_out = os.path.join(folder, "py.out.lst"), os.path.join(folder, "c.out.lst")
    measure = [os.path.join(bin_dir, "bench", "peephole_measure"), "--",
               os.path.join(bin_dir, "peephole"), src, program_out]

    def program():
        secs, _kib, status = subprocess.run(measure, capture_output=True, check=True,
                                            text=True).stdout.split()
        assert status == "0"
        return float(secs)

    peephole.rewrite_file(src, mine_out), program()
    mine, theirs = [], []
    for _ in range(runs):
        mine.append(timed(lambda: peephole.rewrite_file(src, mine_out)))
        theirs.append(program())
    with open(mine_out, "rb") as a, open(program_out, "rb") as b:
        assert a.read() == b.read(), "rewrite_file and the program wrote different bytes"
    os.unlink(mine_out)
    os.unlink(program_out)
    return row("rewrite_file, 50 MiB path to path", mine, "the program on the same paths", theirs)


# The memory resident before the call (VmRSS) and the highest while it runs
# (VmHWM, set back to the resident memory just before it through
# /proc/self/clear_refs): the process's own, unlike ru_maxrss, which keeps
# what the parent had resident when it forked this one.
PEAK = """
import sys, time, peephole
def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(key + ":"))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
start = time.perf_counter()
peephole.rewrite_file(sys.argv[1], sys.argv[2])
took = time.perf_counter() - start
print(before, status("VmHWM"), took)
"""


def memory_rows(src, folder, runs):
    """rewrite_file of 200 MiB in a fresh interpreter: the peak resident
    memory it adds, the highest of the runs, in MiB."""
    out = os.path.join(folder, "py.out.lst")
    added, times = [], []
    for _ in range(runs):
        before, after, took = subprocess.run([sys.executable, "-c", PEAK, src, out],
                                             capture_output=True, check=True,
                                             text=True).stdout.split()
        added.append((int(after) - int(before)) / 1024)
        times.append(float(took))
    os.unlink(out)
    m, s = stats(times)
    print(f"  {'rewrite_file, 200 MiB path to path':<34} {m * 1000:8.2f} ms {s * 100:4.0f}%   "
          f"peak memory added: {statistics.median(added):.1f} MiB median, {max(added):.1f} highest")
    return max(added)


def main():
    bin_dir, folder, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    os.makedirs(folder, exist_ok=True)
    gen = os.path.join(bin_dir, "bench", "peephole_gen")

    def listing(mib):
        path = os.path.join(folder, f"py-crlf-{mib}.lst")
        subprocess.run([gen, "crlf", str(mib), path], check=True, stdout=subprocess.DEVNULL)
        return path

    lib = ctypes.CDLL(os.path.join(bin_dir, "libpeephole.so.0"))
    print(f"peephole {peephole.__version__} for Python, median of {runs} runs each, taking turns;")
    print("spread: the range of the runs as a share of the median; ratio: the median of the")
    print("run-by-run ratios and their spread")
    path = listing(50)
    with open(path, "rb") as f:
        data = f.read()
    one_call = one_call_rows(lib, data, runs)
    del data
    file_ratio = file_rows(bin_dir, path, folder, runs)
    os.unlink(path)
    path = listing(20)
    with open(path, "rb") as f:
        threads = thread_rows(f.read(), runs)
    os.unlink(path)
    path = listing(200)
    peak = memory_rows(path, folder, (runs + 1) // 2)
    os.unlink(path)
    print()
    print("targets of the Python package")
    check("peephole.rewrite over 50 MiB / the C one call (room touched)", one_call, 1.1)
    check("4 threads each rewriting 20 MiB at once / the four in a row", threads, 0.5)
    check("rewrite_file 50 MiB path to path / the program", file_ratio, 1.2)
    check("rewrite_file 200 MiB, peak memory added, MiB (the highest run)", peak, 64)


if __name__ == "__main__":
    main()
