#include "report/speed_summary.hpp"

#include "report/results_records.hpp"

namespace stirling {

void write_speed_summary(file_unit& results, const speed_summary_values& v)
{
    const double regen_power = v.regen_heat_new * v.speed;
    const double cooler_power = v.cooler_heat_new * v.speed;
    const double pumping_power = v.speed * v.pumping_loss;
    const double net_work_sum = v.exp_work + v.comp_work;
    const double second_half_work = v.net_work - v.half_cycle_work;

    write_blank_record(results);
    write_blank_record(results);
    write_labelled_value(results, "Engine speed (Hz) = ", v.speed);
    write_labelled_value(results, "Output power (W) = ", v.power);
    write_labelled_value(results, "Heat into heater (W) = ", v.heater_power);
    write_labelled_value(results, "Heat to regenerator (W) = ", regen_power);
    write_labelled_value(results, "Heat removal from cooler (W) = ", cooler_power);
    write_labelled_value(results, "Approximate Pumping loss (W) = ", pumping_power);
    write_labelled_value(results, "Thermal efficiency (%) = ", v.efficiency);
    write_labelled_value(results, "The average engine pressure (Pa) = ", v.average_pressure);
    write_blank_record(results);
    write_labelled_value(results, "The exp space work per cycle (J) = ", v.exp_work);
    write_labelled_value(results, "The comp space work per cycle (J) = ", v.comp_work);
    write_labelled_value(results, "The net work per cycle (J) = ", net_work_sum);
    write_blank_record(results);
    write_text_record(results, "Assuming there is no pressurized buffer space:");
    write_blank_record(results);
    write_labelled_value(results, "The compression work for Vmax-to-Vmin (J) = ", v.half_cycle_work);
    write_labelled_value(results, "The expansion work for Vmin-to-Vmax (J) = ", second_half_work);
    write_blank_record(results);
    write_text_record(results,
                      " Note that the net work per cycle is the same with or without a pressurized buffer space");
    write_text_record(results, " Note that Vmax = maximum engine volume, and Vmin = minimum engine volume");
    write_blank_record(results);
    write_blank_record(results);
    write_text_record(results, "    ***** ***** ***** ***** ***** ***** ***** ***** ***** ***** ***** ***** ***** "
                               "***** ***** ***** ***** *****");
    write_blank_record(results);
}

}  // namespace stirling
