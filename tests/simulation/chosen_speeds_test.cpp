// Chosen speeds: any speeds in (0, 500] Hz simulated alone from their start
// state on worker threads, and how many threads can help at all.
#include "simulation/speed_sweep.hpp"
#include "support/decks.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace stirling {
namespace {

using testing::helium_engine;

// The row counts are compared first, so memcmp stays within both arrays. Comparing bytes demands
// the very same doubles, with no tolerance.
bool same_rows(const time_stepping& a, const time_stepping& b)
{
    return a.record.rows.size() == b.record.rows.size() &&
           std::memcmp(a.record.rows.data(), b.record.rows.data(),
                       a.record.rows.size() * sizeof(crank_angle_values)) == 0;
}

TEST(ChosenSpeeds, ComeBackAscendingWithEachSpeedsPassAsAlone)
{
    // Five speeds in two groups on two threads, given out of order, a
    // fraction among them.
    const helium_engine e;
    // Speeds are grouped by fours, as the thread cases below show (4 speeds use one thread, 5 use
    // two), so five are the fewest that give a second thread work.
    const std::vector<double> speeds = {42.0, 3.0, 41.67, 41.0, 2.0};
    chosen_speeds_options options;
    options.thread_count = 2;
    std::vector<double> handed_over;
    options.on_pass = [&](const time_stepping& pass, const speed_results& r) {
        // The vector grows without a lock, so the test depends on on_pass calls not overlapping.
        handed_over.push_back(pass.speed);
        EXPECT_EQ(r.power, pass_results(pass).power);
    };
    const std::vector<chosen_pass> passes = simulate_chosen_speeds(speeds, e.deck, e.constants, options);

    ASSERT_EQ(passes.size(), speeds.size());
    // Only the number of calls is checked; the order in which passes are handed over is left open,
    // unlike that of the returned list.
    EXPECT_EQ(handed_over.size(), speeds.size());
    const std::vector<double> ascending = {2.0, 3.0, 41.0, 41.67, 42.0};
    for (std::size_t i = 0; i < passes.size(); ++i) {
        const time_stepping& pass = *passes[i].pass;
        EXPECT_EQ(pass.speed, ascending[i]);
        // The same speed run by itself must give the same bytes, which shows that neither the
        // neighbours in a group nor the thread count influence a pass.
        const auto alone = simulate_speed(pass.speed, e.deck, e.constants, default_max_cycles);
        const speed_results alone_results = pass_results(*alone);
        EXPECT_TRUE(same_rows(pass, *alone)) << pass.speed;
        EXPECT_EQ(std::memcmp(&passes[i].results, &alone_results, sizeof(speed_results)), 0) << pass.speed;
    }

    // The fraction: a start row and 360 degree rows, the last at 360 degrees
    // or within one step beyond, and a power between its whole neighbours'.
    const time_stepping& fraction = *passes[3].pass;
    EXPECT_EQ(fraction.outcome, settle_outcome::settled);
    ASSERT_EQ(fraction.record.rows.size(), 361u);
    EXPECT_LT(fraction.record.rows.front()[0], 1.0);
    EXPECT_GE(fraction.record.rows.back()[0], 360.0);
    // One step is a microsecond, in which 41.67 Hz turns 41.67 * 360 * 1e-6, about 0.015 degrees.
    // The 1e-9 allows for rounding.
    EXPECT_LT(fraction.record.rows.back()[0], 360.0 + 41.67 * 360 * 1e-6 + 1e-9);
    const double power = passes[3].results.power;
    const double below = passes[2].results.power;
    const double above = passes[4].results.power;
    EXPECT_TRUE(std::isfinite(power));
    // Using min and max keeps the check independent of whether power rises or falls between 41 and
    // 42 Hz.
    EXPECT_GT(power, std::min(below, above));
    EXPECT_LT(power, std::max(below, above));
}

// One list that must be refused. The message is a fragment to be found in the exception's text,
// not the whole of it.
struct refused_speeds {
    const char* name;
    std::vector<double> speeds;
    std::string message;
};

// GoogleTest finds this by the argument's type and prints the case's name instead of its raw
// bytes.
void PrintTo(const refused_speeds& c, std::ostream* out)
{
    *out << c.name;
}

class ChosenSpeedsRefused : public ::testing::TestWithParam<refused_speeds> {};

TEST_P(ChosenSpeedsRefused, BeforeAnythingRuns)
{
    try {
        // The check is called directly, so no deck is needed and no speed is simulated.
        check_chosen_speeds(GetParam().speeds);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& refused) {
        EXPECT_NE(std::string(refused.what()).find(GetParam().message), std::string::npos) << refused.what();
    }
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Both zeros are outside the range and keep their sign in the message. One bad speed is enough to
// refuse a list, as with 100.0 and 0.0, and a repeated speed is found even when another stands
// between.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChosenSpeedsRefused,
    ::testing::Values(refused_speeds{"None", {}, "no speed"},
                      refused_speeds{"Zero", {100.0, 0.0}, "the speed 0. Hz"},
                      refused_speeds{"NegativeZero", {-0.0}, "the speed -0. Hz"},
                      refused_speeds{"Negative", {-5.0}, "the speed -5. Hz"},
                      refused_speeds{"AboveTheLimit", {500.5}, "the speed 500.5 Hz"},
                      refused_speeds{"NaN", {nan}, "the speed NaN Hz"},
                      refused_speeds{"Infinite", {inf}, "the speed +Inf Hz"},
                      refused_speeds{"Twice", {1.0, 41.67, 1.0}, "the speed 1. Hz is given twice"}),
    [](const ::testing::TestParamInfo<refused_speeds>& param_info) { return std::string(param_info.param.name); });

TEST(ChosenSpeeds, TheWholeRangeIsTaken)
{
    // The range is open at zero and closed at 500: the smallest positive double is accepted, and
    // so is 500 itself.
    const std::vector<double> speeds = {std::numeric_limits<double>::denorm_min(), 0.01, 41.67, 500.0};
    EXPECT_NO_THROW(check_chosen_speeds(speeds));
}

// Not derived from std::exception, so the test shows that an exception of an arbitrary type
// reaches the caller unchanged.
struct interrupted {};

TEST(ChosenSpeeds, AnExceptionWhileWaitingStopsEvenOneSlowSpeed)
{
    // At 0.01 Hz a cycle is 100 million steps: only the periodic look at the
    // last wanted speed ends it before its first cycle boundary.
    const helium_engine e;
    chosen_speeds_options options;
    options.thread_count = 1;
    int waits = 0;
    options.while_waiting = [&] {
        ++waits;
        throw interrupted{};
    };
    // Both speeds are slow, so neither can finish quickly and hide a stop that does not work: even
    // 0.02 Hz needs 50 million steps for a cycle.
    const std::vector<double> speeds = {0.01, 0.02};
    EXPECT_THROW(simulate_chosen_speeds(speeds, e.deck, e.constants, options), interrupted);
    // After the callback has thrown it must not be called again while the worker is being stopped.
    EXPECT_EQ(waits, 1);
}

struct thread_case {
    int requested;
    std::int64_t speed_count;
    // One thread for every four speeds, rounded up, but no more than requested and at least 1: 500
    // speeds give 125, 5 give 2.
    int expected_before_cpus;  // the cap from the speeds alone
};

void PrintTo(const thread_case& c, std::ostream* out)
{
    *out << c.requested << " threads asked for " << c.speed_count << " speeds";
}

class UsefulThreads : public ::testing::TestWithParam<thread_case> {};

TEST_P(UsefulThreads, AreCappedByTheSpeedGroupsAndTheCpus)
{
    const thread_case c = GetParam();
    // The machine's CPU count is applied here, so the table holds on any machine; with 2 CPUs the
    // first case expects 2, not 125.
    EXPECT_EQ(useful_thread_count(c.requested, c.speed_count),
              std::max(1, std::min(c.expected_before_cpus, available_cpu_count())));
}

// Requests of zero or less, and an empty list of speeds, still give one thread.
INSTANTIATE_TEST_SUITE_P(Cases, UsefulThreads,
                         ::testing::Values(thread_case{INT_MAX, 500, 125}, thread_case{134217728, 500, 125},
                                           thread_case{3, 500, 3}, thread_case{8, 1, 1}, thread_case{8, 4, 1},
                                           thread_case{8, 5, 2}, thread_case{0, 500, 1},
                                           thread_case{-7, 500, 1}, thread_case{INT_MAX, 0, 1}),
                         [](const ::testing::TestParamInfo<thread_case>& param_info) {
                             // A test name may not contain a minus sign, so -7 threads for 500
                             // speeds becomes "Minus7For500".
                             const thread_case& c = param_info.param;
                             return (c.requested < 0 ? "Minus" + std::to_string(-c.requested)
                                                     : std::to_string(c.requested)) +
                                    "For" + std::to_string(c.speed_count);
                         });

}  // namespace
}  // namespace stirling
