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
#   C and in C++ (and in a CMake project of C alone), and run; and with the source tree added by
#   add_subdirectory, which gives the same names as the package;
# - the three .deb packages installed with apt-get: the same consumers built
#   against the system's copy, and run; then the packages removed, leaving
#   nothing behind;
# - the README's lines for a prefix install, run as they stand there;
# - the consumer cross-built with mingw-w64 against the .zip's include/, lib/
#   and bin/, with the DLL and with the static library, with CMake (a C
#   project alone too) and with the .zip's pkg-config files, and run under
#   wine.
#
# usage: tests/consumer/run.sh LINUX_BUILD WINDOWS_BUILD
# LINUX_BUILD holds the built tree and its packages (`--target package`);
# WINDOWS_BUILD the Windows build and its .zip. Needs root for apt-get.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 LINUX_BUILD WINDOWS_BUILD" >&2; exit 2; }
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
consumer=$source_dir/tests/consumer
build=$(cd "$1" && pwd)
build_windows=$(cd "$2" && pwd)
work=$(mktemp -d)
# The .deb packages are installed and removed with apt-get, which waits for
# the package lock another package manager holds; whatever fails in between,
# the packages installed here are removed as the script ends.
installed_here=()
apt_get() {
    DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=900 "$@" >/dev/null
}
clean_up() {
    [ ${#installed_here[@]} -eq 0 ] || apt_get purge "${installed_here[@]}" || true
    rm -rf "$work"
}
trap clean_up EXIT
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
            grep -qx -- "$name" <<<"$(nm --undefined-only "$o" | awk '{ print $NF }')" &&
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
# A C project alone (CONSUMER_CXX off: C++ never enabled) links each library
# too: the static one brings the C++ runtime in its link interface.
with_cmake() {
    local find=$1 name=$2
    for kind in shared static shared-c static-c; do
        local dir=$work/cmake-${name// /-}-$kind static=OFF cxx=ON programs=(consumer_c consumer_cxx)
        case $kind in static*) static=ON ;; esac
        case $kind in *-c) cxx=OFF programs=(consumer_c) ;; esac
        cmake -S "$consumer" -B "$dir" -G Ninja -DCONSUMER_STATIC=$static -DCONSUMER_CXX=$cxx \
            ${find:+"$find"} >"$dir.log" 2>&1 ||
            { cat "$dir.log"; fail "CMake could not configure against $name ($kind)"; }
        # (The source tree's own project() enables C++ for itself.)
        if [ $cxx = OFF ] && [[ "$find" != -DPEEPHOLE_SOURCE_DIR=* ]] &&
            grep -q '^CMAKE_CXX_COMPILER:' "$dir/CMakeCache.txt"; then
            fail "the C project against $name ($kind) enabled C++"
        fi
        cmake --build "$dir" >>"$dir.log" 2>&1 ||
            { cat "$dir.log"; fail "the consumer did not build against $name ($kind)"; }
        for p in "${programs[@]}"; do
            check_linked "$dir/$p" ${kind%-c}
            "$dir/$p" || fail "$p (CMake, $name, $kind) failed"
        done
        echo "consumer: CMake, $name, $kind: ${programs[*]} built and ran"
    done
}

# Builds and runs the consumers with pkg-config's flags, shared (peephole.pc)
# and static (peephole-static.pc, which names the archive).
with_pkg_config() {
    local name=$1
    local cflags libs static_libs libdir
    cflags=$(pkg-config --cflags peephole)
    libs=$(pkg-config --libs peephole)
    static_libs=$(pkg-config --libs peephole-static)
    libdir=$(pkg-config --variable=libdir peephole)
    for pc in peephole peephole-static; do
        [ "$(pkg-config --modversion $pc)" = "$version" ] ||
            fail "$pc.pc says version $(pkg-config --modversion $pc)"
    done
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

# The README's lines for a prefix install, as they stand there, in a folder
# that holds the README's app.c and CMakeLists.txt and the build as build/,
# with a home of their own: both programs print what the README's app.c
# writes for its listing.
readme=$source_dir/README.md
block() { # block N KIND: the README's Nth fenced block of KIND after the marker
    awk -v n="$1" -v kind="$2" '/^<!-- tests\/consumer\/run.sh runs/ { on = 1 }
        on && $0 == "```" kind { seen++; if (seen == n) { take = 1; next } }
        take && $0 == "```" { exit }
        take { print }' "$readme"
}
home=$work/readme
mkdir -p "$home"
ln -s "$build" "$home/build"
awk '$0 == "```c" { take = 1; next } take && $0 == "```" { exit } take { print }' "$readme" \
    >"$home/app.c"
block 1 cmake >"$home/CMakeLists.txt"
for f in app.c CMakeLists.txt; do [ -s "$home/$f" ] || fail "the README has no $f"; done
# Block 1 runs two programs, block 2 one; each prints the listing, whose last
# line is decrement.
for n in 1 2; do
    lines=$(block "$n" sh)
    [ -n "$lines" ] || fail "the README has no block $n of lines to build with"
    out=$(cd "$home" && env -u PKG_CONFIG_PATH HOME="$home" bash -euo pipefail -c "$lines" 2>&1) ||
        { echo "$out"; fail "the README's lines (block $n) failed"; }
    [ "$(grep -c $'^decrement\r$' <<<"$out")" = $((3 - n)) ] ||
        { echo "$out"; fail "the README's programs (block $n) did not print the listing"; }
done
check_linked "$home/app" shared
check_linked "$home/app-static" static
check_linked "$home/build-app/app" shared
echo "consumer: the README's lines for a prefix install built and ran, shared and static"

# The source tree added with add_subdirectory reads the same.
with_cmake -DPEEPHOLE_SOURCE_DIR="$source_dir" "the source tree"

# The .deb packages, installed, used and removed.
debs=("$build"/peephole_*.deb "$build"/libpeephole[0-9]*_*.deb "$build"/libpeephole-dev_*.deb)
[ ${#debs[@]} -eq 3 ] || fail "there are not three .deb packages: ${debs[*]}"
names=()
for d in "${debs[@]}"; do
    names+=("$(dpkg-deb -f "$d" Package)")
done
installed_here=("${names[@]}")
apt_get install "${debs[@]}"
files=$(dpkg -L "${names[@]}")
# The cache is read whole before grep looks at it: grep -q leaving a pipe
# early kills ldconfig with SIGPIPE, which pipefail reports as a failure.
grep -q 'libpeephole\.so\.0 ' <<<"$(ldconfig -p)" || fail "the dynamic linker does not know libpeephole.so.0"
PKG_CONFIG_PATH='' with_pkg_config "the system"
with_cmake "" "the system"
apt_get remove "${names[@]}"
installed_here=()
while IFS= read -r f; do
    # What is ours, file or folder, is gone; the folders shared with others stay.
    if [ -e "$f" ] && { [ ! -d "$f" ] || [[ "$f" == *peephole* ]]; }; then
        fail "apt-get remove left $f"
    fi
done <<<"$files"
! grep -q libpeephole <<<"$(ldconfig -p)" || fail "the dynamic linker still knows libpeephole"
echo "consumer: ${names[*]} installed, used and removed, leaving nothing"

# The Windows consumer, against the .zip, with the DLL and the static library.
zips=("$build_windows"/peephole-*-win64.zip)
(cd "$work" && cmake -E tar xf "${zips[0]}")
zip_dir=$(echo "$work"/peephole-*-win64)
dll_exports=$(x86_64-w64-mingw32-objdump -p "$zip_dir"/bin/libpeephole-*.dll |
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^\t\[ *[0-9]*\] //p' | sort | tr '\n' ' ')
[ "$dll_exports" = "$want" ] || fail "the DLL exports: $dll_exports"
# Every Windows consumer runs in the Windows build's wine prefix, made once.
wine_prefix=$("$source_dir/cmake/wine-run.sh" --prefix "$build_windows/peephole.exe")
# windows_run EXE KIND: EXE loads the DLL (shared) or not (static), and runs.
windows_run() {
    local imports
    imports=$(x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\tDLL Name: //p')
    case $2 in
        shared) grep -qx "libpeephole-[0-9]*.dll" <<<"$imports" || fail "$1 does not load the DLL" ;;
        static) ! grep -q libpeephole <<<"$imports" || fail "$1 loads the DLL" ;;
    esac
    WINEPREFIX=$wine_prefix "$source_dir/cmake/wine-run.sh" "$1" || fail "$1 ($2) failed under wine"
}
for kind in shared static static-c; do
    dir=$work/windows-$kind static=OFF cxx=ON programs=(consumer_c consumer_cxx)
    case $kind in static*) static=ON ;; esac
    case $kind in *-c) cxx=OFF programs=(consumer_c) ;; esac
    cmake -S "$consumer" -B "$dir" -G Ninja -DCONSUMER_STATIC=$static -DCONSUMER_CXX=$cxx \
        -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" \
        -Dpeephole_DIR="$zip_dir/lib/cmake/peephole" >"$dir.log" 2>&1 ||
        { cat "$dir.log"; fail "CMake could not configure the Windows consumer ($kind)"; }
    cmake --build "$dir" >>"$dir.log" 2>&1 ||
        { cat "$dir.log"; fail "the Windows consumer did not build ($kind)"; }
    for p in "${programs[@]}"; do
        windows_run "$dir/$p.exe" ${kind%-c}
    done
    echo "consumer: Windows, the .zip, CMake, $kind: ${programs[*]} built and ran under wine"
done
# With the .zip's pkg-config files, as a mingw-w64 user builds outside CMake:
# peephole.pc defines PEEPHOLE_SHARED and links the import library, and the
# DLL is copied beside the program; peephole-static.pc names the archive.
dir=$work/windows-pc
mkdir -p "$dir"
cp "$zip_dir"/bin/libpeephole-*.dll "$dir/"
export PKG_CONFIG_PATH=$zip_dir/lib/pkgconfig
define=-DPEEPHOLE_EXPECTED_VERSION=\"$version\"
for pc in peephole:shared peephole-static:static; do
    flags=$(pkg-config --cflags --libs "${pc%%:*}")
    # shellcheck disable=SC2086 # the flags are words
    x86_64-w64-mingw32-gcc-posix -std=c11 -Wall -Wextra -Werror "$define" "$consumer/consumer.c" \
        $flags -static -o "$dir/c-${pc#*:}.exe" ||
        fail "the C consumer did not build with ${pc%%:*}.pc from the .zip"
    windows_run "$dir/c-${pc#*:}.exe" "${pc#*:}"
done
unset PKG_CONFIG_PATH
echo "consumer: Windows, the .zip, pkg-config, shared and static: C built and ran under wine"
