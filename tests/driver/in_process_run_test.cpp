// The run inside a host process: the sweep's values, and chosen speeds'
// values equal to the sweep's for its whole speeds.
#include "driver/in_process_run.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace stirling {
namespace {

input_deck three_speed_deck()
{
    const int folder = ::open(testing::fixture_path("fixtures/decks").c_str(), O_RDONLY | O_DIRECTORY);
    const input_deck deck = read_deck_file(folder, "three-speed-air.deck");
    ::close(folder);
    return deck;
}

in_process_options with_threads(int threads, std::int32_t max_cycles = default_max_cycles)
{
    in_process_options options;
    options.sweep.thread_count = threads;
    options.sweep.max_cycles = max_cycles;
    return options;
}

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

void expect_same_document(const results_document& a, const results_document& b)
{
    EXPECT_TRUE(same_bits(a.rows, b.rows));
    EXPECT_EQ(a.row_counts, b.row_counts);
    EXPECT_TRUE(same_bits(a.summaries, b.summaries));
    EXPECT_TRUE(same_bits(a.speed_table, b.speed_table));
    EXPECT_EQ(std::memcmp(&a.engine, &b.engine, sizeof(engine_report)), 0);
}

TEST(InProcessRun, ChosenWholeSpeedsGiveTheSweepsValuesBitForBit)
{
    const input_deck deck = three_speed_deck();
    const in_process_run sweep = run_in_process(deck, with_threads(1));
    ASSERT_EQ(sweep.document.summaries.size(), 3u);
    // Out of order, on as many threads as can help; the fastest speed
    // chosen is the sweep's last, so the engine report is the sweep's too.
    const std::vector<double> speeds = {3.0, 1.0, 2.0};
    const in_process_run chosen = run_speeds_in_process(deck, speeds, with_threads(INT_MAX));
    expect_same_document(chosen.document, sweep.document);
    EXPECT_EQ(chosen.notices, sweep.notices);

    // One speed alone: its rows, summary and table row as in the sweep.
    const std::vector<double> middle = {2.0};
    const in_process_run one = run_speeds_in_process(deck, middle, with_threads(1));
    ASSERT_EQ(one.document.summaries.size(), 1u);
    EXPECT_EQ(std::memcmp(&one.document.summaries[0], &sweep.document.summaries[1], sizeof(speed_summary)), 0);
    EXPECT_EQ(std::memcmp(&one.document.speed_table[0], &sweep.document.speed_table[1], sizeof(speed_table_values)),
              0);
    EXPECT_EQ(std::memcmp(one.document.rows.data(), sweep.document.rows.data() + 361, 361 * sizeof(crank_angle_values)),
              0);
}

TEST(InProcessRun, AHugeThreadCountFinishesWithOneThreadsValues)
{
    // 16 * 134217728 overflowed an int once (the program's run is tried with
    // INT_MAX threads in the sweep's tests).
    const input_deck deck = three_speed_deck();
    const in_process_run one = run_in_process(deck, with_threads(1));
    const in_process_run many = run_in_process(deck, with_threads(134217728));
    expect_same_document(many.document, one.document);
}

TEST(InProcessRun, ChosenSpeedsThatDoNotSettleAreNamedInAscendingOrder)
{
    const input_deck deck = three_speed_deck();
    const std::vector<double> speeds = {2.5, 1.0};
    const in_process_run run = run_speeds_in_process(deck, speeds, with_threads(2, 2));
    EXPECT_EQ(run.unsettled_speeds, (std::vector<double>{1.0, 2.5}));
    ASSERT_EQ(run.notices.size(), 2u);
    EXPECT_EQ(run.notices[1],
              "at an engine frequency (Hz) of 2.5 the cycle did not settle within 2 cycles; the next cycle is "
              "reported as it is");
    EXPECT_EQ(run.document.row_counts, (std::vector<std::size_t>{361, 361}));
}

TEST(InProcessRun, ManyItemsGiveEachItemsRunAloneAndARefusedItemOnlyItsReason)
{
    const input_deck deck = three_speed_deck();
    input_deck hotter = deck;
    hotter.heater_temp = 900.0;
    const std::vector<many_item> items = {
        {deck, {3.0, 2.5}},
        {hotter, {0.0}},  // refused: takes nothing from the others
        {hotter, {3.0}},
        {deck, {2.5}},
    };
    many_options options;
    options.thread_count = 2;
    options.max_cycles = 2;  // cut off: every speed unsettled, named in its own item
    const std::vector<many_result> results = run_many_in_process(items, options);
    ASSERT_EQ(results.size(), items.size());
    EXPECT_EQ(results[1].error, "the speed 0. Hz is not above 0 and at most 500. Hz");
    EXPECT_TRUE(results[1].run.document.rows.empty());
    for (const std::size_t i : {0u, 2u, 3u}) {
        SCOPED_TRACE(i);
        const in_process_run alone = run_speeds_in_process(items[i].deck, items[i].speeds, with_threads(1, 2));
        EXPECT_TRUE(results[i].error.empty());
        expect_same_document(results[i].run.document, alone.document);
        EXPECT_EQ(results[i].run.notices, alone.notices);
        EXPECT_EQ(results[i].run.unsettled_speeds, alone.unsettled_speeds);
        EXPECT_EQ(std::memcmp(&results[i].run.document.deck.heater_temp, &items[i].deck.heater_temp, sizeof(double)),
                  0);
    }
    EXPECT_EQ(results[0].run.unsettled_speeds, (std::vector<double>{2.5, 3.0}));
}

}  // namespace
}  // namespace stirling
