/*
 * Turns one recorded cycle's sums into the printed values, multiplying heats and losses per cycle
 * by the cycles per second to get watts, and writes them through the record table.
 */
#include "report/speed_summary.hpp"

#include "report/results_records.hpp"

namespace stirling {

speed_summary summarise_speed(const speed_summary_inputs& v)
{
    speed_summary s;
    s.speed = v.speed;
    s.power = v.power;
    s.heater_power = v.heater_power;
    s.regen_power = v.regen_heat_new * v.speed;
    s.cooler_power = v.cooler_heat_new * v.speed;
    s.pumping_power = v.speed * v.pumping_loss;
    s.efficiency = v.efficiency;
    s.average_pressure = v.average_pressure;
    s.exp_work = v.exp_work;
    s.comp_work = v.comp_work;
    s.net_work_sum = v.exp_work + v.comp_work;
    s.half_cycle_work = v.half_cycle_work;
    // Taken from the step-by-step sum, not from net_work_sum: net_work 10 J with half_cycle_work
    // -15 J gives 25 J.
    s.second_half_work = v.net_work - v.half_cycle_work;
    return s;
}

void write_speed_summary(file_unit& results, const speed_summary& s)
{
    write_block<speed_summary>(results, speed_summary_block, s);
}

}  // namespace stirling
