// The failure path of a run: what a failed connect, read or write reports,
// and how the run ends after it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace stirling {

struct file_unit;

// Where the failing statement worked.
enum class failure_site {
    file_unit,        // a statement on a unit connected to a file
    connecting,       // connecting a file, before its unit exists
    standard_stream,  // a statement on standard output
};

// A failed file operation. Thrown by the statement that failed and caught
// only by the run driver, which ends the run with `fail_run`.
struct run_failure {
    std::string statement;  // position of the failing statement in the program
    failure_site site = failure_site::file_unit;
    int unit_number = 0;
    std::string file_name;
    std::string reason;
    int error_number = 0;  // errno of a refused system call; 0 for the program's own reasons
};

// The reason of a write on a unit that the permission bits made read-only.
inline constexpr std::string_view read_only_write_reason = "Cannot write to file opened for READ";

// The three lines of the failure report, each ending in LF.
std::string failure_report_location(const run_failure& failure);
std::string failure_report_text(const run_failure& failure);

// Ends a failed run: writes the location and call-trace lines to
// `error_fd`, flushes and closes every unit still connected (write errors
// ignored), writes the reason line. Returns the exit status, 2.
int fail_run(const run_failure& failure, std::span<file_unit* const> units, int error_fd);

// Exit status of a failed run.
inline constexpr int failed_run_status = 2;
// Exit status when memory runs out.
inline constexpr int memory_exhausted_status = 1;

// Ends the run because memory ran out: every unit closed, the report on
// standard error with "Memory allocation failed", exit status 1.
[[noreturn]] void end_run_out_of_memory();

// Makes the calling thread the run's thread: memory exhaustion on it ends
// the run as above; on any other thread, allocation throws std::bad_alloc
// for that thread to hand the failure over.
void install_memory_exhaustion_handler();

}  // namespace stirling
