// The gas circuit at one instant: expansion space -- heater tubes -- dead
// volume (heater, regenerator, cooler at one pressure) -- cooler tubes --
// compression space. From the state proper (time, working-space
// temperatures, masses and pressures, dead-volume pressure) it yields the
// piston volumes, tube flows, upwind temperatures, heat rates and the
// temperature rates of the two adiabatic working spaces.
//
// The small helpers are defined here, inline, for the stepping loop and the
// engine constants; every formula keeps its stated grouping and operand
// order.
#pragma once

#include "engine/elementary_functions.hpp"
#include "engine/engine_constants.hpp"
#include "engine/input_deck.hpp"

#include <cmath>

namespace stirling {

// The record of the gas circuit at one instant, SI units throughout.
struct gas_state {
    // State proper, set by the time stepping.
    double time = 0.0;           // s since the start of the speed's simulation
    double exp_temp = 0.0;       // K, expansion-space gas
    double comp_temp = 0.0;      // K, compression-space gas
    double exp_mass = 0.0;       // kg
    double comp_mass = 0.0;      // kg
    double exp_pressure = 0.0;   // Pa
    double comp_pressure = 0.0;  // Pa
    double dead_pressure = 0.0;  // Pa, common to heater, regenerator and cooler

    // Computed by evaluate_gas_circuit.
    double exp_volume = 0.0;          // m3
    double comp_volume = 0.0;         // m3
    double exp_volume_rate = 0.0;     // m3/s
    double comp_volume_rate = 0.0;    // m3/s
    double heater_flow = 0.0;         // kg/s, positive from the heater into the expansion space
    double cooler_flow = 0.0;         // kg/s, positive from the cooler into the compression space
    double exp_inflow_temp = 0.0;     // K, gas crossing the heater/expansion-space boundary
    double comp_inflow_temp = 0.0;    // K, gas crossing the cooler/compression-space boundary
    double dead_pressure_rate = 0.0;  // Pa/s
    double heater_mass_rate = 0.0;    // kg/s accumulating in the heater
    double regen_mass_rate = 0.0;     // kg/s accumulating in the regenerator void
    double cooler_mass_rate = 0.0;    // kg/s accumulating in the cooler
    double heater_regen_flow = 0.0;   // kg/s, positive from the heater into the regenerator
    double regen_cooler_flow = 0.0;   // kg/s, positive from the regenerator into the cooler
    double heater_regen_temp = 0.0;   // K, gas crossing the heater/regenerator boundary
    double regen_cooler_temp = 0.0;   // K, gas crossing the regenerator/cooler boundary
    double heater_heat_rate = 0.0;    // W given to the gas in the heater
    double regen_heat_rate = 0.0;     // W given to the gas in the regenerator
    double cooler_heat_rate = 0.0;    // W taken from the gas in the cooler
    double total_volume = 0.0;        // m3, both working spaces and the dead volume
    double exp_temp_rate = 0.0;       // K/s
    double comp_temp_rate = 0.0;      // K/s
};

// The working-space volumes and their rates at one time.
struct piston_state {
    double exp_volume = 0.0;        // m3
    double comp_volume = 0.0;       // m3
    double exp_volume_rate = 0.0;   // m3/s
    double comp_volume_rate = 0.0;  // m3/s
};

// Flows and pressure differences smaller than this count as zero (positive).
inline constexpr double sign_zero_band = 1e-12;

// The sign used throughout the circuit: exactly -1.0 for x <= -1e-12, exactly
// +1.0 for every other finite x (zero included), NaN for an infinite or NaN x.
inline double guarded_sign(double x)
{
    const double zero_guard = std::fabs(x) < sign_zero_band ? 1.0 : 0.0;
    return (x + zero_guard) / std::fabs(x + zero_guard);
}

// Mass flow (kg/s) through a tube bank for the pressure difference d (Pa):
// coeff x |d|^(5/9) in the direction of d, the power taken as the 1/9 power
// followed by the fifth power of its result.
inline double tube_flow(double d, double coeff, const engine_constants& c)
{
    const double zero_guard = std::fabs(d) < sign_zero_band ? 1.0 : 0.0;
    const double m = power(power(std::fabs(d), 1 / c.flow_exp_den), c.flow_exp_num);
    return ((m * coeff) * (d + zero_guard)) / std::fabs(d + zero_guard);
}

// Temperature a stream carries: temp_if_positive for a flow above -1e-12,
// temp_if_negative otherwise.
inline double upwind_temp(double flow, double temp_if_positive, double temp_if_negative)
{
    const double s = guarded_sign(flow);
    return ((s + 1) * 0.5) * (temp_if_positive - temp_if_negative) + temp_if_negative;
}

// Volumes and volume rates of the two working spaces at time t (s) and
// speed (Hz): clearance + 0.52 swept + 0.5 swept x sin(crank angle).
inline piston_state piston_volumes(double t, double speed, const input_deck& deck, const engine_constants& c)
{
    double sin_exp = 0.0;
    double cos_exp = 0.0;
    double sin_comp = 0.0;
    double cos_comp = 0.0;
    // The expansion space leads the compression space by phase_angle.
    sine_cosine(((speed * crank_two_pi) * t + deck.phase_angle) + c.phase_offset, sin_exp, cos_exp);
    sine_cosine((speed * crank_two_pi) * t + c.phase_offset, sin_comp, cos_comp);

    piston_state p;
    p.exp_volume = sin_exp * (deck.exp_swept_volume * 0.5) +
                   (deck.exp_swept_volume * stroke_midpoint + deck.exp_clearance_volume);
    p.comp_volume = sin_comp * (deck.comp_swept_volume * 0.5) +
                    (deck.comp_swept_volume * stroke_midpoint + deck.comp_clearance_volume);
    p.exp_volume_rate = cos_exp * (((speed * crank_two_pi) * deck.exp_swept_volume) * 0.5);
    p.comp_volume_rate = cos_comp * (((speed * crank_two_pi) * deck.comp_swept_volume) * 0.5);
    return p;
}

// One evaluation of the circuit at s.time: every computed field of `s`.
gas_state evaluate_gas_circuit(const gas_state& state, double speed, const input_deck& deck,
                               const engine_constants& c);

}  // namespace stirling
