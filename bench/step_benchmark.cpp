// The cost of one time step against its floor, the elementary-function
// calls no step can avoid: the sine and cosine of the two crank angles and
// the two successive powers of the tube flow law for both tube banks. Four
// speeds stepped together make these one eight-lane sine-cosine call and two
// eight-lane power calls per four steps; one speed alone makes them two-lane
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

// The stepping loop as the sweep runs it: four speeds stepped together, each
// step the new state, its circuit evaluation, work, heat and pumping terms
// and the shift.
void BM_TimeStep(benchmark::State& state)
{
    settled_engine first(40.0);
    settled_engine second(41.0);
    settled_engine third(42.0);
    settled_engine fourth(43.0);
    time_stepping* passes[] = {&first.stepping, &second.stepping, &third.stepping, &fourth.stepping};
    for (auto _ : state) {
        run_plain_steps_group(passes, 4, steps_per_iteration / 4);
    }
    benchmark::DoNotOptimize(first.stepping.state);
    benchmark::DoNotOptimize(fourth.stepping.state);
    count_steps(state);
}
BENCHMARK(BM_TimeStep);

// Two speeds stepped together, four-lane calls.
void BM_TimeStepTwoSpeeds(benchmark::State& state)
{
    settled_engine first(40.0);
    settled_engine second(41.0);
    time_stepping* passes[] = {&first.stepping, &second.stepping};
    for (auto _ : state) {
        run_plain_steps_group(passes, 2, steps_per_iteration / 2);
    }
    benchmark::DoNotOptimize(first.stepping.state);
    benchmark::DoNotOptimize(second.stepping.state);
    count_steps(state);
}
BENCHMARK(BM_TimeStepTwoSpeeds);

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

// The floor of the loop as the sweep runs it: for each four steps (one of
// each speed) one eight-lane sine-cosine call and two eight-lane power calls,
// on the arguments a step meets: crank angles advancing by one step, the
// pressure differences of a settled cycle moved by this step's volumes.
void BM_StepFloorMathCalls(benchmark::State& state)
{
    const settled_engine engines[] = {settled_engine(40.0), settled_engine(41.0), settled_engine(42.0),
                                       settled_engine(43.0)};
    const double phase_angle = engines[0].deck.phase_angle;
    const double phase_offset = engines[0].constants.phase_offset;
    double time = engines[0].stepping.state.time;
    double_octet base_difference;
    double_octet root_exponent;
    double_octet outer_exponent;
    for (int i = 0; i < 4; ++i) {
        const gas_state& settled = engines[i].stepping.state;
        base_difference.pair[i] = double_pair{std::fabs(settled.dead_pressure - settled.exp_pressure),
                                              std::fabs(settled.dead_pressure - settled.comp_pressure)};
        root_exponent.pair[i] = double_pair{1 / 9.0, 1 / 9.0};
        outer_exponent.pair[i] = double_pair{5.0, 5.0};
    }
    for (auto _ : state) {
        for (long step = 0; step < steps_per_iteration / 4; ++step) {
            time = time + 1e-6;
            double_octet angle;
            for (int i = 0; i < 4; ++i) {
                const double omega = (40.0 + i) * crank_two_pi;
                angle.pair[i] = double_pair{(omega * time + phase_angle) + phase_offset, omega * time + phase_offset};
            }
            double_octet sine;
            double_octet cosine;
            sine_cosine(angle, sine, cosine);
            double_octet difference;
            for (int i = 0; i < 4; ++i) {
                difference.pair[i] = base_difference.pair[i] + sine.pair[i];
            }
            const double_octet root = power(difference, root_exponent);
            const double_octet magnitude = power(root, outer_exponent);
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
