#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library as its users meet it, after the packages are built (.ci/run
# runs this):
# - the shared library refers to nothing that prints, ends the process or
#   changes the process's signals, locale or environment;
# - `cmake --install` into a prefix, then moved elsewhere (the CMake package
#   and the .pc file are relocatable): the consumer here (consumer.c and
#   consumer.cpp) is built outside the tree against it with
#   find_package(peephole CONFIG) and with pkg-config, shared and static, in
#   C and in C++, and run; and with the source tree added by
#   add_subdirectory, which gives the same names as the package;
# - the three .deb packages installed with dpkg: the same consumers built
#   against the system's copy, and run; then the packages removed, leaving
#   nothing behind;
# - the consumer cross-built with mingw-w64 against the .zip's include/ and
#   lib/, with the DLL and with the static library, and run under wine.
#
# usage: tests/consumer/run.sh LINUX_BUILD WINDOWS_BUILD
# LINUX_BUILD holds the built tree and its packages (`--target package`);
# WINDOWS_BUILD the Windows build and its .zip. Needs root for dpkg.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 LINUX_BUILD WINDOWS_BUILD" >&2; exit 2; }
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
consumer=$source_dir/tests/consumer
build=$(cd "$1" && pwd)
build_windows=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "consumer: $*" >&2
    exit 1
}

# What the shared library may not refer to. Printing: the standard streams
# of C and C++ and every call that writes to them (and their fortified
# forms). Ending the process: exit and its kin, abort. Global state:
# signal dispositions and masks, the locale, the environment, the working
# folder, the heap's settings. Reading the environment (getenv) is allowed. The names are matched
# whole, with or without a symbol version.
forbidden=(
    stdin stdout stderr _IO_2_1_stdin_ _IO_2_1_stdout_ _IO_2_1_stderr_
    _ZSt3cin _ZSt4cout _ZSt4cerr _ZSt4clog _ZSt4wcin _ZSt5wcout _ZSt5wcerr _ZSt5wclog
    printf vprintf wprintf vwprintf __printf_chk __vprintf_chk
    puts putchar putwchar perror psignal psiginfo
    exit _exit _Exit quick_exit abort
    signal sigaction sigprocmask pthread_sigmask raise kill sigset bsd_signal
    setlocale uselocale _ZNSt6locale6globalERKS_
    setenv unsetenv putenv clearenv chdir fchdir umask mallopt
)
so=$build/libpeephole.so
[ -e "$so" ] || fail "$so is not built"
undefined=$(nm -D --undefined-only "$so" | awk '{ sub(/@.*/, "", $NF); print $NF }')
found=0
for name in "${forbidden[@]}"; do
    if grep -qx -- "$name" <<<"$undefined"; then
        echo "consumer: libpeephole.so refers to $name; the core's objects that do:" >&2
        for o in "$build"/CMakeFiles/peephole_core.dir/*/*.o "$build"/CMakeFiles/peephole_shared.dir/*/*.o; do
            nm --undefined-only "$o" | awk '{ print $NF }' | grep -qx -- "$name" &&
                echo "  ${o#"$build"/CMakeFiles/}" >&2
        done
        found=1
    fi
done
[ $found -eq 0 ] || exit 1
# And it exports the interface's functions, every one that the header
# declares, and nothing else.
exported=$(nm -D --defined-only "$so" | awk '{ print $NF }' | sort | tr '\n' ' ')
want=$(sed -n 's/^PEEPHOLE_API .*[ *]\(peephole_[a-z0-9_]*\)(.*/\1/p' \
    "$source_dir"/lib/peephole.h | sort | tr '\n' ' ')
[ "$exported" = "$want" ] || fail "libpeephole.so exports: $exported; the header declares: $want"
echo "consumer: libpeephole.so refers to none of ${#forbidden[@]} forbidden names," \
    "exports the header's $(wc -w <<<"$want") functions"

# Builds and runs the consumers with CMake, shared and static, given what
# finds the library: -DCMAKE_PREFIX_PATH=PREFIX, -DPEEPHOLE_SOURCE_DIR=TREE,
# or nothing (the system's). Each program must link the library as asked.
with_cmake() {
    local find=$1 name=$2
    for kind in shared static; do
        local dir=$work/cmake-${name// /-}-$kind static=OFF
        [ $kind = static ] && static=ON
        cmake -S "$consumer" -B "$dir" -G Ninja -DCONSUMER_STATIC=$static ${find:+"$find"} \
            >"$dir.log" 2>&1 ||
            { cat "$dir.log"; fail "CMake could not configure against $name ($kind)"; }
        cmake --build "$dir" >>"$dir.log" 2>&1 ||
            { cat "$dir.log"; fail "the consumer did not build against $name ($kind)"; }
        for p in consumer_c consumer_cxx; do
            check_linked "$dir/$p" $kind
            "$dir/$p" || fail "$p (CMake, $name, $kind) failed"
        done
        echo "consumer: CMake, $name, $kind: C and C++ built and ran"
    done
}

# Builds and runs the consumers with pkg-config's flags, shared and static
# (-lpeephole named as the archive, with what Libs.private adds).
with_pkg_config() {
    local name=$1
    local cflags libs static_libs libdir
    cflags=$(pkg-config --cflags peephole)
    libs=$(pkg-config --libs peephole)
    static_libs=$(pkg-config --libs --static peephole | sed 's/-lpeephole\b/-l:libpeephole.a/')
    libdir=$(pkg-config --variable=libdir peephole)
    [ "$(pkg-config --modversion peephole)" = "$version" ] ||
        fail "peephole.pc says version $(pkg-config --modversion peephole)"
    local define=-DPEEPHOLE_EXPECTED_VERSION=\"$version\"
    local dir=$work/pc-$name
    mkdir -p "$dir"
    # shellcheck disable=SC2086 # the flags are words
    {
        cc -std=c11 -Wall -Wextra -Werror "$define" $cflags "$consumer/consumer.c" $libs \
            -o "$dir/c-shared"
        c++ -std=c++17 -Wall -Wextra -Werror "$define" $cflags "$consumer/consumer.cpp" $libs \
            -o "$dir/cxx-shared"
        cc -std=c11 -Wall -Wextra -Werror "$define" $cflags "$consumer/consumer.c" $static_libs \
            -o "$dir/c-static"
        c++ -std=c++17 -Wall -Wextra -Werror "$define" $cflags "$consumer/consumer.cpp" \
            $static_libs -o "$dir/cxx-static"
    } || fail "the consumer did not build with pkg-config against $name"
    for kind in shared static; do
        for p in c cxx; do
            check_linked "$dir/$p-$kind" $kind
            LD_LIBRARY_PATH=$libdir "$dir/$p-$kind" || fail "$p-$kind (pkg-config, $name) failed"
        done
        echo "consumer: pkg-config, $name, $kind: C and C++ built and ran"
    done
}

# A shared consumer needs libpeephole.so.0; a static one needs no libpeephole.
check_linked() {
    local needed
    needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    case $2 in
        shared) grep -qx libpeephole.so.0 <<<"$needed" || fail "$1 does not load libpeephole.so.0" ;;
        static) ! grep -q libpeephole <<<"$needed" || fail "$1 loads $(grep libpeephole <<<"$needed")" ;;
    esac
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

# The installed tree, moved after the install.
cmake --install "$build" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/moved"
prefix=$work/moved
libdir=$(dirname "$(find "$prefix" -name libpeephole.so.0)")
for f in include/peephole.h "${libdir#"$prefix"/}"/libpeephole.a "${libdir#"$prefix"/}"/libpeephole.so \
    "${libdir#"$prefix"/}"/pkgconfig/peephole.pc "${libdir#"$prefix"/}"/cmake/peephole/peephole-config.cmake \
    "${libdir#"$prefix"/}"/cmake/peephole/peephole-config-version.cmake; do
    [ -e "$prefix/$f" ] || fail "the install lacks $f"
done
with_cmake -DCMAKE_PREFIX_PATH="$prefix" "the installed tree"
PKG_CONFIG_PATH=$libdir/pkgconfig with_pkg_config "the installed tree"

# The source tree added with add_subdirectory reads the same.
with_cmake -DPEEPHOLE_SOURCE_DIR="$source_dir" "the source tree"

# The .deb packages, installed, used and removed.
debs=("$build"/peephole_*.deb "$build"/libpeephole[0-9]*_*.deb "$build"/libpeephole-dev_*.deb)
[ ${#debs[@]} -eq 3 ] || fail "there are not three .deb packages: ${debs[*]}"
names=()
for d in "${debs[@]}"; do
    names+=("$(dpkg-deb -f "$d" Package)")
done
dpkg -i "${debs[@]}" >/dev/null
files=$(dpkg -L "${names[@]}")
ldconfig -p | grep -q 'libpeephole\.so\.0 ' || fail "the dynamic linker does not know libpeephole.so.0"
PKG_CONFIG_PATH='' with_pkg_config "the system"
with_cmake "" "the system"
dpkg -r "${names[@]}" >/dev/null
while IFS= read -r f; do
    # What is ours, file or folder, is gone; the folders shared with others stay.
    if [ -e "$f" ] && { [ ! -d "$f" ] || [[ "$f" == *peephole* ]]; }; then
        fail "dpkg -r left $f"
    fi
done <<<"$files"
! ldconfig -p | grep -q libpeephole || fail "the dynamic linker still knows libpeephole"
echo "consumer: ${names[*]} installed, used and removed, leaving nothing"

# The Windows consumer, against the .zip, with the DLL and the static library.
zips=("$build_windows"/peephole-*-win64.zip)
(cd "$work" && cmake -E tar xf "${zips[0]}")
zip_dir=$(echo "$work"/peephole-*-win64)
dll_exports=$(x86_64-w64-mingw32-objdump -p "$zip_dir"/lib/libpeephole-*.dll |
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^\t\[ *[0-9]*\] //p' | sort | tr '\n' ' ')
[ "$dll_exports" = "$want" ] || fail "the DLL exports: $dll_exports"
for kind in shared static; do
    dir=$work/windows-$kind static=OFF
    [ $kind = static ] && static=ON
    cmake -S "$consumer" -B "$dir" -G Ninja -DCONSUMER_STATIC=$static \
        -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" \
        -Dpeephole_DIR="$zip_dir/lib/cmake/peephole" >"$dir.log" 2>&1 ||
        { cat "$dir.log"; fail "CMake could not configure the Windows consumer ($kind)"; }
    cmake --build "$dir" >>"$dir.log" 2>&1 ||
        { cat "$dir.log"; fail "the Windows consumer did not build ($kind)"; }
    for p in consumer_c consumer_cxx; do
        imports=$(x86_64-w64-mingw32-objdump -p "$dir/$p.exe" | sed -n 's/^\tDLL Name: //p')
        case $kind in
            shared) grep -qx "libpeephole-[0-9]*.dll" <<<"$imports" || fail "$p.exe does not load the DLL" ;;
            static) ! grep -q libpeephole <<<"$imports" || fail "$p.exe loads the DLL" ;;
        esac
        "$source_dir/cmake/wine-run.sh" "$dir/$p.exe" || fail "$p.exe ($kind) failed under wine"
    done
    echo "consumer: Windows, the .zip, $kind: C and C++ built and ran under wine"
done
