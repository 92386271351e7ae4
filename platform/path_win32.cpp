// SPDX-License-Identifier: MIT
#include "platform/path_win32.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>

namespace peephole {

namespace {

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// Whether `path` is already in the device namespace, in any of the
// spellings Windows accepts: "\\?\", "\\.\", "//?/", "//./" and their mixes.
bool in_device_namespace(const wchar_t* path) {
    return is_separator(path[0]) && is_separator(path[1]) && (path[2] == L'.' || path[2] == L'?') &&
           (path[3] == L'\0' || is_separator(path[3]));
}

wchar_t upper(wchar_t c) {
    return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

// Whether the n characters at `s` are `name`, in any case.
bool is_name(const wchar_t* s, std::size_t n, const wchar_t* name) {
    if (std::wcslen(name) != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (upper(s[i]) != name[i]) return false;
    return true;
}

// What a path names, told from its spelling alone.
enum class spelled { file, device, null_device };

// What the last part of `path` is as one of the DOS device names that
// Windows finds in every folder: NUL, CON, AUX, PRN, COM1 to COM9, LPT1 to
// LPT9 (the digit may be a superscript one, two or three), CONIN$ and
// CONOUT$, in any case. As Windows reads the name, everything from its first
// dot or colon on is dropped (an extension, a stream), and then any blanks
// at its end, so "nul.txt", "NUL:" and "Nul  .lst" are all the null device.
spelled dos_device(const wchar_t* path) {
    const wchar_t* start = path;
    if (path[0] != L'\0' && path[1] == L':') start = path + 2;
    for (const wchar_t* p = start; *p != L'\0'; ++p)
        if (is_separator(*p)) start = p + 1;
    const wchar_t* end = start;
    while (*end != L'\0' && *end != L'.' && *end != L':')
        ++end;
    while (end > start && end[-1] == L' ')
        --end;
    const std::size_t n = static_cast<std::size_t>(end - start);
    if (is_name(start, n, L"NUL")) return spelled::null_device;
    for (const wchar_t* name : {L"CON", L"AUX", L"PRN", L"CONIN$", L"CONOUT$"})
        if (is_name(start, n, name)) return spelled::device;
    if (n != 4 || !(is_name(start, 3, L"COM") || is_name(start, 3, L"LPT"))) return spelled::file;
    const wchar_t digit = start[3];
    return (digit >= L'1' && digit <= L'9') || digit == L'\u00b9' || digit == L'\u00b2' ||
                   digit == L'\u00b3'
               ? spelled::device
               : spelled::file;
}

// The length of the path component at `p`.
std::size_t component(const wchar_t* p) {
    std::size_t n = 0;
    while (p[n] != L'\0' && !is_separator(p[n]))
        ++n;
    return n;
}

// Whether the UNC path "server\share\..." at `p` (its leading slashes gone)
// names a pipe or a mailslot on that server.
bool unc_device(const wchar_t* p) {
    const std::size_t server = component(p);
    if (p[server] == L'\0') return false;
    const wchar_t* share = p + server + 1;
    const std::size_t n = component(share);
    return is_name(share, n, L"PIPE") || is_name(share, n, L"MAILSLOT");
}

// What `path` names, told from its spelling alone. Slashes and backslashes
// are alike, as everywhere in Windows. In the device namespace ("\\.\",
// "\\?\") only a drive path ("\\?\C:\dir\name") or a UNC path leads to a
// file, and "NUL" there is the null device; every other name there is a
// device ("\\.\pipe\NAME", "\\.\COM1", "\\.\C:", the volume itself), and
// so is a name that would need more than its spelling to tell (a volume by
// its GUID). A UNC path's share "pipe" or "mailslot" is a server's pipes and
// mailslots. Elsewhere the last part's DOS device name decides; there is
// none in a UNC path or after "\\?\".
spelled spelling(const wchar_t* path) {
    if (!(is_separator(path[0]) && is_separator(path[1]))) return dos_device(path);
    if (!in_device_namespace(path)) return unc_device(path + 2) ? spelled::device : spelled::file;
    if (path[3] == L'\0') return spelled::device;
    const wchar_t* rest = path + 4;
    if (rest[0] != L'\0' && rest[1] == L':')
        return is_separator(rest[2]) ? spelled::file : spelled::device;
    if (is_name(rest, component(rest), L"UNC") && rest[3] != L'\0')
        return unc_device(rest + 4) ? spelled::device : spelled::file;
    const std::size_t n = std::wcslen(rest);
    return is_name(rest, n, L"NUL") ? spelled::null_device : spelled::device;
}

wchar_t* copy_of(const wchar_t* s) {
    const std::size_t n = std::wcslen(s) + 1;
    wchar_t* p = static_cast<wchar_t*>(std::malloc(n * sizeof(wchar_t)));
    if (p != nullptr) std::wmemcpy(p, s, n);
    return p;
}

// The "\\?\" form of the full path `full` of n characters, on the heap;
// null when it has none (a device the normalising turned up, "\\.\NUL") or
// memory runs out.
wchar_t* prefixed(const wchar_t* full, std::size_t n) {
    const wchar_t* prefix = nullptr;
    std::size_t skip = 0;
    if (full[0] == L'\\' && full[1] == L'\\') {
        if (in_device_namespace(full)) return nullptr;
        prefix = L"\\\\?\\UNC\\";
        skip = 2;
    } else if (full[0] != L'\0' && full[1] == L':' && full[2] == L'\\') {
        prefix = L"\\\\?\\";
    } else {
        return nullptr;
    }
    const std::size_t p = std::wcslen(prefix);
    wchar_t* out = static_cast<wchar_t*>(std::malloc((p + n - skip + 1) * sizeof(wchar_t)));
    if (out == nullptr) return nullptr;
    std::wmemcpy(out, prefix, p);
    std::wmemcpy(out + p, full + skip, n - skip + 1);
    return out;
}

}  // namespace

bool names_device(const wchar_t* path) {
    return spelling(path) != spelled::file;
}

bool names_null_device(const wchar_t* path) {
    return spelling(path) == spelled::null_device;
}

wchar_t* system_path(const wchar_t* path, std::size_t extra) {
    if (path[0] == L'\0' || in_device_namespace(path) || names_device(path)) return copy_of(path);
    // The full path's length decides, not the given one's: the system makes
    // a relative path absolute before it applies the limit.
    const DWORD want = GetFullPathNameW(path, 0, nullptr, nullptr);
    wchar_t* full =
        want == 0 ? nullptr : static_cast<wchar_t*>(std::malloc(want * sizeof(wchar_t)));
    wchar_t* out = nullptr;
    if (full != nullptr) {
        const DWORD got = GetFullPathNameW(path, want, full, nullptr);
        if (got > 0 && got < want && got + extra >= MAX_PATH) out = prefixed(full, got);
        std::free(full);
    }
    return out != nullptr ? out : copy_of(path);
}

}  // namespace peephole
