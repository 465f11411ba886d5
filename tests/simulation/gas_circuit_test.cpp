/*
 * Checks the gas circuit from its smallest formulas up to evaluate_gas_circuit, which takes a
 * state's time, temperatures, masses and pressures and fills in flows, rates and volumes. Most
 * tests convert the helium deck, derive the constants from it and evaluate a sample_state with
 * chosen pressures. Exact comparisons pin the rules for direction and order of arithmetic, while
 * the mass and energy balances allow for rounding. The last test shows that unusable input comes
 * out as non-finite results.
 */
#include "simulation/gas_circuit.hpp"
#include "support/decks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace stirling {
namespace {

using testing::converted;
using testing::helium_deck;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(GasCircuit, GuardedSignAroundZero)
{
    struct sign_case {
        double x;
        double expected;
    };
    // The switch lies at -1e-12 itself, which is negative, while the next double towards zero is
    // already positive. Zero of either sign counts as positive, so the result is never 0 for a
    // finite value.
    for (const sign_case& c : {sign_case{-1e-12, -1.0}, {-5e-13, 1.0}, {-0.0, 1.0}, {0.0, 1.0}, {5e-13, 1.0},
                               {-1e-11, -1.0}, {-3.0e5, -1.0}, {2.0e5, 1.0}, {1e-300, 1.0},
                               {std::nextafter(-1e-12, 0.0), 1.0}}) {
        EXPECT_EQ(guarded_sign(c.x), c.expected) << c.x;
    }
    // An infinite difference gives NaN and not a plain direction, so tube_flow below returns NaN
    // for it too.
    EXPECT_TRUE(std::isnan(guarded_sign(inf)));
    EXPECT_TRUE(std::isnan(guarded_sign(-inf)));
    EXPECT_TRUE(std::isnan(guarded_sign(nan)));
}

TEST(GasCircuit, TubeFlowFollowsThePressureDifference)
{
    const engine_constants c = derive_engine_constants(converted(helium_deck()));
    const double coeff = 2.5e-4;
    // Small negative differences above -1e-12 Pa flow the positive way.
    EXPECT_EQ(tube_flow(-5e-13, coeff, c), (std::pow(std::pow(5e-13, 1 / 9.0), 5.0) * coeff));
    // The first value that flows backwards, the same limit as in guarded_sign.
    EXPECT_LT(tube_flow(-1e-12, coeff, c), 0.0);
    EXPECT_EQ(tube_flow(0.0, coeff, c), 0.0);
    EXPECT_EQ(tube_flow(-0.0, coeff, c), 0.0);
    // Magnitude coeff |d|^(5/9), odd in d.
    for (const double d : {1.0, 512.0, 3.7e4, 2.2e6}) {
        // The exact check above repeats the two steps, ninth root and then fifth power, which may
        // round differently from a single power of 5/9; hence the tolerance here. For 512 the root
        // is 2 and its fifth power 32, so the flow is 32 * 2.5e-4 = 0.008.
        EXPECT_NEAR(tube_flow(d, coeff, c) / (coeff * std::pow(d, 5.0 / 9.0)), 1.0, 1e-14) << d;
        EXPECT_EQ(tube_flow(-d, coeff, c), -tube_flow(d, coeff, c)) << d;
    }
    EXPECT_TRUE(std::isnan(tube_flow(nan, coeff, c)));
    EXPECT_TRUE(std::isnan(tube_flow(inf, coeff, c)));
}

// The first argument is the flow, then come the temperatures for the positive and the negative
// direction, divided at the same -1e-12. In the case with 0.1 and 1e17 the 0.1 is lost in the
// subtraction, so the positive side comes out as 0.0.
TEST(GasCircuit, UpwindTemperatureTakesTheTemperatureOfTheSource)
{
    EXPECT_EQ(upwind_temp(0.0, 977.0, 650.0), 977.0);
    EXPECT_EQ(upwind_temp(-5e-13, 977.0, 650.0), 977.0);
    EXPECT_EQ(upwind_temp(1e-3, 977.0, 650.0), 977.0);
    EXPECT_EQ(upwind_temp(-1e-12, 977.0, 650.0), 650.0);
    EXPECT_EQ(upwind_temp(-2.0, 977.0, 650.0), 650.0);
    // The positive side is formed as (tp - tn) + tn and may round.
    EXPECT_EQ(upwind_temp(1.0, 0.1, 1e17), (0.1 - 1e17) + 1e17);
    EXPECT_TRUE(std::isnan(upwind_temp(nan, 977.0, 650.0)));
}

// Builds a state with fixed temperatures and masses; only the time and the three pressures differ
// between tests. Flows and rates are left for evaluate_gas_circuit to fill in.
gas_state sample_state(double time, double exp_pressure, double comp_pressure, double dead_pressure)
{
    gas_state s;
    s.time = time;
    s.exp_temp = 850.0;
    s.comp_temp = 330.0;
    s.exp_mass = 2.4e-4;
    s.comp_mass = 6.2e-4;
    s.exp_pressure = exp_pressure;
    s.comp_pressure = comp_pressure;
    s.dead_pressure = dead_pressure;
    return s;
}

TEST(GasCircuit, PistonVolumesAtTimeZeroAreTheStartVolumes)
{
    const input_deck deck = converted(helium_deck());
    const engine_constants c = derive_engine_constants(deck);
    // At time zero no angle has been covered, so the 23 Hz must make no difference.
    const piston_state p = piston_volumes(0.0, 23.0, deck, c);
    EXPECT_NEAR(p.exp_volume, c.exp_volume_start, 1e-19);
    EXPECT_NEAR(p.comp_volume, c.comp_volume_start, 1e-19);
    // Each space swings between clearance + 0.02 swept and clearance + 1.02 swept.
    double low = 1.0;
    double high = 0.0;
    // At 1 Hz the 3600 samples cover one turn in steps of 0.1 degree. The true extremes can lie up
    // to 0.05 degrees from a sample, hence the wider tolerance of 1e-10.
    for (int i = 0; i < 3600; ++i) {
        const double v = piston_volumes(i / 3600.0, 1.0, deck, c).exp_volume;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    EXPECT_NEAR(low, deck.exp_clearance_volume + 0.02 * deck.exp_swept_volume, 1e-10);
    EXPECT_NEAR(high, deck.exp_clearance_volume + 1.02 * deck.exp_swept_volume, 1e-10);
}

TEST(GasCircuit, DeadVolumeAboveBothSpacesFeedsThem)
{
    const input_deck deck = converted(helium_deck());
    const engine_constants c = derive_engine_constants(deck);
    // The last pressure, that of the dead volume, is the highest. Positive flow therefore means
    // gas going from the dead volume into a working space, and it arrives at the temperature of
    // the heater or cooler.
    const gas_state s = evaluate_gas_circuit(sample_state(0.013, 4.0e6, 4.1e6, 4.2e6), 10.0, deck, c);
    EXPECT_GT(s.heater_flow, 0.0);
    EXPECT_GT(s.cooler_flow, 0.0);
    EXPECT_LT(s.dead_pressure_rate, 0.0);
    EXPECT_EQ(s.exp_inflow_temp, deck.heater_temp);
    EXPECT_EQ(s.comp_inflow_temp, deck.cooler_temp);
    // The parentheses matter: exact equality needs the additions in the same order as in the code
    // under test.
    EXPECT_EQ(s.total_volume, (s.exp_volume + s.comp_volume) + c.dead_volume);

    // Equal pressures across a tube bank: no flow, positive-direction temperature.
    const gas_state still = evaluate_gas_circuit(sample_state(0.0, 4.2e6, 4.2e6, 4.2e6), 10.0, deck, c);
    EXPECT_EQ(still.heater_flow, 0.0);
    EXPECT_EQ(still.cooler_flow, 0.0);
    EXPECT_EQ(still.exp_inflow_temp, deck.heater_temp);
    EXPECT_EQ(still.comp_inflow_temp, deck.cooler_temp);
    // With no flow through either tube bank the dead volume neither gains nor loses gas, so its
    // pressure stands still.
    EXPECT_EQ(still.dead_pressure_rate, 0.0);
}

TEST(GasCircuit, DeadVolumeGainsWhatTheTubesTakeFromTheWorkingSpaces)
{
    const input_deck deck = converted(helium_deck());
    const engine_constants c = derive_engine_constants(deck);
    // A fixed seed repeats the same states on every run, so a failure can be reproduced.
    std::mt19937_64 random(20261215);
    // All three pressures come from the same range, so flows in both directions occur.
    std::uniform_real_distribution<double> pressure(3.0e6, 5.0e6);
    for (int i = 0; i < 200; ++i) {
        const gas_state s = evaluate_gas_circuit(
            sample_state(i * 1.7e-3, pressure(random), pressure(random), pressure(random)), 17.0, deck, c);
        const double accumulated = s.heater_mass_rate + s.regen_mass_rate + s.cooler_mass_rate;
        // Flows count as positive out of the dead volume, so what it receives is their negated
        // sum.
        const double supplied = -(s.heater_flow + s.cooler_flow);
        // The tolerance scales with the flows, because the two sides are sums of terms that may
        // nearly cancel.
        EXPECT_NEAR(accumulated, supplied, 1e-12 * std::fabs(s.heater_flow) + 1e-12 * std::fabs(s.cooler_flow));
        // The regenerator's cold-end flow is what reaches the cooler.
        EXPECT_NEAR(s.regen_cooler_flow - s.cooler_mass_rate, s.cooler_flow, 1e-12 * std::fabs(s.heater_flow) + 1e-15);
    }
}

TEST(GasCircuit, EnergyBalanceOfTheHeatExchangers)
{
    // With the gas streams' enthalpy accounted, the three heat rates add up
    // to the enthalpy leaving into the working spaces less the internal
    // energy gained in the dead volume: the component balances telescope.
    const input_deck deck = converted(helium_deck());
    const engine_constants c = derive_engine_constants(deck);
    // The expansion space is above the dead volume and the compression space below it, so gas
    // passes right through: heater_flow is negative and carries the expansion space's 850, not the
    // heater's temperature.
    const gas_state s = evaluate_gas_circuit(sample_state(0.004, 4.3e6, 3.9e6, 4.1e6), 31.0, deck, c);
    const double cv = deck.gas_cv;
    const double cp = deck.gas_cp;
    // Each component keeps its temperature, so its internal energy changes only with its mass, at
    // cv times temperature.
    const double internal = cv * deck.heater_temp * s.heater_mass_rate + cv * c.regen_temp * s.regen_mass_rate +
                            cv * deck.cooler_temp * s.cooler_mass_rate;
    const double enthalpy_out = cp * s.heater_flow * s.exp_inflow_temp + cp * s.cooler_flow * s.comp_inflow_temp;
    // The cooler's heat rate is positive when heat leaves the gas, hence the minus sign.
    EXPECT_NEAR(s.heater_heat_rate + s.regen_heat_rate - s.cooler_heat_rate, internal + enthalpy_out,
                1e-9 * std::fabs(enthalpy_out));
}

TEST(GasCircuit, UnsuitableStatesPropagateNaN)
{
    const input_deck deck = converted(helium_deck());
    const engine_constants c = derive_engine_constants(deck);
    // One NaN pressure must spread through the cooler flow and the dead pressure rate as far as
    // the heater's heat rate. The volume depends on time and speed, not on pressure, and stays a
    // number.
    gas_state s = sample_state(0.0, 4.0e6, nan, 4.1e6);
    s = evaluate_gas_circuit(s, 5.0, deck, c);
    EXPECT_TRUE(std::isnan(s.cooler_flow));
    EXPECT_TRUE(std::isnan(s.dead_pressure_rate));
    EXPECT_TRUE(std::isnan(s.heater_heat_rate));
    EXPECT_FALSE(std::isnan(s.exp_volume));

    s = sample_state(0.0, 4.0e6, 4.0e6, 4.1e6);
    s.exp_mass = 0.0;
    s = evaluate_gas_circuit(s, 5.0, deck, c);
    // With no gas in the expansion space the rate may be infinite or NaN, so the check is for not
    // finite.
    EXPECT_FALSE(std::isfinite(s.exp_temp_rate));
}

}  // namespace
}  // namespace stirling
