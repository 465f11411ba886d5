// Time stepping of one speed: the start state at time zero, explicit
// (forward Euler) steps of 1e-6 s cycle after cycle until the working-space
// temperatures at a cycle boundary repeat those at the cycle's start to
// within a relative sum of 0.001, then exactly one more, recorded, cycle.
#pragma once

#include "engine/engine_constants.hpp"
#include "engine/input_deck.hpp"
#include "simulation/gas_circuit.hpp"
#include "simulation/recorded_cycle.hpp"

#include <array>
#include <cmath>
#include <atomic>
#include <cstdint>
#include <functional>

namespace stirling {

// The boundary that ends this cycle settles the speed at the latest.
inline constexpr std::int32_t default_max_cycles = 500;

// The settling measure must be below this.
inline constexpr double settling_tolerance = 0.001;

// How the settling boundary was reached.
enum class settle_outcome {
    settled,        // the measure fell below the tolerance
    measure_nan,    // the measure was NaN: taken as settled there
    cycle_limit,    // not settled by the end of the last allowed cycle
};

struct time_stepping {
    const input_deck* deck = nullptr;
    const engine_constants* constants = nullptr;
    std::int32_t max_cycles = default_max_cycles;

    double speed = 0.0;        // Hz
    double period = 0.0;       // s, one cycle
    double degree_time = 0.0;  // s, one crank degree
    double elapsed = 0.0;      // s, grows by time_step once per step
    std::int32_t cycle_index = 1;
    std::int32_t settled_cycle = 0;
    bool converging_flag = true;
    bool done_flag = false;
    settle_outcome outcome = settle_outcome::settled;

    // Entry n: the temperatures at the start of cycle n (1-based; the
    // boundary ending the last allowed cycle writes one entry beyond it).
    std::array<double, default_max_cycles + 2> exp_temp_history{};
    std::array<double, default_max_cycles + 2> comp_temp_history{};

    double exp_work_step = 0.0;   // J, piston work of the step
    double comp_work_step = 0.0;  // J
    double exp_pump_step = 0.0;   // J, pumping term of the step
    double comp_pump_step = 0.0;  // J
    double heater_heat = 0.0;     // J, time integrals of the heat rates
    double regen_heat = 0.0;
    double cooler_heat = 0.0;
    double heater_heat_new = 0.0;
    double regen_heat_new = 0.0;
    double cooler_heat_new = 0.0;
    double total_mass = 0.0;  // kg in the start state

    gas_state state;      // at time
    gas_state state_new;  // at time + time_step
    recorded_cycle record;
};

// The gas state at time zero for `speed` (Hz) and its total gas mass.
void build_start_state(time_stepping& t, double speed, const input_deck& deck, const engine_constants& c);

// Clears the counters, flags and sums of the speed and of its recorded
// cycle; entry 1 of the histories takes the start temperatures.
void reset_time_stepping(time_stepping& t, double speed);

// Steps until the recorded cycle is complete. With `last_wanted_speed`
// given, a speed above its value is abandoned at its next cycle boundary or
// within 65 536 steps, whichever comes first (one relaxed atomic load each
// time, never one per step); returns false when abandoned.
bool run_time_stepping(time_stepping& t, const std::atomic<std::int32_t>* last_wanted_speed = nullptr);

// Up to this many passes (speeds) are stepped together.
inline constexpr int max_passes_together = 4;

// The same for `count` (at most max_passes_together) speeds at once, their
// steps interleaved and their math calls made together, so that the
// processor overlaps and vectorises one speed's work with the others'. Each
// pass's results are bit for bit those of running it alone. Returns, per
// pass, false when it was abandoned.
std::array<bool, max_passes_together> run_time_stepping_group(
    time_stepping* const* passes, int count, const std::atomic<std::int32_t>* last_wanted_speed = nullptr);

// Where the passes of run_time_stepping_stream come from and where they go.
struct pass_stream {
    // The next pass to step, or null when no pass is left to start.
    std::function<time_stepping*()> next;
    // A pass that ended: done (completed) or abandoned above the last
    // wanted speed (not completed).
    std::function<void(time_stepping& pass, bool completed)> ended;
};

// Steps the passes `stream.next` hands out, any speeds of any decks, up to
// max_passes_together at once with their math calls made together: whenever
// a pass ends, the next one takes its lane, so the lanes stay full while
// passes are left. Each pass's results are bit for bit those of running it
// alone. Between passes (never inside the stepping loop) the stream's
// functions are called on this thread; `ended` once for every pass taken.
void run_time_stepping_stream(const pass_stream& stream,
                              const std::atomic<std::int32_t>* last_wanted_speed = nullptr);

// The relative change of the working-space temperatures over a cycle:
// |exp_temp / exp_start - 1| + |comp_temp / comp_start - 1|, the expansion
// term first.
inline double settling_measure(double exp_temp, double comp_temp, double exp_start, double comp_start)
{
    return std::fabs(exp_temp / exp_start - 1) + std::fabs(comp_temp / comp_start - 1);
}

// The cycle boundary: compares the current temperatures with entry
// cycle_index of the histories, settles (below the tolerance, on a NaN
// measure, or at the last allowed cycle), advances cycle_index and stores
// the current temperatures as the new entry.
void pass_cycle_boundary(time_stepping& t);

// Runs `count` steps of the loop (step and shift) without boundary tests
// or recording: the work of a converging cycle.
void run_plain_steps(time_stepping& t, long count);

// The same for `count` passes stepped together.
void run_plain_steps_group(time_stepping* const* passes, int count, long steps);

// One explicit step written out as stated, evaluating the whole circuit on
// the new state, piston volumes included. The stepping loop computes the
// same bits with the piston volumes evaluated once per step.
void advance_time_step_reference(time_stepping& t);

// The same step as the stepping loop takes it.
void advance_time_step(time_stepping& t);

// Every field of the current state takes its new value.
void shift_time_step(time_stepping& t);

}  // namespace stirling
