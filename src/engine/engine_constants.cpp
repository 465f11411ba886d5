#include "engine/engine_constants.hpp"

#include "engine/elementary_functions.hpp"

namespace stirling {

namespace {

// The flow law of one tube bank: a mass flow proportional to the 5/9 power
// of the pressure difference, calibrated so that the reference flow (the
// adjacent space's swept volume of gas twice per cycle at 10 Hz) passes at
// five times the Darcy-Weisbach pressure drop of that flow.
struct tube_flow_law {
    double hyd_diameter;
    double ref_density;
    double reynolds;
    double friction;
    double ref_flow;
    double ref_mass_flux;
    double ref_dp;
    double flow_coeff;
};

tube_flow_law derive_tube_flow_law(const input_deck& deck, const engine_constants& c, double swept_volume,
                                   double tube_area, double tube_perimeter, double tube_length,
                                   std::int32_t tube_count, double gas_temp)
{
    const auto count = static_cast<double>(tube_count);
    tube_flow_law law{};
    law.hyd_diameter = (tube_area * 4.0) / tube_perimeter;
    law.ref_density = deck.mean_pressure / (deck.gas_constant * gas_temp);
    const double x = ((swept_volume / count) * 4.0) * law.ref_density;
    law.reynolds = ((x + x) * 10.0) / (tube_perimeter * deck.gas_viscosity);
    const double y = petukhov_slope * natural_log(law.reynolds) - petukhov_offset;
    law.friction = 1 / (y * y);
    const double m = law.ref_density * swept_volume;
    law.ref_flow = (m + m) * 10.0;
    law.ref_mass_flux = law.ref_flow / (count * tube_area);
    const double specific_volume = (deck.gas_constant * gas_temp) / deck.mean_pressure;
    law.ref_dp = (((specific_volume * law.friction) * (law.ref_mass_flux * law.ref_mass_flux)) * tube_length) /
                 (law.hyd_diameter + law.hyd_diameter);
    law.flow_coeff = (law.ref_flow / power(law.ref_dp, c.flow_exp_num / c.flow_exp_den)) * c.flow_ref_factor;
    return law;
}

}  // namespace

engine_constants derive_engine_constants(const input_deck& deck)
{
    engine_constants c;
    c.gamma = deck.gas_cp / deck.gas_cv;
    c.flow_exp_num = 5.0;
    c.flow_exp_den = 9.0;

    c.regen_hot_end_temp = (1 - deck.regen_hot_drop) * deck.heater_temp;
    c.regen_cold_end_temp = (deck.regen_cold_rise + 1) * deck.cooler_temp;
    c.regen_temp = (c.regen_hot_end_temp - c.regen_cold_end_temp) /
                   natural_log(c.regen_hot_end_temp / c.regen_cold_end_temp);

    c.flow_ref_factor = power(flow_ref_pressure_ratio, c.flow_exp_num / c.flow_exp_den);
    c.time_step = 1e-6;

    c.heater_volume = (deck.heater_tube_area * deck.heater_tube_length) * static_cast<double>(deck.heater_tube_count);
    c.cooler_volume = (deck.cooler_tube_area * deck.cooler_tube_length) * static_cast<double>(deck.cooler_tube_count);
    c.dead_volume = (c.heater_volume + c.cooler_volume) + deck.regen_void_volume;
    c.dead_temp = c.dead_volume / ((c.heater_volume / deck.heater_temp + c.cooler_volume / deck.cooler_temp) +
                                   deck.regen_void_volume / c.regen_temp);

    const tube_flow_law heater =
        derive_tube_flow_law(deck, c, deck.exp_swept_volume, deck.heater_tube_area, deck.heater_tube_perimeter,
                             deck.heater_tube_length, deck.heater_tube_count, deck.heater_temp);
    c.heater_hyd_diameter = heater.hyd_diameter;
    c.heater_ref_density = heater.ref_density;
    c.heater_reynolds = heater.reynolds;
    c.heater_friction = heater.friction;
    c.heater_ref_flow = heater.ref_flow;
    c.heater_ref_mass_flux = heater.ref_mass_flux;
    c.heater_ref_dp = heater.ref_dp;
    c.heater_flow_coeff = heater.flow_coeff;

    const tube_flow_law cooler =
        derive_tube_flow_law(deck, c, deck.comp_swept_volume, deck.cooler_tube_area, deck.cooler_tube_perimeter,
                             deck.cooler_tube_length, deck.cooler_tube_count, deck.cooler_temp);
    c.cooler_hyd_diameter = cooler.hyd_diameter;
    c.cooler_ref_density = cooler.ref_density;
    c.cooler_reynolds = cooler.reynolds;
    c.cooler_friction = cooler.friction;
    c.cooler_ref_flow = cooler.ref_flow;
    c.cooler_ref_mass_flux = cooler.ref_mass_flux;
    c.cooler_ref_dp = cooler.ref_dp;
    c.cooler_flow_coeff = cooler.flow_coeff;

    // The start crank angle puts the largest total working-space volume at t = 0.
    double sin_phase = 0.0;
    double cos_phase = 0.0;
    sine_cosine(deck.phase_angle, sin_phase, cos_phase);
    c.phase_offset = arc_tangent2(deck.exp_swept_volume * cos_phase + deck.comp_swept_volume,
                                deck.exp_swept_volume * sin_phase);

    // Isothermal Schmidt analysis for the charge mass.
    c.exp_dead_volume = (deck.exp_swept_volume * schmidt_dead_share + c.heater_volume) + deck.exp_clearance_volume;
    c.comp_dead_volume =
        (deck.comp_swept_volume * schmidt_dead_share + c.cooler_volume) + deck.comp_clearance_volume;
    const double tau = deck.cooler_temp / deck.heater_temp;
    const double kappa = deck.comp_swept_volume / deck.exp_swept_volume;
    c.temp_ratio = tau;
    c.swept_ratio = kappa;
    c.exp_dead_ratio = c.exp_dead_volume / deck.exp_swept_volume;
    c.comp_dead_ratio = c.comp_dead_volume / deck.exp_swept_volume;
    c.regen_dead_ratio = deck.regen_void_volume / deck.exp_swept_volume;
    c.schmidt_s = ((((tau + tau) * c.exp_dead_ratio + tau) + ((tau * 4.0) * c.regen_dead_ratio) / (tau + 1)) + kappa) +
                  (c.comp_dead_ratio + c.comp_dead_ratio);
    c.schmidt_b = power((cos_phase * ((tau + tau) * kappa) + tau * tau) + kappa * kappa, 0.5);
    c.charge_mass =
        deck.mean_pressure / (((deck.gas_constant + deck.gas_constant) * deck.cooler_temp) /
                              (power(c.schmidt_s * c.schmidt_s - c.schmidt_b * c.schmidt_b, 0.5) *
                               deck.exp_swept_volume));

    // The volume law at t = 0.
    c.exp_volume_start = sine(deck.phase_angle + c.phase_offset) * (deck.exp_swept_volume * 0.5) +
                         (deck.exp_swept_volume * stroke_midpoint + deck.exp_clearance_volume);
    c.comp_volume_start = sine(c.phase_offset) * (deck.comp_swept_volume * 0.5) +
                          (deck.comp_swept_volume * stroke_midpoint + deck.comp_clearance_volume);

    // Start pressures in the fixed ratios 322000 : 308000 : 320000, scaled to
    // hold mass_factor times the charge mass.
    const double p_exp = (c.exp_volume_start * 322000.0) / (deck.gas_constant * deck.heater_temp);
    const double p_comp = (c.comp_volume_start * 308000.0) / (deck.gas_constant * deck.cooler_temp);
    const double p_dead = (c.dead_volume * 320000.0) / (deck.gas_constant * c.dead_temp);
    c.pressure_scale = deck.mass_factor * (c.charge_mass / ((p_exp + p_comp) + p_dead));
    return c;
}

}  // namespace stirling
