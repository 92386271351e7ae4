// SPDX-License-Identifier: MIT
// The "\\?\" form the program gives the system for a path too long for the
// old limit, and the paths it leaves as they are.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/path_win32.h"

using namespace peephole;

namespace {

// Runs `path` through system_path and takes the result over as a string: the returned buffer is
// copied, then released with free, so a row can compare plain values. `extra` is the room asked
// for beyond the path itself, 0 unless a test is about that room.
std::wstring system_form(const std::wstring& path, std::size_t extra = 0) {
    wchar_t* p = system_path(path.c_str(), extra);
    // A null result becomes visible text, since building a wstring from a null pointer is
    // undefined; the comparison then fails with a readable value.
    std::wstring s = p != nullptr ? p : L"(null)";
    std::free(p);
    return s;
}

// The folder the test runs in, ending in a backslash, so that a relative path can be appended to
// it to give the expected full path.
std::wstring current_folder() {
    wchar_t buffer[MAX_PATH * 4];
    const DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, buffer);
    std::wstring folder(buffer, n);
    // A drive's root such as "C:\" already ends in a backslash, while other folders come without
    // one; a second would spoil the expected text.
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    return folder;
}

// `count` folders of ten characters each, every one followed by `slash`.
std::wstring folders(int count, wchar_t slash = L'\\') {
    std::wstring s;
    // The digit wraps at ten to stay one character wide, which keeps each folder at ten. It
    // depends on the index alone, so folders(29) is exactly folders(30) without its last folder.
    for (int i = 0; i < count; ++i)
        s += std::wstring(L"folder") + static_cast<wchar_t>(L'0' + i % 10) + L"ab" + slash;
    return s;
}

TEST(SystemPath, LongPathsTakeThePrefixedFormOfTheirFullPath) {
    // Past the limit by itself, so the relative rows are long wherever the test runs. The row that
    // loses a folder to ".." stays long too: 3 + 290 + 8 = 301 characters.
    const std::wstring deep = folders(30);  // 300 characters
    const std::wstring here = current_folder();
    struct row {
        std::wstring path, want;
        const char* why;
    };
    const row rows[] = {
        {L"C:\\" + deep + L"name.lst", L"\\\\?\\C:\\" + deep + L"name.lst", "a drive path"},
        {L"C:/" + folders(30, L'/') + L"name.lst", L"\\\\?\\C:\\" + deep + L"name.lst",
         "forward slashes become backslashes"},
        {L"C:\\" + deep + L"skip\\..\\.\\name.lst", L"\\\\?\\C:\\" + deep + L"name.lst",
         "\".\" and \"..\" are resolved"},
        {L"C:\\" + deep + L"..\\name.lst", L"\\\\?\\C:\\" + folders(29) + L"name.lst",
         "\"..\" takes a long folder away"},
        {L"C:\\" + deep + L"name.lst. .", L"\\\\?\\C:\\" + deep + L"name.lst",
         "trailing dots and blanks go, as the system drops them"},
        {deep + L"name.lst", L"\\\\?\\" + here + deep + L"name.lst",
         "a relative path is made absolute"},
        {L".\\" + deep + L"name.lst", L"\\\\?\\" + here + deep + L"name.lst",
         "a relative path from \".\""},
        {L"\\\\server\\share\\" + deep + L"name.lst",
         L"\\\\?\\UNC\\server\\share\\" + deep + L"name.lst", "a UNC path"},
        {L"//server/share/" + folders(30, L'/') + L"name.lst",
         L"\\\\?\\UNC\\server\\share\\" + deep + L"name.lst", "a UNC path with slashes"},
    };
    for (const row& r : rows)
        EXPECT_EQ(system_form(r.path), r.want) << r.why;
}

TEST(SystemPath, OtherPathsAreLeftAsTheyAre) {
    const std::wstring deep = folders(30);
    struct row {
        std::wstring path;
        const char* why;
    };
    const row rows[] = {
        {L"C:\\dir\\..\\name.lst", "a short path, left to the system to normalise"},
        {L"name.lst", "a short relative path"},
        {L"C:/dir/name.lst", "a short path with slashes"},
        {L"\\\\server\\share\\name.lst", "a short UNC path"},
        {L"", "an empty path, for the open to refuse"},
        {L"\\\\?\\C:\\" + deep + L"name.lst", "already in the \"\\\\?\\\" form"},
        {L"\\\\?\\UNC\\server\\share\\" + deep + L"name.lst", "already a \"\\\\?\\UNC\\\" path"},
        {L"\\\\.\\pipe\\" + deep + L"name", "a pipe"},
        {L"//./pipe/" + folders(30, L'/') + L"name", "a pipe with slashes"},
        {L"\\\\?\\pipe\\name", "a pipe in the \"\\\\?\\\" spelling"},
        {L"C:\\" + deep + L"NUL", "the null device in a long folder"},
        {L"C:\\" + deep + L"com1.txt", "a serial port in a long folder"},
        {L"\\\\server\\pipe\\" + deep + L"name", "a server's pipe"},
    };
    // The path is its own expected value, so even a changed slash or a resolved ".." would fail.
    for (const row& r : rows)
        EXPECT_EQ(system_form(r.path), r.path) << r.why;
}

// The old limit is MAX_PATH characters with the terminating null: a full
// path of 259 characters is still taken, one of 260 no longer. The room a
// temporary's name takes counts too.
TEST(SystemPath, TheOldLimitDecides) {
    // "C:\" takes 3 characters and the name 256, which makes 259; `too_long` has 260.
    const std::wstring longest = L"C:\\" + std::wstring(MAX_PATH - 1 - 3, L'n');
    const std::wstring too_long = longest + L'n';
    EXPECT_EQ(system_form(longest), longest);
    EXPECT_EQ(system_form(too_long), L"\\\\?\\" + too_long);
    // One character of extra room counts like one more in the path: 259 + 1 reaches 260.
    EXPECT_EQ(system_form(longest, 1), L"\\\\?\\" + longest);
    const std::wstring short_one = L"C:\\dir\\name.lst";
    // The path has 15 characters, so 244 extra make 259 and leave it alone; the next line's 245
    // make 260 and bring the prefix.
    EXPECT_EQ(system_form(short_one, MAX_PATH - short_one.size() - 1), short_one);
    EXPECT_EQ(system_form(short_one, MAX_PATH - short_one.size()), L"\\\\?\\" + short_one);
}

}  // namespace
