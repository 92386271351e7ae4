// SPDX-License-Identifier: MIT
// Replacing a file on Windows: what tells a device from a file, what the
// replaced listing keeps of the old file, and the ways a commit that cannot
// rename still leaves the target whole.
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/replace.h"
#include "tests/fresh_folder.h"

using namespace peephole;

namespace {

namespace fs = std::filesystem;

std::vector<std::wstring> names_in(const fs::path& dir) {
    std::vector<std::wstring> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().wstring());
    return names;
}

using names = std::vector<std::wstring>;

// Begins replacing `target` as the input `input` and writes `bytes` to the
// temporary, closed again as the caller must before committing.
bool begin_with(const fs::path& target, const std::string& bytes, replace_job& job,
                const file_id& input = file_id{}) {
    if (replace_begin(target.c_str(), input, job) != output_way::temporary) return false;
    const bool wrote = file_write(job.file, bytes.data(), bytes.size());
    const bool closed = file_close(job.file);
    return wrote && closed;
}

// The access rules of `path` as Windows reports them.
std::wstring rules_of(const fs::path& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    HANDLE h = CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return L"(cannot open)";
    std::wstring text = L"(cannot read)";
    PACL dacl = nullptr;
    wchar_t* sddl = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                        nullptr, &sd) == ERROR_SUCCESS &&
        ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr)) {
        text = sddl;
        LocalFree(sddl);
    }
    LocalFree(sd);
    CloseHandle(h);
    return text;
}

// The SID of the user running the test, in its string form.
std::wstring own_sid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    char buffer[256];
    DWORD n = 0;
    std::wstring text;
    wchar_t* sid = nullptr;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &n) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
        text = sid;
        LocalFree(sid);
    }
    CloseHandle(token);
    return text;
}

TEST(ReplaceWin32, DevicesAndPipesAreToldBySpellingAlone) {
    // The only instance of a pipe: any look that opened one of these paths
    // would connect to it, and the client below would find it taken.
    const std::wstring name = L"peephole-test-" + std::to_wstring(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeW((L"\\\\.\\pipe\\" + name).c_str(), PIPE_ACCESS_INBOUND,
                                     PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // The null device is written as the input is read, every other device
    // once it is read whole.
    struct Case {
        std::wstring path;
        output_way way;
    };
    const output_way direct = output_way::direct;
    const output_way stream = output_way::stream;
    const Case devices[] = {
        {L"\\\\.\\pipe\\" + name, direct},
        {L"//./pipe/" + name, direct},
        {L"\\\\?\\pipe\\" + name, direct},
        {L"//?/PIPE/" + name, direct},
        {L"\\/.\\pipe/" + name, direct},
        {L"/\\?/pipe\\" + name, direct},
        {L"\\\\server\\pipe\\" + name, direct},
        {L"//server/Mailslot/box", direct},
        {L"\\\\?\\UNC\\server\\pipe\\" + name, direct},
        {L"\\\\.\\COM1", direct},
        {L"\\\\.\\C:", direct},
        {L"//?/Volume{00000000-0000-0000-0000-000000000000}", direct},
        {L"\\\\.\\NUL", stream},
        {L"//?/nul", stream},
        {L"\\\\.\\NUL.txt", direct},
        {L"NUL", stream},
        {L"nul", stream},
        {L"folder\\CON", direct},
        {L"C:\\any\\folder/aux.txt", direct},
        {L"C:prn", direct},
        {L"Com1", direct},
        {L"lpt9.lst", direct},
        {L"COM\u00b9", direct},
        {L"CONIN$", direct},
        {L"conout$.txt", direct},
        {L"NUL:", stream},
        {L"nul  ", stream},
        {L"Nul  .lst", stream},
        {L"folder\\nul:stream", stream},
        {L"C:nul.txt", stream},
    };
    for (const Case& c : devices) {
        SCOPED_TRACE(testing::Message() << fs::path(c.path).string());
        replace_job job;
        EXPECT_EQ(replace_begin(c.path.c_str(), file_id{}, job), c.way);
    }
    HANDLE client = CreateFileW((L"\\\\.\\pipe\\" + name).c_str(), GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(client, INVALID_HANDLE_VALUE) << "a look took the pipe's only instance";
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    CloseHandle(server);
}

TEST(ReplaceWin32, NamesLikeDevicesThatAreFiles) {
    // Each of these is an ordinary file: it is replaced through a temporary.
    const fs::path dir = fresh_folder();
    const std::wstring folder = dir.wstring();
    const std::wstring files[] = {
        folder + L"\\COM0",
        folder + L"\\com10.lst",
        folder + L"\\LPT",
        folder + L"\\nullable.lst",
        folder + L"\\CONSOLE",
        folder + L"\\.nul",
        L"\\\\?\\" + folder + L"\\out.lst",
        L"//./" + folder + L"/out.lst",
    };
    for (const std::wstring& path : files) {
        SCOPED_TRACE(testing::Message() << fs::path(path).string());
        replace_job job;
        ASSERT_TRUE(begin_with(path, "new", job));
        EXPECT_TRUE(replace_commit(job));
        EXPECT_EQ(contents(path), "new");
    }
    fs::remove_all(dir);
}

TEST(ReplaceWin32, KeepsTheAttributesAndAccessRulesOfTheFileItReplaces) {
    const fs::path dir = fresh_folder();
    const fs::path out = dir / "out.lst";
    // Only the owner may read or write the listing, and it is hidden and a
    // system file.
    const std::wstring sddl = L"D:(A;;FRFW;;;" + own_sid() + L")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                     &sd, nullptr));
    SECURITY_ATTRIBUTES rules = {sizeof rules, sd, FALSE};
    HANDLE h = CreateFileW(out.c_str(), GENERIC_WRITE, 0, &rules, CREATE_NEW,
                           FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, nullptr);
    LocalFree(sd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    const std::wstring before = rules_of(out);

    replace_job job;
    ASSERT_TRUE(begin_with(out, "new", job));
    ASSERT_TRUE(replace_commit(job));
    EXPECT_EQ(contents(out), "new");
    EXPECT_EQ(fs::path(rules_of(out)).string(), fs::path(before).string());
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    EXPECT_EQ(GetFileAttributesW(out.c_str()) & kept, kept);
    SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(dir);
}

TEST(ReplaceWin32, ARefusedRenameCopiesIntoTheTarget) {
    // Another program holds the listing open, sharing reading and writing but
    // not its deletion, for the whole commit: no rename can replace it.
    const fs::path dir = fresh_folder();
    const fs::path out = dir / "out.lst";
    std::ofstream(out, std::ios::binary) << "the old listing, longer than the new";
    HANDLE held = CreateFileW(out.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    file_id id = file_identity(reinterpret_cast<os_file>(held));

    replace_job job;
    ASSERT_TRUE(begin_with(out, "new", job));
    EXPECT_TRUE(replace_commit(job));
    EXPECT_EQ(contents(out), "new") << "written from the start and cut to the new length";
    EXPECT_EQ(names_in(dir), names{L"out.lst"});

    // The input's own file is never written in place.
    ASSERT_TRUE(begin_with(out, "other", job, id));
    EXPECT_FALSE(replace_commit(job));
    EXPECT_EQ(contents(out), "new");
    EXPECT_EQ(names_in(dir), names{L"out.lst"});
    CloseHandle(held);
    fs::remove_all(dir);
}

}  // namespace
