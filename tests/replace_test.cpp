// SPDX-License-Identifier: MIT
// Replacing a file through a temporary beside it: the target changes only on
// a successful commit, and the temporary never outlives the job.
#include "platform/replace.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/fresh_folder.h"

using namespace peephole;

namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

// Begins replacing `target` and writes `bytes` to the temporary; the
// temporary is closed, as the caller must before committing or abandoning.
bool begin_with(const fs::path& target, const std::string& bytes, replace_job& job) {
    if (replace_begin(target.c_str(), file_id{}, job) != output_way::temporary) return false;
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
    EXPECT_EQ(replace_begin(dir.c_str(), file_id{}, job), output_way::direct);
    EXPECT_EQ(replace_begin((dir / "no" / "out.lst").c_str(), file_id{}, job), output_way::direct);
#ifndef _WIN32
    // The null device by any path that leads to it; another device is held
    // for as any direct write.
    fs::create_symlink("/dev/null", dir / "null.lst");
    EXPECT_EQ(replace_begin("/dev/null", file_id{}, job), output_way::stream);
    EXPECT_EQ(replace_begin((dir / "null.lst").c_str(), file_id{}, job), output_way::stream);
    EXPECT_EQ(replace_begin("/dev/zero", file_id{}, job), output_way::direct);
    fs::remove(dir / "null.lst");
#endif
    EXPECT_EQ(names_in(dir), names{});
    fs::remove_all(dir);
}

// Every finding of the look, the temporary and the rename, and what the
// policy makes of it.
TEST(Replace, ThePolicyDecidesEveryFinding) {
    using k = output_kind;
    using t = temp_outcome;
    using r = rename_outcome;
    using w = output_way;
    struct Case {
        const char* why;
        output_kind kind;
        bool is_input, writable, appends;
        temp_outcome temp;
        rename_outcome rename;
        output_way way;
    };
    const Case cases[] = {
        // What the look found, before any temporary.
        {"an unknown path may be the input", k::unknown, false, false, false, t::not_tried,
         r::not_tried, w::refuse},
        {"a device is written once the input is read", k::device, false, true, false, t::not_tried,
         r::not_tried, w::direct},
        {"the null device keeps nothing: no hold", k::null_device, false, true, false, t::not_tried,
         r::not_tried, w::stream},
        {"another process's descriptor is opened through its link", k::other_process, false, false,
         false, t::not_tried, r::not_tried, w::direct},
        {"a link to a missing file is followed by the direct write", k::dangling_link, false, false,
         false, t::not_tried, r::not_tried, w::direct},
        {"an own descriptor is written where it stands", k::own_descriptor, false, true, false,
         t::not_tried, r::not_tried, w::descriptor},
        {"an own descriptor on the input, appending", k::own_descriptor, true, true, true,
         t::not_tried, r::not_tried, w::descriptor},
        {"an own descriptor on the input's bytes", k::own_descriptor, true, true, false,
         t::not_tried, r::not_tried, w::refuse},
        {"a new listing goes through a temporary", k::missing, false, true, false, t::not_tried,
         r::not_tried, w::temporary},
        {"a name whose folder is missing is left to the direct write", k::missing, false, false,
         false, t::not_tried, r::not_tried, w::direct},
        {"a regular file goes through a temporary", k::regular, false, true, false, t::not_tried,
         r::not_tried, w::temporary},
        {"the input's own file goes through a temporary", k::regular, true, true, false,
         t::not_tried, r::not_tried, w::temporary},
        {"a file the user may not write is left to the direct write", k::regular, false, false,
         false, t::not_tried, r::not_tried, w::direct},
        {"the input the user may not write is refused", k::regular, true, false, false,
         t::not_tried, r::not_tried, w::refuse},
        // Once the temporary was tried.
        {"a temporary made", k::regular, false, true, false, t::made, r::not_tried, w::temporary},
        {"no temporary beside a new listing", k::missing, false, true, false, t::cannot,
         r::not_tried, w::direct},
        {"no temporary beside a file", k::regular, false, true, false, t::cannot, r::not_tried,
         w::direct},
        {"no temporary beside the input", k::regular, true, true, false, t::cannot, r::not_tried,
         w::refuse},
        {"no memory for the temporary's name", k::regular, false, true, false, t::no_memory,
         r::not_tried, w::refuse},
        // At the commit, once the rename failed.
        {"a refused rename over a writable file becomes a copy", k::regular, false, true, false,
         t::made, r::refused_writable, w::copy_in},
        {"the input is never copied into", k::regular, true, true, false, t::made,
         r::refused_writable, w::refuse},
        {"any other failed rename", k::regular, false, true, false, t::made, r::failed, w::refuse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        output_facts facts;
        facts.kind = c.kind;
        facts.is_input = c.is_input;
        facts.writable = c.writable;
        facts.appends = c.appends;
        facts.temp = c.temp;
        facts.rename = c.rename;
        EXPECT_EQ(output_policy(facts), c.way);
    }
}

#ifndef _WIN32
// The identity of the file at `path`, as the driver has it for the input.
file_id identity_of(const fs::path& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return file_id{};
    return file_id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   true};
}

// Writes `bytes` through the descriptor a `descriptor` answer gave, and
// closes it.
bool write_through(replace_job& job, const std::string& bytes) {
    const bool wrote = file_write(job.file, bytes.data(), bytes.size());
    return file_close(job.file) && wrote;
}

TEST(Replace, AnOwnDescriptorIsWrittenWhereItStands) {
    // Every spelling of the descriptor reaches the same open file: the
    // listing goes on at its offset, and nothing is cut, made or replaced.
    const fs::path dir = fresh_folder();
    std::ofstream(dir / "log.lst", std::ios::binary) << "header";
    const int fd = open((dir / "log.lst").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::string n = std::to_string(fd);
    fs::create_symlink("/proc/self/fd/" + n, dir / "link");
    const std::string spellings[] = {
        "/proc/self/fd/" + n,
        "/dev/fd/" + n,
        "/proc/" + std::to_string(getpid()) + "/fd/" + n,
        "/proc/thread-self/fd/" + n,
        (dir / "link").string(),
    };
    std::string want = "header";
    for (const std::string& path : spellings) {
        SCOPED_TRACE(path);
        replace_job job;
        ASSERT_EQ(replace_begin(path.c_str(), file_id{}, job), output_way::descriptor);
        EXPECT_TRUE(write_through(job, "+" + path));
        want += "+" + path;
    }
    EXPECT_EQ(contents(dir / "log.lst"), want);
    EXPECT_EQ(names_in(dir).size(), 2u) << "a file was made beside the log";

    // A deleted file stays the descriptor's: no "log.lst (deleted)" is made.
    fs::remove(dir / "log.lst");
    replace_job job;
    ASSERT_EQ(replace_begin(("/proc/self/fd/" + n).c_str(), file_id{}, job),
              output_way::descriptor);
    EXPECT_TRUE(write_through(job, "gone"));
    EXPECT_EQ(names_in(dir), names{"link"});
    close(fd);
    fs::remove_all(dir);
}

TEST(Replace, ADescriptorOnTheInputNeverOverwritesIt) {
    // Writes that would land on the input's bytes are refused before any is
    // written; writes after them (appending, or from its end) are not.
    struct Case {
        const char* why;
        int flags;
        bool from_end;
        output_way answer;
        std::string after;
    };
    const Case cases[] = {
        {"open at its start", O_RDWR, false, output_way::refuse, "input"},
        {"opened to append", O_WRONLY | O_APPEND, false, output_way::descriptor, "input+"},
        {"open at its end", O_WRONLY, true, output_way::descriptor, "input+"},
    };
    const fs::path dir = fresh_folder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::ofstream(dir / "in.lst", std::ios::binary) << "input";
        const int fd = open((dir / "in.lst").c_str(), c.flags);
        ASSERT_GE(fd, 0);
        if (c.from_end) lseek(fd, 0, SEEK_END);
        replace_job job;
        const std::string path = "/dev/fd/" + std::to_string(fd);
        ASSERT_EQ(replace_begin(path.c_str(), identity_of(dir / "in.lst"), job), c.answer);
        if (c.answer == output_way::descriptor) {
            EXPECT_TRUE(write_through(job, "+"));
        }
        close(fd);
        EXPECT_EQ(contents(dir / "in.lst"), c.after);
    }
    fs::remove_all(dir);
}

// The direct write checks what it opened before it cuts anything, so that a
// path changed after replace_begin looked at it (a link turned to the input)
// never has the input cut. Any other file is cut; a new one is made.
TEST(Replace, TheDirectWriteNeverCutsTheFileToKeep) {
    const fs::path dir = fresh_folder();
    std::ofstream(dir / "in.lst", std::ios::binary) << "input";
    std::ofstream(dir / "other.lst", std::ios::binary) << "other";
    const file_id input = identity_of(dir / "in.lst");
    os_file f = no_file;
    EXPECT_FALSE(file_open_write((dir / "in.lst").c_str(), input, f));
#ifndef _WIN32
    fs::create_symlink("in.lst", dir / "link.lst");
    EXPECT_FALSE(file_open_write((dir / "link.lst").c_str(), input, f));
#endif
    EXPECT_EQ(contents(dir / "in.lst"), "input");
    for (const char* name : {"other.lst", "new.lst"}) {
        ASSERT_TRUE(file_open_write((dir / name).c_str(), input, f)) << name;
        EXPECT_TRUE(file_write(f, "x", 1));
        EXPECT_TRUE(file_sync(f));
        EXPECT_TRUE(file_close(f));
        EXPECT_EQ(contents(dir / name), "x") << name;
    }
    fs::remove_all(dir);
}

TEST(Replace, TheInputIsRefusedWhenNoTemporaryFits) {
    // A name that leaves no room for the temporary's prefix and suffix: any
    // other file is left to the direct write, the input's own is refused.
    const fs::path dir = fresh_folder();
    const fs::path long_name = dir / (std::string(250, 'n') + ".lst");
    std::ofstream(long_name, std::ios::binary) << "input";
    replace_job job;
    EXPECT_EQ(replace_begin(long_name.c_str(), file_id{}, job), output_way::direct);
    EXPECT_EQ(replace_begin(long_name.c_str(), identity_of(long_name), job), output_way::refuse);
    EXPECT_EQ(contents(long_name), "input");
    EXPECT_EQ(names_in(dir).size(), 1u);
    fs::remove_all(dir);
}

// In a child process: begins replacing `target`, writes part of a listing
// and has `sig` sent to itself, on this thread or on another one. Returns
// the child's wait status.
int signalled_while_writing(const fs::path& target, int sig, bool other_thread) {
    const pid_t child = fork();
    if (child == 0) {
        replace_job job;
        if (replace_begin(target.c_str(), file_id{}, job) != output_way::temporary) _exit(90);
        file_write(job.file, "new", 3);
        if (other_thread) {
            std::thread([sig] { pthread_kill(pthread_self(), sig); }).join();
        } else {
            raise(sig);
        }
        // Only a signal that was ignored lets the run go on.
        file_close(job.file);
        _exit(replace_commit(job) ? 0 : 91);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

TEST(Replace, ASignalRemovesTheTemporaryAndEndsTheRunAsItWould) {
    const fs::path dir = fresh_folder();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        for (bool other_thread : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (other_thread ? ", another thread" : ""));
            std::ofstream(dir / "out.lst", std::ios::binary) << "old";
            const int status = signalled_while_writing(dir / "out.lst", sig, other_thread);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
            EXPECT_EQ(contents(dir / "out.lst"), "old");
            EXPECT_EQ(names_in(dir), names{"out.lst"});
        }
    }
    fs::remove_all(dir);
}

TEST(Replace, ASignalIgnoredFromTheStartStaysIgnored) {
    // As under nohup: the run goes on and commits.
    const fs::path dir = fresh_folder();
    std::ofstream(dir / "out.lst", std::ios::binary) << "old";
    struct sigaction ignore;
    struct sigaction old;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &old);
    const int status = signalled_while_writing(dir / "out.lst", SIGHUP, false);
    sigaction(SIGHUP, &old, nullptr);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(contents(dir / "out.lst"), "new");
    EXPECT_EQ(names_in(dir), names{"out.lst"});
    fs::remove_all(dir);
}

#endif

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
