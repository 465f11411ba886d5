// The cost of one time step against its floor, the elementary-function
// calls no step can avoid: the sine and cosine of the two crank angles and
// the two successive powers of the tube flow law for both tube banks. Two
// speeds stepped together make these one four-lane sine-cosine call and two
// four-lane power calls per pair of steps; one speed alone makes them two-lane
// calls.
//
//   build/release/bench/stirling_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// The counter "step" is the time of one step.
#include "engine/elementary_functions.hpp"
#include "engine/engine_constants.hpp"
#include "simulation/time_stepping.hpp"
#include "support/decks.hpp"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

using namespace stirling;

constexpr long steps_per_iteration = 1000;

void count_steps(benchmark::State& state)
{
    state.counters["step"] = benchmark::Counter(static_cast<double>(steps_per_iteration),
                                                benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
}

// The helium engine after a few cycles at `speed`: a realistic, settled
// state with flows both ways through every tube bank.
struct settled_engine {
    input_deck deck = testing::converted(testing::helium_deck());
    engine_constants constants = derive_engine_constants(deck);
    time_stepping stepping;

    explicit settled_engine(double speed)
    {
        build_start_state(stepping, speed, deck, constants);
        reset_time_stepping(stepping, speed);
        run_plain_steps(stepping, 200000);
    }
};

// The stepping loop as the sweep runs it: two speeds stepped together, each
// step the new state, its circuit evaluation, work, heat and pumping terms
// and the shift.
void BM_TimeStep(benchmark::State& state)
{
    settled_engine first(40.0);
    settled_engine second(41.0);
    for (auto _ : state) {
        run_plain_steps_pair(first.stepping, second.stepping, steps_per_iteration / 2);
    }
    benchmark::DoNotOptimize(first.stepping.state);
    benchmark::DoNotOptimize(second.stepping.state);
    count_steps(state);
}
BENCHMARK(BM_TimeStep);

// The loop with a single speed: each step waits for the last one's flows.
void BM_TimeStepOneSpeed(benchmark::State& state)
{
    settled_engine engine(40.0);
    for (auto _ : state) {
        run_plain_steps(engine.stepping, steps_per_iteration);
    }
    benchmark::DoNotOptimize(engine.stepping.state);
    count_steps(state);
}
BENCHMARK(BM_TimeStepOneSpeed);

// The step written out as stated, evaluating the piston volumes twice.
void BM_TimeStepStatedForm(benchmark::State& state)
{
    settled_engine engine(40.0);
    for (auto _ : state) {
        for (long i = 0; i < steps_per_iteration; ++i) {
            advance_time_step_reference(engine.stepping);
            shift_time_step(engine.stepping);
        }
    }
    benchmark::DoNotOptimize(engine.stepping.state);
    count_steps(state);
}
BENCHMARK(BM_TimeStepStatedForm);

// The floor of the loop as the sweep runs it: for each pair of steps (one
// of each speed) one four-lane sine-cosine call and two four-lane power
// calls, on the arguments a step meets: crank angles advancing by one step,
// the pressure differences of a settled cycle moved by this step's volumes.
void BM_StepFloorMathCalls(benchmark::State& state)
{
    const settled_engine first(40.0);
    const settled_engine second(41.0);
    const double phase_angle = first.deck.phase_angle;
    const double phase_offset = first.constants.phase_offset;
    const double omega_first = 40.0 * crank_two_pi;
    const double omega_second = 41.0 * crank_two_pi;
    double time = first.stepping.state.time;
    const auto difference = [](const time_stepping& t) {
        return double_pair{std::fabs(t.state.dead_pressure - t.state.exp_pressure),
                           std::fabs(t.state.dead_pressure - t.state.comp_pressure)};
    };
    const double_quad base_difference{difference(first.stepping), difference(second.stepping)};
    const double_quad root_exponent{double_pair{1 / 9.0, 1 / 9.0}, double_pair{1 / 9.0, 1 / 9.0}};
    const double_quad outer_exponent{double_pair{5.0, 5.0}, double_pair{5.0, 5.0}};
    for (auto _ : state) {
        for (long i = 0; i < steps_per_iteration / 2; ++i) {
            time = time + 1e-6;
            const double_quad angle{
                double_pair{(omega_first * time + phase_angle) + phase_offset, omega_first * time + phase_offset},
                double_pair{(omega_second * time + phase_angle) + phase_offset, omega_second * time + phase_offset}};
            double_quad sine;
            double_quad cosine;
            sine_cosine(angle, sine, cosine);
            const double_quad root = power(
                double_quad{base_difference.low + sine.low, base_difference.high + sine.high}, root_exponent);
            const double_quad magnitude = power(root, outer_exponent);
            benchmark::DoNotOptimize(cosine);
            benchmark::DoNotOptimize(magnitude);
        }
    }
    count_steps(state);
}
BENCHMARK(BM_StepFloorMathCalls);

// The floor of one speed alone: one two-lane sine-cosine call and two
// two-lane power calls per step.
void BM_StepFloorMathCallsOneSpeed(benchmark::State& state)
{
    const settled_engine engine(40.0);
    const double phase_angle = engine.deck.phase_angle;
    const double phase_offset = engine.constants.phase_offset;
    const double omega = 40.0 * crank_two_pi;
    const gas_state& settled = engine.stepping.state;
    double time = settled.time;
    const double_pair base_difference{std::fabs(settled.dead_pressure - settled.exp_pressure),
                                      std::fabs(settled.dead_pressure - settled.comp_pressure)};
    for (auto _ : state) {
        for (long i = 0; i < steps_per_iteration; ++i) {
            time = time + 1e-6;
            double_pair sine;
            double_pair cosine;
            sine_cosine(double_pair{(omega * time + phase_angle) + phase_offset, omega * time + phase_offset}, sine,
                        cosine);
            const double_pair root = power(base_difference + sine, double_pair{1 / 9.0, 1 / 9.0});
            const double_pair magnitude = power(root, double_pair{5.0, 5.0});
            benchmark::DoNotOptimize(cosine);
            benchmark::DoNotOptimize(magnitude);
        }
    }
    count_steps(state);
}
BENCHMARK(BM_StepFloorMathCallsOneSpeed);

}  // namespace
