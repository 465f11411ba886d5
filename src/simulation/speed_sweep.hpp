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
#include "report/engine_report.hpp"
#include "report/speed_summary.hpp"
#include "simulation/time_stepping.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <span>

namespace stirling {

// The sweep stops after this speed (Hz) even when its power is positive.
inline constexpr std::int32_t default_max_speed = 500;

struct sweep_options {
    int thread_count = 1;                          // passes simulated at once
    std::int32_t max_speed = default_max_speed;    // Hz, at most 500
    std::int32_t max_cycles = default_max_cycles;  // per speed, at most 500
};

// What the sweep makes of one pass's sums.
struct speed_results {
    double power = 0.0;             // W, net work per cycle times speed
    double heater_power = 0.0;      // W, heat into the heater per second
    double efficiency = 0.0;        // %, power over heater power
    double average_pressure = 0.0;  // Pa, mean dead-volume pressure
};

// Receives every simulated pass, in speed order, with its results.
using pass_sink = std::function<void(const time_stepping& pass, const speed_results& results)>;
// Receives the sweep's own notices (the speed limit), one message each.
using notice_sink = std::function<void(const std::string& message)>;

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

// Power, heater power, efficiency and average pressure of a finished pass.
speed_results pass_results(const time_stepping& pass);

// What the speed's summary block is written from.
speed_summary_inputs summary_inputs(const time_stepping& pass, const speed_results& results);

// The notice for a pass whose cycle did not settle (without a program
// prefix or line end); none for a settled pass.
std::optional<std::string> settling_notice(const time_stepping& pass);

// Runs the sweep: hands each pass to `on_pass` in speed order and keeps its
// results in the tables. An exception thrown by a sink ends the sweep: the
// speeds still being simulated are abandoned and the exception propagates.
sweep_result run_speed_sweep(const input_deck& deck, const engine_constants& c, const sweep_options& options,
                             const pass_sink& on_pass, const notice_sink& on_notice);

}  // namespace stirling
