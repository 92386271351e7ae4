// SPDX-License-Identifier: MIT
// A Windows program the end-to-end checks of the Windows build need beside
// the filter: other programs that hold the output listing open or read it
// through a pipe, as a user's editor or a server would.
//
// usage: win_helper pipe NAME EXPECTED PROGRAM [ARG...]
//            Makes the only instance of the pipe \\.\pipe\NAME, runs PROGRAM
//            with ARGs (standard streams inherited), reads everything written
//            into the pipe and compares it with the bytes of the file
//            EXPECTED. The status is PROGRAM's when the bytes match; 99, with
//            the reason on standard error, when they do not.
//        win_helper hold FILE r|rw SECONDS
//            Opens FILE sharing reading (r) or reading and writing (rw) but
//            never its deletion, prints "held" and a line break, and keeps it
//            open that long.
//        win_helper temp DIR PROGRAM [ARG...]
//            Runs PROGRAM with ARGs (standard streams inherited) with TMP and
//            TEMP naming DIR, so that PROGRAM's temporary folder is DIR and
//            not the one every program of the wine prefix shares. The status
//            is PROGRAM's.
//        win_helper version FILE
//            Reads FILE's version resource as installers and Explorer read it
//            (GetFileVersionInfoW) and prints its fixed version and each of
//            its strings, "NAME=VALUE" a line.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <initializer_list>
#include <string>

namespace {

int fail(const char* why) {
    std::fprintf(stderr, "win_helper: %s\n", why);
    return 99;
}

// The command line that gives PROGRAM exactly `args`, quoted as the runtime
// splits it again: quotes around each, a backslash before every quote and
// before the backslashes that precede one.
std::wstring command_line(int argc, wchar_t** argv) {
    std::wstring line;
    for (int i = 0; i < argc; ++i) {
        if (i > 0) line += L' ';
        line += L'"';
        std::size_t slashes = 0;
        for (const wchar_t* p = argv[i]; *p != L'\0'; ++p) {
            if (*p == L'\\') {
                ++slashes;
            } else {
                if (*p == L'"') line.append(slashes + 1, L'\\');
                slashes = 0;
            }
            line += *p;
        }
        line.append(slashes, L'\\');
        line += L'"';
    }
    return line;
}

// Starts the program that `argv` names, with its arguments, inheriting
// this one's handles.
bool start_child(int argc, wchar_t** argv, PROCESS_INFORMATION& child) {
    std::wstring line = command_line(argc, argv);
    STARTUPINFOW start = {};
    start.cb = sizeof start;
    return CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                          &child) != 0;
}

std::string file_bytes(const wchar_t* path) {
    std::string bytes;
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return bytes;
    char block[4096];
    DWORD got = 0;
    while (ReadFile(h, block, sizeof block, &got, nullptr) && got > 0)
        bytes.append(block, got);
    CloseHandle(h);
    return bytes;
}

int serve_pipe(const wchar_t* name, const wchar_t* expected, int argc, wchar_t** argv) {
    const std::wstring path = std::wstring(L"\\\\.\\pipe\\") + name;
    HANDLE pipe = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return fail("cannot make the pipe");
    PROCESS_INFORMATION child = {};
    if (!start_child(argc, argv, child)) return fail("cannot start the program");
    // The program either connects or ends; a program that ends unconnected
    // has written nothing into the pipe.
    OVERLAPPED wait = {};
    wait.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool connected = ConnectNamedPipe(pipe, &wait) != 0 || GetLastError() == ERROR_PIPE_CONNECTED;
    if (!connected && GetLastError() == ERROR_IO_PENDING) {
        HANDLE either[] = {wait.hEvent, child.hProcess};
        connected = WaitForMultipleObjects(2, either, FALSE, 60000) == WAIT_OBJECT_0;
        if (!connected) CancelIo(pipe);
    }
    std::string got;
    while (connected) {
        char block[4096];
        DWORD n = 0;
        ResetEvent(wait.hEvent);
        if (!ReadFile(pipe, block, sizeof block, nullptr, &wait) &&
            GetLastError() != ERROR_IO_PENDING)
            break;
        if (!GetOverlappedResult(pipe, &wait, &n, TRUE) || n == 0) break;
        got.append(block, n);
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 99;
    GetExitCodeProcess(child.hProcess, &status);
    if (!connected) return fail("the program never connected to the pipe");
    if (got != file_bytes(expected)) return fail("the pipe carried other bytes than expected");
    return static_cast<int>(status);
}

int hold(const wchar_t* path, const wchar_t* how, const wchar_t* seconds) {
    const DWORD share =
        std::wcscmp(how, L"rw") == 0 ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ;
    HANDLE h = CreateFileW(path, GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail("cannot open the file");
    std::printf("held\n");
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(std::wcstoul(seconds, nullptr, 10) * 1000));
    CloseHandle(h);
    return 0;
}

// The strings of the version resource that Explorer's Details tab shows,
// read in the resource's own first language and code page.
int print_version(const wchar_t* path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0) return fail("no version resource");
    std::string block(size, '\0');
    if (!GetFileVersionInfoW(path, 0, size, block.data())) return fail("cannot read the version");
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT n = 0;
    if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &n) ||
        n < sizeof *fixed)
        return fail("no fixed version");
    std::printf("FILEVERSION=%lu.%lu.%lu.%lu\n", HIWORD(fixed->dwFileVersionMS),
                LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                LOWORD(fixed->dwFileVersionLS));
    std::printf("PRODUCTVERSION=%lu.%lu.%lu.%lu\n", HIWORD(fixed->dwProductVersionMS),
                LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS),
                LOWORD(fixed->dwProductVersionLS));
    WORD* language = nullptr;
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&language), &n) ||
        n < 2 * sizeof(WORD))
        return fail("no translation");
    for (const wchar_t* name :
         {L"FileDescription", L"FileVersion", L"InternalName", L"LegalCopyright",
          L"OriginalFilename", L"ProductName", L"ProductVersion"}) {
        wchar_t key[128];
        std::swprintf(key, 128, L"\\StringFileInfo\\%04x%04x\\%ls", language[0], language[1], name);
        wchar_t* value = nullptr;
        if (!VerQueryValueW(block.data(), key, reinterpret_cast<void**>(&value), &n) || n == 0)
            continue;
        std::printf("%ls=%ls\n", name, value);
    }
    return 0;
}

int run_with_temp(const wchar_t* dir, int argc, wchar_t** argv) {
    if (!SetEnvironmentVariableW(L"TMP", dir) || !SetEnvironmentVariableW(L"TEMP", dir))
        return fail("cannot set TMP and TEMP");
    PROCESS_INFORMATION child = {};
    if (!start_child(argc, argv, child)) return fail("cannot start the program");
    DWORD status = 99;
    WaitForSingleObject(child.hProcess, INFINITE);
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return static_cast<int>(status);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc >= 5 && std::wcscmp(argv[1], L"pipe") == 0)
        return serve_pipe(argv[2], argv[3], argc - 4, argv + 4);
    if (argc == 5 && std::wcscmp(argv[1], L"hold") == 0) return hold(argv[2], argv[3], argv[4]);
    if (argc >= 4 && std::wcscmp(argv[1], L"temp") == 0)
        return run_with_temp(argv[2], argc - 3, argv + 3);
    if (argc == 3 && std::wcscmp(argv[1], L"version") == 0) return print_version(argv[2]);
    return fail(
        "usage: win_helper pipe NAME EXPECTED PROGRAM [ARG...] | hold FILE r|rw SECONDS | "
        "temp DIR PROGRAM [ARG...] | version FILE");
}
