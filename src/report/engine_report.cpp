/*
 * Computes and writes the closing parts of the results. Calculation is kept apart from output: the
 * summary and the table rows are built as plain values first, and the two write functions only
 * turn such values into records.
 */
#include "report/engine_report.hpp"

#include "engine/engine_constants.hpp"

namespace stirling {

// Both volumes are divisors and must not be zero. The charge pressure is mass * gas constant * 293
// / volume in Pa, scaled by `atmosphere_psi` / 101300, less one atmosphere: 202600 Pa absolute
// gives exactly one `atmosphere_psi` gauge.
engine_report summarise_engine(const engine_report_inputs& v)
{
    engine_report e;
    e.max_volume = v.max_volume;
    e.min_volume = v.min_volume;
    e.compression_ratio = v.max_volume / v.min_volume;
    e.heater_volume = v.heater_volume;
    e.regen_void_volume = v.regen_void_volume;
    e.cooler_volume = v.cooler_volume;
    e.total_mass = v.total_mass;
    // Gauge pressure (psi) of the whole charge at 293 K in the largest volume.
    e.charge_gauge_psi =
        ((((v.gas_constant * v.total_mass) * 293) / v.max_volume) * atmosphere_psi) / 101300 - atmosphere_psi;
    return e;
}

void write_engine_report(file_unit& results, const engine_report& e)
{
    write_block<engine_report>(results, engine_report_block, e);
}

speed_table_values speed_table_row(double speed, double power, double efficiency, double average_pressure)
{
    // Power over angular speed, so 628.318 W at 10 Hz gives 10 N.m; speed must not be zero.
    const double torque = power / (speed * torque_two_pi);
    return {speed, power, efficiency, torque, average_pressure};
}

std::vector<speed_table_values> speed_table_rows(double speed, const speed_table& power_table,
                                                 const speed_table& efficiency_table,
                                                 const speed_table& pressure_table)
{
    std::vector<speed_table_values> rows;
    std::int32_t row_index = 1;
    double table_speed = 1.0;
    // The bound is strict: a speed of 4 gives rows for 1, 2 and 3 Hz, and 1 or less gives none.
    // The tables end at entry 500, so speed may be at most 501.
    while (speed > table_speed) {
        const auto i = static_cast<std::size_t>(row_index);
        rows.push_back(speed_table_row(table_speed, power_table[i], efficiency_table[i], pressure_table[i]));
        table_speed = table_speed + 1.0;
        row_index += 1;
    }
    return rows;
}

void write_speed_table(file_unit& results, std::span<const speed_table_values> rows)
{
    write_blank_record(results);
    write_blank_record(results);
    write_header_record(results, speed_table_header);
    for (const speed_table_values& row : rows) {
        write_speed_table_row(results, row);
    }
}

}  // namespace stirling
