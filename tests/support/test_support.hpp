// Helpers shared by the tests: temporary run folders, files as bytes, and
// running the built program in a folder.
#pragma once

#include <filesystem>
#include <sys/resource.h>
#include <string>
#include <vector>

namespace stirling::testing {

// A fresh folder below the system's temporary folder, removed afterwards.
class temp_folder {
public:
    temp_folder();
    ~temp_folder();
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// An example deck of the repository, by file name.
std::string example_deck(const std::string& name);
// A committed test fixture below tests/, by relative path.
std::filesystem::path fixture_path(const std::string& relative);

struct program_run {
    int exit_status = -1;  // the exit status, or 128 + signal number
    std::string standard_output;
    std::string standard_error;
};

// What a run of the built program gets beside its folder.
struct run_setup {
    std::vector<std::string> environment;     // "NAME=value" entries added to a minimal environment
    std::string console;                      // file for standard output; empty: captured
    rlim_t file_size_limit = RLIM_INFINITY;  // bytes any file of the run may reach
};

// Runs the built stirling-sim in `folder`. A lowered file size limit makes
// a write beyond it fail (the signal it would raise is ignored) instead of
// ending the process.
program_run run_program(const std::filesystem::path& folder, const run_setup& setup = {});

// A temporary run folder, reached through a directory descriptor as the
// program reaches its working directory.
class run_folder {
public:
    run_folder();
    ~run_folder();
    run_folder(const run_folder&) = delete;
    run_folder& operator=(const run_folder&) = delete;

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return folder_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return folder_ / name; }

private:
    temp_folder folder_;
    int fd_;
};

// The records of a results file, split at CR LF; fails the test on a
// record end that is not CR LF.
std::vector<std::string> split_records(const std::string& bytes);

}  // namespace stirling::testing
