/*
 * Converts between the scalar gas_state and a form holding like quantities in pairs, and prepares
 * the factors that stay fixed for one speed of one deck. In working-space pairs element 0 is the
 * expansion side and element 1 the compression side. to_paired needs the constants made for the
 * same speed, because it also looks one step ahead; from_paired needs none.
 */
#include "simulation/paired_step.hpp"

namespace stirling {

// Products are grouped as in piston_volumes and evaluate_gas_circuit; regrouping them could change
// the last bits of the results.
step_constants make_step_constants(double speed, const input_deck& deck, const engine_constants& c)
{
    step_constants k{};
    k.time_step = c.time_step;
    k.gas_constant = deck.gas_constant;
    k.omega = speed * crank_two_pi;
    k.phase_angle = deck.phase_angle;
    k.phase_offset = c.phase_offset;
    k.half_swept = pair(deck.exp_swept_volume * 0.5, deck.comp_swept_volume * 0.5);
    // Centre of the volume's sine. With a midpoint fraction of 0.52, swept 100 and clearance 10
    // give a centre of 62 and a half stroke of 50, so the volume runs from 12 to 112.
    k.mid_volume = pair(deck.exp_swept_volume * stroke_midpoint + deck.exp_clearance_volume,
                        deck.comp_swept_volume * stroke_midpoint + deck.comp_clearance_volume);
    k.rate_amplitude = pair((k.omega * deck.exp_swept_volume) * 0.5, (k.omega * deck.comp_swept_volume) * 0.5);
    k.flow_coeff = pair(c.heater.flow_coeff, c.cooler.flow_coeff);
    k.flow_root = 1 / c.flow_exp_den;
    k.flow_exp_num = c.flow_exp_num;
    k.exchanger_temp = pair(deck.heater_temp, deck.cooler_temp);
    k.dead_temp = c.dead_temp;
    k.dead_volume = c.dead_volume;
    k.heater_regen_volume = pair(c.heater_volume, deck.regen_void_volume);
    k.cooler_volume = c.cooler_volume;
    // The r times T divisors of the exchanger mass rates, which must pair up with
    // heater_regen_volume element by element.
    k.gas_constant_heater_regen = pair(deck.gas_constant * deck.heater_temp, deck.gas_constant * c.regen_temp);
    k.gas_constant_cooler = deck.gas_constant * deck.cooler_temp;
    // Upwind choices for the two inner boundaries: element 0 lies between heater and regenerator,
    // element 1 between regenerator and cooler. Forward flow carries the temperature of the hotter
    // side's component here, reverse flow the one in regen_negative_temp.
    k.regen_positive_temp = pair(deck.heater_temp, c.regen_cold_end_temp);
    k.regen_negative_temp = pair(c.regen_hot_end_temp, deck.cooler_temp);
    k.cv_heater = deck.gas_cv * deck.heater_temp;
    k.cv_regen = deck.gas_cv * c.regen_temp;
    k.cv_cooler = deck.gas_cv * deck.cooler_temp;
    k.gas_cp = deck.gas_cp;
    k.gamma = c.gamma;
    k.gamma_less_one = c.gamma - 1;
    return k;
}

paired_state to_paired(const gas_state& s, const step_constants& k)
{
    paired_state p{};
    p.time = s.time;
    p.temp = pair(s.exp_temp, s.comp_temp);
    p.mass = pair(s.exp_mass, s.comp_mass);
    p.pressure = pair(s.exp_pressure, s.comp_pressure);
    p.volume = pair(s.exp_volume, s.comp_volume);
    p.volume_rate = pair(s.exp_volume_rate, s.comp_volume_rate);
    p.flow = pair(s.heater_flow, s.cooler_flow);
    p.inflow_temp = pair(s.exp_inflow_temp, s.comp_inflow_temp);
    p.temp_rate = pair(s.exp_temp_rate, s.comp_temp_rate);
    p.dead_pressure = s.dead_pressure;
    p.dead_pressure_rate = s.dead_pressure_rate;
    // Three exchangers do not fit one pair, so heater and regenerator share it and the cooler
    // stays scalar.
    p.mass_rate = pair(s.heater_mass_rate, s.regen_mass_rate);
    p.cooler_mass_rate = s.cooler_mass_rate;
    p.regen_flow = pair(s.heater_regen_flow, s.regen_cooler_flow);
    p.regen_temp = pair(s.heater_regen_temp, s.regen_cooler_temp);
    p.heater_heat_rate = s.heater_heat_rate;
    p.regen_heat_rate = s.regen_heat_rate;
    p.cooler_heat_rate = s.cooler_heat_rate;
    p.total_volume = s.total_volume;
    // Sine and cosine belong to the time one step after s.time, not to the volumes packed above.
    // They have no gas_state field, so they are recomputed here at each conversion.
    sine_cosine(crank_angles(k, s.time + k.time_step), p.next_sine, p.next_cosine);
    return p;
}

// Unpacks by the same element order as to_paired. Each gas_state field is assigned, and a new one
// must be added to both functions to survive a round trip.
gas_state from_paired(const paired_state& p)
{
    gas_state s;
    s.time = p.time;
    s.exp_temp = p.temp[0];
    s.comp_temp = p.temp[1];
    s.exp_mass = p.mass[0];
    s.comp_mass = p.mass[1];
    s.exp_pressure = p.pressure[0];
    s.comp_pressure = p.pressure[1];
    s.dead_pressure = p.dead_pressure;
    s.exp_volume = p.volume[0];
    s.comp_volume = p.volume[1];
    s.exp_volume_rate = p.volume_rate[0];
    s.comp_volume_rate = p.volume_rate[1];
    s.heater_flow = p.flow[0];
    s.cooler_flow = p.flow[1];
    s.exp_inflow_temp = p.inflow_temp[0];
    s.comp_inflow_temp = p.inflow_temp[1];
    s.dead_pressure_rate = p.dead_pressure_rate;
    s.heater_mass_rate = p.mass_rate[0];
    s.regen_mass_rate = p.mass_rate[1];
    s.cooler_mass_rate = p.cooler_mass_rate;
    s.heater_regen_flow = p.regen_flow[0];
    s.regen_cooler_flow = p.regen_flow[1];
    s.heater_regen_temp = p.regen_temp[0];
    s.regen_cooler_temp = p.regen_temp[1];
    s.heater_heat_rate = p.heater_heat_rate;
    s.regen_heat_rate = p.regen_heat_rate;
    s.cooler_heat_rate = p.cooler_heat_rate;
    s.total_volume = p.total_volume;
    s.exp_temp_rate = p.temp_rate[0];
    s.comp_temp_rate = p.temp_rate[1];
    return s;
}

}  // namespace stirling
