// SPDX-License-Identifier: MIT
// Paths of any length on Windows.
//
// Unless a program says in its manifest that it is aware of long paths, and
// the system's own long-path switch is on as well, Windows refuses a plain
// path of MAX_PATH (260) characters or more. The "\\?\" spelling of a full
// path has no such limit on any version, but the system then takes it as
// it stands: no relative parts, forward slashes or trailing dots are
// resolved. So the program gives the system that spelling itself, of the
// full path normalised as the system would have normalised the plain one.
#pragma once

#include <cstddef>

namespace peephole {

// Whether `path` names a device or a pipe rather than a file, told from its
// spelling alone: a look that opened it to find out could take a pipe's only
// instance, or wait on a device. Any folder's NUL, CON, COM1, ... ("nul.txt"
// and "NUL:" too), the device namespace's names other than a drive path or
// a UNC path ("\\.\pipe\NAME", "\\.\COM1", "\\.\C:"), and a server's pipes
// and mailslots ("\\server\pipe\NAME").
bool names_device(const wchar_t* path);

// Whether `path` names the null device by its spelling: NUL in any folder,
// in any case and with the extension or stream Windows drops ("nul.txt",
// "NUL:"), or "\\.\NUL" and "\\?\NUL".
bool names_null_device(const wchar_t* path);

// The path to give the system for `path`, on the heap (released with
// free()); null only when memory runs out. A path whose full form, with
// `extra` characters more (the room a name made from it takes), is longer
// than MAX_PATH - 1 characters comes back as the "\\?\" form of that full
// form: made absolute against the current folder, "." and ".." resolved,
// slashes turned into backslashes, trailing dots and blanks of the last
// part dropped (GetFullPathNameW does all of it as the system does), and a
// UNC path "\\server\share\..." as "\\?\UNC\server\share\...". Any other path
// comes back as it was: one short enough, one already in the device
// namespace ("\\?\...", "\\.\..."), a device or a pipe by its spelling
// (NUL, COM1, "\\.\pipe\NAME" in any folder), and an empty one.
wchar_t* system_path(const wchar_t* path, std::size_t extra = 0);

}  // namespace peephole
