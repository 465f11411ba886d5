// The run: connect "input" and "results", read and echo the deck, derive
// the engine constants, sweep the speeds, write the engine report, show
// "...Done!", cut and close "results".
#pragma once

#include <cstdint>
#include <fcntl.h>

namespace stirling {

struct run_options {
    int directory_fd = AT_FDCWD;  // folder holding "input" and "results"
    int console_fd = 1;           // progress and closing lines
    int error_fd = 2;             // failure report and notices
    int thread_count = 1;         // threads asked for; the sweep uses as many as can help
    std::int32_t max_speed = 500;   // Hz
    std::int32_t max_cycles = 500;  // per speed
};

// Runs the whole program; returns the exit status (0, or 2 after a failed
// file operation, with the failure report written).
int run_stirling(const run_options& options);

}  // namespace stirling
