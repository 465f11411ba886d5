// The engine report block and the speed table that close "results".
#pragma once

#include "recordio/file_unit.hpp"
#include "report/results_records.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace stirling {

// Entries 1 to 500 of a speed table; entry i belongs to the speed i Hz.
using speed_table = std::array<double, 501>;

// What the engine report is computed from: the last speed's recorded cycle
// and the engine's fixed volumes.
struct engine_report_inputs {
    double max_volume = 0.0;         // m3, of the last speed's recorded cycle
    double min_volume = 0.0;         // m3
    double total_mass = 0.0;         // kg
    double heater_volume = 0.0;      // m3
    double regen_void_volume = 0.0;  // m3
    double cooler_volume = 0.0;      // m3
    double gas_constant = 0.0;       // J/(kg K)
};

// The eight values of the engine report, in record order.
struct engine_report {
    double max_volume = 0.0;         // m3
    double min_volume = 0.0;         // m3
    double compression_ratio = 0.0;  // largest over smallest engine volume
    double heater_volume = 0.0;      // m3
    double regen_void_volume = 0.0;  // m3
    double cooler_volume = 0.0;      // m3
    double total_mass = 0.0;         // kg of working gas
    double charge_gauge_psi = 0.0;   // psi gauge, the charge at 293 K in the largest volume
};

inline constexpr std::size_t engine_report_records = 12;

// Records E1 to E12: what each holds, and which value its label names.
inline constexpr std::array<block_record<engine_report>, engine_report_records> engine_report_block{{
    {block_record_kind::blank},
    {block_record_kind::blank},
    {block_record_kind::value, "The maximum engine volume (m^3) = ", "max_volume_m3", "m^3", &engine_report::max_volume},
    {block_record_kind::value, "The minimum engine volume (m^3) = ", "min_volume_m3", "m^3", &engine_report::min_volume},
    {block_record_kind::value, "Compression ratio: (max. engine volume)/(min. engine volume) = ", "compression_ratio",
     "", &engine_report::compression_ratio},
    {block_record_kind::value, "The heater volume (m^3) = ", "heater_volume_m3", "m^3", &engine_report::heater_volume},
    {block_record_kind::value, "The regenerator void volume (m^3) = ", "regen_void_volume_m3", "m^3",
     &engine_report::regen_void_volume},
    {block_record_kind::value, "The cooler volume (m^3) = ", "cooler_volume_m3", "m^3", &engine_report::cooler_volume},
    {block_record_kind::value, "The mass of working gas in the engine (kg) = ", "gas_mass_kg", "kg",
     &engine_report::total_mass},
    {block_record_kind::value,
     "Assuming an ambient temp. of roughly 20 deg C, initially pressurize the engine to a gauge pressure (psi) of ",
     "charge_gauge_psi", "psi", &engine_report::charge_gauge_psi},
    {block_record_kind::blank},
    {block_record_kind::blank},
}};

// Compression ratio and charging pressure from the last speed's volumes.
engine_report summarise_engine(const engine_report_inputs& v);

// Writes records E1 to E12.
void write_engine_report(file_unit& results, const engine_report& e);

// One row of the speed table: the speed's power, efficiency and average
// pressure, and its torque, power / (speed * 6.28318).
speed_table_values speed_table_row(double speed, double power, double efficiency, double average_pressure);

// The rows of the speed table, 1 Hz up to one below `speed` (the sweep's
// speed at its end), each with its torque.
std::vector<speed_table_values> speed_table_rows(double speed, const speed_table& power_table,
                                                 const speed_table& efficiency_table,
                                                 const speed_table& pressure_table);

// Writes the two blank records, the header and one row per speed.
void write_speed_table(file_unit& results, std::span<const speed_table_values> rows);

}  // namespace stirling
