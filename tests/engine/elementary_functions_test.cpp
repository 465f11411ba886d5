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
// 0xfffffffff8000000 from the one-lane call, 0xffffffffffffffff from the
// two-lane call); nothing reads a payload, and every NaN prints as "NaN".
// Every other result must match bit for bit.
::testing::AssertionResult same_value(double actual, double expected)
{
    if (std::bit_cast<std::uint64_t>(actual) == std::bit_cast<std::uint64_t>(expected) ||
        (std::isnan(actual) && std::isnan(expected))) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << std::hexfloat << actual << " instead of " << expected;
}

// The vector units this processor can run.
std::vector<vector_unit> units()
{
    std::vector<vector_unit> available{vector_unit::sse2};
    if (widest_vector_unit() != vector_unit::sse2) {
        available.push_back(vector_unit::avx);
    }
    if (widest_vector_unit() == vector_unit::avx512f) {
        available.push_back(vector_unit::avx512f);
    }
    return available;
}

const char* name(vector_unit unit)
{
    switch (unit) {
    case vector_unit::sse2:
        return "SSE2";
    case vector_unit::avx:
        return "AVX";
    default:
        return "AVX-512F";
    }
}

// Values that sit beside an argument in the other lanes of a wide call.
constexpr double neighbours[] = {0.7, -3.0e5, nan};

// `x` in lane `lane`, `other` in every other lane.
template <int pairs>
double_lanes<pairs> lanes_with(double x, int lane, double other)
{
    double_lanes<pairs> lanes;
    for (double_pair& p : lanes.pair) {
        p = double_pair{other, other};
    }
    lanes.pair[lane / 2][lane % 2] = x;
    return lanes;
}

template <int pairs>
double lane_of(const double_lanes<pairs>& lanes, int lane)
{
    return lanes.pair[lane / 2][lane % 2];
}

// The sine and cosine of `angle` from a wide call of 2 x pairs lanes, in
// every lane, beside every neighbour and with every vector unit, against the
// one-lane call.
template <int pairs>
void expect_wide_sine_cosine(double angle, double sine_one, double cosine_one)
{
    for (const double other : neighbours) {
        for (const vector_unit unit : units()) {
            for (int lane = 0; lane < 2 * pairs; ++lane) {
                double_lanes<pairs> sine;
                double_lanes<pairs> cosine;
                sine_cosine(lanes_with<pairs>(angle, lane, other), sine, cosine, unit);
                ASSERT_TRUE(same_value(lane_of(sine, lane), sine_one))
                    << 2 * pairs << " lanes with " << name(unit) << ", lane " << lane << ", angle " << angle;
                ASSERT_TRUE(same_value(lane_of(cosine, lane), cosine_one))
                    << 2 * pairs << " lanes with " << name(unit) << ", lane " << lane << ", angle " << angle;
            }
        }
    }
}

// The sine and cosine of every angle from a one-lane, a two-lane, a
// four-lane and an eight-lane call, bit for bit.
void expect_sine_cosine_same_in_every_lane(const std::vector<double>& angles)
{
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
        }
        expect_wide_sine_cosine<2>(angle, sine_one, cosine_one);
        expect_wide_sine_cosine<4>(angle, sine_one, cosine_one);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

template <int pairs>
void expect_wide_power(double x, double y, double one)
{
    for (const vector_unit unit : units()) {
        for (int lane = 0; lane < 2 * pairs; ++lane) {
            const double_lanes<pairs> result =
                power(lanes_with<pairs>(x, lane, 1.5e3), lanes_with<pairs>(y, lane, 5.0), unit);
            ASSERT_TRUE(same_value(lane_of(result, lane), one))
                << 2 * pairs << " lanes with " << name(unit) << ", lane " << lane << ", " << x << " to the power " << y;
        }
    }
}

// x to the power y from a one-lane, a two-lane, a four-lane and an
// eight-lane call, bit for bit.
void expect_power_same_in_every_lane(const std::vector<double>& xs, const std::vector<double>& ys)
{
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
            expect_wide_power<2>(x, y, one);
            expect_wide_power<4>(x, y, one);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }
}

const std::vector<double> edges = {0.0,  -0.0, smallest_subnormal, -smallest_subnormal, largest_subnormal,
                                   -largest_subnormal, std::numeric_limits<double>::min(), inf, -inf, nan, -nan};

TEST(ElementaryFunctions, SineCosineHasTheSameBitsAtEveryLaneWidth)
{
    // The crank angles of the helium engine's working spaces, as the
    // stepping forms them: every 61st step of a whole cycle at 1 Hz, and
    // every step of the first and of the 500th cycle at 500 Hz (angles of
    // thousands of radians).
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
    add_cycle(1.0, 0, 1000000, 61);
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
