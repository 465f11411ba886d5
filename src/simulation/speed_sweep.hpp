// The speed sweep: one pass per speed, 1 Hz, 2 Hz, ... from the same start
// state, until the first speed whose power is not positive has been
// simulated and reported.
//
// Every pass needs nothing from the pass before it, so the following speeds
// run speculatively on the other CPUs while the current one runs. Blocks,
// console lines and notices are written strictly in speed order, so the
// output is the same bytes for any number of threads.
#pragma once

#include "engine/engine_constants.hpp"
#include "engine/input_deck.hpp"
#include "recordio/console_line.hpp"
#include "recordio/file_unit.hpp"
#include "report/engine_report.hpp"
#include "simulation/time_stepping.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace stirling {

// The sweep stops after this speed (Hz) even when its power is positive.
inline constexpr std::int32_t default_max_speed = 500;

struct sweep_options {
    int thread_count = 1;                          // passes simulated at once
    std::int32_t max_speed = default_max_speed;    // Hz, at most 500
    std::int32_t max_cycles = default_max_cycles;  // per speed, at most 500
    int error_fd = 2;                              // notices about unsettled speeds and the speed limit
};

struct sweep_result {
    double speed = 1.0;  // Hz, one more than the last simulated speed
    std::int32_t run_index = 1;
    speed_table power_table{};       // W
    speed_table efficiency_table{};  // %
    speed_table pressure_table{};    // Pa
    double max_volume = 0.0;         // m3, last speed's recorded cycle
    double min_volume = 0.0;         // m3
    double total_mass = 0.0;         // kg, start state
};

// One speed simulated from its start state through its recorded cycle.
// Returns null when abandoned because the speed is above `last_wanted_speed`.
std::unique_ptr<time_stepping> simulate_speed(double speed, const input_deck& deck, const engine_constants& c,
                                              std::int32_t max_cycles,
                                              const std::atomic<std::int32_t>* last_wanted_speed = nullptr);

// Up to max_passes_together speeds simulated together, each with the same
// result as alone; entry i belongs to speeds[i].
std::array<std::unique_ptr<time_stepping>, max_passes_together> simulate_speeds(
    std::span<const double> speeds, const input_deck& deck, const engine_constants& c, std::int32_t max_cycles,
    const std::atomic<std::int32_t>* last_wanted_speed = nullptr);

// Runs the sweep, writing each speed's block to `results` and its progress
// line to `console`.
sweep_result run_speed_sweep(const input_deck& deck, const engine_constants& c, file_unit& results,
                             const console_unit& console, const sweep_options& options);

}  // namespace stirling
