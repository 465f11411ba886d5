/*
 * Fills the recorded cycle from the stepping state in two calls per step. record_rows sets the
 * cycle's time and crank angle and appends rows; record_sums then adds the step's work, pumping
 * and pressure terms and tracks the volume extremes. The second relies on the record_time the
 * first has set, so the order matters.
 */
#include "simulation/recorded_cycle.hpp"

#include "simulation/time_stepping.hpp"

namespace stirling {

namespace {

crank_angle_values row_values(const time_stepping& t, double heater_heat, double regen_heat, double cooler_heat)
{
    const recorded_cycle& r = t.record;
    const gas_state& n = t.state_new;
    return {r.crank_angle,     r.record_time,      n.exp_temp,        n.comp_temp,
            n.exp_mass,        n.comp_mass,        n.exp_volume,      n.comp_volume,
            n.exp_pressure,    n.comp_pressure,    n.dead_pressure,   heater_heat,
            regen_heat,        cooler_heat,        n.total_volume,    r.net_work};
}

}  // namespace

void record_rows(time_stepping& t)
{
    recorded_cycle& r = t.record;
    r.record_time = t.elapsed - (static_cast<double>(t.settled_cycle) * t.period);
    // Degrees turned since the settling boundary: at 50 Hz, 0.005 s gives 50 x 360 x 0.005 = 90.
    r.crank_angle = (t.speed * 360) * r.record_time;
    if (r.first_row_flag) {
        r.rows.push_back(row_values(t, 0.0, 0.0, 0.0));
        r.first_row_flag = false;
    }
    // Each call adds at most one degree row, and the threshold is a product, not a running sum, so
    // rounding does not build up from row to row.
    if (r.record_time >= static_cast<double>(r.row_counter) * t.degree_time) {
        r.rows.push_back(row_values(t, t.heater_heat_new, t.regen_heat_new, t.cooler_heat_new));
        ++r.row_counter;
    }
}

void record_sums(time_stepping& t)
{
    recorded_cycle& r = t.record;
    if (r.record_start_flag) {
        // The heat the first recorded step integrated is dropped.
        t.heater_heat = 0.0;
        t.regen_heat = 0.0;
        t.cooler_heat = 0.0;
        r.max_volume = t.state.total_volume;
        r.min_volume = t.state.total_volume;
        r.record_start_flag = false;
    }
    const double time_step = t.constants->time_step;
    r.pressure_integral = t.state_new.dead_pressure * time_step + r.pressure_integral;
    r.net_work = (r.net_work + t.exp_work_step) + t.comp_work_step;
    r.pumping_loss = (r.pumping_loss + t.exp_pump_step) + t.comp_pump_step;
    r.exp_work = r.exp_work + t.exp_work_step;
    r.comp_work = r.comp_work + t.comp_work_step;
    // Half a period is 1 / (2 x speed), 0.01 s at 50 Hz. The flag keeps the first value that
    // reaches it, this step's work included.
    if (!r.half_cycle_flag && r.record_time >= 1 / (t.speed + t.speed)) {
        r.half_cycle_work = r.net_work;
        r.half_cycle_flag = true;
    }
    if (r.min_volume > t.state_new.total_volume) {
        r.min_volume = t.state_new.total_volume;
    }
    if (t.state_new.total_volume > r.max_volume) {
        r.max_volume = t.state_new.total_volume;
    }
}

}  // namespace stirling
