// stirling-sim: reads the engine deck "input" in the working directory and
// writes the report "results" beside it. No arguments, no configuration.
#include "driver/run_driver.hpp"
#include "simulation/speed_sweep.hpp"

int main()
{
    stirling::run_options options;
    options.thread_count = stirling::available_cpu_count();
    return stirling::run_stirling(options);
}
