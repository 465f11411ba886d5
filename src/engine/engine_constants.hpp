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

// s, the integration step of every speed.
inline constexpr double time_step_s = 1e-6;

// The tube formulas of the flow law, each the one the model computes with.

// m, the hydraulic diameter 4 A / P of a tube of flow area A (m2) and
// wetted perimeter P (m).
double hydraulic_diameter(double area, double perimeter);

// The Reynolds number G D / mu of one tube's flow, which with D = 4 A / P is
// 4 m' / (P mu): `four_stroke_mass` is four times the gas mass (kg) the tube
// passes each way in a cycle, so that the cycle's mass flow m' is half of it
// times `frequency` (Hz); P the wetted perimeter (m), mu the viscosity (Pa s).
double tube_reynolds(double four_stroke_mass, double frequency, double perimeter, double viscosity);

// The Darcy friction factor of smooth tubes (Petukhov),
// 1 / (0.79 ln Re - 1.64)^2 with 0.79 and 1.64 in single precision.
double friction_factor(double reynolds);

// The flow law of one tube bank: a mass flow proportional to the 5/9 power
// of the pressure difference, calibrated so that the reference flow (the
// adjacent space's swept volume of gas twice per cycle at 10 Hz) passes at
// five times the Darcy-Weisbach pressure drop of that flow.
struct tube_flow_law {
    double hyd_diameter = 0.0;   // m
    double ref_density = 0.0;    // kg/m3
    double reynolds = 0.0;       // Reynolds number of one tube at the reference flow
    double friction = 0.0;       // Darcy friction factor
    double ref_flow = 0.0;       // kg/s through all tubes of the bank
    double ref_mass_flux = 0.0;  // kg/(m2 s)
    double ref_dp = 0.0;         // Pa along the tubes at the reference flow
    double flow_coeff = 0.0;     // kg/(s Pa^(5/9))
};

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

    tube_flow_law heater;  // the heater tubes, between the dead volume and the expansion space
    tube_flow_law cooler;  // the cooler tubes, between the dead volume and the compression space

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
