// The 26-record summary that closes every speed block.
#pragma once

#include "recordio/file_unit.hpp"

namespace stirling {

// What the summary reports of one speed.
struct speed_summary_values {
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

void write_speed_summary(file_unit& results, const speed_summary_values& v);

}  // namespace stirling
