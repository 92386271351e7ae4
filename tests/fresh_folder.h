// SPDX-License-Identifier: MIT
// Files and folders of the running test's own, so that tests run side by side
// (by one ctest, or by two builds tested at once) never share one.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

// A path in the temporary folder that no other test, and no other run of
// this one, uses. Nothing is made there.
inline std::filesystem::path fresh_path() {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string("peephole_") + test->test_suite_name() + "_" +
                             test->name() + "_" + std::to_string(std::random_device{}());
    return std::filesystem::temp_directory_path() / name;
}

// An empty folder at a fresh path; the test removes it when done.
inline std::filesystem::path fresh_folder() {
    const std::filesystem::path dir = fresh_path();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// The bytes of `file`; none when it cannot be read.
inline std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes `file` hold exactly `bytes`.
inline void put_file(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
