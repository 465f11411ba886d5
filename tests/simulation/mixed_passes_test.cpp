// Passes of different decks stepped together: each gives what it gives
// alone, whatever it shares its lanes and threads with, and a stop ends
// every one of them within moments.
#include "simulation/mixed_passes.hpp"
#include "simulation/speed_sweep.hpp"
#include "support/decks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

namespace stirling {
namespace {

using testing::helium_deck;

struct engine {
    input_deck deck;
    engine_constants constants;

    explicit engine(input_deck as_read) : deck(testing::converted(as_read)), constants(derive_engine_constants(deck))
    {
    }
};

// The helium engine with its heater barely above the cooler: no power at
// any speed, so its sweep ends at the first one.
input_deck warm_heater_deck()
{
    input_deck d = helium_deck();
    d.heater_temp = 330.0;
    return d;
}

// Equal regenerator end temperatures: every state after the start is NaN.
input_deck nan_deck()
{
    input_deck d = helium_deck();
    d.heater_temp = d.cooler_temp;
    d.regen_hot_drop = 0.0;
    d.regen_cold_rise = 0.0;
    return d;
}

// Bit for bit, any NaN equal to any other: a NaN's sign and payload depend
// on the order the compiler puts a commutative operation's operands in, and
// no output can tell NaNs apart (they all print as "NaN").
bool same_value(double a, double b)
{
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b));
}

template <typename T>
bool same_values(const T& a, const T& b)
{
    static_assert(sizeof(T) % sizeof(double) == 0);
    double da[sizeof(T) / sizeof(double)];
    double db[sizeof(T) / sizeof(double)];
    std::memcpy(da, &a, sizeof a);
    std::memcpy(db, &b, sizeof b);
    return std::equal(std::begin(da), std::end(da), std::begin(db), same_value);
}

// Everything a finished pass hands on.
void expect_same_pass(const time_stepping& alone, const time_stepping& mixed, const std::string& what)
{
    EXPECT_EQ(alone.outcome, mixed.outcome) << what;
    EXPECT_EQ(alone.settled_cycle, mixed.settled_cycle) << what;
    ASSERT_EQ(alone.record.rows.size(), mixed.record.rows.size()) << what;
    for (std::size_t row = 0; row < alone.record.rows.size(); ++row) {
        ASSERT_TRUE(same_values(alone.record.rows[row], mixed.record.rows[row])) << what << ", row " << row;
    }
    const speed_results a = pass_results(alone);
    const speed_results m = pass_results(mixed);
    EXPECT_TRUE(same_values(a, m)) << what;
    EXPECT_TRUE(same_values(summary_inputs(alone, a), summary_inputs(mixed, m))) << what;
    EXPECT_TRUE(same_value(alone.record.max_volume, mixed.record.max_volume)) << what;
    EXPECT_TRUE(same_value(alone.record.min_volume, mixed.record.min_volume)) << what;
    EXPECT_TRUE(same_value(alone.total_mass, mixed.total_mass)) << what;
}

class MixedPasses : public ::testing::TestWithParam<int> {};

TEST_P(MixedPasses, EachPassIsWhatItIsAlone)
{
    const engine helium(helium_deck());
    const engine warm(warm_heater_deck());
    const engine nan(nan_deck());
    // More passes than lanes, of three engines, ending at very different
    // times (10 Hz steps ten times as long a cycle as 100 Hz), one cut
    // off at its cycle limit, one whose power is negative, one all NaN.
    const std::vector<pass_request> requests = {
        {100.0, &helium.deck, &helium.constants, default_max_cycles},
        {50.0, &warm.deck, &warm.constants, default_max_cycles},
        {10.0, &helium.deck, &helium.constants, default_max_cycles},
        {60.0, &nan.deck, &nan.constants, default_max_cycles},
        {41.67, &helium.deck, &helium.constants, default_max_cycles},
        {30.0, &helium.deck, &helium.constants, 2},
        {100.0, &warm.deck, &warm.constants, default_max_cycles},
    };
    mixed_passes_options options;
    options.thread_count = GetParam();
    const auto mixed = simulate_mixed_passes(requests, options);

    ASSERT_EQ(mixed.size(), requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const pass_request& r = requests[i];
        const auto alone = simulate_speed(r.speed, *r.deck, *r.constants, r.max_cycles);
        ASSERT_NE(mixed[i], nullptr);
        expect_same_pass(*alone, *mixed[i], "request " + std::to_string(i));
    }
    // The cases are what they are meant to be.
    EXPECT_LT(pass_results(*mixed[1]).power, 0.0);
    EXPECT_EQ(mixed[3]->outcome, settle_outcome::measure_nan);
    EXPECT_TRUE(std::isnan(pass_results(*mixed[3]).power));
    EXPECT_EQ(mixed[5]->outcome, settle_outcome::cycle_limit);
    EXPECT_GT(mixed[2]->settled_cycle, 1);
}

INSTANTIATE_TEST_SUITE_P(Threads, MixedPasses, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                             return std::to_string(param_info.param) + "Threads";
                         });

TEST(MixedPasses, NoRequestNoPass)
{
    EXPECT_TRUE(simulate_mixed_passes({}, {}).empty());
}

struct stop {};

TEST(MixedPasses, AnExceptionWhileWaitingStopsEveryLaneWithinMoments)
{
    // Six passes at 0.01 Hz, whose cycle is 100 million steps (about ten
    // seconds in four lanes): only the periodic look at the stop flag ends
    // them before their first cycle boundary. The first look throws; the
    // lanes refilled after it start no new pass.
    const engine helium(helium_deck());
    const engine warm(warm_heater_deck());
    std::vector<pass_request> requests;
    for (int i = 0; i < 6; ++i) {
        const engine& e = i % 2 == 0 ? helium : warm;
        requests.push_back({0.01 + 0.001 * i, &e.deck, &e.constants, default_max_cycles});
    }
    for (const int threads : {1, 2}) {
        mixed_passes_options options;
        options.thread_count = threads;
        int waits = 0;
        options.while_waiting = [&] {
            ++waits;
            throw stop{};
        };
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(simulate_mixed_passes(requests, options), stop);
        EXPECT_EQ(waits, 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << threads << " threads";
    }
}

}  // namespace
}  // namespace stirling
