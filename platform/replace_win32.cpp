// SPDX-License-Identifier: MIT
#include <windows.h>

#include <aclapi.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>

#include "platform/path_win32.h"
#include "platform/replace.h"

namespace peephole {

namespace {

// How long a commit waits for a busy target (a virus scanner or an indexer
// holding it open for a moment): this many tries, this far apart.
constexpr int rename_tries = 50;
constexpr DWORD rename_pause_ms = 20;

// Temporary names tried before giving up on a folder.
constexpr unsigned temp_tries = 100;

// The most the temporary's name adds to the target's: ".", and
// ".PID-N.tmp" with a process ID of up to ten digits and N below temp_tries.
constexpr std::size_t temp_extra = 1 + 1 + 10 + 1 + 2 + 4;

// The attributes a replaced listing takes over from the file it replaces.
// Read-only never gets this far (such a file is refused); archive is left
// to the file system, which sets it on every new file, so that a backup sees
// the listing changed; the others (compressed, encrypted, sparse) are the
// file system's to give.
constexpr DWORD kept_attributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The piece the direct copy of a refused rename moves at a time.
constexpr DWORD copy_block = 1 << 20;

// A console event (Ctrl+C, Ctrl+Break, the console closing, the session
// ending) that arrives while a temporary exists removes it before the
// process ends. `guard` is held across every step that makes, renames or
// removes the temporary, and across the direct copy into the target, so the
// event waits for such a step to finish and never finds half of one; once
// the event has taken the guard it keeps it, and the run cannot go on to
// touch the target.
SRWLOCK guard = SRWLOCK_INIT;
const wchar_t* pending = nullptr;
bool handler_set = false;

BOOL WINAPI on_console_event(DWORD) {
    AcquireSRWLockExclusive(&guard);
    if (pending == nullptr) {
        // Nothing to clean up: the event ends the run as it always would.
        ReleaseSRWLockExclusive(&guard);
        return FALSE;
    }
    DeleteFileW(pending);
    // The status Windows gives a console program that an event ends. The
    // process ends here, not through the default handler: wine's ends it with
    // status 0, and an exit that ran the runtime's clean-up could wait for a
    // lock the interrupted run holds.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    return TRUE;
}

wchar_t* copy_of(const wchar_t* s, std::size_t n) {
    wchar_t* p = static_cast<wchar_t*>(std::malloc((n + 1) * sizeof(wchar_t)));
    if (p == nullptr) return nullptr;
    std::memcpy(p, s, n * sizeof(wchar_t));
    p[n] = L'\0';
    return p;
}

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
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

// What the look at the target found out about an existing file, kept for
// the temporary that takes it over. One job at a time.
struct target_info {
    DWORD attributes = 0;
    PSECURITY_DESCRIPTOR sd = nullptr;  // its access rules (LocalAlloc), when readable
    PACL dacl = nullptr;                // within `sd`
};
target_info looked;

// Whether the user may write the regular file `path`. A file held open by a
// program that shares no writing cannot be opened for writing just now; it
// counts as writable, and the commit waits for it.
bool may_write(const wchar_t* path) {
    HANDLE h =
        CreateFileW(path, FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return true;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

// The name on disk of the file open as `h`, once every link is followed.
wchar_t* final_name(HANDLE h) {
    DWORD want = GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED);
    if (want == 0) return nullptr;
    wchar_t* name = static_cast<wchar_t*>(std::malloc(want * sizeof(wchar_t)));
    if (name == nullptr) return nullptr;
    DWORD got = GetFinalPathNameByHandleW(h, name, want, FILE_NAME_NORMALIZED);
    if (got == 0 || got >= want) {
        std::free(name);
        return nullptr;
    }
    return name;
}

// Looks at the file `path` leads to once symbolic links are followed, and
// for a regular file or a free name sets `target` (heap) to the name to
// replace, and `looked` to a regular file's identity. A name whose folder on
// the way is missing is `missing` but not writable: no file can be made
// there. A read-only file, or one the user may not write, is `regular` but
// not writable, its identity known all the same so that the input's own file
// is never left to the direct write. `unknown` is a look that could not find
// out (an open refused for another reason, memory that could not be had).
output_facts follow_links(const wchar_t* path, const file_id& input, wchar_t*& target,
                          file_id& looked_id) {
    output_facts facts;
    if (names_device(path)) {
        facts.kind = names_null_device(path) ? output_kind::null_device : output_kind::device;
        return facts;
    }
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileW(path, READ_CONTROL, share, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // Access rules that let the user read no access rules: the listing is
    // still replaced, with those of a new file.
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        h = CreateFileW(path, 0, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                        nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_PATH_NOT_FOUND && error != ERROR_FILE_NOT_FOUND) return facts;
        facts.kind = output_kind::missing;
        if (error == ERROR_PATH_NOT_FOUND) return facts;
        // Windows sees a link whose target is missing (its attributes are
        // the link's), and no name of the file it would make. Wine sees no
        // such link at all: the commit of a new file refuses to replace
        // whatever took the name meanwhile, so the link stays.
        if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) {
            facts.kind = output_kind::dangling_link;
            return facts;
        }
        target = copy_of(path, std::wcslen(path));
        if (target == nullptr) facts.kind = output_kind::unknown;
        facts.writable = true;
        return facts;
    }
    BY_HANDLE_FILE_INFORMATION file;
    facts.kind = output_kind::device;
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &file) &&
        (file.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        facts.kind = output_kind::regular;
        looked_id = file_id{file.dwVolumeSerialNumber,
                            (std::uint64_t{file.nFileIndexHigh} << 32) | file.nFileIndexLow, true};
        facts.is_input = same_file(input, looked_id);
        // A read-only file, or one the user may not write, is refused as the
        // direct write would refuse it: replacing it would change what its
        // owner has barred.
        facts.writable = (file.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0 && may_write(path);
    }
    if (facts.kind == output_kind::regular && facts.writable) {
        looked.attributes = file.dwFileAttributes & kept_attributes;
        if (GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &looked.dacl, nullptr, &looked.sd) != ERROR_SUCCESS)
            looked.sd = nullptr;
        // The handle is on the file at the end of any links: its own name is
        // the one to replace. Where that name cannot be had, the path is used
        // as given.
        target = final_name(h);
        if (target == nullptr) target = copy_of(path, std::wcslen(path));
        if (target == nullptr) facts.kind = output_kind::unknown;
    }
    CloseHandle(h);
    return facts;
}

// Makes a fresh temporary file: `temp` up to `suffix` is its name, and the
// number of the try and ".tmp" follow. CREATE_NEW, so that no other file is
// ever taken over.
HANDLE make_temp(wchar_t* temp, wchar_t* suffix, DWORD attributes, SECURITY_ATTRIBUTES* rules) {
    HANDLE h = INVALID_HANDLE_VALUE;
    for (unsigned i = 0; i < temp_tries && h == INVALID_HANDLE_VALUE; ++i) {
        wchar_t* end = put_number(suffix, i);
        std::wmemcpy(end, L".tmp", 5);
        h = CreateFileW(temp, GENERIC_WRITE | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        rules, CREATE_NEW, attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes,
                        nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    return h;
}

bool same_rules(const ACL* a, const ACL* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return a->AclSize == b->AclSize && std::memcmp(a, b, a->AclSize) == 0;
}

// Gives the fresh temporary `h` the access rules of the file it replaces.
// A file made in the target's folder usually has them already (both took
// them from the folder), and is kept as it is. Otherwise it is made again
// with those rules given at its creation, which is how wine too turns them
// into the Unix mode: setting them afterwards would lose the umask there.
HANDLE take_rules(HANDLE h, wchar_t* temp, wchar_t* suffix, const target_info& info) {
    if (info.sd == nullptr) return h;
    PACL own = nullptr;
    PSECURITY_DESCRIPTOR own_sd = nullptr;
    const bool same = GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, &own, nullptr, &own_sd) == ERROR_SUCCESS &&
                      same_rules(own, info.dacl);
    LocalFree(own_sd);
    if (same) return h;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(info.sd, &control, &revision);
    SECURITY_DESCRIPTOR rules_sd;
    InitializeSecurityDescriptor(&rules_sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&rules_sd, TRUE, info.dacl, FALSE);
    if ((control & SE_DACL_PROTECTED) != 0)
        SetSecurityDescriptorControl(&rules_sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    SECURITY_ATTRIBUTES rules = {sizeof rules, &rules_sd, FALSE};
    CloseHandle(h);
    DeleteFileW(temp);
    return make_temp(temp, suffix, info.attributes, &rules);
}

// Puts the temporary in place of a target that does not exist, replacing
// nothing: a name that shows no file (under wine, a symbolic link to a
// missing file) is left as it is, and the commit fails. A hard link is made
// and the temporary's name removed, since a rename that replaces nothing
// still replaces such a link under wine; where the file system has no hard
// links, the plain rename is the best there is. A file that another run
// made in the target's place since the look at it (runs writing one new
// output at once) is no reason to fail: the listing is renamed over it, as
// over any existing target, and the last run to commit wins.
bool place_new(const replace_job& job, bool& lost_race) {
    if (CreateHardLinkW(job.target, job.temp, nullptr)) {
        DeleteFileW(job.temp);
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
        lost_race = GetFileAttributesW(job.target) != INVALID_FILE_ATTRIBUTES;
        return false;
    }
    return MoveFileExW(job.temp, job.target, MOVEFILE_WRITE_THROUGH) != 0;
}

// Copies the listing in the temporary of `job` into its existing regular
// target, as a redirection would write it: opened without cutting, written
// from its start, its end then set to the listing's length. What the open
// found is checked before a byte is written: the path may have changed since
// the look, so it must still be the file the look found, when it found one,
// and never the input. True when every step succeeded.
bool copy_into(const replace_job& job) {
    HANDLE out = CreateFileW(job.target, GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return false;
    const file_id opened = file_identity(reinterpret_cast<os_file>(out));
    bool ok = GetFileType(out) == FILE_TYPE_DISK && opened.known && !same_file(opened, job.input) &&
              (!job.looked.known || same_file(opened, job.looked));
    HANDLE in = ok ? CreateFileW(job.temp, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr)
                   : INVALID_HANDLE_VALUE;
    char* block = ok ? static_cast<char*>(std::malloc(copy_block)) : nullptr;
    ok = ok && in != INVALID_HANDLE_VALUE && block != nullptr;
    while (ok) {
        DWORD got = 0;
        if (!ReadFile(in, block, copy_block, &got, nullptr)) ok = false;
        if (!ok || got == 0) break;
        ok = file_write(reinterpret_cast<os_file>(out), block, got);
    }
    // The listing is on the disk before the run reports it placed.
    ok = ok && SetEndOfFile(out) && file_sync(reinterpret_cast<os_file>(out));
    std::free(block);
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    return CloseHandle(out) && ok;
}

// Renames the temporary over an existing target, waiting a moment for a
// target that is busy. When the rename stays refused (another program holds
// the target open, sharing reading and writing but not its deletion) and
// the target is not the input's own file, the listing is copied into it
// instead. Called with `guard` held; it lets go only between tries.
bool rename_over(const replace_job& job) {
    for (int i = 0; i < rename_tries; ++i) {
        if (MoveFileExW(job.temp, job.target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        const DWORD error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION &&
            error != ERROR_LOCK_VIOLATION)
            return false;
        ReleaseSRWLockExclusive(&guard);
        Sleep(rename_pause_ms);
        AcquireSRWLockExclusive(&guard);
    }
    // The input's own file is never written in place: a write that failed
    // part way would lose it.
    if (!replace_may_copy_in(job, rename_outcome::refused_writable) || !copy_into(job))
        return false;
    DeleteFileW(job.temp);
    return true;
}

// Ends the job: the temporary is gone (removed here unless it was put in
// place), nothing is left to release, and a console event no longer looks
// for it. Called with `guard` held.
void end_job(replace_job& job, bool placed) {
    if (!placed) DeleteFileW(job.temp);
    if (pending == job.temp) pending = nullptr;
    replace_release(job);
}

}  // namespace

std::size_t replace_folder_length(const wchar_t* path) {
    std::size_t folder = 0;
    for (std::size_t i = 0; path[i] != L'\0'; ++i)
        if (is_separator(path[i]) || (i == 1 && path[i] == L':')) folder = i + 1;
    return folder;
}

void replace_release(replace_job& job) {
    std::free(job.temp);
    std::free(job.target);
    job = replace_job{};
    LocalFree(looked.sd);
    looked = target_info{};
}

output_facts replace_look(const wchar_t* path, const file_id& input, replace_job& job) {
    looked = target_info{};
    const output_facts facts = follow_links(path, input, job.target, job.looked);
    job.is_input = facts.is_input;
    return facts;
}

temp_outcome replace_make_temp(replace_job& job) {
    // ".NAME.PID-N.tmp" in the target's folder.
    wchar_t pid[16] = L".";
    *put_number(pid + 1, GetCurrentProcessId()) = L'\0';
    std::wcscat(pid, L"-");
    // Where the temporary's name would pass the old length limit, the
    // target takes its "\\?\" form, and the temporary with it.
    if (wchar_t* long_form = system_path(job.target, temp_extra)) {
        std::free(job.target);
        job.target = long_form;
    }
    bool no_name = false;
    wchar_t* temp = replace_temp_name(job.target, pid, 24, no_name);
    if (temp == nullptr) return no_name ? temp_outcome::cannot : temp_outcome::no_memory;
    wchar_t* suffix = temp + std::wcslen(temp);
    AcquireSRWLockExclusive(&guard);
    if (!handler_set) handler_set = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
    HANDLE h = make_temp(temp, suffix, looked.attributes, nullptr);
    if (h != INVALID_HANDLE_VALUE) h = take_rules(h, temp, suffix, looked);
    if (h != INVALID_HANDLE_VALUE) pending = temp;
    ReleaseSRWLockExclusive(&guard);
    if (h == INVALID_HANDLE_VALUE) {
        std::free(temp);
        return temp_outcome::cannot;
    }
    job.file = reinterpret_cast<os_file>(h);
    job.temp = temp;
    return temp_outcome::made;
}

bool replace_commit(replace_job& job) {
    // The temporary's bytes are on the disk already (text_close flushed
    // them), and the rename is written through, so the name never leads to
    // an empty or partial listing.
    AcquireSRWLockExclusive(&guard);
    // A target that is gone (or, under wine, a link to a missing file) takes
    // the listing as a new file; any other is replaced.
    const bool missing = GetFileAttributesW(job.target) == INVALID_FILE_ATTRIBUTES &&
                         GetLastError() == ERROR_FILE_NOT_FOUND;
    bool lost_race = false;
    bool done = missing && place_new(job, lost_race);
    if (!missing || lost_race) done = rename_over(job);
    end_job(job, done);
    ReleaseSRWLockExclusive(&guard);
    return done;
}

void replace_abandon(replace_job& job) {
    AcquireSRWLockExclusive(&guard);
    end_job(job, false);
    ReleaseSRWLockExclusive(&guard);
}

}  // namespace peephole
