// The 26-record summary that closes every speed block.
#pragma once

#include "recordio/file_unit.hpp"

namespace stirling {

// The sums of one speed's recorded cycle that its summary reports.
struct speed_summary_inputs {
    double speed = 0.0;             // Hz
    double power = 0.0;             // W
    double heater_power = 0.0;      // W
    double efficiency = 0.0;        // %
    double average_pressure = 0.0;  // Pa
    double net_work = 0.0;          // J per cycle, summed step by step
    double exp_work = 0.0;          // J per cycle
    double comp_work = 0.0;         // J per cycle
    double half_cycle_work = 0.0;   // J, maximum to minimum volume
    double pumping_loss = 0.0;      // J per cycle
    double regen_heat_new = 0.0;    // J per cycle
    double cooler_heat_new = 0.0;   // J per cycle
};

// The 13 values the summary prints, in record order.
struct speed_summary {
    double speed = 0.0;             // Hz
    double power = 0.0;             // W
    double heater_power = 0.0;      // W
    double regen_power = 0.0;       // W
    double cooler_power = 0.0;      // W, heat removed
    double pumping_power = 0.0;     // W
    double efficiency = 0.0;        // %
    double average_pressure = 0.0;  // Pa
    double exp_work = 0.0;          // J per cycle
    double comp_work = 0.0;         // J per cycle
    double net_work_sum = 0.0;      // J per cycle, the two spaces' totals added once
    double half_cycle_work = 0.0;   // J, maximum to minimum volume (compression half)
    double second_half_work = 0.0;  // J, minimum to maximum volume (expansion half)
};

inline constexpr std::size_t speed_summary_records = 26;

// Heat flows and works of the summary from the recorded cycle's sums.
speed_summary summarise_speed(const speed_summary_inputs& v);

// Writes records S1 to S26.
void write_speed_summary(file_unit& results, const speed_summary& s);

}  // namespace stirling
