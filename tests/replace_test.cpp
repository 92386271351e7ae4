// SPDX-License-Identifier: MIT
// Replacing a file through a temporary beside it: the target changes only on
// a successful commit, and the temporary never outlives the job.
#include "platform/replace.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// An empty folder of the running test's own, so that tests run in parallel
// (by one ctest, or by builds side by side) never share one.
fs::path fresh_folder() {
    const std::string name = std::string("peephole_replace_test_") +
                             testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                             std::to_string(std::random_device{}());
    fs::path dir = fs::temp_directory_path() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

// Begins replacing `target` and writes `bytes` to the temporary; the
// temporary is closed, as the caller must before committing or abandoning.
bool begin_with(const fs::path& target, const std::string& bytes, replace_job& job) {
    if (replace_begin(target.c_str(), file_id{}, job) != replace_start::started) return false;
    const bool wrote = file_write(job.file, bytes.data(), bytes.size());
    const bool closed = file_close(job.file);
    return wrote && closed;
}

using names = std::vector<std::string>;

TEST(Replace, CommitPutsTheNewFileInPlace) {
    const fs::path dir = fresh_folder();
    std::ofstream(dir / "out.lst", std::ios::binary) << "old";
    replace_job job;
    ASSERT_TRUE(begin_with(dir / "out.lst", "new", job));
    EXPECT_EQ(contents(dir / "out.lst"), "old") << "the target changed before the commit";
    EXPECT_EQ(names_in(dir).size(), 2u) << "the temporary is beside the target";
    EXPECT_TRUE(replace_commit(job));
    EXPECT_EQ(contents(dir / "out.lst"), "new");
    EXPECT_EQ(names_in(dir), names{"out.lst"});
    fs::remove_all(dir);
}

TEST(Replace, AbandonLeavesTheTargetAsItWas) {
    const fs::path dir = fresh_folder();
    std::ofstream(dir / "out.lst", std::ios::binary) << "old";
    replace_job job;
    ASSERT_TRUE(begin_with(dir / "out.lst", "new", job));
    replace_abandon(job);
    EXPECT_EQ(contents(dir / "out.lst"), "old");
    EXPECT_EQ(names_in(dir), names{"out.lst"});

    ASSERT_TRUE(begin_with(dir / "new.lst", "new", job));
    replace_abandon(job);
    EXPECT_EQ(names_in(dir), names{"out.lst"}) << "an abandoned new file is not made";
    fs::remove_all(dir);
}

TEST(Replace, AFailedRenameRemovesTheTemporary) {
    // A folder appears where the new file was to go: nothing can be renamed
    // over it.
    const fs::path dir = fresh_folder();
    replace_job job;
    ASSERT_TRUE(begin_with(dir / "out.lst", "new", job));
    fs::create_directory(dir / "out.lst");
    EXPECT_FALSE(replace_commit(job));
    EXPECT_TRUE(fs::is_directory(dir / "out.lst"));
    EXPECT_EQ(names_in(dir), names{"out.lst"});
    fs::remove_all(dir);
}

TEST(Replace, OnlyRegularOrMissingFilesAreReplaced) {
    const fs::path dir = fresh_folder();
    replace_job job;
    EXPECT_EQ(replace_begin(dir.c_str(), file_id{}, job), replace_start::not_regular);
    EXPECT_EQ(replace_begin((dir / "no" / "out.lst").c_str(), file_id{}, job),
              replace_start::no_temporary);
    EXPECT_EQ(names_in(dir), names{});
    fs::remove_all(dir);
}

#ifdef _WIN32
DWORD WINAPI close_later(void* handle) {
    Sleep(200);
    CloseHandle(static_cast<HANDLE>(handle));
    return 0;
}

TEST(Replace, CommitWaitsBrieflyForABusyTarget) {
    // Another program holds the target open without sharing deletion, which
    // keeps Windows from replacing it, and lets go a moment later.
    const fs::path dir = fresh_folder();
    std::ofstream(dir / "out.lst", std::ios::binary) << "old";
    HANDLE held = CreateFileW((dir / "out.lst").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    replace_job job;
    ASSERT_TRUE(begin_with(dir / "out.lst", "new", job));
    HANDLE thread = CreateThread(nullptr, 0, close_later, held, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(replace_commit(job));
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_EQ(contents(dir / "out.lst"), "new");
    EXPECT_EQ(names_in(dir), names{"out.lst"});
    fs::remove_all(dir);
}
#endif

}  // namespace
