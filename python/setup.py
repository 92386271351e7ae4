# SPDX-License-Identifier: MIT
"""Builds peephole._peephole from the project's own sources.

The extension is lib/peephole.cpp and the core's sources, compiled as the
top-level CMakeLists.txt compiles them (C++20, the same source list, the same
per-file options), with the CPython module peephole/_peephole.c beside them.
In the project's tree the sources are taken from the folder above this one
and copied into csrc/ here; an sdist carries that copy, and builds from it on
its own. The version is the one lib/peephole.h sets, which the program and
the libraries take too.
"""

import os
import re
import shutil
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
COPY = HERE / "csrc"
# The folders of the core and of the library, and what of them the build reads.
LAYERS = ("driver", "lib", "pipeline", "platform", "rewrite", "text")
KEPT = ("*.cpp", "*.h", "*.h.in")


def copy_sources() -> Path:
    """The project's sources as csrc/ here: copied afresh from the tree when
    this folder is in it, else (an sdist) the copy it carries."""
    tree = HERE.parent
    if (tree / "lib" / "peephole.h").is_file() and (tree / "CMakeLists.txt").is_file():
        shutil.rmtree(COPY, ignore_errors=True)
        for layer in LAYERS:
            for pattern in KEPT:
                for src in (tree / layer).glob(pattern):
                    dst = COPY / layer / src.name
                    dst.parent.mkdir(parents=True, exist_ok=True)
                    shutil.copy2(src, dst)
        shutil.copy2(tree / "CMakeLists.txt", COPY / "CMakeLists.txt")
        # The licence beside this file, where the wheel and the sdist take it.
        shutil.copy2(tree / "LICENSE", HERE / "LICENSE")
    if not (COPY / "lib" / "peephole.h").is_file():
        sys.exit("setup.py: the project's sources are neither in the folder above nor in csrc/")
    return COPY


def version(root: Path) -> str:
    """PEEPHOLE_VERSION_STRING of lib/peephole.h."""
    text = (root / "lib" / "peephole.h").read_text()
    found = re.search(r'^#define PEEPHOLE_VERSION_STRING "([^"]+)"$', text, re.M)
    if not found:
        sys.exit("setup.py: lib/peephole.h sets no PEEPHOLE_VERSION_STRING")
    return found.group(1)


def core_sources(root: Path) -> list[str]:
    """The core's sources as the top-level CMakeLists.txt lists them for
    peephole_core, with the POSIX platform files, and the library's."""
    text = (root / "CMakeLists.txt").read_text()
    core = re.search(r"add_library\(peephole_core OBJECT\s([^)]*)\)", text)
    posix = re.search(r"\belse\(\)\s*set\(platform_file\s([^)]*)\)", text)
    if not core or not posix:
        sys.exit("setup.py: CMakeLists.txt no longer lists peephole_core's sources as expected")
    names = []
    for name in core.group(1).split():
        names += posix.group(1).split() if name == "${platform_file}" else [name]
    return names + ["lib/peephole.cpp"]


# What the top-level CMakeLists.txt gives single files besides (GCC only):
# the AVX2 kernel's 32-byte copies kept whole.
FILE_OPTIONS = {"rewrite/pass_avx2.cpp": ["-mmove-max=256", "-mstore-max=256"]}

# The core as the Release build compiles it: C++20, -O3, no assertions; its
# symbols hidden, each function in a section of its own so that the link
# leaves out what the interface never reaches (the program's driver).
# -g0 and -fno-wrapv undo what Python's own flags add for C extensions.
CXX_OPTIONS = ["-std=c++20", "-O3", "-DNDEBUG", "-g0", "-fno-wrapv", "-fvisibility=hidden",
               "-fvisibility-inlines-hidden", "-ffunction-sections", "-fdata-sections",
               "-pthread", "-Wall", "-Wextra"]


def is_gcc(command: list[str]) -> bool:
    name = os.path.basename(command[0])
    return "clang" not in name and ("gcc" in name or "g++" in name or name in ("cc", "c++"))


class build_core(build_ext):
    """Compiles the core's C++ sources, each with its own options and many
    at once, and links them into the extension."""

    def build_extension(self, ext):
        root = Path(ext.root)
        gen = Path(self.build_temp) / "gen"
        # driver/version.h, as CMake writes it from driver/version.h.in.
        template = (root / "driver" / "version.h.in").read_text()
        (gen / "driver").mkdir(parents=True, exist_ok=True)
        (gen / "driver" / "version.h").write_text(
            template.replace("@PROJECT_VERSION@", self.distribution.get_version()))
        gcc = is_gcc(self.compiler.compiler_so)
        includes = [str(root.relative_to(HERE)), str(gen)]

        def compile_one(name: str) -> list[str]:
            options = CXX_OPTIONS + (FILE_OPTIONS.get(name, []) if gcc else [])
            return self.compiler.compile([str((root / name).relative_to(HERE))],
                                         output_dir=self.build_temp, include_dirs=includes,
                                         extra_postargs=options)

        jobs = self.parallel if isinstance(self.parallel, int) and self.parallel > 0 else (
            os.cpu_count() or 1)
        with ThreadPoolExecutor(max_workers=jobs) as pool:
            ext.extra_objects = [o for objs in pool.map(compile_one, ext.core) for o in objs]
        ext.include_dirs = includes
        # The module is linked again whenever the core is compiled: setuptools
        # would see only the module's own source for whether it is up to date.
        self.force = True
        super().build_extension(ext)


root = copy_sources()
extension = Extension(
    "peephole._peephole",
    sources=["peephole/_peephole.c"],
    language="c++",
    extra_compile_args=["-g0", "-Wall", "-Wextra"],
    extra_link_args=["-pthread", "-Wl,--gc-sections"],
)
extension.root = str(root)
extension.core = core_sources(root)

setup(version=version(root), ext_modules=[extension], cmdclass={"build_ext": build_core})
