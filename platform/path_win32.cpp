// SPDX-License-Identifier: MIT
#include "platform/path_win32.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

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
