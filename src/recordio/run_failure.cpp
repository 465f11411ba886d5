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
        if (unit != nullptr) {
            close_unit_ignoring_errors(*unit);
        }
    }
    write_all_ignoring_errors(error_fd, "Run-time error: " + failure.reason + "\n");
    return failed_run_status;
}

namespace {

// Builds the report in fixed storage: no memory is left to allocate from.
void report_memory_exhaustion()
{
    close_all_connected_units();
    write_all_ignoring_errors(2, "stirling-sim: run-time failure at memory allocation\n");
    write_all_ignoring_errors(2, call_trace_line);
    write_all_ignoring_errors(2, "Operating system error: ");
    write_all_ignoring_errors(2, std::strerror(ENOMEM));
    write_all_ignoring_errors(2, "\nMemory allocation failed\n");
    std::_Exit(memory_exhausted_status);
}

}  // namespace

void install_memory_exhaustion_handler()
{
    std::set_new_handler(report_memory_exhaustion);
}

}  // namespace stirling
