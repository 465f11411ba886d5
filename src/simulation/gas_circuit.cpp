/*
 * Evaluates the circuit's algebraic relations for one instant without advancing time. Pressure
 * differences give the tube flows, these give the dead volume's pressure rate, and that rate gives
 * the mass each exchanger stores. Mass balances then yield the inner flows, whose signs select the
 * boundary temperatures used by the heat rates, so the statements must keep this order.
 */
#include "simulation/gas_circuit.hpp"

namespace stirling {

gas_state evaluate_gas_circuit(const gas_state& state, double speed, const input_deck& deck,
                               const engine_constants& c)
{
    gas_state s = state;
    const piston_state p = piston_volumes(s.time, speed, deck, c);
    s.exp_volume = p.exp_volume;
    s.comp_volume = p.comp_volume;
    s.exp_volume_rate = p.exp_volume_rate;
    s.comp_volume_rate = p.comp_volume_rate;

    s.heater_flow = tube_flow(s.dead_pressure - s.exp_pressure, c.heater.flow_coeff, c);
    s.cooler_flow = tube_flow(s.dead_pressure - s.comp_pressure, c.cooler.flow_coeff, c);

    // Gas entering a working space arrives at its heat exchanger's
    // temperature; gas leaving it carries the space's own.
    s.exp_inflow_temp = upwind_temp(s.heater_flow, deck.heater_temp, s.exp_temp);
    s.comp_inflow_temp = upwind_temp(s.cooler_flow, deck.cooler_temp, s.comp_temp);

    const double r = deck.gas_constant;
    // Flow into either working space drains the dead volume: heater_flow 0.002 and cooler_flow
    // -0.005 leave a net gain of 0.003 kg/s, so the pressure rises.
    s.dead_pressure_rate = ((((0 - s.heater_flow) - s.cooler_flow) * r) * c.dead_temp) / c.dead_volume;

    // Ideal gas at fixed volume and temperature: stored mass changes only with the common
    // pressure.
    s.heater_mass_rate = (c.heater_volume * s.dead_pressure_rate) / (r * deck.heater_temp);
    s.regen_mass_rate = (deck.regen_void_volume * s.dead_pressure_rate) / (r * c.regen_temp);
    s.cooler_mass_rate = (c.cooler_volume * s.dead_pressure_rate) / (r * deck.cooler_temp);

    // What enters an exchanger and is not stored moves on: heater_flow -0.010 with 0.002 stored
    // sends 0.008 kg/s into the regenerator.
    s.heater_regen_flow = (-s.heater_flow) - s.heater_mass_rate;
    s.regen_cooler_flow = s.heater_regen_flow - s.regen_mass_rate;

    s.heater_regen_temp = upwind_temp(s.heater_regen_flow, deck.heater_temp, c.regen_hot_end_temp);
    s.regen_cooler_temp = upwind_temp(s.regen_cooler_flow, c.regen_cold_end_temp, deck.cooler_temp);

    const double cv = deck.gas_cv;
    const double cp = deck.gas_cp;
    s.heater_heat_rate = ((cv * deck.heater_temp) * s.heater_mass_rate + (cp * s.heater_flow) * s.exp_inflow_temp) +
                         (cp * s.heater_regen_flow) * s.heater_regen_temp;
    s.regen_heat_rate =
        ((cv * c.regen_temp) * s.regen_mass_rate - (cp * s.heater_regen_flow) * s.heater_regen_temp) +
        (cp * s.regen_cooler_flow) * s.regen_cooler_temp;
    s.cooler_heat_rate =
        -(((cv * deck.cooler_temp) * s.cooler_mass_rate - (cp * s.regen_cooler_flow) * s.regen_cooler_temp) +
          (cp * s.cooler_flow) * s.comp_inflow_temp);

    s.total_volume = (s.exp_volume + s.comp_volume) + c.dead_volume;

    const double g = c.gamma;
    // Divides by the space's mass and volume, so neither may be zero. During outflow
    // exp_inflow_temp equals exp_temp, and the flow terms reduce to (g - 1) times temperature
    // times flow over mass.
    s.exp_temp_rate = ((-(s.exp_temp / s.exp_mass)) * s.heater_flow -
                       ((g - 1) * (s.exp_temp / s.exp_volume)) * s.exp_volume_rate) +
                      ((g / s.exp_mass) * s.heater_flow) * s.exp_inflow_temp;
    s.comp_temp_rate = ((-(s.comp_temp / s.comp_mass)) * s.cooler_flow -
                        ((g - 1) * (s.comp_temp / s.comp_volume)) * s.comp_volume_rate) +
                       ((g / s.comp_mass) * s.cooler_flow) * s.comp_inflow_temp;
    return s;
}

}  // namespace stirling
