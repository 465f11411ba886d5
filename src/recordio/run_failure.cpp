/*
 * Builds the text of a failure report and ends a run in one of two ways. A `run_failure` goes
 * through `fail_run`, which returns an exit status to its caller; exhausted memory goes through
 * the new-handler, which on the run's thread closes the units and exits the process. The second
 * way builds no strings, so the two share only the raw write loop and the trace line.
 */
#include "recordio/run_failure.hpp"

#include "recordio/file_unit.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unistd.h>

namespace stirling {

namespace {

constexpr std::string_view call_trace_line = "No call trace is available.\n";

// A write may take only part of the text, so the loop drops what was accepted and sends the rest.
// An interrupted call is repeated; another error gives up silently, since a failing report has
// nowhere left to be reported.
void write_all_ignoring_errors(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

std::string failure_report_location(const run_failure& failure)
{
    std::string line = "stirling-sim: run-time failure at " + failure.statement;
    switch (failure.site) {
    case failure_site::file_unit:
        line += " (unit " + std::to_string(failure.unit_number) + ", file \"" + failure.file_name + "\")";
        break;
    case failure_site::connecting:
        line += " (file: \"" + failure.file_name + "\")";
        break;
    case failure_site::standard_stream:
        line += " (unit " + std::to_string(failure.unit_number) + ")";
        break;
    }
    line += '\n';
    line += call_trace_line;
    return line;
}

std::string failure_report_text(const run_failure& failure)
{
    return failure_report_location(failure) + "Run-time error: " + failure.reason + "\n";
}

int fail_run(const run_failure& failure, std::span<file_unit* const> units, int error_fd)
{
    write_all_ignoring_errors(error_fd, failure_report_location(failure));
    for (file_unit* unit : units) {
        // Null entries are allowed and skipped.
        if (unit != nullptr) {
            close_unit_ignoring_errors(*unit);
        }
    }
    // The reason follows the closing of the units, so it is the last line of the report.
    write_all_ignoring_errors(error_fd, "Run-time error: " + failure.reason + "\n");
    return failed_run_status;
}

namespace {

// The thread that runs the program and owns the units; other threads only
// simulate speeds.
thread_local bool on_run_thread = false;

// Operator new calls a new-handler again and again until memory is found, so this one must not
// return: it either throws or ends the process.
void handle_memory_exhaustion()
{
    if (!on_run_thread) {
        // A simulating thread hands the failure to the run's thread, which
        // alone may close the units.
        throw std::bad_alloc();
    }
    end_run_out_of_memory();
}

}  // namespace

// Builds the report in fixed storage: no memory is left to allocate from.
void end_run_out_of_memory()
{
    close_all_connected_units();
    write_all_ignoring_errors(2, "stirling-sim: run-time failure at memory allocation\n");
    write_all_ignoring_errors(2, call_trace_line);
    write_all_ignoring_errors(2, "Operating system error: ");
    write_all_ignoring_errors(2, std::strerror(ENOMEM));
    write_all_ignoring_errors(2, "\nMemory allocation failed\n");
    // `_Exit` runs no destructors and no atexit functions, so the units have to be closed before
    // this point.
    std::_Exit(memory_exhausted_status);
}

void install_memory_exhaustion_handler()
{
    // The flag is per thread while the handler below serves the whole process, so only the
    // installing thread takes the exit path.
    on_run_thread = true;
    std::set_new_handler(handle_memory_exhaustion);
}

}  // namespace stirling
