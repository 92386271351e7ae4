// SPDX-License-Identifier: MIT
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/replace.h"

namespace {

// How long a commit waits for a busy target (a virus scanner or an indexer
// holding it open for a moment): this many tries, this far apart.
constexpr int rename_tries = 50;
constexpr DWORD rename_pause_ms = 20;

// Temporary names tried before giving up on a folder.
constexpr unsigned temp_tries = 100;

wchar_t* copy_of(const wchar_t* s, std::size_t n) {
    wchar_t* p = static_cast<wchar_t*>(std::malloc((n + 1) * sizeof(wchar_t)));
    if (p == nullptr) return nullptr;
    std::memcpy(p, s, n * sizeof(wchar_t));
    p[n] = L'\0';
    return p;
}

// The length of the folder part of `path`: up to and including its last
// slash or backslash, or the colon of a drive-relative "C:name".
std::size_t folder_length(const wchar_t* path) {
    std::size_t folder = 0;
    for (std::size_t i = 0; path[i] != L'\0'; ++i)
        if (path[i] == L'\\' || path[i] == L'/' || (i == 1 && path[i] == L':')) folder = i + 1;
    return folder;
}

// Appends the decimal digits of `v` at `to` and returns the end.
wchar_t* put_number(wchar_t* to, unsigned long v) {
    wchar_t digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<wchar_t>(L'0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0)
        *to++ = digits[--n];
    return to;
}

enum class found { regular, missing, other, failed };

// The file `path` leads to once symbolic links are followed. `other` is a
// folder or a device; `failed` is anything that stops the look (a missing
// folder, a refused open).
found follow_links(const wchar_t* path, wchar_t*& target, file_id& id) {
    // The device namespace (\\.\pipe\NAME, \\.\COM1) is never probed: opening
    // a pipe, even only to look at it, would take the connection the direct
    // write needs.
    if (std::wcsncmp(path, L"\\\\.\\", 4) == 0) return found::other;
    HANDLE h = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // A link whose target is missing is there but cannot be opened; the
        // direct write makes the file it names.
        if (GetLastError() != ERROR_FILE_NOT_FOUND) return found::failed;
        if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) return found::failed;
        target = copy_of(path, std::wcslen(path));
        return target == nullptr ? found::failed : found::missing;
    }
    BY_HANDLE_FILE_INFORMATION info;
    found kind = found::other;
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        kind = found::regular;
    // A read-only file cannot be replaced; the direct write refuses it at
    // once, where the rename would first wait for it to become free.
    if (kind == found::regular && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
        kind = found::failed;
    if (kind == found::regular) {
        id = file_id{info.dwVolumeSerialNumber,
                     (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow, true};
        // The handle is on the file at the end of any links: its own name is
        // the one to replace. Where that name cannot be had, the path is used
        // as given.
        target = nullptr;
        DWORD want = GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED);
        if (want > 0) {
            target = static_cast<wchar_t*>(std::malloc(want * sizeof(wchar_t)));
            if (target != nullptr) {
                DWORD got = GetFinalPathNameByHandleW(h, target, want, FILE_NAME_NORMALIZED);
                if (got == 0 || got >= want) {
                    std::free(target);
                    target = nullptr;
                }
            }
        }
        if (target == nullptr) target = copy_of(path, std::wcslen(path));
        if (target == nullptr) kind = found::failed;
    }
    CloseHandle(h);
    return kind;
}

}  // namespace

replace_start replace_begin(const wchar_t* path, const file_id& input, replace_job& job) {
    wchar_t* target = nullptr;
    file_id id;
    const found kind = follow_links(path, target, id);
    if (kind == found::other) return replace_start::not_regular;
    if (kind == found::failed) return replace_start::no_temporary;
    // The direct write would cut the input before a byte of the listing is
    // written: the input's own file is replaced through a temporary or not
    // at all.
    const bool is_input = kind == found::regular && same_file(input, id);
    const replace_start cannot = is_input ? replace_start::refused : replace_start::no_temporary;

    // ".NAME.PID-N.tmp" in the target's folder, made with CREATE_NEW so that
    // no other file is ever taken over.
    const std::size_t folder = folder_length(target);
    const std::size_t n = std::wcslen(target);
    wchar_t* temp =
        folder == n ? nullptr : static_cast<wchar_t*>(std::malloc((n + 64) * sizeof(wchar_t)));
    if (temp == nullptr) {
        std::free(target);
        return cannot;
    }
    std::memcpy(temp, target, folder * sizeof(wchar_t));
    temp[folder] = L'.';
    std::memcpy(temp + folder + 1, target + folder, (n - folder) * sizeof(wchar_t));
    wchar_t* suffix = temp + n + 1;
    *suffix++ = L'.';
    suffix = put_number(suffix, GetCurrentProcessId());
    *suffix++ = L'-';
    HANDLE h = INVALID_HANDLE_VALUE;
    for (unsigned i = 0; i < temp_tries && h == INVALID_HANDLE_VALUE; ++i) {
        wchar_t* end = put_number(suffix, i);
        std::wmemcpy(end, L".tmp", 5);
        h = CreateFileW(temp, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    if (h == INVALID_HANDLE_VALUE) {
        std::free(temp);
        std::free(target);
        return cannot;
    }
    job.file = reinterpret_cast<os_file>(h);
    job.temp = temp;
    job.target = target;
    job.is_input = is_input;
    return replace_start::started;
}

bool replace_commit(replace_job& job) {
    bool renamed = false;
    for (int i = 0; i < rename_tries; ++i) {
        if (MoveFileExW(job.temp, job.target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            renamed = true;
            break;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION &&
            error != ERROR_LOCK_VIOLATION)
            break;
        Sleep(rename_pause_ms);
    }
    if (!renamed) DeleteFileW(job.temp);
    std::free(job.temp);
    std::free(job.target);
    job = replace_job{};
    return renamed;
}

void replace_abandon(replace_job& job) {
    DeleteFileW(job.temp);
    std::free(job.temp);
    std::free(job.target);
    job = replace_job{};
}
