#include "report/engine_report.hpp"

#include "engine/engine_constants.hpp"
#include "report/results_records.hpp"

namespace stirling {

void write_engine_report(file_unit& results, const engine_report_values& v)
{
    const double compression_ratio = v.max_volume / v.min_volume;
    // Gauge pressure (psi) of the whole charge at 293 K in the largest volume.
    const double charge_gauge_psi =
        ((((v.gas_constant * v.total_mass) * 293) / v.max_volume) * atmosphere_psi) / 101300 - atmosphere_psi;

    write_blank_record(results);
    write_blank_record(results);
    write_labelled_value(results, "The maximum engine volume (m^3) = ", v.max_volume);
    write_labelled_value(results, "The minimum engine volume (m^3) = ", v.min_volume);
    write_labelled_value(results, "Compression ratio: (max. engine volume)/(min. engine volume) = ",
                         compression_ratio);
    write_labelled_value(results, "The heater volume (m^3) = ", v.heater_volume);
    write_labelled_value(results, "The regenerator void volume (m^3) = ", v.regen_void_volume);
    write_labelled_value(results, "The cooler volume (m^3) = ", v.cooler_volume);
    write_labelled_value(results, "The mass of working gas in the engine (kg) = ", v.total_mass);
    write_labelled_value(results,
                         "Assuming an ambient temp. of roughly 20 deg C, initially pressurize the engine to a "
                         "gauge pressure (psi) of ",
                         charge_gauge_psi);
    write_blank_record(results);
    write_blank_record(results);

    std::int32_t row_index = 1;
    double table_speed = 1.0;
    write_blank_record(results);
    write_blank_record(results);
    write_header_record(results, speed_table_header);
    while (v.speed > table_speed) {
        const auto i = static_cast<std::size_t>(row_index);
        const double power = (*v.power_table)[i];
        const double torque = power / (table_speed * torque_two_pi);
        write_speed_table_row(results,
                              {table_speed, power, (*v.efficiency_table)[i], torque, (*v.pressure_table)[i]});
        table_speed = table_speed + 1.0;
        row_index += 1;
    }
}

}  // namespace stirling
