# SPDX-License-Identifier: MIT
# Cross-compiling for 64-bit Windows with Debian's mingw-w64
# (g++-mingw-w64-x86-64), running the built programs under wine.
#
#   cmake --workflow --preset windows
#
# The posix flavour of the compiler is named on purpose, so that the build does
# not depend on which flavour the machine's alternatives point at. The program
# starts its threads through the Windows API (platform/thread_win32.cpp), not
# through the C++ thread library.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program is linked statically, the C++ runtime and winpthread
# included, so an .exe runs on a Windows machine with nothing installed (and
# under wine with no DLLs to find).
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# ctest, and the test discovery after each build, run the programs through
# wine by way of a wrapper that keeps wine's own messages off standard error.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
