// The cost of one time step against its floor, the elementary-function
// calls no step can avoid: the sine and cosine of the two crank angles and
// the two pairs of successive powers of the tube flow law.
//
//   build/release/bench/stirling_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// The counter "step" is the time of one step.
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

// The floor: two sincos calls and two pairs of successive powers per step,
// on the arguments a step meets: crank angles advancing by one step, the
// pressure differences of a settled cycle moved by this step's volumes.
void BM_StepFloorMathCalls(benchmark::State& state)
{
    const settled_engine engine(40.0);
    const time_stepping& t = engine.stepping;
    double time = t.state.time;
    const double omega = 40.0 * crank_two_pi;
    const double heater_dp = std::fabs(t.state.dead_pressure - t.state.exp_pressure);
    const double cooler_dp = std::fabs(t.state.dead_pressure - t.state.comp_pressure);
    for (auto _ : state) {
        for (long i = 0; i < steps_per_iteration; ++i) {
            time = time + 1e-6;
            double sin_exp = 0.0;
            double cos_exp = 0.0;
            double sin_comp = 0.0;
            double cos_comp = 0.0;
            sine_cosine((omega * time + engine.deck.phase_angle) + engine.constants.phase_offset, sin_exp, cos_exp);
            sine_cosine(omega * time + engine.constants.phase_offset, sin_comp, cos_comp);
            const double heater_root = std::pow(heater_dp + sin_exp, 1 / 9.0);
            const double cooler_root = std::pow(cooler_dp + sin_comp, 1 / 9.0);
            const double heater = std::pow(heater_root, 5.0);
            const double cooler = std::pow(cooler_root, 5.0);
            benchmark::DoNotOptimize(cos_exp);
            benchmark::DoNotOptimize(cos_comp);
            benchmark::DoNotOptimize(heater);
            benchmark::DoNotOptimize(cooler);
        }
    }
    count_steps(state);
}
BENCHMARK(BM_StepFloorMathCalls);

}  // namespace
