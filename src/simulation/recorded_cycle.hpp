// The recorded cycle: the one cycle after the settling boundary. It keeps
// the speed's crank-angle rows (a start row, then one row per crank degree)
// and sums the work, pumping loss and dead-volume pressure of the cycle;
// its first step restarts the heat integrals.
#pragma once

#include "report/results_records.hpp"

#include <cstdint>
#include <vector>

namespace stirling {

struct time_stepping;

// A start row and 360 degree rows; a spare slot for rounding at the end.
inline constexpr std::size_t recorded_row_capacity = 362;

struct recorded_cycle {
    double record_time = 0.0;     // s since the settling boundary
    double crank_angle = 0.0;     // degrees
    std::int32_t row_counter = 1;  // number of the next degree row
    bool first_row_flag = true;
    bool record_start_flag = true;
    bool half_cycle_flag = false;
    double net_work = 0.0;           // J, both working spaces, summed step by step
    double exp_work = 0.0;           // J
    double comp_work = 0.0;          // J
    double pumping_loss = 0.0;       // J
    double pressure_integral = 0.0;  // Pa s, dead-volume pressure over time
    double half_cycle_work = 0.0;    // J, net_work at half a period
    double max_volume = 0.0;         // m3, largest total volume
    double min_volume = 0.0;         // m3, smallest total volume
    std::vector<crank_angle_values> rows;  // in the order they arise
};

// First half of a recorded step, after the new state is computed and
// before the shift: the start row and the degree rows.
void record_rows(time_stepping& stepping);

// Second half, after the shift: restart at the first step, the sums, the
// half-cycle work and the volume extremes.
void record_sums(time_stepping& stepping);

}  // namespace stirling
