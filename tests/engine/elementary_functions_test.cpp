#include "engine/elementary_functions.hpp"
#include "engine/engine_constants.hpp"
#include "support/decks.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

namespace stirling {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double smallest_subnormal = std::numeric_limits<double>::denorm_min();
const double largest_subnormal = std::nextafter(std::numeric_limits<double>::min(), 0.0);

// Equal bits, or both NaN. The library's NaN results differ in their
// payload between entry points (the cosine of an infinity is NaN
// 0xfffffffff8000000 from the one- and four-lane calls, 0xffffffffffffffff
// from the two-lane call); nothing reads a payload, and every NaN prints as
// "NaN". Every other result must match bit for bit.
::testing::AssertionResult same_value(double actual, double expected)
{
    if (std::bit_cast<std::uint64_t>(actual) == std::bit_cast<std::uint64_t>(expected) ||
        (std::isnan(actual) && std::isnan(expected))) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << std::hexfloat << actual << " instead of " << expected;
}

// The four-lane variants this processor can run.
std::vector<quad_variant> quad_variants()
{
    std::vector<quad_variant> variants{quad_variant::two_pairs};
    if (fastest_quad_variant() == quad_variant::avx) {
        variants.push_back(quad_variant::avx);
    }
    return variants;
}

// Values that sit beside an argument in the other lanes of a wide call.
constexpr double neighbours[] = {0.7, -3.0e5, nan};

double_quad quad_with(double x, int lane, double other)
{
    double lanes[4] = {other, other, other, other};
    lanes[lane] = x;
    return {double_pair{lanes[0], lanes[1]}, double_pair{lanes[2], lanes[3]}};
}

double lane_of(const double_quad& q, int lane)
{
    return lane < 2 ? q.low[lane] : q.high[lane - 2];
}

const char* name(quad_variant v)
{
    return v == quad_variant::avx ? "one AVX call" : "two two-lane calls";
}

// The sine and cosine of every angle from a one-lane, a two-lane and a
// four-lane call, in every lane and beside different neighbours, bit for bit.
void expect_sine_cosine_same_in_every_lane(const std::vector<double>& angles)
{
    const std::vector<quad_variant> variants = quad_variants();
    for (const double angle : angles) {
        double sine_one = 0.0;
        double cosine_one = 0.0;
        sine_cosine(angle, sine_one, cosine_one);
        for (const double other : neighbours) {
            for (int lane = 0; lane < 2; ++lane) {
                double_pair pair_angle{other, other};
                pair_angle[lane] = angle;
                double_pair pair_sine;
                double_pair pair_cosine;
                sine_cosine(pair_angle, pair_sine, pair_cosine);
                ASSERT_TRUE(same_value(pair_sine[lane], sine_one)) << "two lanes, lane " << lane << ", " << angle;
                ASSERT_TRUE(same_value(pair_cosine[lane], cosine_one)) << "two lanes, lane " << lane << ", " << angle;
            }
            for (const quad_variant variant : variants) {
                for (int lane = 0; lane < 4; ++lane) {
                    double_quad quad_sine;
                    double_quad quad_cosine;
                    sine_cosine(quad_with(angle, lane, other), quad_sine, quad_cosine, variant);
                    ASSERT_TRUE(same_value(lane_of(quad_sine, lane), sine_one))
                        << "four lanes in " << name(variant) << ", lane " << lane << ", angle "
                        << angle;
                    ASSERT_TRUE(same_value(lane_of(quad_cosine, lane), cosine_one))
                        << "four lanes in " << name(variant) << ", lane " << lane << ", angle "
                        << angle;
                }
            }
        }
    }
}

// x to the power y from a one-lane, a two-lane and a four-lane call, bit for bit.
void expect_power_same_in_every_lane(const std::vector<double>& xs, const std::vector<double>& ys)
{
    const std::vector<quad_variant> variants = quad_variants();
    for (const double x : xs) {
        for (const double y : ys) {
            const double one = power(x, y);
            for (int lane = 0; lane < 2; ++lane) {
                double_pair pair_x{2.0, 2.0};
                double_pair pair_y{0.5, 0.5};
                pair_x[lane] = x;
                pair_y[lane] = y;
                ASSERT_TRUE(same_value(power(pair_x, pair_y)[lane], one))
                    << "two lanes, lane " << lane << ", " << x << " to the power " << y;
            }
            for (const quad_variant variant : variants) {
                for (int lane = 0; lane < 4; ++lane) {
                    const double_quad result = power(quad_with(x, lane, 1.5e3), quad_with(y, lane, 5.0), variant);
                    ASSERT_TRUE(same_value(lane_of(result, lane), one))
                        << "four lanes in " << name(variant) << ", lane " << lane << ", " << x
                        << " to the power " << y;
                }
            }
        }
    }
}

const std::vector<double> edges = {0.0,  -0.0, smallest_subnormal, -smallest_subnormal, largest_subnormal,
                                   -largest_subnormal, std::numeric_limits<double>::min(), inf, -inf, nan, -nan};

TEST(ElementaryFunctions, SineCosineHasTheSameBitsAtEveryLaneWidth)
{
    // The crank angles of the helium engine's working spaces, as the
    // stepping forms them, over a whole cycle at 1 Hz and over the first and
    // the 500th cycle at 500 Hz (angles of thousands of radians).
    const input_deck deck = testing::converted(testing::helium_deck());
    const engine_constants c = derive_engine_constants(deck);
    std::vector<double> angles;
    const auto add_cycle = [&](double speed, long first_step, long steps, long stride) {
        const double omega = speed * crank_two_pi;
        for (long step = first_step; step <= first_step + steps; step += stride) {
            const double t = static_cast<double>(step) * 1e-6;
            angles.push_back((omega * t + deck.phase_angle) + c.phase_offset);
            angles.push_back(omega * t + c.phase_offset);
        }
    };
    add_cycle(1.0, 0, 1000000, 7);
    add_cycle(500.0, 0, 2000, 1);
    add_cycle(500.0, 998000, 2000, 1);
    angles.insert(angles.end(), edges.begin(), edges.end());
    for (const double large : {3.0e5, 1.0e9, 1.0e22, 1.0e300, std::numeric_limits<double>::max()}) {
        angles.push_back(large);
        angles.push_back(-large);
    }
    expect_sine_cosine_same_in_every_lane(angles);
}

TEST(ElementaryFunctions, PowerHasTheSameBitsAtEveryLaneWidth)
{
    // The flow law's two powers: the 1/9 power of pressure differences from
    // below the zero band (1e-12 Pa) to beyond any engine's, then the fifth
    // power of those roots.
    std::vector<double> differences;
    for (double d = 1e-14; d < 1e9; d *= 1.0137) {
        differences.push_back(d);
        differences.push_back(std::nextafter(d, inf));
    }
    for (double d = 0.0; d < 3.0e5; d += 97.3) {
        differences.push_back(d);
    }
    std::vector<double> roots;
    for (const double d : differences) {
        roots.push_back(power(d, 1 / 9.0));
    }
    expect_power_same_in_every_lane(differences, {1 / 9.0});
    expect_power_same_in_every_lane(roots, {5.0});

    // The edges, as base and as exponent.
    std::vector<double> bases = edges;
    bases.insert(bases.end(), {1.0, -1.0, 2.0, -2.0, 0.5, 1.0e300});
    expect_power_same_in_every_lane(bases, {1 / 9.0, 5.0, 0.5, 0.0, -0.0, 1.0, -1.0, 2.5, smallest_subnormal,
                                             -largest_subnormal, inf, -inf, nan, 1.0e300});
}

// The result within one unit in the last place of the exact value, taken
// from long double arithmetic.
::testing::AssertionResult within_one_ulp(double actual, long double exact)
{
    const auto nearest = static_cast<double>(exact);
    if (actual == nearest || actual == std::nextafter(nearest, inf) || actual == std::nextafter(nearest, -inf)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << actual << " for " << static_cast<double>(exact);
}

TEST(ElementaryFunctions, EachFunctionIsTheOneItsNameSays)
{
    // Which function and which argument order, with 1-ulp accuracy.
    for (const double x : {0.3, 1.0, 2.5, 7.9, 1234.5}) {
        double s = 0.0;
        double c = 0.0;
        sine_cosine(x, s, c);
        EXPECT_TRUE(within_one_ulp(s, std::sin(static_cast<long double>(x)))) << x;
        EXPECT_TRUE(within_one_ulp(c, std::cos(static_cast<long double>(x)))) << x;
        EXPECT_TRUE(within_one_ulp(sine(x), std::sin(static_cast<long double>(x)))) << x;
        EXPECT_TRUE(within_one_ulp(natural_log(x), std::log(static_cast<long double>(x)))) << x;
        EXPECT_TRUE(within_one_ulp(power(x, 1 / 9.0), std::pow(static_cast<long double>(x), 1 / 9.0L))) << x;
        EXPECT_TRUE(within_one_ulp(power(2.0, x), std::pow(2.0L, static_cast<long double>(x)))) << x;
        EXPECT_TRUE(within_one_ulp(arc_tangent2(x, -2.0), std::atan2(static_cast<long double>(x), -2.0L))) << x;
    }
    EXPECT_EQ(arc_tangent2(1.0, 0.0), std::numbers::pi / 2);
    EXPECT_EQ(arc_tangent2(0.0, -1.0), std::numbers::pi);
    EXPECT_EQ(arc_tangent2(-0.0, -1.0), -std::numbers::pi);
    EXPECT_EQ(natural_log(1.0), 0.0);
    EXPECT_EQ(natural_log(0.0), -inf);
    EXPECT_TRUE(std::isnan(natural_log(-1.0)));
    EXPECT_EQ(power(0.0, 1 / 9.0), 0.0);
    EXPECT_EQ(power(1024.0, 0.5), 32.0);
    EXPECT_TRUE(std::isnan(power(-8.0, 1 / 9.0)));
}

}  // namespace
}  // namespace stirling
