// Helpers shared by the tests: temporary run folders, files as bytes, and
// running the built program in a folder.
#pragma once

#include <filesystem>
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

// Runs the built stirling-sim in `folder`, with `environment` entries
// ("NAME=value") added to a minimal environment, pinned to `cpus` CPUs
// (0: as many as this process may use).
program_run run_program(const std::filesystem::path& folder, const std::vector<std::string>& environment = {},
                        int cpus = 0);

// The records of a results file, split at CR LF; fails the test on a
// record end that is not CR LF.
std::vector<std::string> split_records(const std::string& bytes);

}  // namespace stirling::testing
