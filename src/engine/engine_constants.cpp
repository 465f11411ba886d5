/*
 * Derives the engine's constants from a deck already in SI units, in one pass where later values
 * build on earlier ones. Regenerator temperature and tube volumes give the dead volume and its
 * temperature, each tube bank gets a calibrated flow law, and an isothermal Schmidt analysis gives
 * the charge mass. The volumes at the start angle then fix the scale of the start pressures. The
 * order of assignments matters, because the flow-law helper reads its exponent and reference
 * factor from the partly filled constants.
 */
#include "engine/engine_constants.hpp"

#include "engine/elementary_functions.hpp"

namespace stirling {

namespace {

tube_flow_law derive_tube_flow_law(const input_deck& deck, const engine_constants& c, double swept_volume,
                                   double tube_area, double tube_perimeter, double tube_length,
                                   std::int32_t tube_count, double gas_temp)
{
    const auto count = static_cast<double>(tube_count);
    tube_flow_law law{};
    law.hyd_diameter = hydraulic_diameter(tube_area, tube_perimeter);
    law.ref_density = deck.mean_pressure / (deck.gas_constant * gas_temp);
    // Each way in a cycle one tube passes its share of the swept volume of gas, at 10 Hz.
    const double four_stroke_mass = ((swept_volume / count) * 4.0) * law.ref_density;
    // For a mass M per tube each way, four_stroke_mass is 4 M and the result is 80 M / (P mu) at
    // 10 Hz.
    law.reynolds = tube_reynolds(four_stroke_mass, 10.0, tube_perimeter, deck.gas_viscosity);
    law.friction = friction_factor(law.reynolds);
    const double m = law.ref_density * swept_volume;
    // The bank's gas passes once each way per cycle, hence twice the mass, times 10 cycles per
    // second.
    law.ref_flow = (m + m) * 10.0;
    law.ref_mass_flux = law.ref_flow / (count * tube_area);
    const double specific_volume = (deck.gas_constant * gas_temp) / deck.mean_pressure;
    law.ref_dp = (((specific_volume * law.friction) * (law.ref_mass_flux * law.ref_mass_flux)) * tube_length) /
                 (law.hyd_diameter + law.hyd_diameter);
    // The factor 0.2^(5/9), about 0.409, moves the calibration point: the law gives ref_flow at
    // five times ref_dp, and only about 0.409 of it at ref_dp itself.
    law.flow_coeff = (law.ref_flow / power(law.ref_dp, c.flow_exp_num / c.flow_exp_den)) * c.flow_ref_factor;
    return law;
}

}  // namespace

double hydraulic_diameter(double area, double perimeter)
{
    // For a round tube of diameter d this gives d back: 4 (pi d^2 / 4) / (pi d).
    return (area * 4.0) / perimeter;
}

double tube_reynolds(double four_stroke_mass, double frequency, double perimeter, double viscosity)
{
    return ((four_stroke_mass + four_stroke_mass) * frequency) / (perimeter * viscosity);
}

double friction_factor(double reynolds)
{
    // A Reynolds number of 10000 gives y of about 5.64 and a factor of about 0.0315. The factor
    // grows without bound near 8, where y passes through zero.
    const double y = petukhov_slope * natural_log(reynolds) - petukhov_offset;
    return 1 / (y * y);
}

engine_constants derive_engine_constants(const input_deck& deck)
{
    engine_constants c;
    c.gamma = deck.gas_cp / deck.gas_cv;
    c.flow_exp_num = 5.0;
    c.flow_exp_den = 9.0;

    c.regen_hot_end_temp = (1 - deck.regen_hot_drop) * deck.heater_temp;
    c.regen_cold_end_temp = (deck.regen_cold_rise + 1) * deck.cooler_temp;
    // Ends at 900 K and 330 K give about 568 K. Equal ends would give 0 / 0, a NaN.
    c.regen_temp = (c.regen_hot_end_temp - c.regen_cold_end_temp) /
                   natural_log(c.regen_hot_end_temp / c.regen_cold_end_temp);

    c.flow_ref_factor = power(flow_ref_pressure_ratio, c.flow_exp_num / c.flow_exp_den);
    c.time_step = time_step_s;

    c.heater_volume = (deck.heater_tube_area * deck.heater_tube_length) * static_cast<double>(deck.heater_tube_count);
    c.cooler_volume = (deck.cooler_tube_area * deck.cooler_tube_length) * static_cast<double>(deck.cooler_tube_count);
    c.dead_volume = (c.heater_volume + c.cooler_volume) + deck.regen_void_volume;
    // At one pressure the gas mass goes with V / T, so the parts' V / T are summed and the total
    // volume is divided by that sum.
    c.dead_temp = c.dead_volume / ((c.heater_volume / deck.heater_temp + c.cooler_volume / deck.cooler_temp) +
                                   deck.regen_void_volume / c.regen_temp);

    c.heater =
        derive_tube_flow_law(deck, c, deck.exp_swept_volume, deck.heater_tube_area, deck.heater_tube_perimeter,
                             deck.heater_tube_length, deck.heater_tube_count, deck.heater_temp);
    c.cooler =
        derive_tube_flow_law(deck, c, deck.comp_swept_volume, deck.cooler_tube_area, deck.cooler_tube_perimeter,
                             deck.cooler_tube_length, deck.cooler_tube_count, deck.cooler_temp);

    // The start crank angle puts the largest total working-space volume at t = 0.
    double sin_phase = 0.0;
    double cos_phase = 0.0;
    sine_cosine(deck.phase_angle, sin_phase, cos_phase);
    // The total volume varies as Ve sin(x + phase) + Vc sin(x), whose largest value lies at this
    // arctangent. Equal swept volumes with a phase of 90 degrees give 45 degrees.
    c.phase_offset = arc_tangent2(deck.exp_swept_volume * cos_phase + deck.comp_swept_volume,
                                deck.exp_swept_volume * sin_phase);

    // Isothermal Schmidt analysis for the charge mass.
    c.exp_dead_volume = (deck.exp_swept_volume * schmidt_dead_share + c.heater_volume) + deck.exp_clearance_volume;
    // The 0.02 share matches the volume law below: a midpoint of 0.52 less an amplitude of 0.5
    // leaves 0.02 of the swept volume, plus clearance, as the smallest volume.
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
    // The Schmidt mean pressure, 2 m R Tc / (Ve sqrt(S^2 - B^2)), solved for m. With positive
    // volumes and temperatures B is at most tau + kappa, while S adds the dead-volume terms to
    // that sum, so the root is real.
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
    // Despite their names, these three are gas masses in kg, p V / (R T), at the unscaled start
    // pressures.
    const double p_comp = (c.comp_volume_start * 308000.0) / (deck.gas_constant * deck.cooler_temp);
    const double p_dead = (c.dead_volume * 320000.0) / (deck.gas_constant * c.dead_temp);
    // If the three masses add up to 0.002 kg and 0.001 kg is wanted, the scale is 0.5 and the
    // expansion space starts at 161000 Pa.
    c.pressure_scale = deck.mass_factor * (c.charge_mass / ((p_exp + p_comp) + p_dead));
    return c;
}

}  // namespace stirling
