/*
 * Checks the engine model's time stepping, bit for bit wherever two ways of stepping must agree. A
 * pass is set up by build_start_state and then reset_time_stepping; after that each step is an
 * advance, which leaves its results in state_new, and a shift_time_step, which makes them current.
 * The loops that step one pass or a group are held against the reference step taken this way.
 * pass_cycle_boundary decides at the end of a cycle whether another is needed, and the last tests
 * run whole passes through simulate_speed and simulate_speeds.
 */
#include "simulation/speed_sweep.hpp"
#include "simulation/time_stepping.hpp"
#include "support/decks.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace stirling {
namespace {

using testing::converted;
using testing::helium_deck;
using testing::helium_engine;

// The bits of every field of a gas state, for exact comparison.
constexpr std::size_t gas_state_fields = sizeof(gas_state) / sizeof(double);
// The division above drops any remainder, so without this check the arrays below could be smaller
// than the structure copied into them.
static_assert(sizeof(gas_state) == gas_state_fields * sizeof(double));

// Equal bits, or both NaN: which NaN comes out of an operation on two NaNs
// depends on the order the compiler puts a commutative operation's operands
// in, and no output can tell NaNs apart (they all print as "NaN").
bool same_value(double a, double b)
{
    // Unlike ==, the comparison of bits tells 0.0 from -0.0.
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b));
}

// The field number in a failure message is the position in gas_state, counted in doubles from 0. A
// failed ASSERT leaves only this function, so a caller that wants to stop has to ask for
// HasFatalFailure itself.
void expect_bitwise_equal(const gas_state& a, const gas_state& b, long step)
{
    double fa[gas_state_fields];
    double fb[gas_state_fields];
    std::memcpy(fa, &a, sizeof a);
    std::memcpy(fb, &b, sizeof b);
    for (std::size_t i = 0; i < gas_state_fields; ++i) {
        ASSERT_TRUE(same_value(fa[i], fb[i]))
            << "field " << i << " after step " << step << ": " << fa[i] << " vs " << fb[i];
    }
}

TEST(TimeStepping, StartStateIsTheSameForEverySpeedButThePistonRates)
{
    const helium_engine e;
    time_stepping slow;
    time_stepping fast;
    build_start_state(slow, 1.0, e.deck, e.constants);
    build_start_state(fast, 250.0, e.deck, e.constants);
    EXPECT_EQ(slow.total_mass, fast.total_mass);
    EXPECT_EQ(slow.state.exp_mass, fast.state.exp_mass);
    EXPECT_EQ(slow.state.heater_heat_rate, fast.state.heater_heat_rate);
    EXPECT_EQ(slow.state.exp_volume, fast.state.exp_volume);
    EXPECT_NE(slow.state.exp_volume_rate, fast.state.exp_volume_rate);
    EXPECT_NE(slow.state.exp_temp_rate, fast.state.exp_temp_rate);
    EXPECT_EQ(slow.state.exp_temp, e.deck.heater_temp);
    EXPECT_EQ(slow.state.comp_temp, e.deck.cooler_temp);
    // One factor scales all three start pressures, which keeps them in the ratio 322 to 308 to 320
    // whatever its value.
    EXPECT_EQ(slow.state.exp_pressure, e.constants.pressure_scale * 322000.0);
    EXPECT_EQ(slow.state.comp_pressure, e.constants.pressure_scale * 308000.0);
    EXPECT_EQ(slow.state.dead_pressure, e.constants.pressure_scale * 320000.0);
}

TEST(TimeStepping, OneStepUsesStartPressuresForWorkAndNewOnesForPumping)
{
    const helium_engine e;
    time_stepping t;
    build_start_state(t, 40.0, e.deck, e.constants);
    reset_time_stepping(t, 40.0);
    for (int i = 0; i < 500; ++i) {  // away from the start, where the flows are still zero
        advance_time_step(t);
        shift_time_step(t);
    }
    // A copy of the old values; the new ones are read from state_new, because no shift follows the
    // step under test.
    const gas_state s = t.state;
    const double heater_heat = t.heater_heat;
    advance_time_step(t);
    const gas_state& n = t.state_new;
    const double dt = 1e-6;

    EXPECT_EQ(n.time, s.time + dt);
    double summed = 0.0;  // elapsed grows by repeated addition, never from a step count
    // 500 steps in the loop above and the one under test. Each addition of 1e-6 rounds, so the sum
    // may differ in its last bits from 501 * 1e-6, and the comparisons below are exact.
    for (int i = 0; i < 501; ++i) {
        summed = summed + dt;
    }
    EXPECT_EQ(t.elapsed, summed);
    EXPECT_EQ(n.time, summed);
    EXPECT_EQ(n.exp_temp, s.exp_temp_rate * dt + s.exp_temp);
    EXPECT_EQ(n.exp_mass, s.heater_flow * dt + s.exp_mass);
    EXPECT_EQ(n.dead_pressure, s.dead_pressure_rate * dt + s.dead_pressure);
    // The grouping is part of what is checked: floating-point products are not associative, so
    // multiplying in another order could change the last bit.
    EXPECT_EQ(n.exp_pressure, ((e.deck.gas_constant * n.exp_mass) * n.exp_temp) / n.exp_volume);
    EXPECT_EQ(t.exp_work_step, (n.exp_volume - s.exp_volume) * s.exp_pressure);
    EXPECT_EQ(t.comp_work_step, (n.comp_volume - s.comp_volume) * s.comp_pressure);
    EXPECT_EQ(t.exp_pump_step, (n.exp_volume - s.exp_volume) * (n.exp_pressure - n.dead_pressure));
    EXPECT_EQ(t.heater_heat_new, dt * s.heater_heat_rate + heater_heat);
    // If old and new values were equal here, the checks above could not tell which of the two a
    // formula used.
    EXPECT_NE(s.exp_pressure, n.exp_pressure);
    EXPECT_NE(s.heater_heat_rate, n.heater_heat_rate);
}

// A pass at `speed` from its start state.
time_stepping started(double speed, const input_deck& deck, const engine_constants& c)
{
    time_stepping t;
    build_start_state(t, speed, deck, c);
    reset_time_stepping(t, speed);
    return t;
}

// Compares the state and the eight running values listed here; state_new is left out. A field
// added to time_stepping is compared only once it is named in this list.
void expect_same_step_fields(const time_stepping& a, const time_stepping& b, long step)
{
    expect_bitwise_equal(a.state, b.state, step);
    for (const auto field : {&time_stepping::heater_heat, &time_stepping::regen_heat, &time_stepping::cooler_heat,
                             &time_stepping::exp_work_step, &time_stepping::comp_work_step,
                             &time_stepping::exp_pump_step, &time_stepping::comp_pump_step,
                             &time_stepping::elapsed}) {
        ASSERT_TRUE(same_value(a.*field, b.*field)) << step;
    }
}

TEST(TimeStepping, LoopStepsAreBitIdenticalToTheStatedStep)
{
    // 300000 steps from the start state cover the first cycles' transients
    // and the flow reversals of many cycles, at four speeds stepped alone
    // and in groups of two, three and four, whose math calls are two, four
    // and eight lanes wide.
    const helium_engine e;
    constexpr double speeds[] = {7.0, 91.0, 33.0, 250.0};
    std::vector<time_stepping> stated;
    for (const double speed : speeds) {
        stated.push_back(started(speed, e.deck, e.constants));
    }
    time_stepping alone = started(7.0, e.deck, e.constants);
    time_stepping single = started(91.0, e.deck, e.constants);
    std::vector<time_stepping> pair{started(7.0, e.deck, e.constants), started(91.0, e.deck, e.constants)};
    // Not in the order of speeds: these three are compared with stated[3], stated[2] and
    // stated[0], so a pass is also tried in another lane than in the group of four.
    std::vector<time_stepping> three{started(250.0, e.deck, e.constants), started(33.0, e.deck, e.constants),
                                     started(7.0, e.deck, e.constants)};
    std::vector<time_stepping> four;
    for (const double speed : speeds) {
        four.push_back(started(speed, e.deck, e.constants));
    }
    // Only the first group.size() pointers are set, and the count passed along keeps the callee to
    // those. A group may not be larger than max_passes_together.
    const auto run_group = [](std::vector<time_stepping>& group, long steps) {
        time_stepping* passes[max_passes_together];
        for (std::size_t i = 0; i < group.size(); ++i) {
            passes[i] = &group[i];
        }
        run_plain_steps_group(passes, static_cast<int>(group.size()), steps);
    };
    // States are compared every 1000 steps, 300 times in all. With steps of 1e-6 s the run covers
    // 0.3 s: about 2 cycles at 7 Hz and 75 at 250 Hz.
    constexpr long chunk = 1000;
    for (long step = chunk; step <= 300000; step += chunk) {
        for (time_stepping& t : stated) {
            for (long i = 0; i < chunk; ++i) {
                advance_time_step_reference(t);
                shift_time_step(t);
            }
        }
        // The loop functions include the shift after each step, so their passes are compared
        // directly. advance_time_step, used for `single` below, needs the shift spelled out.
        run_plain_steps(alone, chunk);
        run_group(pair, chunk);
        run_group(three, chunk);
        run_group(four, chunk);
        for (long i = 0; i < chunk; ++i) {
            advance_time_step(single);
            shift_time_step(single);
        }
        expect_same_step_fields(alone, stated[0], step);
        expect_same_step_fields(single, stated[1], step);
        expect_same_step_fields(pair[0], stated[0], step);
        expect_same_step_fields(pair[1], stated[1], step);
        expect_same_step_fields(three[0], stated[3], step);
        expect_same_step_fields(three[1], stated[2], step);
        expect_same_step_fields(three[2], stated[0], step);
        for (std::size_t i = 0; i < four.size(); ++i) {
            expect_same_step_fields(four[i], stated[i], step);
        }
        // The failed assertion only left the helper; without this return every later chunk would
        // report the same difference again.
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

TEST(TimeStepping, LoopStepsAreBitIdenticalToTheStatedStepWhenValuesTurnNaN)
{
    // Without gas the temperatures become NaN at once (zero over zero); the
    // loop must carry the very same NaN, infinities and zeros along.
    input_deck deck = helium_deck();
    // Set before the conversion and before the constants are derived, so that both see a deck
    // without gas.
    deck.mass_factor = 0.0;
    deck = converted(deck);
    const engine_constants c = derive_engine_constants(deck);
    time_stepping stated = started(13.0, deck, c);
    time_stepping loop = started(13.0, deck, c);
    // Puts the pass under test in a group of two. Only `loop` is compared; the partner's own
    // values are not checked.
    time_stepping partner = started(14.0, deck, c);
    for (long step = 1; step <= 2000; ++step) {
        advance_time_step_reference(stated);
        shift_time_step(stated);
        time_stepping* passes[] = {&loop, &partner};
        // One step per call, so that the state can be compared after every step, including the one
        // in which the first NaN appears.
        run_plain_steps_group(passes, 2, 1);
        expect_same_step_fields(loop, stated, step);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
    // Shows that the case really arose: the comparisons above would also pass if no value ever
    // became NaN.
    EXPECT_TRUE(std::isnan(loop.state.exp_temp));
}

// A time_stepping poised at the end of cycle 1 with chosen temperatures.
time_stepping at_boundary(double exp_temp, double comp_temp, double exp_start, double comp_start)
{
    // History entry n holds the temperatures at the start of cycle n, so entry 1 is what the end
    // of cycle 1 is measured against. Everything not set here keeps its default, the cycle limit
    // included.
    time_stepping t;
    t.cycle_index = 1;
    t.exp_temp_history[1] = exp_start;
    t.comp_temp_history[1] = comp_start;
    t.state.exp_temp = exp_temp;
    t.state.comp_temp = comp_temp;
    return t;
}

TEST(TimeStepping, SettlingBoundary)
{
    // Both terms are absolute, so a rise in one space does not cancel a fall in the other: 0.01 +
    // 0.01 = 0.02 here.
    EXPECT_EQ(settling_measure(1010.0, 297.0, 1000.0, 300.0), std::fabs(1010.0 / 1000.0 - 1) + std::fabs(297.0 / 300.0 - 1));

    struct boundary_case {
        double exp_temp;
        double comp_temp;
        bool settles;
    };
    // A measure of 0.001 or more goes on.
    for (const boundary_case& c : {boundary_case{1000.0, 300.0, true}, {1000.5, 300.0, true},
                                   {999.0001, 300.0, true}, {1000.0, 299.7001, true}, {1001.0001, 300.0, false},
                                   {1000.0, 300.3001, false}, {1000.6, 300.15, false}, {1100.0, 250.0, false}}) {
        time_stepping t = at_boundary(c.exp_temp, c.comp_temp, 1000.0, 300.0);
        const double measure = settling_measure(c.exp_temp, c.comp_temp, 1000.0, 300.0);
        // Confirms that the case lies on the intended side of the limit before the boundary is
        // tried. For 1000.6 and 300.15 the measure is 0.0006 + 0.0005 = 0.0011: each term alone
        // would settle, their sum does not.
        ASSERT_EQ(measure < 0.001, c.settles) << measure;
        pass_cycle_boundary(t);
        EXPECT_EQ(!t.converging_flag, c.settles) << c.exp_temp << " " << c.comp_temp;
        EXPECT_EQ(t.cycle_index, 2);  // advances whether or not it settled
        EXPECT_EQ(t.exp_temp_history[2], c.exp_temp);
        EXPECT_EQ(t.comp_temp_history[2], c.comp_temp);
        if (c.settles) {
            EXPECT_EQ(t.settled_cycle, 1);
            EXPECT_EQ(t.outcome, settle_outcome::settled);
        }
    }
}

TEST(TimeStepping, NaNMeasureAndTheCycleLimitSettleTheSpeed)
{
    // A comparison of NaN with 0.001 is false, so the limit alone would never end such a pass; it
    // ends with an outcome of its own.
    time_stepping nan_case = at_boundary(std::nan(""), 300.0, 1000.0, 300.0);
    pass_cycle_boundary(nan_case);
    EXPECT_FALSE(nan_case.converging_flag);
    EXPECT_EQ(nan_case.outcome, settle_outcome::measure_nan);

    // A speed whose temperatures keep rising 10 % per cycle.
    time_stepping limit = at_boundary(1100.0, 300.0, 1000.0, 300.0);
    // The measure is 0.1 at each boundary: 1100 / 1000, 1210 / 1100, 1331 / 1210. Cycles 1 and 2
    // therefore go on, and the third ends the pass through the limit, not by settling.
    limit.max_cycles = 3;
    pass_cycle_boundary(limit);
    limit.state.exp_temp = 1210.0;
    pass_cycle_boundary(limit);
    EXPECT_TRUE(limit.converging_flag);
    limit.state.exp_temp = 1331.0;
    pass_cycle_boundary(limit);
    EXPECT_FALSE(limit.converging_flag);
    EXPECT_EQ(limit.settled_cycle, 3);
    EXPECT_EQ(limit.cycle_index, 4);
    EXPECT_EQ(limit.outcome, settle_outcome::cycle_limit);

    // The full history: the boundary ending cycle 500 writes entry 501.
    time_stepping full = at_boundary(1100.0, 300.0, 1000.0, 300.0);
    // Cycle 500 starts at 1000 and ends at 1100, a measure of 0.1, so it is the default cycle
    // limit that clears the flag. The history needs room for index 501.
    for (int n = 1; n <= 500; ++n) {
        full.exp_temp_history[static_cast<std::size_t>(n)] = 1000.0;
        full.comp_temp_history[static_cast<std::size_t>(n)] = 300.0;
    }
    full.cycle_index = 500;
    pass_cycle_boundary(full);
    EXPECT_FALSE(full.converging_flag);
    EXPECT_EQ(full.exp_temp_history[501], 1100.0);
}

TEST(RecordedCycle, RowsAndSumsOfASettledSpeed)
{
    const helium_engine e;
    const double speed = 120.0;
    const auto pass = simulate_speed(speed, e.deck, e.constants, default_max_cycles);
    ASSERT_NE(pass, nullptr);
    EXPECT_EQ(pass->outcome, settle_outcome::settled);
    // The cycle that is recorded is the one after the settled cycle, and the pass runs until the
    // elapsed time is past its end.
    EXPECT_EQ(pass->cycle_index, pass->settled_cycle + 1);
    EXPECT_GT(pass->elapsed, pass->cycle_index * pass->period);

    const recorded_cycle& r = pass->record;
    ASSERT_EQ(r.rows.size(), 361u);
    const crank_angle_values& start = r.rows.front();
    EXPECT_LT(start[0], 1.0);
    // Columns 11 to 13 are heats and column 15 is the net work. They are zero in the start row
    // because the sums begin anew with the recorded cycle.
    EXPECT_EQ(start[11], 0.0);
    EXPECT_EQ(start[12], 0.0);
    EXPECT_EQ(start[13], 0.0);
    EXPECT_EQ(start[15], 0.0);
    for (std::size_t n = 1; n < r.rows.size(); ++n) {
        // Degree row n comes in the first step that reaches n degrees.
        EXPECT_GE(r.rows[n][0], static_cast<double>(n) - 1e-9) << n;
        // At 120 Hz a step turns the crank by 120 * 360 * 1e-6 = 0.0432 degrees, so row n lies
        // less than that above n. The 1e-9 absorbs rounding.
        EXPECT_LT(r.rows[n][0], static_cast<double>(n) + speed * 360 * 1e-6 + 1e-9) << n;
    }
    // The last row's running work excludes only the last row's own step.
    EXPECT_NEAR(r.rows.back()[15], r.net_work, std::fabs(r.net_work) * 1e-2);
    EXPECT_NEAR(r.net_work, r.exp_work + r.comp_work, 1e-9 * std::fabs(r.exp_work));
    EXPECT_GT(r.max_volume, r.min_volume);
    EXPECT_NE(r.half_cycle_work, r.net_work);
    EXPECT_TRUE(r.half_cycle_flag);
    // Heat integrals cover the recorded cycle only: the heater puts heat in.
    EXPECT_GT(pass->heater_heat_new, 0.0);
    EXPECT_EQ(pass->heater_heat_new, r.rows.back()[11]);
    // The average dead-volume pressure is near the design mean pressure.
    EXPECT_NEAR(speed * r.pressure_integral / e.deck.mean_pressure, 1.0, 0.1);
}

TEST(RecordedCycle, APassDoesNotDependOnThePassesSteppedBesideIt)
{
    // Four speeds that settle after different numbers of cycles, so that the
    // group shrinks from four passes to one as they end.
    const helium_engine e;
    constexpr double speeds[] = {60.0, 97.0, 3.0, 130.0};
    const auto together = simulate_speeds(speeds, e.deck, e.constants, default_max_cycles);
    for (std::size_t i = 0; i < std::size(speeds); ++i) {
        const auto alone = simulate_speed(speeds[i], e.deck, e.constants, default_max_cycles);
        const time_stepping* single = alone.get();
        const time_stepping* grouped = together[i].get();
        ASSERT_NE(grouped, nullptr);
        EXPECT_EQ(single->settled_cycle, grouped->settled_cycle);
        ASSERT_EQ(single->record.rows.size(), grouped->record.rows.size());
        // Stricter than same_value: even two NaNs would have to agree in every bit.
        EXPECT_EQ(std::memcmp(single->record.rows.data(), grouped->record.rows.data(),
                              single->record.rows.size() * sizeof(crank_angle_values)),
                  0)
            << speeds[i];
        EXPECT_EQ(std::bit_cast<std::uint64_t>(single->record.net_work),
                  std::bit_cast<std::uint64_t>(grouped->record.net_work));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(single->record.half_cycle_work),
                  std::bit_cast<std::uint64_t>(grouped->record.half_cycle_work));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(single->regen_heat_new),
                  std::bit_cast<std::uint64_t>(grouped->regen_heat_new));
        // The 0 only fills the step number in a failure message.
        expect_bitwise_equal(single->state, grouped->state, 0);
    }
}

// A speed equal to the last wanted one still runs; only those above it give null. In a group the
// results keep the places of their speeds, so 4 and 5 Hz leave null entries while 2 and 3 Hz
// beside them are completed.
TEST(RecordedCycle, AbandonedAboveTheLastWantedSpeed)
{
    const helium_engine e;
    const std::atomic<std::int32_t> last_wanted{3};
    EXPECT_EQ(simulate_speed(4.0, e.deck, e.constants, default_max_cycles, &last_wanted), nullptr);
    constexpr double speeds[] = {2.0, 3.0, 4.0, 5.0};
    const auto passes = simulate_speeds(speeds, e.deck, e.constants, default_max_cycles, &last_wanted);
    EXPECT_NE(passes[0], nullptr);
    EXPECT_NE(passes[1], nullptr);
    EXPECT_EQ(passes[2], nullptr);
    EXPECT_EQ(passes[3], nullptr);
}

}  // namespace
}  // namespace stirling
