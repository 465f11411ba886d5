// The engine report block and the speed table that close "results".
#pragma once

#include "recordio/file_unit.hpp"

#include <array>
#include <cstdint>

namespace stirling {

// Entries 1 to 500 of a speed table; entry i belongs to the speed i Hz.
using speed_table = std::array<double, 501>;

struct engine_report_values {
    double speed = 0.0;  // Hz, one more than the last simulated speed
    const speed_table* power_table = nullptr;       // W
    const speed_table* efficiency_table = nullptr;  // %
    const speed_table* pressure_table = nullptr;    // Pa
    double max_volume = 0.0;         // m3, of the last speed's recorded cycle
    double min_volume = 0.0;         // m3
    double total_mass = 0.0;         // kg
    double heater_volume = 0.0;      // m3
    double regen_void_volume = 0.0;  // m3
    double cooler_volume = 0.0;      // m3
    double gas_constant = 0.0;       // J/(kg K)
};

void write_engine_report(file_unit& results, const engine_report_values& v);

}  // namespace stirling
