// The speed sweep: one pass per speed, 1 Hz, 2 Hz, ... from the same start
// state, until the first speed whose power is not positive has been
// simulated and reported. Beside it, chosen speeds: any set of speeds, whole
// or not, each simulated alone from its own start state as in the sweep.
//
// Every pass needs nothing from the pass before it, so the following speeds
// run speculatively on the other CPUs while the current one runs. Blocks,
// console lines and notices are written strictly in speed order, so the
// output is the same bytes for any number of threads.
//
// Threads: a caller asks for a number of threads, and both the sweep and
// chosen speeds use at most as many as can help. Up to max_passes_together
// speeds are stepped together on one thread, so a set of n speeds can keep
// at most ceil(n / max_passes_together) threads busy (a sweep up to 500 Hz:
// 125), and no more threads than the CPUs the process may run on (its
// affinity mask) make it faster. Any larger number asked for, up to
// INT_MAX, is taken as that cap.
#pragma once

#include "engine/engine_constants.hpp"
#include "engine/input_deck.hpp"
#include "report/engine_report.hpp"
#include "report/speed_summary.hpp"
#include "simulation/time_stepping.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace stirling {

// The sweep stops after this speed (Hz) even when its power is positive.
inline constexpr std::int32_t default_max_speed = 500;

// The CPUs this process may run on (its affinity mask), at least 1.
int available_cpu_count();

// The threads that can help simulate `speed_count` speeds: `requested`, but
// no more than the groups of max_passes_together speeds among them, nor
// than available_cpu_count(); at least 1 (also for 0 or a negative number).
int useful_thread_count(int requested, std::int64_t speed_count);

// How often, at least, the caller's thread looks up while it waits for a
// sweep's next speed.
inline constexpr std::chrono::milliseconds sweep_wait{100};

struct sweep_options {
    int thread_count = 1;                          // asked for; capped by useful_thread_count
    std::int32_t max_speed = default_max_speed;    // Hz, at most 500
    std::int32_t max_cycles = default_max_cycles;  // per speed, at most 500
    // Called on the caller's thread at least every sweep_wait while it waits
    // for the next speed on worker threads (for instance to look for an
    // interrupt, which a slow speed would otherwise hold up until it ends).
    // An exception it throws ends the sweep as one from a sink does.
    std::function<void()> while_waiting;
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

// A pass of `speed` at its start state, ready to step; its cycle limit is
// max_cycles within [1, default_max_cycles].
std::unique_ptr<time_stepping> start_pass(double speed, const input_deck& deck, const engine_constants& c,
                                          std::int32_t max_cycles);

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
// Uses useful_thread_count(thread_count, max_speed) threads.
sweep_result run_speed_sweep(const input_deck& deck, const engine_constants& c, const sweep_options& options,
                             const pass_sink& on_pass, const notice_sink& on_notice);

// The fastest speed that can be chosen (Hz); any speed above 0 up to it,
// whole or not, can.
inline constexpr double max_chosen_speed = default_max_speed;

// A chosen speed simulated: its pass and what the sweep makes of it.
struct chosen_pass {
    std::unique_ptr<time_stepping> pass;
    speed_results results;
};

// How often, at least, the caller's thread looks up while chosen speeds run.
inline constexpr std::chrono::milliseconds chosen_speeds_wait{100};

struct chosen_speeds_options {
    int thread_count = 1;                          // asked for; capped by useful_thread_count
    std::int32_t max_cycles = default_max_cycles;  // per speed, at most 500
    // Each pass once simulated, on the caller's thread, in the order they finish.
    pass_sink on_pass;
    // Called on the caller's thread at least every chosen_speeds_wait while
    // the passes run (for instance to look for an interrupt).
    std::function<void()> while_waiting;
};

// The chosen speeds in ascending order. Throws std::invalid_argument naming
// the first fault: no speed at all, a speed outside (0, max_chosen_speed]
// (zero, negative, above it, NaN or infinite), or a speed given twice.
std::vector<double> check_chosen_speeds(std::span<const double> speeds);

// Simulates the chosen speeds, each alone from its own start state exactly
// as the sweep does, so a whole speed gives the sweep's pass bit for bit.
// They are taken in ascending order by simulate_mixed_passes, up to
// max_passes_together stepped together on each of useful_thread_count(
// thread_count, speeds) worker threads while the caller's thread waits.
// Returns the passes in ascending speed order. An exception thrown by `on_pass`, `while_waiting`
// or a worker abandons every pass still running (within 65 536 steps) and
// propagates once the workers have ended.
std::vector<chosen_pass> simulate_chosen_speeds(std::span<const double> speeds, const input_deck& deck,
                                                const engine_constants& c, const chosen_speeds_options& options);

}  // namespace stirling
