// The cost of writing the report: a crank-angle row is 16 fixed-point
// fields, and a run writes 361 of them per speed.
#include "recordio/field_editors.hpp"
#include "report/results_records.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace stirling;

void BM_CrankAngleRowText(benchmark::State& state)
{
    crank_angle_values row{137.0009, 0.003805, 712.2168, 248.1337, 0.00023886786, 0.00062163891, 0.0001386820,
                           0.0001257424,  4121833.77, 4107020.41,  4114960.8,    81.52843,      -9.61311,
                           52.70113,      0.0003984,  61.02551};
    for (auto _ : state) {
        row[0] += 1e-3;  // a new value each time
        benchmark::DoNotOptimize(crank_angle_row_text(row));
    }
}
BENCHMARK(BM_CrankAngleRowText);

void BM_EditFixed(benchmark::State& state)
{
    double value = 4121833.771234;
    for (auto _ : state) {
        value += 0.001;
        benchmark::DoNotOptimize(edit_fixed(value, 22, 3));
    }
}
BENCHMARK(BM_EditFixed);

}  // namespace
