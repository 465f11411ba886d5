/*
 * Checks the constants derived from an engine deck against closed formulas and hand calculations.
 * A test takes the helium deck, changes the fields it is about, converts the deck to SI units and
 * passes it to derive_engine_constants, whose result is compared field by field. Changes given in
 * file units have to come before converted(), because the derivation works on SI values. The last
 * two tests carry the same deck and constants on into piston_volumes and build_start_state, so
 * they also show that those functions agree with the derived values.
 */
#include "engine/engine_constants.hpp"
#include "simulation/time_stepping.hpp"
#include "support/decks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace stirling {
namespace {

using testing::converted;
using testing::helium_deck;

TEST(EngineConstants, RegeneratorTemperatureIsTheLogarithmicMean)
{
    input_deck deck = helium_deck();
    deck.heater_temp = 900.0;
    deck.cooler_temp = 300.0;
    // With both offsets at zero the regenerator ends sit exactly at heater and cooler temperature,
    // so the mean can be worked out from 900 and 300 alone.
    deck.regen_hot_drop = 0.0;
    deck.regen_cold_rise = 0.0;
    const engine_constants c = derive_engine_constants(converted(deck));
    // (900 - 300) / ln(900 / 300) = 600 / 1.0986 = 546.14, below the arithmetic mean of 600.
    EXPECT_DOUBLE_EQ(c.regen_temp, 546.1435359761024);
    EXPECT_EQ(c.regen_hot_end_temp, 900.0);
    EXPECT_EQ(c.regen_cold_end_temp, 300.0);

    // Equal end temperatures: zero over the logarithm of one.
    deck.cooler_temp = 900.0;
    EXPECT_TRUE(std::isnan(derive_engine_constants(converted(deck)).regen_temp));
}

// The dead temperature is the total dead volume divided by the sum of each part's volume over its
// temperature, so it has to fall strictly between the coldest and the hottest part.
TEST(EngineConstants, DeadTemperatureLiesBetweenItsParts)
{
    const input_deck deck = converted(helium_deck());
    const engine_constants c = derive_engine_constants(deck);
    EXPECT_GT(c.dead_temp, deck.cooler_temp);
    EXPECT_LT(c.dead_temp, deck.heater_temp);
    EXPECT_DOUBLE_EQ(c.dead_volume, c.heater_volume + c.cooler_volume + deck.regen_void_volume);

    // Without a regenerator the dead temperature depends on heater and cooler alone.
    input_deck no_regen = deck;
    // Set after the conversion, on a copy, so that heater and cooler keep the values of the first
    // derivation.
    no_regen.regen_void_volume = 0.0;
    const engine_constants n = derive_engine_constants(no_regen);
    const double expected = (n.heater_volume + n.cooler_volume) /
                            (n.heater_volume / deck.heater_temp + n.cooler_volume / deck.cooler_temp);
    EXPECT_DOUBLE_EQ(n.dead_temp, expected);
}

TEST(EngineConstants, FlowLawPassesTheReferenceFlowAtFiveTimesTheReferenceDrop)
{
    const engine_constants c = derive_engine_constants(converted(helium_deck()));
    // This is 0.2 to the power 5/9. Dividing the reference flow by (ref_dp / 0.2)^(5/9) is the
    // same as dividing it by (5 * ref_dp)^(5/9), which is why the next two checks use five times
    // the drop.
    EXPECT_NEAR(c.flow_ref_factor, 0.408962356, 1e-9);
    EXPECT_NEAR(c.heater.flow_coeff * std::pow(5 * c.heater.ref_dp, 5.0 / 9.0) / c.heater.ref_flow, 1.0, 1e-8);
    EXPECT_NEAR(c.cooler.flow_coeff * std::pow(5 * c.cooler.ref_dp, 5.0 / 9.0) / c.cooler.ref_flow, 1.0, 1e-8);
    EXPECT_EQ(c.time_step, 1e-6);
}

TEST(EngineConstants, HeliumEngineFlowLawByHand)
{
    // Hand calculation for the heater tubes: 40 tubes of 0.302 cm at 977 K.
    const input_deck deck = converted(helium_deck());
    const engine_constants c = derive_engine_constants(deck);
    // Ideal gas density p / (R T) at mean pressure and heater temperature: about 2.034 kg/m3.
    const double density = 4130000.0 / (2078.6 * 977.0);
    const double ref_flow = 2 * 10 * density * 120.82e-6;
    const double tube_flux = ref_flow / 40;
    const double perimeter = std::numbers::pi * 0.302e-2;
    // 4 m / (P mu) equals G D / mu for a round tube; here it comes to about 2603.
    const double reynolds = 4 * tube_flux / (perimeter * 0.0000199);
    const double friction = 1 / std::pow(0.79 * std::log(reynolds) - 1.64, 2);
    const double area = std::numbers::pi / 4 * 0.302e-2 * 0.302e-2;
    const double mass_flux = ref_flow / (40 * area);
    // Friction factor times length over diameter times G^2 / (2 rho), with the 24.53 cm tube
    // length in metres: about 281 Pa.
    const double dp = friction * (0.2453 / 0.302e-2) * mass_flux * mass_flux / (2 * density);
    EXPECT_NEAR(c.heater.hyd_diameter, 0.302e-2, 1e-15);
    EXPECT_NEAR(c.heater.reynolds / reynolds, 1.0, 1e-12);
    EXPECT_NEAR(c.heater.friction / friction, 1.0, 1e-6);  // 0.79 and 1.64 enter in single precision
    EXPECT_NEAR(c.heater.ref_dp / dp, 1.0, 1e-6);
    EXPECT_NEAR(c.heater.flow_coeff / (ref_flow / std::pow(dp / 0.2, 5.0 / 9.0)), 1.0, 1e-6);
}

TEST(EngineConstants, TubeFormulas)
{
    // A round tube's hydraulic diameter is its diameter.
    const double d = 0.302e-2;
    EXPECT_NEAR(hydraulic_diameter(std::numbers::pi / 4 * d * d, std::numbers::pi * d) / d, 1.0, 1e-15);

    // G D / mu of 40 tubes carrying 0.05 kg/s at 50 Hz, from the mass each passes each way per cycle.
    const double area = std::numbers::pi / 4 * d * d;
    const double flow = 0.05;
    // The flow passes each tube twice per cycle, once each way: 0.05 / 40 / 50 / 2 = 1.25e-5 kg.
    const double stroke_mass = flow / 40 / 50 / 2;
    const double expected = flow / (40 * area) * d / 0.0000199;
    // The first argument is four times the one-way mass, 5e-5 kg. Both sides come to a Reynolds
    // number of about 26480.
    EXPECT_NEAR(tube_reynolds(4 * stroke_mass, 50.0, std::numbers::pi * d, 0.0000199) / expected, 1.0, 1e-12);

    // 0.79 and 1.64 enter in single precision: close to the double formula, never equal to it.
    for (const double re : {3000.0, 1e4, 1e5}) {
        // Only the two literals are single precision; the logarithm and the arithmetic stay
        // double, which is what makes the 1e-14 tolerance attainable.
        const double single = 1 / std::pow(0.79f * std::log(re) - 1.64f, 2);
        const double twice = 1 / std::pow(0.79 * std::log(re) - 1.64, 2);
        EXPECT_NEAR(friction_factor(re) / single, 1.0, 1e-14) << re;
        EXPECT_GT(std::abs(friction_factor(re) / twice - 1.0), 1e-9) << re;
    }
}

TEST(EngineConstants, FrictionAtAnyReynoldsNumber)
{
    // Below Re = 1 the logarithm is negative and the factor stays finite.
    input_deck deck = converted(helium_deck());
    // Drives the heater's Reynolds number down to about 5e-8. The bracket 0.79 ln(Re) - 1.64 is
    // then about -14.9, and squaring it keeps the factor positive.
    deck.gas_viscosity = 1e6;
    const engine_constants c = derive_engine_constants(deck);
    EXPECT_LT(c.heater.reynolds, 1.0);
    EXPECT_TRUE(std::isfinite(c.heater.friction));
    EXPECT_GT(c.heater.friction, 0.0);

    // A zero tube count makes that side's coefficient NaN.
    deck = converted(helium_deck());
    // In the hand formula above, the flux per tube becomes infinite and the friction factor zero,
    // and their product in the pressure drop is NaN.
    deck.cooler_tube_count = 0;
    EXPECT_TRUE(std::isnan(derive_engine_constants(deck).cooler.flow_coeff));
}

TEST(EngineConstants, EqualSweptVolumesAtNinetyDegrees)
{
    input_deck deck = helium_deck();
    // Both sides are made equal in cm3 before the conversion, so they undergo the same division
    // and stay equal.
    deck.comp_swept_volume = deck.exp_swept_volume;
    deck.comp_clearance_volume = deck.exp_clearance_volume;
    deck = converted(deck);
    const engine_constants c = derive_engine_constants(deck);
    EXPECT_NEAR(c.phase_offset, std::numbers::pi / 4, 1e-7);  // the phase angle is pi in single precision / 2
    EXPECT_NEAR(c.exp_volume_start, c.comp_volume_start, 1e-18);
    const double swept = deck.exp_swept_volume;
    // The sine is 0.7071, so the start volume is the clearance plus about 0.874 of the swept
    // volume.
    EXPECT_NEAR(c.exp_volume_start,
                deck.exp_clearance_volume + 0.52 * swept + 0.5 * swept * std::sin(3 * std::numbers::pi / 4), 1e-10);
}

TEST(EngineConstants, StartVolumesAreTheLargestTotal)
{
    const input_deck deck = converted(helium_deck());
    const engine_constants c = derive_engine_constants(deck);
    const double start_total = c.exp_volume_start + c.comp_volume_start;
    // One cycle in steps of a degree. Degree 0 is left out because it is the start itself and
    // would fail the strict comparison.
    for (int degree = 1; degree < 360; ++degree) {
        const piston_state p = piston_volumes(degree / 360.0, 1.0, deck, c);
        EXPECT_LT(p.exp_volume + p.comp_volume, start_total) << degree;
    }
}

TEST(EngineConstants, StartStateHoldsTheChargeTimesTheMassFactor)
{
    for (const double mass_factor : {1.0, 1.7, 0.25}) {
        input_deck deck = helium_deck();
        deck.mass_factor = mass_factor;
        deck = converted(deck);
        const engine_constants c = derive_engine_constants(deck);
        // Schmidt charge by hand: p_mean Vswe sqrt(S^2 - B^2) / (2 R Tc).
        const double s = c.schmidt_s;
        const double b = c.schmidt_b;
        // The mass factor is absent here: charge_mass is the plain Schmidt charge, and the factor
        // enters only when the start state is built.
        EXPECT_NEAR(c.charge_mass / (4130000.0 * deck.exp_swept_volume * std::sqrt(s * s - b * b) / (2 * 2078.6 * 288.0)),
                    1.0, 1e-14);
        // Two speeds show that the mass in the start state does not depend on how fast the engine
        // runs.
        for (const double speed : {1.0, 37.0}) {
            time_stepping t;
            build_start_state(t, speed, deck, c);
            EXPECT_NEAR(t.total_mass / (mass_factor * c.charge_mass), 1.0, 1e-14) << mass_factor << " " << speed;
        }
    }
}

}  // namespace
}  // namespace stirling
