#include "report/speed_summary.hpp"

#include "report/results_records.hpp"

namespace stirling {

speed_summary summarise_speed(const speed_summary_inputs& v)
{
    speed_summary s;
    s.speed = v.speed;
    s.power = v.power;
    s.heater_power = v.heater_power;
    s.regen_power = v.regen_heat_new * v.speed;
    s.cooler_power = v.cooler_heat_new * v.speed;
    s.pumping_power = v.speed * v.pumping_loss;
    s.efficiency = v.efficiency;
    s.average_pressure = v.average_pressure;
    s.exp_work = v.exp_work;
    s.comp_work = v.comp_work;
    s.net_work_sum = v.exp_work + v.comp_work;
    s.half_cycle_work = v.half_cycle_work;
    s.second_half_work = v.net_work - v.half_cycle_work;
    return s;
}

void write_speed_summary(file_unit& results, const speed_summary& s)
{
    write_blank_record(results);
    write_blank_record(results);
    write_labelled_value(results, "Engine speed (Hz) = ", s.speed);
    write_labelled_value(results, "Output power (W) = ", s.power);
    write_labelled_value(results, "Heat into heater (W) = ", s.heater_power);
    write_labelled_value(results, "Heat to regenerator (W) = ", s.regen_power);
    write_labelled_value(results, "Heat removal from cooler (W) = ", s.cooler_power);
    write_labelled_value(results, "Approximate Pumping loss (W) = ", s.pumping_power);
    write_labelled_value(results, "Thermal efficiency (%) = ", s.efficiency);
    write_labelled_value(results, "The average engine pressure (Pa) = ", s.average_pressure);
    write_blank_record(results);
    write_labelled_value(results, "The exp space work per cycle (J) = ", s.exp_work);
    write_labelled_value(results, "The comp space work per cycle (J) = ", s.comp_work);
    write_labelled_value(results, "The net work per cycle (J) = ", s.net_work_sum);
    write_blank_record(results);
    write_text_record(results, "Assuming there is no pressurized buffer space:");
    write_blank_record(results);
    write_labelled_value(results, "The compression work for Vmax-to-Vmin (J) = ", s.half_cycle_work);
    write_labelled_value(results, "The expansion work for Vmin-to-Vmax (J) = ", s.second_half_work);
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
