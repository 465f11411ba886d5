#include "simulation/time_stepping.hpp"

#include <algorithm>
#include <cmath>

namespace stirling {

void build_start_state(time_stepping& t, double speed, const input_deck& deck, const engine_constants& c)
{
    t.deck = &deck;
    t.constants = &c;
    t.speed = speed;

    gas_state& s = t.state;
    s = gas_state{};
    s.time = 0.0;
    s.exp_temp = deck.heater_temp;
    s.comp_temp = deck.cooler_temp;
    const piston_state p = piston_volumes(s.time, speed, deck, c);
    s.exp_volume = p.exp_volume;
    s.comp_volume = p.comp_volume;
    s.exp_volume_rate = p.exp_volume_rate;
    s.comp_volume_rate = p.comp_volume_rate;
    s.exp_pressure = c.pressure_scale * 322000.0;
    s.comp_pressure = c.pressure_scale * 308000.0;
    s.dead_pressure = c.pressure_scale * 320000.0;
    const double r = deck.gas_constant;
    s.exp_mass = (s.exp_pressure * s.exp_volume) / (r * s.exp_temp);
    s.comp_mass = (s.comp_pressure * s.comp_volume) / (r * s.comp_temp);
    s = evaluate_gas_circuit(s, speed, deck, c);

    t.heater_heat = 0.0;
    t.regen_heat = 0.0;
    t.cooler_heat = 0.0;
    t.total_mass = ((s.exp_pressure * s.exp_volume) / (r * s.exp_temp) +
                    (s.comp_pressure * s.comp_volume) / (r * s.comp_temp)) +
                   (s.dead_pressure * c.dead_volume) / (r * c.dead_temp);
}

void reset_time_stepping(time_stepping& t, double speed)
{
    recorded_cycle& r = t.record;
    r.row_counter = 1;
    r.record_start_flag = true;
    r.first_row_flag = true;
    r.half_cycle_flag = false;
    r.rows.clear();
    r.rows.reserve(recorded_row_capacity);

    t.elapsed = 0.0;
    r.net_work = 0.0;
    r.exp_work = 0.0;
    r.comp_work = 0.0;
    r.pumping_loss = 0.0;
    r.pressure_integral = 0.0;

    t.done_flag = false;
    t.converging_flag = true;
    t.cycle_index = 1;
    t.outcome = settle_outcome::settled;
    t.exp_temp_history[1] = t.state.exp_temp;
    t.comp_temp_history[1] = t.state.comp_temp;

    t.speed = speed;
    t.period = 1 / speed;
    t.degree_time = 1 / (speed * 360);
}

void pass_cycle_boundary(time_stepping& t)
{
    const gas_state& s = t.state;
    const auto n = static_cast<std::size_t>(t.cycle_index);
    const double measure = settling_measure(s.exp_temp, s.comp_temp, t.exp_temp_history[n], t.comp_temp_history[n]);
    bool settles = true;
    if (measure < settling_tolerance) {
        t.outcome = settle_outcome::settled;
    } else if (std::isnan(measure)) {
        t.outcome = settle_outcome::measure_nan;
    } else if (t.cycle_index >= std::min(t.max_cycles, default_max_cycles)) {
        t.outcome = settle_outcome::cycle_limit;
    } else {
        settles = false;
    }
    if (settles) {
        t.converging_flag = false;
        t.settled_cycle = t.cycle_index;
    }
    t.cycle_index += 1;
    t.exp_temp_history[n + 1] = s.exp_temp;
    t.comp_temp_history[n + 1] = s.comp_temp;
}

namespace {

// The new state proper from the current state's rates (steps a to f,
// without the piston volumes).
void step_state_proper(time_stepping& t, const piston_state& p)
{
    const gas_state& s = t.state;
    gas_state& n = t.state_new;
    const double dt = t.constants->time_step;
    const double r = t.deck->gas_constant;
    n.time = s.time + dt;
    n.exp_temp = s.exp_temp_rate * dt + s.exp_temp;
    n.comp_temp = s.comp_temp_rate * dt + s.comp_temp;
    n.exp_volume = p.exp_volume;
    n.comp_volume = p.comp_volume;
    n.exp_volume_rate = p.exp_volume_rate;
    n.comp_volume_rate = p.comp_volume_rate;
    n.dead_pressure = s.dead_pressure_rate * dt + s.dead_pressure;
    n.exp_mass = s.heater_flow * dt + s.exp_mass;
    n.comp_mass = s.cooler_flow * dt + s.comp_mass;
    n.exp_pressure = ((r * n.exp_mass) * n.exp_temp) / n.exp_volume;
    n.comp_pressure = ((r * n.comp_mass) * n.comp_temp) / n.comp_volume;
}

// Work, heat integrals and pumping terms of the step (steps h to k).
void finish_step(time_stepping& t)
{
    const gas_state& s = t.state;
    const gas_state& n = t.state_new;
    const double dt = t.constants->time_step;
    t.exp_work_step = (n.exp_volume - s.exp_volume) * s.exp_pressure;
    t.comp_work_step = (n.comp_volume - s.comp_volume) * s.comp_pressure;
    t.heater_heat_new = dt * s.heater_heat_rate + t.heater_heat;
    t.regen_heat_new = dt * s.regen_heat_rate + t.regen_heat;
    t.cooler_heat_new = dt * s.cooler_heat_rate + t.cooler_heat;
    t.exp_pump_step = (n.exp_volume - s.exp_volume) * (n.exp_pressure - n.dead_pressure);
    t.comp_pump_step = (n.comp_volume - s.comp_volume) * (n.comp_pressure - n.dead_pressure);
    t.elapsed = t.elapsed + dt;
}

}  // namespace

void advance_time_step_reference(time_stepping& t)
{
    const double time_new = t.state.time + t.constants->time_step;
    step_state_proper(t, piston_volumes(time_new, t.speed, *t.deck, *t.constants));
    t.state_new = evaluate_gas_circuit(t.state_new, t.speed, *t.deck, *t.constants);
    finish_step(t);
}

void advance_time_step(time_stepping& t)
{
    const double time_new = t.state.time + t.constants->time_step;
    const piston_state p = piston_volumes(time_new, t.speed, *t.deck, *t.constants);
    step_state_proper(t, p);
    evaluate_gas_circuit_with_volumes(t.state_new, p, *t.deck, *t.constants);
    finish_step(t);
}

void shift_time_step(time_stepping& t)
{
    t.state = t.state_new;
    t.heater_heat = t.heater_heat_new;
    t.regen_heat = t.regen_heat_new;
    t.cooler_heat = t.cooler_heat_new;
}

bool run_time_stepping(time_stepping& t, const std::atomic<std::int32_t>* last_wanted_speed)
{
    const double dt = t.constants->time_step;
    while (!t.done_flag) {
        if (t.converging_flag && t.elapsed > (static_cast<double>(t.cycle_index) * t.period) - dt) {
            pass_cycle_boundary(t);
            if (last_wanted_speed != nullptr &&
                t.speed > static_cast<double>(last_wanted_speed->load(std::memory_order_relaxed))) {
                return false;
            }
        }
        advance_time_step(t);
        if (!t.converging_flag) {
            record_rows(t);
        }
        shift_time_step(t);
        if (!t.converging_flag) {
            record_sums(t);
            if (t.elapsed > static_cast<double>(t.cycle_index) * t.period) {
                t.done_flag = true;
            }
        }
    }
    return true;
}

}  // namespace stirling
