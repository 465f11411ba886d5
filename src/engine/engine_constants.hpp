// Everything the simulation needs that depends on the engine description
// alone, derived once before the first speed and read-only afterwards.
// All quantities are doubles in SI units.
#pragma once

#include "engine/input_deck.hpp"

namespace stirling {

// Model constants that are single-precision numbers; these exact double
// values are the ones used.
inline constexpr double crank_two_pi = 6.2831854820251465;   // 2 pi, crank motion
inline constexpr double torque_two_pi = 6.283180236816406;   // 6.28318, torque
inline constexpr double stroke_midpoint = 0.5199999809265137;  // 0.52 of the swept volume
inline constexpr double schmidt_dead_share = 0.019999999552965164;  // 0.02 of the swept volume
inline constexpr double flow_ref_pressure_ratio = 0.20000000298023224;  // 0.2
inline constexpr double petukhov_slope = 0.7900000214576721;   // 0.79
inline constexpr double petukhov_offset = 1.6399999856948853;  // 1.64
inline constexpr double atmosphere_psi = 14.699999809265137;   // 14.7

struct engine_constants {
    double gamma = 0.0;                // ratio of specific heats
    double flow_exp_num = 5.0;         // flow-law exponent is flow_exp_num / flow_exp_den
    double flow_exp_den = 9.0;
    double regen_hot_end_temp = 0.0;   // K
    double regen_cold_end_temp = 0.0;  // K
    double regen_temp = 0.0;           // K, logarithmic mean of the two end temperatures
    double flow_ref_factor = 0.0;      // 0.2 to the power 5/9
    double time_step = 0.0;            // s, integration step

    double heater_volume = 0.0;  // m3, gas volume of all heater tubes
    double cooler_volume = 0.0;  // m3, gas volume of all cooler tubes
    double dead_volume = 0.0;    // m3, heater + cooler + regenerator void
    double dead_temp = 0.0;      // K, temperature holding the dead volume's gas at one pressure

    double heater_hyd_diameter = 0.0;   // m
    double heater_ref_density = 0.0;    // kg/m3
    double heater_reynolds = 0.0;       // Reynolds number of one tube at the reference flow
    double heater_friction = 0.0;       // Darcy friction factor
    double heater_ref_flow = 0.0;       // kg/s through all heater tubes
    double heater_ref_mass_flux = 0.0;  // kg/(m2 s)
    double heater_ref_dp = 0.0;         // Pa along the tubes at the reference flow
    double heater_flow_coeff = 0.0;     // kg/(s Pa^(5/9))

    double cooler_hyd_diameter = 0.0;
    double cooler_ref_density = 0.0;
    double cooler_reynolds = 0.0;
    double cooler_friction = 0.0;
    double cooler_ref_flow = 0.0;
    double cooler_ref_mass_flux = 0.0;
    double cooler_ref_dp = 0.0;
    double cooler_flow_coeff = 0.0;

    double phase_offset = 0.0;  // rad, crank angle of the largest total working-space volume

    double exp_dead_volume = 0.0;   // m3, dead volume on the expansion side (Schmidt)
    double comp_dead_volume = 0.0;  // m3, dead volume on the compression side (Schmidt)
    double temp_ratio = 0.0;        // cooler over heater temperature
    double swept_ratio = 0.0;       // compression over expansion swept volume
    double exp_dead_ratio = 0.0;
    double comp_dead_ratio = 0.0;
    double regen_dead_ratio = 0.0;
    double schmidt_s = 0.0;
    double schmidt_b = 0.0;
    double charge_mass = 0.0;  // kg, Schmidt charge giving mean_pressure

    double exp_volume_start = 0.0;   // m3, working-space volumes at the start crank angle
    double comp_volume_start = 0.0;  // m3
    double pressure_scale = 0.0;     // factor of the three start pressures
};

// Derives the constants from the deck in SI units. Pure: no range is
// tested; unsuitable values give infinities or NaN.
engine_constants derive_engine_constants(const input_deck& deck);

}  // namespace stirling
