// SPDX-License-Identifier: MIT
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "platform/file.h"

namespace peephole {

namespace {

HANDLE to_handle(os_file f) {
    return reinterpret_cast<HANDLE>(f);
}

bool open_with(const wchar_t* path, DWORD access, DWORD disposition, os_file& f) {
    HANDLE h = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    f = reinterpret_cast<os_file>(h);
    return true;
}

}  // namespace

bool file_open_read(const wchar_t* path, os_file& f) {
    // CreateFileW opens no folder without FILE_FLAG_BACKUP_SEMANTICS, so a
    // folder fails here as it does with the console runtime's fopen.
    return open_with(path, GENERIC_READ, OPEN_EXISTING, f);
}

bool file_open_write(const wchar_t* path, const file_id& keep, os_file& f) {
    // Opened without cutting: the file is cut only once it is known not to
    // be the one to keep. A file on disk is then cut as CREATE_ALWAYS would
    // cut it; a device or a pipe is written as it is.
    if (!open_with(path, GENERIC_WRITE, OPEN_ALWAYS, f)) return false;
    const HANDLE h = to_handle(f);
    if (GetFileType(h) != FILE_TYPE_DISK) return true;
    if (!same_file(keep, file_identity(f)) && SetEndOfFile(h)) return true;
    CloseHandle(h);
    f = no_file;
    return false;
}

bool file_open_null(const wchar_t* path, os_file& f) {
    // OPEN_EXISTING, so that a name that is free stays free. Whether the path
    // spells the null device is the look's to judge (names_null_device);
    // this makes sure that what the open reached is a character device and
    // no console, as the null device is, and not a file on a disk, which a
    // name such as "nul.txt" is where the system no longer reads it as the
    // device.
    if (!open_with(path, GENERIC_WRITE, OPEN_EXISTING, f)) return false;
    DWORD mode = 0;
    if (GetFileType(to_handle(f)) == FILE_TYPE_CHAR && !GetConsoleMode(to_handle(f), &mode))
        return true;
    CloseHandle(to_handle(f));
    f = no_file;
    return false;
}

file_id file_identity(os_file f) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(to_handle(f)) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(to_handle(f), &info))
        return file_id{};
    return file_id{info.dwVolumeSerialNumber,
                   (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow, true};
}

std::int64_t file_size_hint(os_file f) {
    if (GetFileType(to_handle(f)) != FILE_TYPE_DISK) return -1;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(to_handle(f), &size)) return -1;
    return size.QuadPart;
}

std::ptrdiff_t file_read(os_file f, void* buf, std::size_t n) {
    // ReadFile takes at most a DWORD; larger requests are simply short reads.
    DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    DWORD got = 0;
    if (!ReadFile(to_handle(f), buf, want, &got, nullptr)) {
        // The write end of a pipe closing is the end of the input, not an error.
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return static_cast<std::ptrdiff_t>(got);
}

std::ptrdiff_t file_read_at(os_file f, void* buf, std::size_t n, std::int64_t offset) {
    DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    DWORD got = 0;
    // On a handle opened for synchronous reads the OVERLAPPED only gives the
    // offset: the read is done when ReadFile returns.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    if (!ReadFile(to_handle(f), buf, want, &got, &at))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return static_cast<std::ptrdiff_t>(got);
}

bool file_write(os_file f, const void* buf, std::size_t n) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
        DWORD put = 0;
        if (!WriteFile(to_handle(f), p, want, &put, nullptr) || put == 0) return false;
        p += put;
        n -= put;
    }
    return true;
}

bool file_start_write_back(os_file) {
    // Windows writes back on its own; FlushFileBuffers at the end waits.
    return true;
}

bool file_sync(os_file f) {
    const HANDLE h = to_handle(f);
    if (GetFileType(h) != FILE_TYPE_DISK) return true;
    if (FlushFileBuffers(h)) return true;
    // A file system that has no flush is no failure.
    return GetLastError() == ERROR_INVALID_FUNCTION;
}

bool file_close(os_file f) {
    return CloseHandle(to_handle(f)) != 0;
}

void file_advise_block(void*, std::size_t) {
    // Windows has no advice that helps here: large pages need a privilege
    // that a console tool cannot count on.
}

bool file_open_spool(os_file& f) {
    wchar_t dir[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    if (n == 0 || n > MAX_PATH) return false;
    // "peephole-PID-N.spool", N counted until a name is free.
    wchar_t name[MAX_PATH + 64];
    for (unsigned i = 0; i < 100; ++i) {
        std::swprintf(name, sizeof name / sizeof name[0], L"%lspeephole-%lu-%u.spool", dir,
                      static_cast<unsigned long>(GetCurrentProcessId()), i);
        HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            f = reinterpret_cast<os_file>(h);
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    return false;
}

bool file_rewind(os_file f) {
    return file_seek(f, 0);
}

bool file_seek(os_file f, std::int64_t offset) {
    LARGE_INTEGER to;
    to.QuadPart = offset;
    return SetFilePointerEx(to_handle(f), to, nullptr, FILE_BEGIN) != 0;
}

}  // namespace peephole
