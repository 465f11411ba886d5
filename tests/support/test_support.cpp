/*
 * Gives tests scratch folders, byte-exact file access and a way to run the simulator as a child
 * process. A run forks, points the child's output at files, executes the program with a small
 * environment, waits, then reads those files back into the result. Scratch folders are tied to
 * object lifetime, so anything a test wants from one must be read before the object goes out of
 * scope. Result text can then be split into records, which also checks the line ends.
 */
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace stirling::testing {

temp_folder::temp_folder()
{
    // mkdtemp replaces the X characters in place, so the template must be a writable string, which
    // then holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "stirling-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

temp_folder::~temp_folder()
{
    std::error_code ignored;
    // Undo permission changes a test made, so that removal succeeds.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
        // The iterator enters a directory only when it advances, so a locked directory gets its
        // owner bits back before the descent. With nofollow, a symbolic link's target outside the
        // folder keeps its mode.
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow,
                                     ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string example_deck(const std::string& name)
{
    return read_file(std::filesystem::path(STIRLING_SOURCE_DIR) / "examples" / name);
}

std::filesystem::path fixture_path(const std::string& relative)
{
    return std::filesystem::path(STIRLING_SOURCE_DIR) / "tests" / relative;
}

namespace {

std::filesystem::path temp_capture_file()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "stirling-capture-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd >= 0) {
        ::close(fd);
    }
    return pattern;
}

}  // namespace

program_run run_program(const std::filesystem::path& folder, const run_setup& setup)
{
    // Standard output and error go to files, so that neither pipe can fill
    // up while the other is read.
    const std::filesystem::path out_path = temp_capture_file();
    const std::filesystem::path err_path = temp_capture_file();
    const std::string console = setup.console.empty() ? out_path.string() : setup.console;

    const pid_t child = ::fork();
    if (child == 0) {
        // Both files are opened before chdir, so a relative console path is resolved against the
        // test's working directory, not the run folder.
        const int out = ::open(console.c_str(), O_WRONLY | O_CREAT, 0644);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::chdir(folder.c_str()) != 0) {
            ::_exit(126);
        }
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (setup.file_size_limit != RLIM_INFINITY) {
            // An ignored signal stays ignored across execve, so the program sees a failed write
            // instead of being killed.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            // Only the soft limit changes; the hard limit keeps the value just read.
            limit.rlim_cur = setup.file_size_limit;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                ::_exit(125);
            }
        }
        std::vector<std::string> env_strings = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(keep)) {
                env_strings.push_back(std::string(keep) + "=" + value);
            }
        }
        env_strings.insert(env_strings.end(), setup.environment.begin(), setup.environment.end());
        std::vector<char*> envp;
        // Pointers are taken only once env_strings is complete, since a later push_back could
        // reallocate it and leave them dangling.
        for (std::string& entry : env_strings) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        char program[] = STIRLING_SIM_PATH;
        char* argv[] = {program, nullptr};
        ::execve(program, argv, envp.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    program_run run;
    // A child killed by signal 9 gives 128 + 9 = 137. Setup failures in the child show up here as
    // 125, 126 or 127.
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (setup.console.empty()) {
        run.standard_output = read_file(out_path);
    }
    run.standard_error = read_file(err_path);
    std::filesystem::remove(out_path);
    std::filesystem::remove(err_path);
    return run;
}

// folder_ is declared before fd_, so the directory exists when it is opened, and the descriptor is
// closed before the folder is removed.
run_folder::run_folder() : fd_(::open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

run_folder::~run_folder()
{
    ::close(fd_);
}

std::vector<std::string> split_records(const std::string& bytes)
{
    std::vector<std::string> records;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t lf = bytes.find('\n', start);
        if (lf == std::string::npos) {
            ADD_FAILURE() << "last record has no LF";
            records.push_back(bytes.substr(start));
            break;
        }
        // Testing lf == start first keeps lf - 1 from reaching before the current record. For
        // "a\r\nb\r\n" the first lf is 2, the record is "a" and start moves to 3.
        if (lf == start || bytes[lf - 1] != '\r') {
            ADD_FAILURE() << "record " << records.size() + 1 << " does not end in CR LF";
            records.push_back(bytes.substr(start, lf - start));
        } else {
            records.push_back(bytes.substr(start, lf - 1 - start));
        }
        start = lf + 1;
    }
    return records;
}

}  // namespace stirling::testing
