// The time step as the stepping loop takes it.
//
// The quantities of the two working spaces are held side by side in pairs
// (lane 0 the expansion space and the heater tubes that feed it, lane 1 the
// compression space and the cooler tubes). Lane-wise arithmetic is the same
// IEEE operation as the scalar one, and every lane of a two- or four-lane
// sine-cosine or power call is the one-lane call of that lane, so every
// result is bit for bit that of the stated step; the pairs halve the
// instructions, the divisions and the math calls.
//
// The step is a chain: each step's pressures wait for the last step's tube
// flows, which wait for their power calls. `paired_steps` therefore advances
// one to four independent passes (speeds) at once, phase by phase, and makes
// each math call once for all of them: the crank angles of every pass's two
// working spaces go into one sine-cosine call and their pressure differences
// into one call for each of the flow law's two powers, two lanes wide for
// one pass, four for two passes, eight for three or four.
#pragma once

#include "engine/elementary_functions.hpp"
#include "engine/engine_constants.hpp"
#include "engine/input_deck.hpp"
#include "simulation/gas_circuit.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace stirling {

using mask_pair = std::int64_t __attribute__((vector_size(16)));

[[gnu::always_inline]] inline double_pair pair(double expansion, double compression)
{
    return double_pair{expansion, compression};
}

[[gnu::always_inline]] inline double_pair splat(double value)
{
    return double_pair{value, value};
}

[[gnu::always_inline]] inline double_pair abs_pair(double_pair x)
{
    return std::bit_cast<double_pair>(std::bit_cast<mask_pair>(x) & mask_pair{INT64_MAX, INT64_MAX});
}

// upwind_temp of both lanes. For a finite flow the guarded sign is exactly
// -1 at or below -1e-12 and +1 otherwise, so the weight (s + 1) x 0.5 is
// chosen by a comparison instead of a division; a lane whose flow is not
// finite takes the formula itself.
[[gnu::always_inline]] inline double_pair upwind_pair(double_pair flow, double_pair temp_if_positive,
                                                      double_pair temp_if_negative)
{
    const mask_pair finite = abs_pair(flow) <= splat(std::numeric_limits<double>::max());
    if (!(finite[0] && finite[1])) [[unlikely]] {
        return pair(upwind_temp(flow[0], temp_if_positive[0], temp_if_negative[0]),
                    upwind_temp(flow[1], temp_if_positive[1], temp_if_negative[1]));
    }
    const double_pair weight = flow <= splat(-sign_zero_band) ? splat(0.0) : splat(1.0);
    return weight * (temp_if_positive - temp_if_negative) + temp_if_negative;
}

// The constants of one speed's step, each product formed exactly as the
// formulas form it, so that forming them once changes no bit.
struct step_constants {
    double time_step;            // s
    double gas_constant;         // J/(kg K)
    double omega;                // rad/s, speed x 2 pi (single precision)
    double phase_angle;          // rad
    double phase_offset;         // rad
    double_pair half_swept;      // m3, swept volume x 0.5
    double_pair mid_volume;      // m3, swept volume x 0.52 + clearance volume
    double_pair rate_amplitude;  // m3/s, ((speed x 2 pi) x swept volume) x 0.5
    double_pair flow_coeff;      // heater.flow_coeff, cooler.flow_coeff
    double flow_root;            // 1 / flow_exp_den
    double flow_exp_num;
    double_pair exchanger_temp;  // K, heater_temp, cooler_temp
    double dead_temp;            // K
    double dead_volume;          // m3
    double_pair heater_regen_volume;   // m3, heater_volume, regen_void_volume
    double cooler_volume;              // m3
    double_pair gas_constant_heater_regen;  // gas_constant x heater_temp, gas_constant x regen_temp
    double gas_constant_cooler;        // gas_constant x cooler_temp
    double_pair regen_positive_temp;   // K, heater_temp, regen_cold_end_temp
    double_pair regen_negative_temp;   // K, regen_hot_end_temp, cooler_temp
    double cv_heater;            // gas_cv x heater_temp
    double cv_regen;             // gas_cv x regen_temp
    double cv_cooler;            // gas_cv x cooler_temp
    double gas_cp;
    double gamma;
    double gamma_less_one;       // gamma - 1
};

step_constants make_step_constants(double speed, const input_deck& deck, const engine_constants& c);

// The loop's copy of a gas state.
struct paired_state {
    double time;
    double_pair temp;         // K
    double_pair mass;         // kg
    double_pair pressure;     // Pa
    double_pair volume;       // m3
    double_pair volume_rate;  // m3/s
    double_pair flow;         // kg/s: heater_flow, cooler_flow
    double_pair inflow_temp;  // K
    double_pair temp_rate;    // K/s
    double dead_pressure;
    double dead_pressure_rate;
    double_pair mass_rate;    // heater_mass_rate, regen_mass_rate
    double cooler_mass_rate;
    double_pair regen_flow;   // heater_regen_flow, regen_cooler_flow
    double_pair regen_temp;   // heater_regen_temp, regen_cooler_temp
    double heater_heat_rate;
    double regen_heat_rate;
    double cooler_heat_rate;
    double total_volume;
    // The sine and cosine of the crank angles at time + time_step: they
    // depend on the time alone, so each step forms them for the next one
    // while its flow-law powers run.
    double_pair next_sine;    // expansion, compression space
    double_pair next_cosine;
};

// The loop's copy of `s`, with the sines and cosines of its next step.
paired_state to_paired(const gas_state& s, const step_constants& k);
gas_state from_paired(const paired_state& p);

// Heat integrals and the work and pumping terms of a step.
struct step_sums {
    double heater_heat;
    double regen_heat;
    double cooler_heat;
    double_pair work_step;  // exp_work_step, comp_work_step
    double_pair pump_step;  // exp_pump_step, comp_pump_step
};

// The crank angles of the two working spaces at time t; the expansion
// space leads the compression space by phase_angle.
[[gnu::always_inline]] inline double_pair crank_angles(const step_constants& k, double t)
{
    return pair((k.omega * t + k.phase_angle) + k.phase_offset, k.omega * t + k.phase_offset);
}

// The sine-cosine of each pass's pair of angles for one to four passes: a
// two-, four- or eight-lane call. A missing pass in a wide call repeats the
// last one.
template <int lanes>
[[gnu::always_inline]] inline void lane_sine_cosine(const double_pair (&angle)[lanes], double_pair (&sine)[lanes],
                                                    double_pair (&cosine)[lanes])
{
    static_assert(lanes >= 1 && lanes <= 4);
    if constexpr (lanes == 1) {
        sine_cosine(angle[0], sine[0], cosine[0]);
    } else {
        constexpr int pairs = lanes == 2 ? 2 : 4;
        double_lanes<pairs> wide_angle;
        for (int j = 0; j < pairs; ++j) {
            wide_angle.pair[j] = angle[j < lanes ? j : lanes - 1];
        }
        double_lanes<pairs> wide_sine;
        double_lanes<pairs> wide_cosine;
        sine_cosine(wide_angle, wide_sine, wide_cosine);
        for (int j = 0; j < lanes; ++j) {
            sine[j] = wide_sine.pair[j];
            cosine[j] = wide_cosine.pair[j];
        }
    }
}

// x to the power y for each pass's pair, one to four passes, as above.
template <int lanes>
[[gnu::always_inline]] inline void lane_power(const double_pair (&x)[lanes], const double_pair (&y)[lanes],
                                              double_pair (&result)[lanes])
{
    static_assert(lanes >= 1 && lanes <= 4);
    if constexpr (lanes == 1) {
        result[0] = power(x[0], y[0]);
    } else {
        constexpr int pairs = lanes == 2 ? 2 : 4;
        double_lanes<pairs> wide_x;
        double_lanes<pairs> wide_y;
        for (int j = 0; j < pairs; ++j) {
            wide_x.pair[j] = x[j < lanes ? j : lanes - 1];
            wide_y.pair[j] = y[j < lanes ? j : lanes - 1];
        }
        const double_lanes<pairs> wide = power(wide_x, wide_y);
        for (int j = 0; j < lanes; ++j) {
            result[j] = wide.pair[j];
        }
    }
}

// One step from s[i] to n[i] for each of `lanes` (one to four) independent passes:
// operation for operation the arithmetic of the stated step and its circuit
// evaluation, with the piston volumes of the new time evaluated once.
template <int lanes>
[[gnu::always_inline]] inline void paired_steps(const step_constants* k, const paired_state* s, paired_state* n,
                                                step_sums* sums)
{
    for (int i = 0; i < lanes; ++i) {
        n[i].time = s[i].time + k[i].time_step;
        n[i].temp = s[i].temp_rate * splat(k[i].time_step) + s[i].temp;
    }

    // Everything that does not wait for the new flows is formed before the
    // power calls, so that it runs while they do.
    double_pair difference_magnitude[lanes];
    double_pair guarded_difference[lanes];
    double_pair temp_over_mass[lanes];
    double_pair expansion_term[lanes];
    double_pair gamma_over_mass[lanes];
    for (int i = 0; i < lanes; ++i) {
        const step_constants& c = k[i];
        paired_state& m = n[i];
        const double dt = c.time_step;
        m.volume = s[i].next_sine * c.half_swept + c.mid_volume;
        m.volume_rate = s[i].next_cosine * c.rate_amplitude;
        m.dead_pressure = s[i].dead_pressure_rate * dt + s[i].dead_pressure;
        m.mass = s[i].flow * splat(dt) + s[i].mass;
        m.pressure = ((splat(c.gas_constant) * m.mass) * m.temp) / m.volume;

        const double_pair difference = splat(m.dead_pressure) - m.pressure;
        difference_magnitude[i] = abs_pair(difference);
        const double_pair zero_guard = difference_magnitude[i] < splat(sign_zero_band) ? splat(1.0) : splat(0.0);
        guarded_difference[i] = difference + zero_guard;
        temp_over_mass[i] = m.temp / m.mass;
        expansion_term[i] = (splat(c.gamma_less_one) * (m.temp / m.volume)) * m.volume_rate;
        gamma_over_mass[i] = splat(c.gamma) / m.mass;
        m.total_volume = (m.volume[0] + m.volume[1]) + c.dead_volume;

        const double_pair volume_change = m.volume - s[i].volume;
        sums[i].work_step = volume_change * s[i].pressure;
        sums[i].pump_step = volume_change * (m.pressure - splat(m.dead_pressure));
        sums[i].heater_heat = dt * s[i].heater_heat_rate + sums[i].heater_heat;
        sums[i].regen_heat = dt * s[i].regen_heat_rate + sums[i].regen_heat;
        sums[i].cooler_heat = dt * s[i].cooler_heat_rate + sums[i].cooler_heat;
    }

    // The tube flow law's two successive powers: the 1/9 power of the
    // magnitude, then the fifth power of that.
    double_pair root_exponent[lanes];
    double_pair outer_exponent[lanes];
    for (int i = 0; i < lanes; ++i) {
        root_exponent[i] = splat(k[i].flow_root);
        outer_exponent[i] = splat(k[i].flow_exp_num);
    }
    double_pair root[lanes];
    double_pair magnitude[lanes];
    lane_power<lanes>(difference_magnitude, root_exponent, root);
    {
        // The next step's crank angles, while the second power waits for
        // the first.
        double_pair angle[lanes];
        for (int i = 0; i < lanes; ++i) {
            angle[i] = crank_angles(k[i], n[i].time + k[i].time_step);
        }
        double_pair sine[lanes];
        double_pair cosine[lanes];
        lane_sine_cosine<lanes>(angle, sine, cosine);
        for (int i = 0; i < lanes; ++i) {
            n[i].next_sine = sine[i];
            n[i].next_cosine = cosine[i];
        }
    }
    lane_power<lanes>(root, outer_exponent, magnitude);

    for (int i = 0; i < lanes; ++i) {
        const step_constants& c = k[i];
        paired_state& m = n[i];
        m.flow = ((magnitude[i] * c.flow_coeff) * guarded_difference[i]) /
                 abs_pair(guarded_difference[i]);
        m.inflow_temp = upwind_pair(m.flow, c.exchanger_temp, m.temp);
        m.temp_rate = ((-temp_over_mass[i]) * m.flow - expansion_term[i]) + (gamma_over_mass[i] * m.flow) * m.inflow_temp;

        const double heater_flow = m.flow[0];
        const double cooler_flow = m.flow[1];
        m.dead_pressure_rate = ((((0 - heater_flow) - cooler_flow) * c.gas_constant) * c.dead_temp) / c.dead_volume;
        m.mass_rate = (c.heater_regen_volume * splat(m.dead_pressure_rate)) / c.gas_constant_heater_regen;
        m.cooler_mass_rate = (c.cooler_volume * m.dead_pressure_rate) / c.gas_constant_cooler;
        const double heater_regen_flow = (-heater_flow) - m.mass_rate[0];
        m.regen_flow = pair(heater_regen_flow, heater_regen_flow - m.mass_rate[1]);
        m.regen_temp = upwind_pair(m.regen_flow, c.regen_positive_temp, c.regen_negative_temp);

        const double_pair cp = splat(c.gas_cp);
        const double_pair tube_enthalpy = (cp * m.flow) * m.inflow_temp;         // heater, cooler tubes
        const double_pair regen_enthalpy = (cp * m.regen_flow) * m.regen_temp;  // regenerator hot, cold end
        m.heater_heat_rate = (c.cv_heater * m.mass_rate[0] + tube_enthalpy[0]) + regen_enthalpy[0];
        m.regen_heat_rate = (c.cv_regen * m.mass_rate[1] - regen_enthalpy[0]) + regen_enthalpy[1];
        m.cooler_heat_rate = -((c.cv_cooler * m.cooler_mass_rate - regen_enthalpy[1]) + tube_enthalpy[1]);
    }
}

}  // namespace stirling
